"""The facts of one run, computed from its series. Every fact that cannot be
computed is left out and listed under "not_computed" with the reason; the
settings of every test (options.AnalysisOptions) are recorded under
"settings" and beside each result."""

import math
import warnings

import numpy as np
from scipy import stats
import statsmodels.api as sm
from statsmodels.tsa.stattools import adfuller

from .bds import bds_facts
from .blocks import block_facts
from .measures import (arch_lm, autocorrelations, describe_level, moments, return_window,
                       sample_facts, variance_ratio)
from .options import AnalysisOptions

FLOOR_TOLERANCE = 0.001
# Returns needed for the tests on them; fewer leave the tests out.
MIN_RETURNS = 100
# The largest finite 80-bit long double is about 1.19e4932.
LONG_DOUBLE_LOG10_MAX = 4932.07


class Facts:
    """A nested dict of facts and the list of what could not be computed."""

    def __init__(self):
        self.data = {}
        self.not_computed = []

    def skip(self, fact, why):
        self.not_computed.append({"fact": fact, "why": why})

    def attempt(self, fact, compute):
        """Runs compute(); a failure is recorded as not computed."""
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return compute()
        except (ValueError, np.linalg.LinAlgError, ZeroDivisionError, IndexError) as e:
            self.skip(fact, f"{type(e).__name__}: {e}")
            return None


def clean(value):
    """JSON-safe: numpy scalars to Python numbers, NaN and inf to None."""
    if isinstance(value, dict):
        return {k: clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return [clean(v) for v in value]
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        value = float(value)
        return value if math.isfinite(value) else None
    if isinstance(value, np.bool_):
        return bool(value)
    return value


def equilibrium(settings, dividends, facts):
    """The price at which every trader, expecting the price to stay and
    knowing the mean and variance of the dividend, wants exactly the H0
    shares it holds: h = (p + mean(D) - (1 + Irate) p) / (Lambda var(D)) = H0."""
    irate = settings.number("Stock_Market", "Irate")
    lam = settings.number("Traders", "Lambda")
    h0 = settings.number("Stock_Market", "H0")
    missing = [k for k, v in (("Irate", irate), ("Lambda", lam), ("H0", h0)) if v is None]
    if missing:
        facts.skip("equilibrium", f"{settings.source} gives no number for {', '.join(missing)}")
        return None
    if irate == 0:
        facts.skip("equilibrium", "Irate is 0: there is no finite equilibrium price")
        return None
    d = dividends.to_numpy(dtype=float)
    mean, var = d.mean(), d.var(ddof=1)
    return {"formula": "p* = (mean(D) - Lambda * var(D) * H0) / Irate",
            "dividends": "D(t+1) of the run", "mean_dividend": mean, "var_dividend": var,
            "Irate": irate, "Lambda": lam, "H0": h0,
            "price": (mean - lam * var * h0) / irate}


def is_learning_generation(gen, g_gap):
    return (gen >= 2) & ((gen % g_gap == 1) | (g_gap == 1))


def compute_facts(series, settings, learning=None, wealth=None, options=AnalysisOptions()):
    """The facts of a run from its Data1.txt series (Data1.txt column names),
    its settings (rundata.Settings), its Learning.txt rows and its log10
    wealth of the best trader, with the tests' settings of options. The
    sample is every generation after the burn-in, and its returns are the
    returns into those generations. Returns a Facts."""
    f = Facts()
    d = f.data
    burn_in = options.burn_in
    d["settings"] = options.as_dict()
    d["generations"] = int(len(series))
    d["burn_in"] = burn_in
    price = series["P(t+1)"].astype(float)
    dividend = series["D(t+1)"].astype(float)
    late = series[series["GEN"] > burn_in]
    if len(late) < 2:
        f.skip("after burn-in", f"the run has {len(series)} generations, not more than the "
               f"burn-in of {burn_in}: the returns and later facts use the whole run")
        late = series
    if len(series) < 2:
        f.skip("everything", f"the run has {len(series)} generation(s): nothing to analyse")
        return f
    first, last = int(late["GEN"].iloc[0]), int(late["GEN"].iloc[-1])

    eq = equilibrium(settings, dividend, f)
    d["equilibrium"] = eq
    level = {"whole": describe_level(price)}
    if late is not series:
        level["after_burn_in"] = describe_level(late["P(t+1)"])
    if eq:
        for part in level.values():
            part["mean_above_equilibrium_pct"] = 100 * (part["mean"] / eq["price"] - 1)
    d["price"] = level

    try:
        rows, gens, log_r = return_window(series, first, last)
    except ValueError as e:
        d["sample"] = sample_facts([], 0)
        f.skip("returns", str(e))
        return f
    d["sample"] = sample_facts(gens, len(log_r))
    p = rows["P(t+1)"].to_numpy(dtype=float)
    dv = rows["D(t+1)"].to_numpy(dtype=float)
    total_r = (p[1:] + dv[1:]) / p[:-1] - 1
    d["returns_definition"] = {"log": "ln(P(t+1) of generation g / P(t+1) of generation g - 1)",
                               "total": "(P(t+1) + D(t+1) of generation g) / P(t+1) of "
                                        "generation g - 1 - 1"}
    n = len(log_r)
    if n < MIN_RETURNS:
        f.skip("return facts", f"{n} returns in the sample; the tests need at least {MIN_RETURNS}")
        return f

    d["returns"] = {"log": f.attempt("log return moments", lambda: moments(log_r)),
                    "total": f.attempt("total return moments", lambda: moments(total_r))}
    lags, lb_lags = options.acf_lags, options.ljung_box_lags
    d["autocorrelation"] = {
        "r": f.attempt("ACF of r", lambda: autocorrelations(log_r, lags, lb_lags)),
        "abs_r": f.attempt("ACF of |r|", lambda: autocorrelations(np.abs(log_r), lags, lb_lags)),
        "r2": f.attempt("ACF of r^2", lambda: autocorrelations(log_r ** 2, lags, lb_lags)),
    }
    g_gap = settings.g_gap
    if g_gap and d["autocorrelation"]["r"] and 1 <= g_gap <= lags:
        d["autocorrelation"]["r_at_g_gap"] = {"lag": g_gap,
                                              "acf": d["autocorrelation"]["r"]["acf"][g_gap - 1]}

    def adf():
        # Lags by Schwert's rule: one regression, where choosing by AIC
        # would fit dozens on a long run.
        lags = int(12 * (len(p) / 100) ** 0.25)
        stat, pv, used, nobs, crit = adfuller(p, maxlag=lags, autolag=None)
        return {"series": "price", "lag_rule": "Schwert: 12 (n / 100)^(1/4)", "statistic": stat,
                "p_value": pv, "lags": int(used), "critical_5pct": crit["5%"]}

    def predictability():
        out = {}
        for name, x in (("last_dividend", dv[1:-1]), ("last_return", log_r[:-1])):
            fit = sm.OLS(log_r[1:], sm.add_constant(x)).fit()
            out[name] = {"r_squared": fit.rsquared, "slope": fit.params[1],
                         "p_value": fit.pvalues[1]}
        return out

    d["tests"] = {
        "arch_lm": f.attempt("ARCH-LM", lambda: arch_lm(log_r, options.arch_lags)),
        "bds": f.attempt("BDS", lambda: bds_facts(log_r, gens, options.bds)),
        "adf_price": f.attempt("ADF", adf),
        "variance_ratio": f.attempt("variance ratio", lambda: {
            str(q): variance_ratio(log_r, q) for q in options.variance_ratio_horizons}),
        "predictability": f.attempt("predictability", predictability),
    }
    if options.block:
        d["blocks"] = block_facts(series, first, last, eq["price"] if eq else None, options, f)

    floor = log_r.min()
    d["floor"] = {"min_log_return": floor, "tolerance": FLOOR_TOLERANCE,
                  "share_at_floor": float(np.mean(log_r <= floor + FLOOR_TOLERANCE))}

    bid = rows["TotalBid"].to_numpy(dtype=float)[1:]
    offer = rows["TotalOffer"].to_numpy(dtype=float)[1:]
    volume = np.minimum(bid, offer)
    vol = {"definition": "min(TotalBid, TotalOffer): the shares that change hands",
           "mean": volume.mean(), "sd": volume.std(ddof=1)}
    if volume.std() > 0:
        vol["corr_abs_r"] = stats.pearsonr(volume, np.abs(log_r)).statistic
        vol["spearman_abs_r"] = stats.spearmanr(volume, np.abs(log_r)).statistic
    else:
        f.skip("volume correlation", "the volume is constant")
    d["volume"] = vol

    d["learning"] = learning_facts(series, learning, g_gap, burn_in, f)
    d["trees"] = tree_facts(series, late)
    d["wealth"] = wealth_facts(series, wealth, settings, burn_in, f)
    return f


def learning_facts(series, learning, g_gap, burn_in, f):
    out = {}
    if not g_gap:
        f.skip("learning", "G_Gap is not given")
        return out
    rows = series[is_learning_generation(series["GEN"], g_gap)]
    out["learning_generations"] = int(len(rows))
    for col in ("SucceedNo", "MartingaleNo", "VisitGenNo", "VisitLibNo"):
        if col in rows and len(rows):
            out[f"mean_{col}"] = rows[col].mean()
    mart = series["MartingaleNo"]
    out["mean_MartingaleNo_all"] = mart.mean()
    if learning is None or not len(learning):
        f.skip("acceptance by kind of try", "no Learning.txt rows in this run")
        return out

    def rates(part):
        r = {}
        for kind, t, a in (("breed", "BreedTry", "BreedAcc"), ("reproduction", "ReproTry", "ReproAcc"),
                           ("school", "SchoolTry", "SchoolAcc")):
            tries, acc = int(part[t].sum()), int(part[a].sum())
            r[kind] = {"tries": tries, "accepted": acc,
                       "rate": acc / tries if tries else None}
        r["learners"] = int(part["Learners"].sum())
        med = part["RatioMedian"].dropna()
        r["replay_ratio_median"] = med.median() if len(med) else None
        both = part.dropna(subset=["RatioMin", "RatioMax"])
        r["rows_all_ratios_1_1"] = int(((both["RatioMin"] - 1.1).abs() < 1e-12).sum()
                                       if len(both) else 0)
        r["rows"] = int(len(part))
        return r

    out["by_kind"] = {"whole": rates(learning)}
    late = learning[learning["GEN"] > burn_in]
    if len(late):
        out["by_kind"]["after_burn_in"] = rates(late)
    early = learning[learning["GEN"] > 300]
    if len(early):
        out["by_kind"]["after_300"] = rates(early)
    return out


def tree_facts(series, sample):
    nodes = series["AveNode"]
    collapsed = series[series["AveNode"] <= 1.0]
    return {"ave_node": {"first": nodes.iloc[0], "last": nodes.iloc[-1],
                         "mean_sample": sample["AveNode"].mean()},
            "ave_depth": {"first": series["AveDepth"].iloc[0], "last": series["AveDepth"].iloc[-1],
                          "mean_sample": sample["AveDepth"].mean()},
            "collapsed_generations": int(len(collapsed)),
            "first_collapse": int(collapsed["GEN"].iloc[0]) if len(collapsed) else None}


def wealth_facts(series, wealth, settings, burn_in, f):
    cols = [f"Twealth{q}" for q in range(1, 6)]
    shares = series[cols].to_numpy(dtype=float)
    out = {"shares_last": dict(zip(cols, shares[-1]))}
    # The traders' wealth shares freeze while the ranking still changes who
    # sits in which quintile: from some generation on the quintile shares
    # only take values (to 0.001) that they also take in the last quarter of
    # the run.
    rows = [tuple(r) for r in np.round(shares, 3)]
    final = set(rows[len(rows) * 3 // 4:])
    first = len(rows)
    while first > 0 and rows[first - 1] in final:
        first -= 1
    out["shares_frozen_from"] = int(series["GEN"].iloc[min(first, len(rows) - 1)])
    out["shares_distinct_in_last_quarter"] = len(final)
    irate = settings.number("Stock_Market", "Irate")
    if wealth is None or len(wealth) < 3:
        f.skip("wealth growth", "no best-trader reports with the wealth")
        return out
    w = wealth[wealth["GEN"] > burn_in]
    if len(w) < 3:
        w = wealth
    fit = stats.linregress(w["GEN"], w["log10_wealth"])
    growth = 10 ** fit.slope - 1
    out["best_trader"] = {"log10_wealth_last": wealth["log10_wealth"].iloc[-1],
                          "growth_per_generation": growth,
                          "interest_rate": irate}
    if fit.slope > 0:
        last = wealth.iloc[-1]
        out["best_trader"]["overflow_generation_estimate"] = (
            last["GEN"] + (LONG_DOUBLE_LOG10_MAX - last["log10_wealth"]) / fit.slope)
    return out


def flatten(data, prefix=""):
    """A flat {dotted.key: scalar} of the facts (lists by index, from 1),
    for CSV and the report. The lag lists of the autocorrelations are left
    out (the ACF's index is its lag); a list among the settings is one text,
    "5,10,20"."""
    out = {}
    if isinstance(data, dict):
        for k, v in data.items():
            out.update(flatten(v, f"{prefix}{k}."))
    elif isinstance(data, list):
        if prefix.endswith("lags.") and not prefix.startswith("settings."):
            return out
        if prefix.startswith("settings."):
            out[prefix[:-1]] = ",".join(f"{v:g}" for v in data)
            return out
        for i, v in enumerate(data, start=1):
            out.update(flatten(v, f"{prefix}{i}."))
    else:
        out[prefix[:-1]] = data
    return out
