"""The pictures of an experiment: every run's price path and ACFs overlaid,
coloured by combination of the varied values; the block statistics of the
combinations side by side; each headline fact against each varied key."""

import itertools
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402
import numpy as np  # noqa: E402

from . import labels  # noqa: E402
from .report import fmt  # noqa: E402


def _save(fig, out_dir, name, title):
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, name), dpi=80)
    plt.close(fig)
    return {"file": name, "title": title}


def _colours(combos):
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    return {c.name: cycle[i % len(cycle)] for i, c in enumerate(combos)}


def price_paths(combos, series, facts, out_dir):
    """Every run's price, one colour per combination, with its equilibrium
    price dashed."""
    colours = _colours(combos)
    fig, ax = plt.subplots(figsize=(11, 3.8))
    for c in combos:
        first = True
        for run_id in c.run_ids:
            if run_id not in series:
                continue
            s = series[run_id]
            ax.plot(s["gen"], s["price"], lw=0.4, alpha=0.6, color=colours[c.name],
                    label=c.name if first else None)
            first = False
            eq = (facts[run_id].get("equilibrium") or {}).get("price")
            if eq:
                ax.axhline(eq, color=colours[c.name], lw=0.6, ls="--", alpha=0.7)
    ax.set_xlabel("generation")
    ax.set_ylabel("price P(t+1)")
    ax.legend(fontsize=8, loc="upper right")
    return _save(fig, out_dir, "price_paths.png",
                 "Price paths of all runs, coloured by combination (dashed: each run's "
                 "equilibrium price)")


def acf_overlay(combos, facts, out_dir):
    """The ACF of r and of |r| of every run, one colour per combination."""
    colours = _colours(combos)
    fig, axes = plt.subplots(1, 2, figsize=(11, 3.4), sharey=True)
    band = None
    for ax, key, name in ((axes[0], "r", "r"), (axes[1], "abs_r", "|r|")):
        for c in combos:
            first = True
            for run_id in c.run_ids:
                a = ((facts.get(run_id) or {}).get("autocorrelation") or {}).get(key)
                if not a:
                    continue
                ax.plot(a["lags"], a["acf"], marker=".", ms=3, lw=0.7, alpha=0.7,
                        color=colours[c.name], label=c.name if first else None)
                band = max(band or 0, a["band_95"])
                first = False
        if band:
            for y in (band, -band):
                ax.axhline(y, color="grey", ls="--", lw=0.8)
        ax.axhline(0, color="black", lw=0.5)
        ax.set_title(f"ACF of {name}")
        ax.set_xlabel("lag")
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes[0].legend(fontsize=8)
    return _save(fig, out_dir, "acf_runs.png",
                 "Autocorrelations of r and |r| of all runs, coloured by combination "
                 "(dashed: the 95% band of iid returns)")


BLOCK_PANELS = [("price.mean_above_equilibrium_pct", "mean price above equilibrium (%)"),
                ("returns.sd", "sd of r"), ("returns.excess_kurtosis", "excess kurtosis of r"),
                ("autocorrelation.acf.1", "ρ1 of r")]


def block_value(block, path):
    value = block
    for part in path.split("."):
        if isinstance(value, list):
            value = value[int(part) - 1] if len(value) >= int(part) else None
        elif isinstance(value, dict):
            value = value.get(part)
        else:
            return None
    return value


def block_statistics(combos, facts, out_dir):
    """Per combination and block number: the mean over the runs of each
    block statistic, with the sd across the runs as error bars. None when
    no run has blocks."""
    colours = _colours(combos)
    if not any((f.get("blocks") or {}).get("each") for f in facts.values()):
        return None
    fig, axes = plt.subplots(1, len(BLOCK_PANELS), figsize=(12, 3.2))
    for ax, (path, title) in zip(axes, BLOCK_PANELS):
        for i, c in enumerate(combos):
            by_number = {}
            for run_id in c.run_ids:
                for b in ((facts.get(run_id) or {}).get("blocks") or {}).get("each", []):
                    v = block_value(b, path)
                    if v is not None:
                        by_number.setdefault(b["number"], []).append(v)
            if not by_number:
                continue
            numbers = sorted(by_number)
            means = [np.mean(by_number[n]) for n in numbers]
            sds = [np.std(by_number[n], ddof=1) if len(by_number[n]) > 1 else 0 for n in numbers]
            offset = (i - (len(combos) - 1) / 2) * 0.06
            ax.errorbar(np.array(numbers) + offset, means, yerr=sds, marker="o", capsize=3, lw=1,
                        color=colours[c.name], label=c.name)
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("block", fontsize=8)
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.tick_params(labelsize=7)
    axes[0].legend(fontsize=7)
    return _save(fig, out_dir, "blocks_by_combination.png",
                 "Block statistics by combination: mean over the runs, error bars one sd")


def constant(values):
    """True when every run's value reads the same in the report (the best
    trader's growth is Irate in every run, give or take 1e-9)."""
    shown = {fmt(float(x)) for x in values if x is not None and np.isfinite(x)}
    return len([x for x in values if x is not None and np.isfinite(x)]) > 1 and len(shown) == 1


def facts_by_key(per_run, varied, keys, out_dir):
    """A picture per varied key of each fact of keys against it (mean and
    sd across the seeds); facts that are the same in every run have no
    panel. Returns (figures, {key: the constant value})."""
    present = [k for k in keys if k in per_run and per_run[k].notna().any()]
    same = {k: per_run[k].dropna().iloc[0] for k in present if constant(per_run[k].tolist())}
    present = [k for k in present if k not in same]
    figs = []
    for key in varied if present else []:
        others = [k for k in varied if k != key]
        cols = 3
        rows = (len(present) + cols - 1) // cols
        fig, axes = plt.subplots(rows, cols, figsize=(11, 2.8 * rows), squeeze=False)
        combos = list(per_run[others].drop_duplicates().itertuples(index=False)) if others else [()]
        for ax, fact in itertools.zip_longest(axes.flat, present):
            if fact is None:
                ax.axis("off")
                continue
            for combo in combos:
                part = per_run
                for k, v in zip(others, combo):
                    part = part[part[k] == v]
                g = part.groupby(key)[fact].agg(["mean", "std"]).reset_index()
                name = ", ".join(f"{k}={v}" for k, v in zip(others, combo)) or None
                ax.errorbar(g[key], g["mean"], yerr=g["std"].fillna(0), marker="o", capsize=3,
                            lw=1, label=name)
            ax.set_title(labels.label(fact), fontsize=8)
            ax.set_xlabel(key, fontsize=8)
            ax.tick_params(labelsize=7)
            if others and len(combos) > 1:
                ax.legend(fontsize=6)
        figs.append(_save(fig, out_dir, f"facts_by_{key}.png",
                          f"Facts against {key}: mean and sd across the seeds"))
    return figs, same
