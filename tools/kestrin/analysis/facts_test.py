"""The facts against values computed here independently, on synthetic
series with known properties."""

import math
import unittest

import numpy as np

from .facts import compute_facts, variance_ratio
from .options import AnalysisOptions
from .rundata import Settings
from .testing import ar1, garch_like, iid_normal, series_from_returns

SETTINGS = Settings({"stock_market": {"irate": "0.1", "h0": "1"},
                     "traders": {"lambda": "0.5", "g_gap": "20"}}, "test.ini")


def sample_acf(x, lag):
    x = np.asarray(x) - np.mean(x)
    return float((x[lag:] * x[:-lag]).sum() / (x * x).sum())


# The whole series, no blocks (blocks_test covers them).
WHOLE = AnalysisOptions(burn_in=0, block=0)


def facts_of(returns, **kw):
    f = compute_facts(series_from_returns(returns, **kw), SETTINGS, options=WHOLE)
    return f.data, f.not_computed


class FactsTest(unittest.TestCase):
    def setUp(self):
        self.rng = np.random.default_rng(20240615)

    def test_moments_and_acf_match_direct_formulas(self):
        for name, r in (("iid", iid_normal(3000, self.rng)), ("ar1", ar1(3000, self.rng)),
                        ("garch", garch_like(3000, self.rng))):
            with self.subTest(name):
                d, _ = facts_of(r)
                m = d["returns"]["log"]
                c = r - r.mean()
                m2, m3, m4 = (c ** 2).mean(), (c ** 3).mean(), (c ** 4).mean()
                self.assertAlmostEqual(m["mean"], r.mean(), places=12)
                self.assertAlmostEqual(m["sd"], r.std(ddof=1), places=12)
                self.assertAlmostEqual(m["skewness"], m3 / m2 ** 1.5, places=9)
                self.assertAlmostEqual(m["excess_kurtosis"], m4 / m2 ** 2 - 3, places=9)
                jb = len(r) / 6 * (m3 ** 2 / m2 ** 3 + (m4 / m2 ** 2 - 3) ** 2 / 4)
                self.assertAlmostEqual(m["jarque_bera"]["statistic"], jb, delta=1e-6 * jb)
                ac = d["autocorrelation"]
                for lag in (1, 2, 5, 20):
                    self.assertAlmostEqual(ac["r"]["acf"][lag - 1], sample_acf(r, lag), places=9)
                    self.assertAlmostEqual(ac["abs_r"]["acf"][lag - 1], sample_acf(abs(r), lag), places=9)
                    self.assertAlmostEqual(ac["r2"]["acf"][lag - 1], sample_acf(r ** 2, lag), places=9)
                n = len(r)
                q = n * (n + 2) * sum(sample_acf(r, k) ** 2 / (n - k) for k in range(1, 11))
                self.assertAlmostEqual(ac["r"]["ljung_box"]["10"]["statistic"], q, delta=1e-6 * q)

    def test_known_properties_are_found(self):
        iid, _ = facts_of(iid_normal(4000, self.rng))
        dep, _ = facts_of(ar1(4000, self.rng, phi=0.5))
        garch, _ = facts_of(garch_like(4000, self.rng))
        # Independence: only the AR(1) fails Ljung-Box on r; the GARCH-like
        # series has clustering in r^2 and fat tails.
        self.assertGreater(iid["autocorrelation"]["r"]["ljung_box"]["10"]["p_value"], 0.001)
        self.assertLess(dep["autocorrelation"]["r"]["ljung_box"]["10"]["p_value"], 1e-10)
        self.assertAlmostEqual(dep["autocorrelation"]["r"]["acf"][0], 0.5, delta=0.05)
        self.assertGreater(iid["tests"]["arch_lm"]["p_value"], 0.001)
        self.assertLess(garch["tests"]["arch_lm"]["p_value"], 1e-10)
        self.assertGreater(garch["autocorrelation"]["r2"]["acf"][0], 0.1)
        self.assertGreater(iid["returns"]["log"]["jarque_bera"]["p_value"], 0.001)
        self.assertGreater(garch["returns"]["log"]["excess_kurtosis"], 1)
        self.assertLess(garch["returns"]["log"]["jarque_bera"]["p_value"], 1e-10)
        # BDS on the usual grid: independence holds for the iid series in
        # every cell, and fails for the GARCH-like one in every cell.
        iid_p = [c["p_value"] for c in iid["tests"]["bds"]["grid"]]
        garch_p = [c["p_value"] for c in garch["tests"]["bds"]["grid"]]
        self.assertEqual(len(iid_p), 16)
        self.assertGreater(min(iid_p), 0.001)
        self.assertLess(max(garch_p), 1e-4)
        # A random walk in the price has a unit root; the ADF cannot reject it.
        self.assertGreater(iid["tests"]["adf_price"]["p_value"], 0.01)
        # The variance ratio of two-period sums is about 1 + rho(1).
        for d in (iid, dep):
            self.assertAlmostEqual(d["tests"]["variance_ratio"]["2"]["ratio"],
                                   1 + d["autocorrelation"]["r"]["acf"][0], delta=0.01)
        self.assertLess(dep["tests"]["variance_ratio"]["2"]["p_value"], 1e-10)

    def test_variance_ratio_is_exact_for_a_hand_series(self):
        r = np.array([1.0, -1.0, 2.0, 0.0, 1.0, -2.0])
        mu = r.mean()
        var1 = ((r - mu) ** 2).sum() / 5
        sums = np.array([r[i] + r[i + 1] for i in range(5)])
        varq = ((sums - 2 * mu) ** 2).sum() / (2 * 5 * (1 - 2 / 6))
        self.assertAlmostEqual(variance_ratio(r, 2)["ratio"], varq / var1, places=12)

    def test_floor_equilibrium_predictability_and_volume(self):
        r = np.maximum(iid_normal(3000, self.rng), -0.01)
        gen = np.arange(1, 3002)
        dividends = np.where(gen % 2 == 0, 8.0, 12.0)
        d, _ = facts_of(r, dividends=dividends)
        self.assertAlmostEqual(d["floor"]["min_log_return"], r.min(), places=12)
        self.assertAlmostEqual(d["floor"]["share_at_floor"], np.mean(r <= r.min() + 0.001), places=12)
        var = np.var(dividends, ddof=1)
        self.assertAlmostEqual(d["equilibrium"]["price"], (dividends.mean() - 0.5 * var) / 0.1, places=9)
        # Returns independent of the dividend: nothing to predict.
        self.assertLess(d["tests"]["predictability"]["last_dividend"]["r_squared"], 0.01)
        # The synthetic volume rises with |r| (bids 10 + 1000 |r|, offers 12).
        vol = np.minimum(10 + 1000 * np.abs(r), 12.0)
        self.assertAlmostEqual(d["volume"]["corr_abs_r"], np.corrcoef(vol, np.abs(r))[0, 1], places=9)
        self.assertAlmostEqual(d["volume"]["mean"], vol.mean(), places=9)

    def test_predictable_returns_give_their_r_squared(self):
        n = 3000
        dividends = 10 + self.rng.normal(0, 2, n + 1)
        r = 0.002 * (dividends[:-1] - 10) + self.rng.normal(0, 0.002, n)
        d, _ = facts_of(r, dividends=dividends)
        x, y = dividends[1:-1], r[1:]
        self.assertAlmostEqual(d["tests"]["predictability"]["last_dividend"]["r_squared"],
                               np.corrcoef(x, y)[0, 1] ** 2, places=9)

    def test_a_short_run_says_what_it_left_out(self):
        d, skipped = facts_of(iid_normal(49, self.rng))
        self.assertEqual(d["generations"], 50)
        self.assertIn("price", d)
        self.assertNotIn("returns", d)
        why = {s["fact"]: s["why"] for s in skipped}
        self.assertIn("49 returns", why["return facts"])
        f = compute_facts(series_from_returns(iid_normal(49, self.rng)), SETTINGS,
                          options=AnalysisOptions(burn_in=2000))
        self.assertIn("after burn-in", {s["fact"] for s in f.not_computed})
        self.assertTrue(math.isfinite(f.data["price"]["whole"]["mean"]))


if __name__ == "__main__":
    unittest.main()
