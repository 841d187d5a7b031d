"""kestrin analyze on a real run of the built programs (KESTRIN_BIN_DIR,
default build/release/bin): a short run of the example with the school."""

import csv
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from .. import launch
from .labels_test import unlabelled
from .rundata import LEARNING_COLUMNS, read_table, snake_case

ROOT = os.path.dirname(launch.PACKAGE_PARENT)  # the checkout
BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(ROOT, "build", "release", "bin"))
PYTHON = "/usr/bin/python3"


def kestrin(*args, **kwargs):
    """Runs `python3 -m kestrin ARGS...` as a user would."""
    return subprocess.run(launch.command(*args, python=PYTHON), env=launch.environment(), **kwargs)


def make_run(run_dir, gen_no):
    kestrin("make-example", run_dir, "--gen-no", str(gen_no), check=True, stdout=subprocess.DEVNULL)
    for p in ("Kestrinp", "KestrinAp"):
        os.symlink(os.path.join(os.path.abspath(BIN), p), os.path.join(run_dir, p))
    subprocess.run([os.path.join(run_dir, "Kestrinp")], check=True, stdout=subprocess.DEVNULL)


class AnalyzeRealRunTest(unittest.TestCase):
    def test_a_run_with_the_school(self):
        with tempfile.TemporaryDirectory() as tmp:
            run_dir = os.path.join(tmp, "run")
            make_run(run_dir, 400)
            out = kestrin("analyze", "run", run_dir, "--burn-in", "100", "--bds-dimensions", "2,3",
                          "--bds-epsilon", "1,0.75", "--blocks", "100", "--ljung-box-lags", "4,8",
                          "--level", "0.01", capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("analyze: finished: 400 generations", out.stdout)
            folder = os.path.join(run_dir, "Analysis")
            with open(os.path.join(folder, "facts.json")) as f:
                facts = json.load(f)
            self.assertEqual(facts["run"]["not_computed"], [])
            self.assertEqual(facts["settings"], {
                "burn_in": 100, "block": 100, "acf_lags": 20, "ljung_box_lags": [4, 8],
                "arch_lm_lags": 5, "variance_ratio_horizons": [2, 5, 10, 20], "level": 0.01,
                "bds_dimensions": [2, 3], "bds_epsilon_sd": [1.0, 0.75]})
            self.assertEqual(list(facts["autocorrelation"]["r"]["ljung_box"]), ["4", "8"])
            # Every key has its label and unit in the report (and docs/outputs.md).
            self.assertEqual(unlabelled(facts), [])
            with open(os.path.join(run_dir, "Market", "Learning.txt")) as f:
                self.assertEqual(f.readline().split(), LEARNING_COLUMNS)
            eq = facts["equilibrium"]
            self.assertAlmostEqual(eq["price"], (eq["mean_dividend"] - 0.5 * eq["var_dividend"]) / 0.1)
            # G_Gap = 20: learning generations 21, 41, ..., 381, each with its row.
            learning = facts["learning"]
            self.assertEqual(learning["learning_generations"], 19)
            whole = learning["by_kind"]["whole"]
            self.assertEqual(whole["rows"], 19)
            for kind in ("breed", "reproduction", "school"):
                self.assertGreater(whole[kind]["tries"], 0, kind)
                self.assertLessEqual(whole[kind]["accepted"], whole[kind]["tries"])
            # BDS on the grid asked, on the returns into generations 101..400.
            bds = facts["tests"]["bds"]
            self.assertEqual((bds["dimensions"], bds["epsilon_sd"]), ([2, 3], [1.0, 0.75]))
            self.assertEqual(bds["sample"], {**bds["sample"], "first_generation": 101,
                                             "last_generation": 400, "n": 300})
            self.assertEqual(facts["sample"]["text"], "returns into generations 101 to 400 (n = 300)")
            self.assertEqual(len(bds["grid"]), 4)
            blocks = facts["blocks"]["each"]
            self.assertEqual([(b["first_generation"], b["last_generation"], b["sample"]["n"],
                               len(b["bds"]["grid"])) for b in blocks],
                             [(101, 200, 100, 4), (201, 300, 100, 4), (301, 400, 100, 4)])
            with open(os.path.join(folder, "report.html"), encoding="utf-8") as f:
                report = f.read()
            for text in ("Returns into generations 101 to 400 (n = 300)", "p-values by block",
                         "100 generations each", "4, 8 lags", "0.01 (a p-value below it rejects)",
                         "mutations and crossovers accepted", "mean MartingaleNo per generation",
                         "share of the wealth of ranks 101–200 at the end"):
                self.assertIn(text, report)
            self.assertNotIn("by_kind.", report)
            for picture in ("price", "returns", "acf", "distribution", "blocks", "learning", "trees",
                            "wealth"):
                self.assertIn(f"{picture}.png", facts["run"]["pictures"])
                self.assertTrue(os.path.isfile(os.path.join(folder, f"{picture}.png")))

    def test_an_experiment_run_and_collected_by_the_runner(self):
        with tempfile.TemporaryDirectory() as tmp:
            sweep = os.path.join(tmp, "sweep.txt")
            with open(sweep, "w") as f:
                f.write(f"base = {os.path.join(ROOT, 'examples', 'reference')}\n"
                        "generations = 200\nseeds = 1 2\nset LibraryProb = 0\n"
                        "vary G_Gap = 10 20\npage = off\nout = sweep\n")
            kestrin("experiment", "run", sweep, "--programs", os.path.abspath(BIN), check=True,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            db = os.path.join(tmp, "sweep", "experiment.sqlite")
            out = kestrin("analyze", "experiment", db, "--burn-in", "50", capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            folder = os.path.join(tmp, "sweep", "experiment.analysis")
            with open(os.path.join(folder, "by_value.csv")) as f:
                rows = {r["G_Gap"]: r for r in csv.DictReader(f)}
            self.assertEqual(set(rows), {"10", "20"})
            for row in rows.values():
                for fact in ("returns.log.sd", "learning.by_kind.whole.breed.rate"):
                    self.assertEqual(row[f"{fact}.count"], "2", fact)
            self.assertTrue(os.path.isfile(os.path.join(folder, "facts_by_G_Gap.png")))
            # The learning table holds each run's Learning.txt, so the analysis
            # needs no run directory for the acceptance shares.
            con = sqlite3.connect(db)
            for run_id, run_dir in con.execute("SELECT run_id, run_dir FROM runs"):
                table = con.execute("SELECT * FROM learning WHERE run_id = ? ORDER BY gen",
                                    (run_id,)).fetchall()
                text, _ = read_table(os.path.join(run_dir, "Market", "Learning.txt"), "")
                self.assertEqual([list(r[1:]) for r in table],
                                 [[None if v != v else v for v in row]
                                  for row in text.itertuples(index=False)])
            names = [d[1] for d in con.execute("PRAGMA table_info(learning)")]
            self.assertEqual(names, ["run_id"] + [snake_case(c) for c in LEARNING_COLUMNS])
            con.close()
            shutil.rmtree(os.path.join(tmp, "sweep", "runs"))
            out = kestrin("analyze", "experiment", db, "--burn-in", "50", capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(os.path.join(folder, "runs.csv")) as f:
                for row in csv.DictReader(f):
                    self.assertNotEqual(row["learning.by_kind.whole.breed.rate"], "", row["run_id"])

    def test_errors_go_to_stderr_with_status_2(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args, message in ((["run", os.path.join(tmp, "none")], "none: not a directory"),
                                  (["run", tmp], "Kestrin.ini: missing"),
                                  (["experiment", os.path.join(tmp, "x.sqlite")], "x.sqlite: missing"),
                                  (["run", tmp, "--programs", tmp],
                                   "cmake --build build/release -j2 --target kestrin-bds"),
                                  (["experiment", os.path.join(tmp, "x.sqlite"), "--programs", tmp],
                                   "cmake --build build/release -j2 --target kestrin-bds")):
                with self.subTest(args[0]):
                    out = kestrin("analyze", *args, capture_output=True, text=True)
                    self.assertEqual(out.returncode, 2)
                    self.assertIn(message, out.stderr)
                    self.assertTrue(out.stderr.startswith("analyze: "), out.stderr)


if __name__ == "__main__":
    sys.exit(unittest.main())
