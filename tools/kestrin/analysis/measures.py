"""The measures the analysis takes of a sample: level, moments,
autocorrelations with Ljung–Box, ARCH-LM and variance ratios. Each returns
a dict that carries its own settings (lags, horizons) beside its results."""

import math

import numpy as np
from scipy import stats
from statsmodels.stats.diagnostic import acorr_ljungbox, het_arch
from statsmodels.tsa.stattools import acf


def describe_level(x):
    return {"n": int(len(x)), "mean": x.mean(), "median": x.median(), "sd": x.std(ddof=1),
            "min": x.min(), "max": x.max()}


def moments(r):
    jb = stats.jarque_bera(r)
    return {"n": int(len(r)), "mean": r.mean(), "sd": r.std(ddof=1),
            "skewness": stats.skew(r), "excess_kurtosis": stats.kurtosis(r, fisher=True),
            "jarque_bera": {"statistic": jb.statistic, "p_value": jb.pvalue}}


def autocorrelations(x, lags=20, ljung_box_lags=(5, 10, 20)):
    values = acf(x, nlags=lags, fft=True)[1:]
    lb = acorr_ljungbox(x, lags=list(ljung_box_lags))
    return {"lags": list(range(1, lags + 1)), "acf": list(values),
            "band_95": 1.96 / math.sqrt(len(x)),
            "ljung_box": {str(int(k)): {"statistic": row.lb_stat, "p_value": row.lb_pvalue}
                          for k, row in lb.iterrows()}}


def arch_lm(r, lags):
    lm, lm_p, _, _ = het_arch(r, nlags=lags)
    return {"lags": lags, "lm": lm, "p_value": lm_p}


def variance_ratio(r, q):
    """Lo and MacKinlay's variance ratio of q-period sums of the returns r,
    with its z statistic under homoskedastic iid returns (no such test in
    statsmodels or scipy)."""
    r = np.asarray(r, dtype=float)
    n = len(r)
    mu = r.mean()
    var1 = ((r - mu) ** 2).sum() / (n - 1)
    sums = np.convolve(r, np.ones(q), mode="valid")
    m = q * (n - q + 1) * (1 - q / n)
    varq = ((sums - q * mu) ** 2).sum() / m
    ratio = varq / var1
    z = (ratio - 1) / math.sqrt(2 * (2 * q - 1) * (q - 1) / (3 * q * n))
    return {"ratio": ratio, "z": z, "p_value": 2 * stats.norm.sf(abs(z))}


def return_window(series, first, last):
    """The returns into generations first..last, r(g) = ln(P(g) / P(g - 1))
    with P the price P(t+1) of Data1.txt's row g: (rows, generations, r),
    where rows are the series' rows of generations first - 1 .. last (the
    return into the first generation of the series has no price before it).
    Raises ValueError when the window skips a generation or holds a price
    that is not above 0."""
    gen = series["GEN"]
    rows = series[(gen >= first - 1) & (gen <= last)]
    g = rows["GEN"].to_numpy()
    if len(g) > 1 and np.any(np.diff(g) != 1):
        gap = int(g[1:][np.diff(g) != 1][0])
        raise ValueError(f"the series skips generations before generation {gap}")
    p = rows["P(t+1)"].to_numpy(dtype=float)
    if np.any(p <= 0):
        raise ValueError("a price is not above 0")
    return rows, g[1:], np.diff(np.log(p))


def sample_facts(generations, n):
    """How facts.json and the report name a sample of returns."""
    if n == 0:
        return {"first_generation": None, "last_generation": None, "n": 0, "text": "no returns"}
    first, last = int(generations[0]), int(generations[-1])
    return {"first_generation": first, "last_generation": last, "n": int(n),
            "text": f"returns into generations {first} to {last} (n = {n:,})"}


def rejects(p_value, level):
    """True when p_value rejects at level, None when there is none."""
    return None if p_value is None or not math.isfinite(p_value) else bool(p_value < level)
