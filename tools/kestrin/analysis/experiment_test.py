"""The experiment analysis on a small database made here, as the
experiment runner's collect writes it."""

import csv
import os
import re
import sqlite3
import tempfile
import unittest

import numpy as np

from . import AnalysisError
from .experiment import analyze_experiment
from .options import AnalysisOptions
from .rundata import DATA1_COLUMNS, LEARNING_COLUMNS, snake_case
from .testing import ar1, iid_normal, series_from_returns, write_run


def make_database(path, runs, learning=None):
    """runs: [(run_id, run_dir, status, seed, G_Gap, frame or None)];
    learning: {run_id: [Learning.txt rows]} for a learning table."""
    con = sqlite3.connect(path)
    cols = [snake_case(c) for c in DATA1_COLUMNS]
    con.execute("CREATE TABLE runs(run_id TEXT PRIMARY KEY, run_dir TEXT, status TEXT, seed INTEGER,"
                " version TEXT, host TEXT, started TEXT, ended TEXT, generations_done INTEGER,"
                " message TEXT, G_Gap INTEGER)")
    con.execute("CREATE TABLE varied(key TEXT PRIMARY KEY)")
    con.execute("INSERT INTO varied VALUES ('G_Gap')")
    con.execute(f"CREATE TABLE generations(run_id TEXT, {', '.join(c + ' REAL' for c in cols)},"
                " PRIMARY KEY(run_id, gen))")
    for run_id, run_dir, status, seed, g_gap, frame in runs:
        done = 0 if frame is None else len(frame)
        con.execute("INSERT INTO runs VALUES (?, ?, ?, ?, 'v', 'h', '', '', ?, '', ?)",
                    (run_id, run_dir, status, seed, done, g_gap))
        if frame is not None:
            con.executemany(f"INSERT INTO generations VALUES ({', '.join('?' * (len(cols) + 1))})",
                            [(run_id, *row) for row in frame.itertuples(index=False)])
    if learning is not None:
        cols = [snake_case(c) for c in LEARNING_COLUMNS]
        con.execute(f"CREATE TABLE learning(run_id TEXT, {', '.join(c + ' REAL' for c in cols)})")
        for run_id, rows in learning.items():
            con.executemany(f"INSERT INTO learning VALUES ({', '.join('?' * (len(cols) + 1))})",
                            [(run_id, *row) for row in rows])
    con.commit()
    con.close()


class ExperimentTest(unittest.TestCase):
    def test_facts_per_run_and_per_value(self):
        with tempfile.TemporaryDirectory() as tmp:
            rng = np.random.default_rng(7)
            runs = []
            for g_gap in (10, 20):
                for seed in (1, 2):
                    # Independent returns with G_Gap 10, dependent ones with 20.
                    r = iid_normal(400, rng, sd=0.005 * seed) if g_gap == 10 else \
                        ar1(400, rng, phi=0.6, sd=0.005 * seed)
                    frame = series_from_returns(r)
                    run_dir = os.path.join(tmp, f"g{g_gap}s{seed}")
                    write_run(run_dir, frame)
                    runs.append((f"g{g_gap}s{seed}", run_dir, "finished", seed, g_gap, frame))
            frame = series_from_returns(iid_normal(150, rng))
            runs.append(("running", os.path.join(tmp, "gone"), "running", 3, 20, frame))
            runs.append(("pending", os.path.join(tmp, "gone2"), "pending", 4, 10, None))
            db = os.path.join(tmp, "exp.sqlite")
            make_database(db, runs)

            out = analyze_experiment(db, options=AnalysisOptions(burn_in=100, block=100))
            self.assertEqual(out, os.path.join(tmp, "exp.analysis"))
            with open(os.path.join(out, "runs.csv")) as f:
                per_run = {r["run_id"]: r for r in csv.DictReader(f)}
            self.assertEqual(set(per_run), {r[0] for r in runs})
            # The per-run facts are the run's own: the sd of its log returns.
            for run_id, _, _, _, _, frame in runs[:4]:
                # The returns into generations 101..401.
                r = np.diff(np.log(frame["P(t+1)"].to_numpy()))[99:]
                self.assertAlmostEqual(float(per_run[run_id]["returns.log.sd"]), r.std(ddof=1),
                                       places=12)
            self.assertEqual(per_run["pending"]["returns.log.sd"], "")
            with open(os.path.join(out, "by_value.csv")) as f:
                by_value = {r["G_Gap"]: r for r in csv.DictReader(f)}
            sds = {g: [float(per_run[i]["returns.log.sd"]) for i in per_run
                       if per_run[i]["G_Gap"] == g and per_run[i]["returns.log.sd"]]
                   for g in ("10", "20")}
            for g, values in sds.items():
                self.assertEqual(int(float(by_value[g]["returns.log.sd.count"])), len(values))
                self.assertAlmostEqual(float(by_value[g]["returns.log.sd.mean"]), np.mean(values),
                                       places=12)
                self.assertAlmostEqual(float(by_value[g]["returns.log.sd.std"]),
                                       np.std(values, ddof=1), places=12)
            self.assertTrue(os.path.isfile(os.path.join(out, "facts_by_G_Gap.png")))
            with open(os.path.join(out, "report.html"), encoding="utf-8") as f:
                report = f.read()
            self.assertIn("run pending (pending): 0 generation(s) in the database: no facts", report)
            self.assertIn("run running: status running, analysed up to generation 151", report)
            self.assertIn("data:image/png;base64,", report)
            # Values as the description wrote them; no value is "—", never "nan".
            self.assertIn("G_Gap = 10", report)
            self.assertNotIn("10.0", report)
            text = re.sub(r'src="data:image/png;base64,[^"]*"', "", report)
            self.assertNotIn("nan", text.lower())
            self.assertIn("<th>seed</th>", report)
            # Blocks 101-200, 201-300, 301-400 of two runs per value (the run
            # in progress has none): the dependent returns reject in each.
            with open(os.path.join(out, "blocks.csv")) as f:
                shares = {(r["G_Gap"], r["test"]): r for r in csv.DictReader(f)}
            dependent = shares[("20", "Ljung–Box r, 10 lags")]
            self.assertEqual((dependent["not_rejecting"], dependent["blocks"]), ("0", "6"))
            independent = shares[("10", "Ljung–Box r, 10 lags")]
            self.assertEqual(independent["blocks"], "6")
            self.assertGreaterEqual(int(independent["not_rejecting"]), 4)
            self.assertIn("blocks not rejecting: Ljung–Box r, 10 lags", report)

    def test_the_learning_table_stands_in_for_the_run_directories(self):
        with tempfile.TemporaryDirectory() as tmp:
            frame = series_from_returns(iid_normal(300, np.random.default_rng(2)))
            # Learning generations 21, 41, ...: 10 breeds of which 9 accepted,
            # 4 reproductions of which 1, no school (its ratio columns NULL).
            rows = [(g, 12, 10, 9, 4, 1, 0, 0, 0, None, None, None) for g in range(21, 301, 20)]
            db = os.path.join(tmp, "exp.sqlite")
            make_database(db, [("run-001", os.path.join(tmp, "gone"), "finished", 1, 20, frame)],
                          {"run-001": rows})
            out = analyze_experiment(db, options=AnalysisOptions(burn_in=100, block=0))
            with open(os.path.join(out, "runs.csv")) as f:
                run = next(csv.DictReader(f))
            self.assertEqual(float(run["learning.by_kind.whole.breed.rate"]), 0.9)
            self.assertEqual(float(run["learning.by_kind.whole.reproduction.rate"]), 0.25)
            self.assertEqual(run["learning.by_kind.whole.school.rate"], "")
            self.assertEqual(int(float(run["learning.by_kind.whole.rows"])), 14)

    def test_a_database_that_is_not_an_experiment(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "other.sqlite")
            sqlite3.connect(db).execute("CREATE TABLE t(x)").connection.close()
            with self.assertRaisesRegex(AnalysisError, "other.sqlite: not an experiment database: "
                                        "no table 'runs'"):
                analyze_experiment(db)
            with self.assertRaisesRegex(AnalysisError, "missing"):
                analyze_experiment(os.path.join(tmp, "none.sqlite"))


if __name__ == "__main__":
    unittest.main()
