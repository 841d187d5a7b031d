"""The tests' settings on the command line: defaults, what is refused, and
the record facts.json keeps."""

import argparse
import contextlib
import io
import unittest

from .bds import BdsGrid
from .options import AnalysisOptions, add_options, from_arguments


def parse(*argv):
    parser = argparse.ArgumentParser(prog="analyze run")
    add_options(parser)
    parser.add_argument("--programs")
    return from_arguments(parser.parse_args(list(argv)))


class OptionsTest(unittest.TestCase):
    def test_the_defaults_are_the_whole_sample_and_the_usual_grids(self):
        self.assertEqual(parse(), AnalysisOptions())
        self.assertEqual(AnalysisOptions().as_dict(), {
            "burn_in": 2000, "block": 3000, "acf_lags": 20, "ljung_box_lags": [5, 10, 20],
            "arch_lm_lags": 5, "variance_ratio_horizons": [2, 5, 10, 20], "level": 0.05,
            "bds_dimensions": [2, 3, 4, 5], "bds_epsilon_sd": [0.5, 1.0, 1.5, 2.0]})

    def test_every_option_reaches_the_settings(self):
        got = parse("--burn-in", "0", "--blocks", "500", "--acf-lags", "30",
                    "--ljung-box-lags", "1,12", "--arch-lm-lags", "2",
                    "--variance-ratio-horizons", "4", "--level", "0.01",
                    "--bds-dimensions", "2,3", "--bds-epsilon", "1", "--programs", "/bin")
        self.assertEqual(got, AnalysisOptions(0, 500, 30, (1, 12), 2, (4,), 0.01,
                                              BdsGrid((2, 3), (1.0,), "/bin")))

    def test_values_that_are_refused(self):
        cases = [
            (("--blocks", "50"), "--blocks: expected 0 (no blocks) or at least 100 generations, "
                                 "found 50"),
            (("--burn-in", "-1"), "--burn-in: expected 0 or more, found -1"),
            (("--ljung-box-lags", "10,5"), "--ljung-box-lags: expected ascending lags such as "
                                           "5,10,20, found '10,5'"),
            (("--ljung-box-lags", "0"), "--ljung-box-lags: expected 1 or more, found 0"),
            (("--variance-ratio-horizons", "1,2"), "expected horizons of 2 or more, found '1,2'"),
            (("--level", "5"), "--level: expected a level between 0 and 1, found 5"),
            (("--acf-lags", "x"), "--acf-lags: expected a whole number, found 'x'"),
        ]
        for argv, message in cases:
            with self.subTest(argv):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as e:
                    parse(*argv)
                self.assertEqual(e.exception.code, 2)
                self.assertIn(message, err.getvalue())


if __name__ == "__main__":
    unittest.main()
