#!/usr/bin/python3
"""Runs the reference example over several seeds, with the school on and off,
analyses every run and writes the README section "What the model does" from
the facts (with its pictures in docs/model).

    /usr/bin/python3 tools/model_facts.py [--seeds 20240615 1 2 3 4 5] [--gen-no 14000]

The runs are one experiment (the description it writes as
run/model/g<gen-no>-s<seeds>.txt): the reference example with the school
on and off for every seed, each seed with its own dividends
(dividend_seed = seed). The experiment runner runs it, filling the cores;
run again, it keeps the runs that have finished and resumes the others.
The programs are taken from build/release/bin (scripts/model-facts.sh
builds them first).
"""

import argparse
import json
import math
import os
import re
import shutil
import statistics
import sys

from kestrin.analysis.bds import BdsGrid
from kestrin.analysis.blocks import blocks_of_runs, pooled_non_rejecting, test_p_values
from kestrin.analysis.experiment_figures import block_value
from kestrin.analysis.options import AnalysisOptions
from kestrin.analysis.run import analyze_run
from kestrin.experiment import description, plan as plan_file, runner

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BEGIN = "<!-- model-facts: begin (written by tools/model_facts.py) -->"
END = "<!-- model-facts: end -->"
PYTHON = "/usr/bin/python3"


LIBRARY_PROBS = (50, 0)  # the school on, and off


def study(seeds, gen_no):
    """The description of the runs: the reference example with the school on
    and off for every seed, each seed with its own dividends."""
    return (f"# Written by tools/model_facts.py: the runs of the README's \"What the model does\"\n"
            f"base = {os.path.join(ROOT, 'examples', 'reference')}\n"
            f"generations = {gen_no}\n"
            f"seeds = {' '.join(str(s) for s in seeds)}\n"
            f"vary LibraryProb = {' '.join(str(p) for p in LIBRARY_PROBS)}\n"
            "set dividend_seed = seed\n"
            "page = off\n")


def run_study(seeds, gen_no, programs):
    """Runs the study (what is not run yet) and returns {(seed, LibraryProb):
    run directory}. Exits when a run fails or the runner is stopped."""
    folder = os.path.join(ROOT, "run", "model")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"g{gen_no}-s{'-'.join(str(s) for s in seeds)}.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(study(seeds, gen_no))
    exp = description.read(path)
    plan_file.save(exp)
    results, stopped = runner.run_local(exp.out, programs)
    failed = {r: m for r, (s, m) in results.items() if s != runner.FINISHED}
    if stopped or failed:
        for run_id, message in sorted(failed.items()):
            print(f"model-facts: {run_id}: {message or 'not finished'}", file=sys.stderr)
        sys.exit(f"model-facts: the runs of {path} did not all finish; run the command again")
    return {(r.seed, int(r.values["LibraryProb"])): runner.run_dir(exp.out, r.run_id)
            for r in exp.runs}


def finite(values):
    return [v for v in values if v is not None and math.isfinite(v)]


def span(values, fmt="{:.2f}"):
    """lowest to highest of the values ("—" for none)."""
    values = finite(values)
    if not values:
        return "—"
    lo, hi = min(values), max(values)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else f"{fmt.format(lo)} to {fmt.format(hi)}"


def mean_sd(values, fmt="{:.2f}"):
    """mean ± sd (n − 1) of the values ("—" for none; the mean alone for one
    value)."""
    values = finite(values)
    if not values:
        return "—"
    mean = statistics.fmean(values)
    if len(values) == 1:
        return fmt.format(mean)
    sd = statistics.stdev(values)
    return f"{fmt.format(mean)} ± {fmt.format(sd)}"


def get(facts, path):
    for key in path.split("."):
        if isinstance(facts, dict):
            facts = facts.get(key)
        elif isinstance(facts, list):
            facts = facts[int(key) - 1] if len(facts) >= int(key) else None
        else:
            return None
    return facts


def max_acf(f):
    acf = get(f, "autocorrelation.r.acf")
    return max(abs(a) for a in acf[:5]) if acf else None


def rejected_late(f):
    late = get(f, "learning.by_kind.after_300.breed")
    return None if not late else late["tries"] - late["accepted"]


def facts_rows(burn_in):
    """(label, path or function, format, scale) of the table of facts."""
    return [
        ("mean price after generation %d above the equilibrium (%%)" % burn_in,
         "price.after_burn_in.mean_above_equilibrium_pct", "{:.1f}", 1),
        ("sd of the price after the burn-in", "price.after_burn_in.sd", "{:.2f}", 1),
        ("sd of log returns (%)", "returns.log.sd", "{:.3f}", 100),
        ("excess kurtosis of log returns", "returns.log.excess_kurtosis", "{:.1f}", 1),
        ("skewness of log returns", "returns.log.skewness", "{:.2f}", 1),
        ("largest \\|ACF\\| of r at lags 1–5", max_acf, "{:.3f}", 1),
        ("ACF of \\|r\\| at lag 1", "autocorrelation.abs_r.acf.1", "{:.3f}", 1),
        ("ACF of r at lag G_Gap = 20", "autocorrelation.r_at_g_gap.acf", "{:.3f}", 1),
        ("R² of the next return on the last dividend", "tests.predictability.last_dividend.r_squared",
         "{:.2f}", 1),
        ("lowest log return (%)", "floor.min_log_return", "{:.3f}", 100),
        ("share of returns within 0.001 of it (%)", "floor.share_at_floor", "{:.0f}", 100),
        ("school tries accepted (%)", "learning.by_kind.whole.school.rate", "{:.0f}", 100),
        ("reproductions accepted (%)", "learning.by_kind.whole.reproduction.rate", "{:.0f}", 100),
        ("mutations and crossovers accepted (%)", "learning.by_kind.whole.breed.rate", "{:.1f}", 100),
        ("mutations and crossovers after generation 300", "learning.by_kind.after_300.breed.tries",
         "{:,.0f}", 1),
        ("of these rejected", rejected_late, "{:,.0f}", 1),
        ("median replayed income / IncomeSum", "learning.by_kind.whole.replay_ratio_median", "{:.4f}", 1),
        ("mean tree size after the burn-in (nodes)", "trees.ave_node.mean_sample", "{:.1f}", 1),
        ("generations with every tree a single terminal", "trees.collapsed_generations", "{:.0f}", 1),
        ("quintile wealth shares frozen from generation", "wealth.shares_frozen_from", "{:.0f}", 1),
        ("best trader's wealth at the end (log10)", "wealth.best_trader.log10_wealth_last", "{:.0f}", 1),
        ("its growth per generation (%)", "wealth.best_trader.growth_per_generation", "{:.3f}", 100),
        ("generation at which it would overflow (estimate)",
         "wealth.best_trader.overflow_generation_estimate", "{:,.0f}", 1),
    ]


BLOCK_ROWS = [("mean price above the equilibrium (%)", "price.mean_above_equilibrium_pct", "{:.1f}", 1),
              ("sd of log returns (%)", "returns.sd", "{:.3f}", 100),
              ("excess kurtosis", "returns.excess_kurtosis", "{:.1f}", 1),
              ("ACF of r at lag 1", "autocorrelation.acf.1", "{:.3f}", 1)]


def value(f, path, scale):
    v = path(f) if callable(path) else get(f, path)
    return None if v is None else v * scale


def group_cells(groups, path, fmt, scale):
    """mean ± sd and range of each group."""
    cells = []
    for facts in groups:
        values = [value(f, path, scale) for f in facts]
        cells += [mean_sd(values, fmt), span(values, fmt)]
    return cells


def test_counts(facts, level):
    """{test: (not rejecting, judged)} of the whole samples of the runs."""
    out = {}
    for f in facts:
        for name, p in test_p_values(f).items():
            kept, judged = out.get(name, (0, 0))
            if p is not None:
                out[name] = (kept + (p >= level), judged + 1)
    return out


def share(counts, name):
    kept, judged = counts.get(name, (0, 0))
    return "—" if not judged else f"{kept} of {judged}"


TESTS = ["Ljung–Box r, 5 lags", "Ljung–Box r, 10 lags", "Ljung–Box r, 20 lags", "ARCH-LM, 5 lags"]


def tests_table(groups, level, label):
    """How many samples (runs or blocks) each test leaves unrejected."""
    counts = [test_counts(g, level) if label == "runs" else
              pooled_non_rejecting(g, level) for g in groups]
    rows = [f"| test | school on: {label} not rejecting | school off: {label} not rejecting |",
            "|---|---|---|"]
    names = [n for n in TESTS if any(n in c for c in counts)]
    for name in names:
        rows.append(f"| {name} | {share(counts[0], name)} | {share(counts[1], name)} |")
    cells = []
    for c in counts:
        kept = sum(v[0] for n, v in c.items() if n.startswith("BDS"))
        judged = sum(v[1] for n, v in c.items() if n.startswith("BDS"))
        cells.append("—" if not judged else f"{kept} of {judged} cells")
    if any(c != "—" for c in cells):
        rows.append(f"| BDS, every cell of the grid | {cells[0]} | {cells[1]} |")
    return rows


def section(results, seeds, gen_no, burn_in, pictures, dividends):
    """The README section from the facts of every run."""
    on = [f for (s, lib), f in results.items() if lib != 0]
    off = [f for (s, lib), f in results.items() if lib == 0]
    level = 0.05
    groups = [on, off]
    table = ["| fact | school on: mean ± sd | school on: lowest to highest | "
             "school off: mean ± sd | school off: lowest to highest |",
             "|---|---|---|---|---|"]
    for label, path, fmt, scale in facts_rows(burn_in):
        table.append(f"| {label} | " + " | ".join(group_cells(groups, path, fmt, scale)) + " |")
    block_numbers = sorted({b["number"] for f in on + off for b in blocks_of_runs([f])})
    block_table = ["| block | fact | school on: mean ± sd | school on: lowest to highest | "
                   "school off: mean ± sd | school off: lowest to highest |",
                   "|---|---|---|---|---|---|"]
    for number in block_numbers:
        first = blocks_of_runs(on + off, number)[0]
        where = f"{number} ({first['first_generation']}–{first['last_generation']})"
        for label, path, fmt, scale in BLOCK_ROWS:
            cells = []
            for g in groups:
                values = [None if v is None else v * scale
                          for v in (block_value(b, path) for b in blocks_of_runs(g, number))]
                cells += [mean_sd(values, fmt), span(values, fmt)]
            block_table.append(f"| {where} | {label} | " + " | ".join(cells) + " |")
    block_length = get((on + off)[0], "settings.block") if on + off else None
    everything = on + off
    lb_rejects = sum(1 for f in everything
                     if (get(f, "autocorrelation.r.ljung_box.10.p_value") or 1) < level)
    collapsed = sum(1 for f in off if (get(f, "trees.collapsed_generations") or 0) > 0)
    lag20_on = [get(f, "autocorrelation.r_at_g_gap.acf") for f in on]
    lag20_off = [get(f, "autocorrelation.r_at_g_gap.acf") for f in off]
    nodes_on = [get(f, "trees.ave_node.mean_sample") for f in on]
    nodes_off = [get(f, "trees.ave_node.mean_sample") for f in off]
    eq = [get(f, "equilibrium.price") for f in on + off]
    cpu = [get(f, "run.cpu_seconds") for f in on + off]
    sample = get(everything[0], "sample.text") if everything else "—"
    ref = results.get((seeds[0], 50), {})
    text = [
        BEGIN,
        "## What the model does",
        "",
        "The model itself, its entities, its schedule and every equation in the order the programs "
        "evaluate it, with the file and function that computes each, is described in "
        "[docs/model.md](docs/model.md), together with what to know before interpreting a run (the "
        "return floor, wealth compounding at `Irate`, the replay one interest step ahead, `Beta`).",
        "",
        f"The facts below come from {len(on)} run(s) with the school on (`LibraryProb` = 50) and "
        f"{len(off)} with it off (`LibraryProb` = 0), {gen_no:,} generations each, of the reference "
        f"example with the seeds {', '.join(str(s) for s in seeds)}: one run per seed and school "
        "setting, so every figure of a column comes from "
        f"{len(seeds)} seeds. {dividends} The seed is also the runs' `Seed`, so the two runs of a "
        "seed share their dividends and differ only by the school. Each fact is given as the mean ± "
        "sd across the seeds (sd with n − 1), beside the lowest and highest value; a new seed may "
        "well fall outside that range. They are computed by `tools/analyze.py` with its defaults: "
        f"the {sample}, blocks of {block_length or 0:,} generations, tests at the 5% level. "
        "Anyone can repeat them with one command, `bash scripts/model-facts.sh`: it builds the "
        "programs, runs the study as one experiment in `run/model` (the description it writes "
        "there: `vary LibraryProb = 50 0`, `set dividend_seed = seed`; what has finished is kept), "
        "and rewrites this section and `docs/model`; `--seeds` and `--gen-no` choose others.",
        "",
        f"The equilibrium price is p* = (mean(D) − `Lambda` · var(D) · `H0`) / `Irate`: the price at "
        "which every trader, expecting the price to stay and knowing the mean and variance of the "
        "dividend, wants exactly the `H0` shares it holds. With the dividends of these runs it is "
        f"{mean_sd(eq)} ({span(eq)}; 80 for the nominal mean 10 and variance 4). Returns are "
        "r = ln(P(t+1)/P(t)).",
        "",
        *table,
        "",
        "The tests of independence on the whole sample of each run (Ljung–Box on r, ARCH-LM on the "
        "squared returns, BDS on the grid of dimensions 2–5 and ε = 0.5, 1, 1.5, 2 sd):",
        "",
        *tests_table(groups, level, "runs"),
        "",
        "The same block by block, the returns of each block on their own "
        "(a learning market need not behave the same early and late):",
        "",
        *block_table,
        "",
        *tests_table([blocks_of_runs(on), blocks_of_runs(off)], level, "blocks"),
        "",
        "What this means for a user of the model as it is defined:",
        "",
        "- **The price stays above its rational-expectations level**, more so without the school.",
        "- **Returns are nearly uncorrelated but not independent**: the autocorrelations are small, "
        f"yet Ljung–Box (10 lags, 5%) rejects independence in {lb_rejects} of {len(everything)} "
        "runs, BDS rejects in most cells of the grid (table above), and the next return is partly "
        "predictable from the last dividend.",
        "- **Tails are fat, and there is a hard floor**: the price falls by at most 1% per "
        "generation (no short sales and the tanh price rule), so no log return lies below "
        "−1.005%; where the floor is reached, a large share of all returns lies at or near it.",
        "- **No volatility clustering in |r|**: its autocorrelation is negative or near zero "
        "(ARCH-LM may still reject a constant variance: the floor and the learning rhythm make "
        "the spread of the returns depend on the past).",
        "- **Learning comes in a rhythm**: traders learn every 20 generations, and the "
        f"autocorrelation of r at lag 20 is {mean_sd(lag20_off, '{:.2f}')} without the school, "
        f"against {mean_sd(lag20_on, '{:.2f}')} with it.",
        "- **Without the school the trees shrink** to a few nodes "
        f"(mean {mean_sd(nodes_off, '{:.1f}')} after the burn-in, against "
        f"{mean_sd(nodes_on, '{:.1f}')} with the school); "
        + (f"in {collapsed} of {len(off)} runs every tree became a single terminal."
           if collapsed else
           f"in none of these {len(off)} runs did every tree become a single terminal."),
        "- **A mutated or crossed tree is nearly always accepted**: its income is replayed from "
        "one interest step ahead of the income window it is compared with, so a trader's own tree "
        "replays to 1.1 × its `IncomeSum` (see the median ratio), and almost any candidate beats "
        "it. Reproduction and the school, judged otherwise, accept far fewer.",
        "- **Wealth compounds at the interest rate**: the best trader's wealth grows by `Irate` "
        "per generation, the quintile shares freeze early (later they only swap between a few "
        "values as traders change places in the ranking), and a run of about 119,000 generations "
        "would stop on an overflow of the 80-bit numbers.",
        "",
        f"The analysis of one {gen_no:,}-generation run (`/usr/bin/python3 tools/analyze.py run "
        f"<run directory>`) took {span(cpu, '{:.1f}')} s of CPU time here for reading, facts, "
        "pictures and report, plus Python's start-up and imports.",
        "",
        f"Pictures of the run with seed {seeds[0]}, school on "
        f"(mean price {get(ref, 'price.after_burn_in.mean'):.2f} after the burn-in):"
        if ref else "",
        "",
    ]
    for name, title in pictures:
        text.append(f"![{title}](docs/model/{name})")
        text.append("")
    text.append(END)
    return "\n".join(text)


def dividends_text(results, seeds):
    """Whether the seeds' dividends differ, from the runs' own dividends."""
    means = {s: get(f, "equilibrium.mean_dividend") for (s, lib), f in results.items()}
    distinct = len({round(m, 9) for m in means.values() if m is not None})
    if distinct == len(seeds):
        return ("Each seed has its own dividends, drawn with the seed by the generator of "
                "`tools/make_example.py` (`dividend_seed = seed`): independent and normal with mean 10 "
                "and variance 4, so their sample mean and variance, and with them the equilibrium "
                "price, differ from seed to seed.")
    return f"The runs' dividends take {distinct} different series over the {len(seeds)} seeds."


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[20240615, 1, 2, 3, 4, 5])
    parser.add_argument("--gen-no", type=int, default=14000)
    parser.add_argument("--burn-in", type=int, default=2000)
    parser.add_argument("--blocks", type=int, default=AnalysisOptions().block)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    args = parser.parse_args()
    runs = [(s, lib) for lib in LIBRARY_PROBS for s in args.seeds]
    run_dirs = run_study(args.seeds, args.gen_no, os.path.abspath(args.bin))
    results = {}
    for k in runs:
        results[k] = analyze_run(run_dirs[k], options=AnalysisOptions(
            burn_in=args.burn_in, block=args.blocks, bds=BdsGrid(programs=os.path.abspath(args.bin))))
        print(f"model-facts: analysed {run_dirs[k]} "
              f"({results[k]['run']['cpu_seconds']} s CPU)", flush=True)
    docs = os.path.join(ROOT, "docs", "model")
    os.makedirs(docs, exist_ok=True)
    pictures = []
    ref_dir = os.path.join(run_dirs[(args.seeds[0], 50)], "Analysis")
    off_dir = os.path.join(run_dirs[(args.seeds[0], 0)], "Analysis")
    for src, name, target, title in (
            (ref_dir, "price.png", "price.png", "Price and equilibrium, school on"),
            (ref_dir, "acf.png", "acf.png", "ACF of r and |r|, school on"),
            (ref_dir, "distribution.png", "distribution.png", "Return distribution, school on"),
            (ref_dir, "learning.png", "learning.png", "Learning and acceptance by kind, school on"),
            (ref_dir, "wealth.png", "wealth.png", "Wealth shares and the best trader's wealth"),
            (off_dir, "price.png", "price-school-off.png", "Price and equilibrium, school off"),
            (off_dir, "trees.png", "trees-school-off.png", "Tree sizes, school off")):
        shutil.copyfile(os.path.join(src, name), os.path.join(docs, target))
        pictures.append((target, title))
    summary = {}
    for s, lib in runs:
        facts = json.loads(json.dumps(results[(s, lib)]).replace(ROOT + "/", ""))
        summary[f"s{s}-lib{lib}"] = facts
    with open(os.path.join(docs, "facts.json"), "w") as f:
        json.dump(summary, f, indent=1)
        f.write("\n")
    text = section(results, args.seeds, args.gen_no, args.burn_in, pictures,
                   dividends_text(results, args.seeds))
    with open(args.readme, encoding="utf-8") as f:
        readme = f.read()
    if BEGIN in readme and END in readme:
        readme = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda m: text, readme, flags=re.S)
    else:
        anchor = "\n## For developers\n"
        readme = readme.replace(anchor, "\n" + text + "\n" + anchor, 1) if anchor in readme \
            else readme + "\n" + text + "\n"
    with open(args.readme, "w", encoding="utf-8") as f:
        f.write(readme)
    print(f"model-facts: wrote the section of {args.readme} and {docs}")


if __name__ == "__main__":
    main()
