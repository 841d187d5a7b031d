#!/usr/bin/python3
"""Runs the reference example over several seeds, with the school on and off,
analyses every run and writes the README section "What the model does" from
the facts (with its pictures in docs/model).

    /usr/bin/python3 tools/model_facts.py [--seeds 20240615 1 2 3 4] [--gen-no 14000]

Runs go to run/model/s<seed>-lib<LibraryProb>; a run that has already
finished there is analysed again, not run again (the runs are seeded, so it
would give the same files). Two runs at a time. The programs are taken from
build/release/bin (scripts/model-facts.sh builds them first).
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import time

from kestrin.analysis.bds import BdsGrid
from kestrin.analysis.options import AnalysisOptions
from kestrin.analysis.run import analyze_run
from kestrin.analysis.rundata import read_settings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BEGIN = "<!-- model-facts: begin (written by tools/model_facts.py) -->"
END = "<!-- model-facts: end -->"
PYTHON = "/usr/bin/python3"


def finished(run_dir, gen_no):
    ini = os.path.join(run_dir, "Kestrin.ini")
    if not os.path.isfile(ini):
        return False
    common = read_settings(ini).get("common", {})
    data1 = os.path.join(run_dir, "Market", "Data1.txt")
    if common.get("running") != "0" or common.get("stop_no") != "0" or not os.path.isfile(data1):
        return False
    with open(data1, "rb") as f:
        f.seek(max(0, os.path.getsize(data1) - 400))
        last = f.read().split(b"\r\n")[-2].split()
    return last and last[0] == str(gen_no).encode()


def run_one(bin_dir, run_dir, seed, library_prob, gen_no):
    if finished(run_dir, gen_no):
        return f"{run_dir}: finished before, kept"
    shutil.rmtree(run_dir, ignore_errors=True)
    subprocess.run([PYTHON, os.path.join(ROOT, "tools", "make_example.py"), run_dir, "--gen-no",
                    str(gen_no), "--seed", str(seed), "--library-prob", str(library_prob)],
                   check=True, stdout=subprocess.DEVNULL)
    for p in ("Kestrinp", "KestrinAp", "Primerp"):
        os.symlink(os.path.join(bin_dir, p), os.path.join(run_dir, p))
    started = time.monotonic()
    with open(os.path.join(run_dir, "Kestrinp.log"), "w") as log:
        subprocess.run([os.path.join(run_dir, "Kestrinp")], check=True, stdout=log,
                       stderr=subprocess.STDOUT)
    return f"{run_dir}: ran {gen_no} generations in {time.monotonic() - started:.0f} s"


def span(values, fmt="{:.2f}"):
    values = [v for v in values if v is not None]
    if not values:
        return "—"
    lo, hi = min(values), max(values)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else f"{fmt.format(lo)} to {fmt.format(hi)}"


def get(facts, path):
    for key in path.split("."):
        if isinstance(facts, dict):
            facts = facts.get(key)
        elif isinstance(facts, list):
            facts = facts[int(key) - 1] if len(facts) >= int(key) else None
        else:
            return None
    return facts


def section(results, seeds, gen_no, burn_in, pictures):
    """The README section from the facts of every run."""
    on = [f for (s, lib), f in results.items() if lib != 0]
    off = [f for (s, lib), f in results.items() if lib == 0]

    def value(f, path, scale):
        v = path(f) if callable(path) else get(f, path)
        return None if v is None else v * scale

    def max_acf(f):
        acf = get(f, "autocorrelation.r.acf")
        return max(abs(a) for a in acf[:5]) if acf else None

    def rejected_late(f):
        late = get(f, "learning.by_kind.after_300.breed")
        return None if not late else late["tries"] - late["accepted"]

    rows = [
        ("mean price after generation %d above the equilibrium (%%)" % burn_in,
         "price.after_burn_in.mean_above_equilibrium_pct", "{:.1f}", 1),
        ("sd of the price after the burn-in", "price.after_burn_in.sd", "{:.2f}", 1),
        ("largest \\|ACF\\| of r at lags 1–5", max_acf, "{:.3f}", 1),
        ("Ljung–Box p of r, 10 lags", "autocorrelation.r.ljung_box.10.p_value", "{:.2g}", 1),
        ("R² of the next return on the last dividend", "tests.predictability.last_dividend.r_squared",
         "{:.2f}", 1),
        ("excess kurtosis of log returns", "returns.log.excess_kurtosis", "{:.1f}", 1),
        ("skewness of log returns", "returns.log.skewness", "{:.2f}", 1),
        ("lowest log return (%)", "floor.min_log_return", "{:.3f}", 100),
        ("share of returns within 0.001 of it (%)", "floor.share_at_floor", "{:.0f}", 100),
        ("ACF of \\|r\\| at lag 1", "autocorrelation.abs_r.acf.1", "{:.3f}", 1),
        ("ARCH-LM p (5 lags)", "tests.arch_lm.p_value", "{:.2g}", 1),
        ("ACF of r at lag G_Gap = 20", "autocorrelation.r_at_g_gap.acf", "{:.3f}", 1),
        ("school tries accepted (%)", "learning.by_kind.whole.school.rate", "{:.0f}", 100),
        ("reproductions accepted (%)", "learning.by_kind.whole.reproduction.rate", "{:.0f}", 100),
        ("mutations and crossovers accepted (%)", "learning.by_kind.whole.breed.rate", "{:.1f}", 100),
        ("mutations and crossovers after generation 300", "learning.by_kind.after_300.breed.tries",
         "{:,.0f}", 1),
        ("of these rejected", rejected_late, "{:.0f}", 1),
        ("median replayed income / IncomeSum", "learning.by_kind.whole.replay_ratio_median", "{:.4f}", 1),
        ("mean tree size after the burn-in (nodes)", "trees.ave_node.mean_sample", "{:.1f}", 1),
        ("generations with every tree a single terminal", "trees.collapsed_generations", "{:.0f}", 1),
        ("quintile wealth shares frozen from generation", "wealth.shares_frozen_from", "{:.0f}", 1),
        ("best trader's wealth at the end (log10)", "wealth.best_trader.log10_wealth_last", "{:.0f}", 1),
        ("its growth per generation (%)", "wealth.best_trader.growth_per_generation", "{:.3f}", 100),
        ("generation at which it would overflow (estimate)",
         "wealth.best_trader.overflow_generation_estimate", "{:,.0f}", 1),
    ]
    table = ["| fact | school on | school off |", "|---|---|---|"]
    for label, path, fmt, scale in rows:
        a = span([value(f, path, scale) for f in on], fmt)
        b = span([value(f, path, scale) for f in off], fmt)
        table.append(f"| {label} | {a} | {b} |")
    everything = on + off
    lb_rejects = sum(1 for f in everything
                     if (get(f, "autocorrelation.r.ljung_box.10.p_value") or 1) < 0.05)
    collapsed = sum(1 for f in off if (get(f, "trees.collapsed_generations") or 0) > 0)
    lag20_on = [get(f, "autocorrelation.r_at_g_gap.acf") for f in on]
    lag20_off = [get(f, "autocorrelation.r_at_g_gap.acf") for f in off]
    nodes_on = [get(f, "trees.ave_node.mean_sample") for f in on]
    nodes_off = [get(f, "trees.ave_node.mean_sample") for f in off]
    eq = [get(f, "equilibrium.price") for f in on + off]
    cpu = [get(f, "run.cpu_seconds") for f in on + off]
    ref = results.get((seeds[0], 50), {})
    text = [
        BEGIN,
        "## What the model does",
        "",
        f"The facts below come from {len(on)} run(s) with the school on (`LibraryProb` = 50) and "
        f"{len(off)} with it off (`LibraryProb` = 0), {gen_no:,} generations each, of the reference "
        f"example with the seeds {', '.join(str(s) for s in seeds)} (the seed sets both the dividends "
        "and the runs' `Seed`), as `tools/analyze.py` computes them. Each cell gives the range over "
        "the seeds. Anyone can repeat them with one command, `bash scripts/model-facts.sh` "
        "(it builds the programs, runs what is not run yet in `run/model`, two at a time, and "
        "rewrites this section and `docs/model`).",
        "",
        f"The equilibrium price is p* = (mean(D) − `Lambda` · var(D) · `H0`) / `Irate`: the price at "
        "which every trader, expecting the price to stay and knowing the mean and variance of the "
        "dividend, wants exactly the `H0` shares it holds. With the dividends of these runs it is "
        f"{span(eq)} (80 for the nominal mean 10 and variance 4). Returns are r = ln(P(t+1)/P(t)); "
        f"the return facts use generations {burn_in + 1} to {gen_no}.",
        "",
        *table,
        "",
        "What this means for a user of the model as it is defined:",
        "",
        "- **The price stays above its rational-expectations level**, more so without the school.",
        "- **Returns are nearly uncorrelated but not independent**: the autocorrelations are small, "
        f"yet Ljung–Box (10 lags, 5%) rejects independence in {lb_rejects} of {len(everything)} "
        "runs, and the next return is partly predictable from the last dividend.",
        "- **Tails are fat, and there is a hard floor**: the price falls by at most 1% per "
        "generation (no short sales and the tanh price rule), so no log return lies below "
        "−1.005%; where the floor is reached, a large share of all returns lies at or near it.",
        "- **No volatility clustering in |r|**: its autocorrelation is negative or near zero "
        "(ARCH-LM may still reject a constant variance: the floor and the learning rhythm make "
        "the spread of the returns depend on the past).",
        "- **Learning comes in a rhythm**: traders learn every 20 generations, and the "
        f"autocorrelation of r at lag 20 is {span(lag20_off, '{:.2f}')} without the school, "
        f"against {span(lag20_on, '{:.2f}')} with it.",
        "- **Without the school the trees shrink** to a few nodes "
        f"(mean {span(nodes_off, '{:.1f}')} after the burn-in, against {span(nodes_on, '{:.1f}')} "
        "with the school); "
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[20240615, 1, 2, 3, 4])
    parser.add_argument("--gen-no", type=int, default=14000)
    parser.add_argument("--burn-in", type=int, default=2000)
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "bin"))
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    args = parser.parse_args()
    runs = [(s, lib) for lib in (50, 0) for s in args.seeds]
    run_dirs = {k: os.path.join(ROOT, "run", "model", f"s{k[0]}-lib{k[1]}") for k in runs}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(run_one, os.path.abspath(args.bin), run_dirs[k], k[0], k[1],
                               args.gen_no) for k in runs]
        for future in concurrent.futures.as_completed(futures):
            print(f"model-facts: {future.result()}", flush=True)
    results = {}
    for k in runs:
        results[k] = analyze_run(run_dirs[k], options=AnalysisOptions(
            burn_in=args.burn_in, bds=BdsGrid(programs=os.path.abspath(args.bin))))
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
    text = section(results, args.seeds, args.gen_no, args.burn_in, pictures)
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
