"""Reading run directories, good and bad."""

import os
import tempfile
import unittest

import numpy as np

from . import AnalysisError
from .rundata import RunData, snake_case
from .options import AnalysisOptions
from .run import analyze_run
from .testing import iid_normal, series_from_returns, write_run


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


class RunDataTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.frame = series_from_returns(iid_normal(299, np.random.default_rng(1)))

    def tearDown(self):
        self.tmp.cleanup()

    def data1(self):
        return os.path.join(self.dir, "Market", "Data1.txt")

    def test_database_names(self):
        cases = {"BuyNo": "buy_no", "TotalBid": "total_bid", "Twealth1": "twealth1",
                 "AveDepth": "ave_depth", "VisitLibNo": "visit_lib_no", "GEN": "gen",
                 "P(t+1)": "price", "D(t+1)": "dividend", "MartingaleNo": "martingale_no",
                 "BeSNo": "be_s_no"}
        for name, want in cases.items():
            self.assertEqual(snake_case(name), want)

    def test_bad_input_is_named_with_file_and_line(self):
        write_run(self.dir, self.frame)
        text = read(self.data1())
        lines = text.split("\r\n")
        cases = [
            ("missing Data1.txt", None, "Data1.txt: missing"),
            ("empty Data1.txt", "", "Data1.txt:1: expected the header line"),
            ("bad number inside", "\r\n".join(lines[:2] + [lines[2].replace("3", "x", 1)] + lines[3:]),
             "Data1.txt:3: expected 27 numbers"),
            ("a column missing", "\r\n".join([lines[0].replace("TotalBid", "Bid")] + lines[1:]),
             "Data1.txt: expected the Data1.txt columns, missing TotalBid"),
            ("short line inside", "\r\n".join(lines[:4] + [lines[4][:30]] + lines[5:]),
             "Data1.txt:5: expected 27 numbers"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                if content is None:
                    os.remove(self.data1())
                else:
                    with open(self.data1(), "w", newline="") as f:
                        f.write(content)
                with self.assertRaises(AnalysisError) as e:
                    RunData(self.dir)
                self.assertIn(message, str(e.exception))
        os.remove(os.path.join(self.dir, "Kestrin.ini"))
        with self.assertRaisesRegex(AnalysisError, "Kestrin.ini: missing"):
            RunData(self.dir)

    def test_a_run_in_progress_with_a_half_written_row(self):
        write_run(self.dir, self.frame, gen_no=14000, running=1, stop_no=300)
        with open(self.data1(), "a", newline="") as f:
            f.write("  301  80.1234  10.0")
        run = RunData(self.dir)
        self.assertEqual(len(run.series), 300)
        self.assertEqual(run.status["state"], "running")
        self.assertIn("analysed up to generation 300 of 14000", run.status["text"])
        self.assertTrue(any("Data1.txt:302: the last line is incomplete" in n for n in run.notes))

    def test_a_stopped_run_and_a_missing_learning_file_are_reported(self):
        write_run(self.dir, self.frame, gen_no=1000, stop_no=300)
        facts = analyze_run(self.dir, options=AnalysisOptions(burn_in=100))
        self.assertEqual(facts["run"]["status"], "stopped")
        self.assertTrue(any("Learning.txt: missing" in n for n in facts["run"]["notes"]))
        self.assertIn("acceptance by kind of try",
                      {n["fact"] for n in facts["run"]["not_computed"]})
        report = read(os.path.join(self.dir, "Analysis", "report.html"))
        self.assertIn("What could not be read or computed", report)
        self.assertIn("no Learning.txt rows", report)

    def test_fifty_generations_give_a_report_that_says_what_is_missing(self):
        write_run(self.dir, self.frame.iloc[:50])
        facts = analyze_run(self.dir)
        out = os.path.join(self.dir, "Analysis")
        for name in ("facts.json", "facts.csv", "report.html", "price.png"):
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        why = {n["fact"]: n["why"] for n in facts["run"]["not_computed"]}
        self.assertIn("not more than the burn-in of 2000", why["after burn-in"])
        self.assertIn("the tests need at least 100", why["return facts"])
        report = read(os.path.join(out, "report.html"))
        self.assertIn("the tests need at least 100", report)


if __name__ == "__main__":
    unittest.main()
