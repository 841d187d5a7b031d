"""The blocks of the sample: where they begin and end, what each holds, and
that each block's tests see that block's returns only."""

import unittest

import numpy as np

from .blocks import block_bounds, pooled_non_rejecting
from .facts import compute_facts
from .facts_test import SETTINGS
from .measures import moments
from .options import AnalysisOptions
from .testing import ar1, iid_normal, series_from_returns


class BlockBoundsTest(unittest.TestCase):
    def test_whole_blocks_and_what_is_left(self):
        cases = [
            # first, last, length: blocks, left over
            ((2001, 14000, 3000), ([(2001, 5000), (5001, 8000), (8001, 11000), (11001, 14000)], None)),
            ((1001, 14000, 3000), ([(1001, 4000), (4001, 7000), (7001, 10000), (10001, 13000)],
                                   (13001, 14000))),
            ((1, 250, 100), ([(1, 100), (101, 200)], (201, 250))),
            ((101, 150, 100), ([], (101, 150))),
            ((101, 200, 100), ([(101, 200)], None)),
        ]
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(block_bounds(*args), want)


class BlockFactsTest(unittest.TestCase):
    def test_each_block_tests_its_own_returns(self):
        rng = np.random.default_rng(20240701)
        # Returns into generations 2..701 independent, into 702..1201 AR(1).
        returns = np.concatenate([iid_normal(700, rng), ar1(500, rng, phi=0.6)])
        options = AnalysisOptions(burn_in=200, block=500)
        f = compute_facts(series_from_returns(returns), SETTINGS, options=options)
        blocks = f.data["blocks"]
        self.assertEqual([(b["first_generation"], b["last_generation"]) for b in blocks["each"]],
                         [(201, 700), (701, 1200)])
        self.assertEqual((blocks["left_out"]["first_generation"],
                          blocks["left_out"]["last_generation"]), (1201, 1201))
        self.assertEqual(blocks["length"], 500)
        first, second = blocks["each"]
        # Block 1 holds the returns into 201..700: returns[199:699].
        want = moments(returns[199:699])
        self.assertEqual(first["sample"]["n"], 500)
        self.assertAlmostEqual(first["returns"]["sd"], want["sd"], places=12)
        self.assertAlmostEqual(first["returns"]["excess_kurtosis"], want["excess_kurtosis"], places=9)
        self.assertEqual(first["bds"]["sample"]["first_generation"], 201)
        self.assertEqual(len(first["bds"]["grid"]), 16)
        price = series_from_returns(returns)["P(t+1)"].to_numpy()[200:700]
        self.assertAlmostEqual(first["price"]["mean"], price.mean(), places=9)
        eq = f.data["equilibrium"]["price"]
        self.assertAlmostEqual(first["price"]["mean_above_equilibrium_pct"],
                               100 * (price.mean() / eq - 1), places=9)
        # The dependence is found in the second block only.
        self.assertGreater(first["autocorrelation"]["ljung_box"]["10"]["p_value"], 0.001)
        self.assertLess(second["autocorrelation"]["ljung_box"]["10"]["p_value"], 1e-10)
        self.assertAlmostEqual(second["autocorrelation"]["acf"][0], 0.6, delta=0.1)
        shares = pooled_non_rejecting(blocks["each"], 0.05)
        self.assertEqual(shares["Ljung–Box r, 10 lags"], (1, 2))
        self.assertEqual(f.data["settings"]["block"], 500)

    def test_a_sample_shorter_than_a_block_has_none_and_says_so(self):
        rng = np.random.default_rng(3)
        f = compute_facts(series_from_returns(iid_normal(400, rng)), SETTINGS,
                          options=AnalysisOptions(burn_in=100, block=3000))
        self.assertEqual(f.data["blocks"]["each"], [])
        why = {s["fact"]: s["why"] for s in f.not_computed}
        self.assertEqual(why["blocks"], "generations 101 to 401 hold no whole block of 3000 generations")
        f = compute_facts(series_from_returns(iid_normal(400, rng)), SETTINGS,
                          options=AnalysisOptions(burn_in=100, block=0))
        self.assertNotIn("blocks", f.data)


if __name__ == "__main__":
    unittest.main()
