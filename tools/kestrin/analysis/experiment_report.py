"""The report of an experiment: the runs in narrow tables (each fits the
page), the combinations of the varied values side by side (mean ± sd and
the range across the seeds, and how often each test rejects), the blocks
pooled per combination, and the pictures."""

import math
import os

import numpy as np

from . import labels
from .blocks import blocks_of_runs, non_rejecting, pooled_non_rejecting, test_p_values
from .experiment_figures import (acf_overlay, block_statistics, block_value, facts_by_key,
                                 price_paths)
from .report import MISSING, fmt, paragraph, table, value_text, write_report

# Facts compared across the combinations, as mean ± sd (min to max).
COMPARED = [
    "equilibrium.price",
    "price.after_burn_in.mean",
    "price.after_burn_in.mean_above_equilibrium_pct",
    "price.after_burn_in.sd",
    "returns.log.sd",
    "returns.log.skewness",
    "returns.log.excess_kurtosis",
    "autocorrelation.r.acf.1",
    "autocorrelation.abs_r.acf.1",
    "autocorrelation.r_at_g_gap.acf",
    "floor.min_log_return",
    "floor.share_at_floor",
    "tests.predictability.last_dividend.r_squared",
    "learning.by_kind.whole.school.rate",
    "learning.by_kind.whole.reproduction.rate",
    "learning.by_kind.whole.breed.rate",
    "trees.ave_node.mean_sample",
    "wealth.best_trader.growth_per_generation",
]

# The per-run tables: (title, [(key, column header)]).
RUN_TABLES = [
    ("Runs: price level", [
        ("generations", "generations"),
        ("equilibrium.price", "equilibrium price"),
        ("price.after_burn_in.mean", "mean price after the burn-in"),
        ("price.after_burn_in.mean_above_equilibrium_pct", "above the equilibrium (%)"),
        ("price.after_burn_in.sd", "sd of the price")]),
    ("Runs: returns", [
        ("returns.log.sd", "sd of r"),
        ("returns.log.skewness", "skewness"),
        ("returns.log.excess_kurtosis", "excess kurtosis"),
        ("autocorrelation.r.acf.1", "ρ1 of r"),
        ("autocorrelation.abs_r.acf.1", "ρ1 of |r|"),
        ("floor.share_at_floor", "share at the floor"),
        ("tests.predictability.last_dividend.r_squared", "R² on the last dividend")]),
    ("Runs: learning and trees", [
        ("learning.by_kind.whole.school.rate", "school tries accepted"),
        ("learning.by_kind.whole.reproduction.rate", "reproductions accepted"),
        ("learning.by_kind.whole.breed.rate", "mutations and crossovers accepted"),
        ("trees.ave_node.mean_sample", "mean tree size (nodes)")]),
]


def get(facts, path):
    return block_value(facts or {}, path)


def finite(values):
    return [v for v in values if v is not None and math.isfinite(v)]


def spread(values):
    """mean ± sd (min to max) of the finite values; "—" for none."""
    v = finite(values)
    if not v:
        return MISSING
    if len(v) == 1:
        return fmt(float(v[0]))
    lo, hi = fmt(float(min(v))), fmt(float(max(v)))
    return (f"{fmt(float(np.mean(v)))} ± {fmt(float(np.std(v, ddof=1)))} "
            f"({lo} to {hi})" if lo != hi else lo)


def share(kept, judged):
    return MISSING if not judged else f"{kept} of {judged} ({100 * kept / judged:.0f}%)"


def dividends_text(row):
    """Where a run's dividends come from: drawn with a seed (and the mean
    and variance when they are not make-example's), or the base's file."""
    seed = row.get("dividend_seed")
    if seed is None or (isinstance(seed, float) and math.isnan(seed)):
        return "the base's"
    text = f"seed {value_text(seed)}"
    mean, variance = row.get("dividend_mean"), row.get("dividend_variance")
    if value_text(mean) != "10" or value_text(variance) != "4":
        text += f", mean {value_text(mean)}, variance {value_text(variance)}"
    return text


def run_tables(per_run, varied, facts, level):
    """The per-run tables; the first names each run's seed and values."""
    ids = [[str(r["run_id"]), str(r["status"]), value_text(r.get("seed")), dividends_text(r)]
           + [value_text(r[k]) for k in varied] for _, r in per_run.iterrows()]
    out = []
    for i, (title, columns) in enumerate(RUN_TABLES):
        head = ["run", "status", "seed", "dividends", *varied] if i == 0 else ["run"]
        rows = []
        for (_, r), first in zip(per_run.iterrows(), ids):
            f = facts.get(r["run_id"])
            rows.append((first if i == 0 else first[:1]) + [get(f, k) for k, _ in columns])
        out.append(f"<h3>{title}</h3>" + table(rows, head + [h for _, h in columns]))
    # The tests of the whole sample, and how many of each run's block tests reject.
    lb_lags = None
    rows = []
    for (_, r), first in zip(per_run.iterrows(), ids):
        f = facts.get(r["run_id"]) or {}
        p = test_p_values(f) if f else {}
        lb_lags = lb_lags or [n for n in p if n.startswith("Ljung")]
        bds = [v for n, v in p.items() if n.startswith("BDS")]
        kept, judged = non_rejecting(bds, level)
        blocks = [test_p_values(b) for b in (f.get("blocks") or {}).get("each", [])]
        b_kept, b_judged = non_rejecting([v for b in blocks for v in b.values()], level)
        rows.append(first[:1] + [p.get(n) for n in lb_lags or []]
                    + [next((v for n, v in p.items() if n.startswith("ARCH")), None),
                       f"{judged - kept} of {judged}" if judged else MISSING,
                       f"{b_judged - b_kept} of {b_judged}" if b_judged else MISSING])
    out.append("<h3>Runs: tests on the whole sample</h3>"
               + paragraph(f"p-values; rejecting: p below {fmt(level)}.")
               + table(rows, ["run", *(f"{n}: p" for n in lb_lags or []), "ARCH-LM p",
                              "BDS cells rejecting", "block tests rejecting"]))
    return "\n".join(out)


def compared_table(combos, facts, per_run, level):
    """The combinations side by side: each fact's spread across the runs,
    then how many runs each test of the whole sample leaves unrejected."""
    def counted(c):
        done = len([r for r in c.run_ids if r in facts])
        return done if done == len(c.run_ids) else f"{done} with facts, of {len(c.run_ids)}"

    rows = [["runs"] + [counted(c) for c in combos],
            ["seeds"] + [", ".join(value_text(s) for s in
                                   per_run.set_index("run_id").loc[c.run_ids, "seed"])
                         for c in combos],
            ["dividends"] + [", ".join(sorted({dividends_text(r) for _, r in
                                                per_run.set_index("run_id").loc[c.run_ids].reset_index()
                                                .iterrows()})) for c in combos]]
    for key in COMPARED:
        cells = [spread([get(facts.get(r), key) for r in c.run_ids]) for c in combos]
        if any(cell != MISSING for cell in cells):
            rows.append([f"{labels.label(key)} [{labels.unit(key)}]" if labels.unit(key)
                         else labels.label(key)] + cells)
    names = []
    for f in facts.values():
        names += [n for n in test_p_values(f) if n not in names]
    for name in names:
        cells = []
        for c in combos:
            ps = [test_p_values(facts[r]).get(name) for r in c.run_ids if r in facts]
            cells.append(share(*non_rejecting(ps, level)))
        rows.append([f"runs not rejecting: {name}"] + cells)
    return table(rows, ["", *(c.name for c in combos)])


def blocks_table(combos, facts, level):
    """Per combination: each block's statistics across the runs, and the
    share of all its runs' blocks that each test leaves unrejected."""
    numbers = sorted({b["number"] for f in facts.values()
                      for b in (f.get("blocks") or {}).get("each", [])})
    if not numbers:
        return None
    rows = []

    def blocks_of(c, number=None):
        return blocks_of_runs([facts.get(r) for r in c.run_ids], number)

    for number in numbers:
        first = next(b for c in combos for b in blocks_of(c, number))
        where = f"block {number} ({first['first_generation']}–{first['last_generation']})"
        for path, name in (("price.mean_above_equilibrium_pct", "mean price above equilibrium (%)"),
                           ("returns.sd", "sd of r"), ("returns.excess_kurtosis", "excess kurtosis"),
                           ("autocorrelation.acf.1", "ρ1 of r")):
            rows.append([f"{where}: {name}"]
                        + [spread([block_value(b, path) for b in blocks_of(c, number)])
                           for c in combos])
    shares = [pooled_non_rejecting(blocks_of(c), level) for c in combos]
    names = []
    for by_test in shares:
        names += [n for n in by_test if n not in names]
    for name in names:
        rows.append([f"blocks not rejecting: {name}"]
                    + [share(*by_test.get(name, (0, 0))) for by_test in shares])
    return table(rows, ["", *(c.name for c in combos)])


def write_experiment_report(path, db_path, per_run, varied, combos, facts, series, options,
                            notes, out_dir):
    level = options.level
    figures = []
    if facts:
        figures.append(price_paths(combos, series, facts, out_dir))
        figures.append(acf_overlay(combos, facts, out_dir))
        blocks_fig = block_statistics(combos, facts, out_dir)
        if blocks_fig:
            figures.append(blocks_fig)
    by_key, same = facts_by_key(per_run, varied, COMPARED, out_dir) if varied else ([], {})
    figures += by_key
    sections = [("Combinations side by side", paragraph(
        "Each cell: mean ± sd across the runs of the combination (lowest to highest); for the "
        f"tests, the runs whose whole sample the test does not reject at {fmt(level)}. "
        f"{MISSING}: no value (for example the school's acceptance with the school off).")
        + compared_table(combos, facts, per_run, level))]
    blocks = blocks_table(combos, facts, level)
    if blocks:
        sections.append(("Blocks side by side", paragraph(
            f"Blocks of {options.block:,} generations after the burn-in. Statistics: mean ± sd "
            "across the runs (lowest to highest); tests: the blocks of all the combination's runs "
            f"that the test does not reject at {fmt(level)}.") + blocks))
    if same:
        sections.append(("The same in every run", table(
            [(labels.label(k), v, labels.unit(k)) for k, v in same.items()],
            ["fact", "value", "unit"])))
    sections.append(("Runs", run_tables(per_run, varied, facts, level)))
    intro = [("database", os.path.abspath(db_path)), ("runs", len(per_run)),
             ("varied", ", ".join(varied) or "nothing"),
             ("combinations", "; ".join(c.name for c in combos)), *options.describe()]
    write_report(path, f"Kestrin experiment {os.path.basename(db_path)}", intro, notes, [],
                 sections, figures, out_dir)
