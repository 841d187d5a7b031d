"""Sub-periods of a run. Learning changes the market over a run, so its
returns are tested block by block as well as whole: the sample after the
burn-in is cut into blocks of equal length, and each gets its price level
against the equilibrium price, the moments of its log returns, ρ1..ρk with
Ljung–Box, ARCH-LM and the BDS grid.

A block of generations a..b holds the returns into a..b (the first one
from the price of a - 1), so blocks that follow each other share no return
and together hold every return of the sample."""

import math

import numpy as np

from .bds import bds_facts
from .measures import arch_lm, autocorrelations, moments, rejects, return_window, sample_facts


def block_bounds(first, last, length):
    """([(a, b)] of the whole blocks of length generations from first on,
    the generations (a, b) left over after them or None)."""
    count = (last - first + 1) // length if length > 0 else 0
    bounds = [(first + i * length, first + (i + 1) * length - 1) for i in range(count)]
    end = first + count * length
    return bounds, ((end, last) if end <= last else None)


def block_facts(series, first, last, eq_price, options, facts):
    """The blocks of generations first..last of series (a Data1.txt frame)
    at options.block generations each: {"length", "left_out", "each": [...]}.
    Each block's tests are attempted through facts (a Facts), so one that
    fails is listed as not computed and the others stay."""
    bounds, rest = block_bounds(first, last, options.block)
    out = {"length": options.block, "count": len(bounds),
           "left_out": None if rest is None else
           {"first_generation": rest[0], "last_generation": rest[1],
            "why": f"{rest[1] - rest[0] + 1} generations, fewer than a block"},
           "each": []}
    if not bounds:
        facts.skip("blocks", f"generations {first} to {last} hold no whole block of "
                   f"{options.block} generations")
    for number, (a, b) in enumerate(bounds, 1):
        name = f"block {number} (generations {a} to {b})"
        try:
            rows, gens, r = return_window(series, a, b)
        except ValueError as e:
            facts.skip(name, str(e))
            continue
        price = rows[rows["GEN"] >= a]["P(t+1)"].astype(float)
        level = {"mean": price.mean(), "sd": price.std(ddof=1)}
        if eq_price:
            level["mean_above_equilibrium_pct"] = 100 * (level["mean"] / eq_price - 1)
        block = {"number": number, "first_generation": a, "last_generation": b,
                 "sample": sample_facts(gens, len(r)), "price": level}
        block["returns"] = facts.attempt(f"{name}: moments", lambda: moments(r))
        block["autocorrelation"] = facts.attempt(
            f"{name}: ACF of r", lambda: autocorrelations(r, options.acf_lags,
                                                         options.ljung_box_lags))
        block["arch_lm"] = facts.attempt(f"{name}: ARCH-LM", lambda: arch_lm(r, options.arch_lags))
        block["bds"] = facts.attempt(f"{name}: BDS", lambda: bds_facts(r, gens, options.bds))
        out["each"].append(block)
    return out


def test_p_values(block):
    """{test name: p-value} of one block's (or one sample's) tests, in the
    order of the report: Ljung–Box of r at each lag, ARCH-LM, each BDS cell.
    Takes a block of block_facts or the whole sample's facts."""
    ac = block.get("autocorrelation") or {}
    if "r" in ac:  # the whole sample's: r, |r| and r²
        ac = ac["r"] or {}
    arch = block.get("arch_lm", (block.get("tests") or {}).get("arch_lm"))
    bds = block.get("bds", (block.get("tests") or {}).get("bds"))
    out = {}
    for lag, lb in (ac.get("ljung_box") or {}).items():
        out[f"Ljung–Box r, {lag} lags"] = lb["p_value"]
    if arch:
        out[f"ARCH-LM, {arch['lags']} lags"] = arch["p_value"]
    for cell in (bds or {}).get("grid", []):
        out[f"BDS m = {cell['dimension']}, ε = {cell['epsilon_sd']:g} sd"] = cell["p_value"]
    return out


def non_rejecting(p_values, level):
    """(not rejecting, with a p-value) over a list of p-values."""
    judged = [rejects(p, level) for p in p_values]
    judged = [j for j in judged if j is not None]
    return sum(1 for j in judged if not j), len(judged)


def finite(values):
    return [v for v in values if v is not None and math.isfinite(v)]


def p_value_matrix(blocks):
    """(test names, [[p per block] per test]) of a run's blocks."""
    per_block = [test_p_values(b) for b in blocks]
    names = []
    for p in per_block:
        names += [n for n in p if n not in names]
    return names, np.array([[p.get(n, np.nan) if p.get(n) is not None else np.nan
                             for p in per_block] for n in names], dtype=float)


def pooled_non_rejecting(blocks, level):
    """{test name: (blocks not rejecting, blocks with a p-value)} over the
    blocks of several runs, the tests in the order of the report."""
    per_block = [test_p_values(b) for b in blocks]
    names = []
    for p in per_block:
        names += [n for n in p if n not in names]
    return {n: non_rejecting([p.get(n) for p in per_block], level) for n in names}


def blocks_of_runs(runs_facts, number=None):
    """The blocks of several runs' facts (those numbered number, or all)."""
    return [b for f in runs_facts for b in ((f or {}).get("blocks") or {}).get("each", [])
            if number is None or b["number"] == number]
