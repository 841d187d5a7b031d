"""The BDS test in the facts: the whole sample after the burn-in, the grid
and its settings, and the errors that stop the analysis or leave the test
out. Needs the built kestrin-bds (KESTRIN_BIN_DIR, default
build/release/bin); tools/bds/statsmodels_test.py checks the tool itself."""

import json
import subprocess
import tempfile
import unittest

import numpy as np
from statsmodels.tsa.stattools import bds as statsmodels_bds

from . import AnalysisError
from .bds import DIMENSIONS, EPSILON_SD, BdsGrid, BdsSetupError, tool_path
from .facts import compute_facts
from .facts_test import SETTINGS, WHOLE
from .options import AnalysisOptions
from .testing import garch_like, series_from_returns


def bds_of(returns, burn_in, grid=BdsGrid()):
    options = AnalysisOptions(burn_in=burn_in, block=0, bds=grid)
    f = compute_facts(series_from_returns(returns), SETTINGS, options=options)
    return f.data["tests"]["bds"], f.not_computed


class BdsFactsTest(unittest.TestCase):
    def setUp(self):
        self.rng = np.random.default_rng(20240626)

    def test_the_whole_sample_after_the_burn_in_on_the_usual_grid(self):
        returns = garch_like(600, self.rng)
        got, _ = bds_of(returns, burn_in=100)
        # Generations 1..601; the sample is 101..601, with the returns into
        # each of them (the first from the price of generation 100).
        self.assertEqual(got["sample"]["first_generation"], 101)
        self.assertEqual(got["sample"]["last_generation"], 601)
        self.assertEqual(got["sample"]["n"], 501)
        self.assertEqual(got["dimensions"], list(DIMENSIONS))
        self.assertEqual(got["epsilon_sd"], list(EPSILON_SD))
        self.assertEqual(len(got["grid"]), 16)
        price = 80.0 * np.exp(np.concatenate([[0.0], np.cumsum(returns)]))
        r = np.diff(np.log(price[99:]))
        for multiple in EPSILON_SD:
            stat, p = statsmodels_bds(r, max_dim=5, distance=multiple)
            cells = [c for c in got["grid"] if c["epsilon_sd"] == multiple]
            self.assertEqual([c["dimension"] for c in cells], [2, 3, 4, 5])
            for c, s, pv in zip(cells, stat, p):
                self.assertAlmostEqual(c["statistic"], s, delta=1e-6, msg=f"ε {multiple}")
                self.assertAlmostEqual(c["p_value"], pv, delta=1e-6 * max(pv, 1e-300))

    def test_options_choose_the_grid(self):
        got, _ = bds_of(garch_like(300, self.rng), 0, BdsGrid((2, 4), (1.25,)))
        self.assertEqual(got["dimensions"], [2, 4])
        self.assertEqual(got["epsilon_sd"], [1.25])
        self.assertEqual([(c["epsilon_sd"], c["dimension"]) for c in got["grid"]],
                         [(1.25, 2), (1.25, 4)])

    def test_the_tools_own_default_is_the_analysis_default(self):
        done = subprocess.run([tool_path(), "-"], input="1\n3\n2\n5\n4\n8\n", capture_output=True,
                              text=True, check=True)
        got = json.loads(done.stdout)
        self.assertEqual(got["dimensions"], list(DIMENSIONS))
        self.assertEqual(got["epsilon_sd"], list(EPSILON_SD))

    def test_what_stops_the_analysis_and_what_leaves_the_test_out(self):
        with tempfile.TemporaryDirectory() as empty:
            with self.assertRaises(AnalysisError) as missing:
                tool_path(empty)
            self.assertIn("cmake --build build/release -j2 --target kestrin-bds",
                          str(missing.exception))
            self.assertIn(empty, str(missing.exception))
        with self.assertRaises(BdsSetupError) as refused:
            bds_of(garch_like(300, self.rng), 0, BdsGrid((3, 2), EPSILON_SD))
        self.assertIn("expected ascending dimensions, found 2 after 3", str(refused.exception))
        with self.assertRaises(BdsSetupError):
            bds_of(garch_like(300, self.rng), 0, BdsGrid(DIMENSIONS, (0.5, float("nan"))))
        # A series without spread: the test is left out, and says why.
        f = compute_facts(series_from_returns(np.zeros(300)), SETTINGS, options=WHOLE)
        self.assertIsNone(f.data["tests"]["bds"])
        why = {s["fact"]: s["why"] for s in f.not_computed}
        self.assertIn("every point equal (sd 0)", why["BDS"])


if __name__ == "__main__":
    unittest.main()
