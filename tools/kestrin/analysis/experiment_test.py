"""The experiment analysis on a small database made here, as the
experiment runner's collect writes it."""

import csv
import os
import sqlite3
import tempfile
import unittest

import numpy as np

from . import AnalysisError
from .experiment import analyze_experiment
from .options import AnalysisOptions
from .rundata import DATA1_COLUMNS, snake_case
from .testing import iid_normal, series_from_returns, write_run


def make_database(path, runs):
    """runs: [(run_id, run_dir, status, seed, G_Gap, frame or None)]."""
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
    con.commit()
    con.close()


class ExperimentTest(unittest.TestCase):
    def test_facts_per_run_and_per_value(self):
        with tempfile.TemporaryDirectory() as tmp:
            rng = np.random.default_rng(7)
            runs = []
            for g_gap in (10, 20):
                for seed in (1, 2):
                    frame = series_from_returns(iid_normal(400, rng, sd=0.005 * seed))
                    run_dir = os.path.join(tmp, f"g{g_gap}s{seed}")
                    write_run(run_dir, frame)
                    runs.append((f"g{g_gap}s{seed}", run_dir, "finished", seed, g_gap, frame))
            frame = series_from_returns(iid_normal(150, rng))
            runs.append(("running", os.path.join(tmp, "gone"), "running", 3, 20, frame))
            runs.append(("pending", os.path.join(tmp, "gone2"), "pending", 4, 10, None))
            db = os.path.join(tmp, "exp.sqlite")
            make_database(db, runs)

            out = analyze_experiment(db, options=AnalysisOptions(burn_in=100))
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
