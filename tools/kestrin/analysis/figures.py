"""The pictures of one run (PNG, matplotlib without a display)."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import ListedColormap  # noqa: E402
from matplotlib.ticker import MaxNLocator  # noqa: E402
import numpy as np  # noqa: E402
from scipy import stats  # noqa: E402

from .blocks import p_value_matrix, test_p_values  # noqa: E402
from .facts import is_learning_generation  # noqa: E402


def _save(fig, out_dir, name, title):
    path = os.path.join(out_dir, name)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return {"file": name, "title": title}


def run_figures(series, facts, learning, wealth, g_gap, out_dir):
    """Writes the pictures into out_dir; returns [{file, title}] of those
    written (a picture whose data is missing is left out)."""
    figs = []
    gen = series["GEN"].to_numpy()
    price = series["P(t+1)"].to_numpy(dtype=float)
    burn_in = facts.get("burn_in")
    eq = (facts.get("equilibrium") or {}).get("price")

    fig, ax = plt.subplots(figsize=(9, 3.6))
    ax.plot(gen, price, lw=0.5, color="tab:blue", label="price P(t+1)")
    if eq:
        ax.axhline(eq, color="tab:red", lw=1, label=f"equilibrium {eq:.2f}")
    if burn_in and burn_in < gen[-1]:
        ax.axvline(burn_in, color="grey", ls=":", lw=1, label="burn-in")
    for i, block in enumerate((facts.get("blocks") or {}).get("each", [])):
        ax.axvspan(block["first_generation"] - 0.5, block["last_generation"] + 0.5,
                   color="grey", alpha=0.08 if i % 2 == 0 else 0.0, lw=0,
                   label="blocks" if i == 0 else None)
    ax.set_xlabel("generation")
    ax.set_ylabel("price")
    ax.legend(loc="upper right", fontsize=8)
    figs.append(_save(fig, out_dir, "price.png", "Price and the equilibrium price"))

    if len(price) < 3 or np.any(price <= 0):
        return figs
    r = np.diff(np.log(price))
    fig, ax = plt.subplots(figsize=(9, 3.2))
    ax.plot(gen[1:], r, lw=0.4, color="tab:blue")
    ax.set_xlabel("generation")
    ax.set_ylabel("log return")
    figs.append(_save(fig, out_dir, "returns.png", "Log returns ln(P(t+1)/P(t))"))

    ac = facts.get("autocorrelation") or {}
    if ac.get("r") and ac.get("abs_r"):
        fig, axes = plt.subplots(1, 2, figsize=(9, 3.2), sharey=True)
        for ax, key, label in ((axes[0], "r", "r"), (axes[1], "abs_r", "|r|")):
            a = ac[key]
            ax.bar(a["lags"], a["acf"], color="tab:blue")
            ax.axhline(a["band_95"], color="grey", ls="--", lw=0.8)
            ax.axhline(-a["band_95"], color="grey", ls="--", lw=0.8)
            ax.axhline(0, color="black", lw=0.5)
            ax.set_title(f"ACF of {label}")
            ax.set_xlabel("lag")
            ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        figs.append(_save(fig, out_dir, "acf.png", "Autocorrelations of r and |r| (95% band of iid)"))

    moments = (facts.get("returns") or {}).get("log")
    if moments:
        rs = r[-moments["n"]:]
        fig, axes = plt.subplots(1, 2, figsize=(9, 3.4))
        axes[0].hist(rs, bins=80, density=True, color="tab:blue", alpha=0.7, label="returns")
        x = np.linspace(rs.min(), rs.max(), 300)
        axes[0].plot(x, stats.norm.pdf(x, rs.mean(), rs.std(ddof=1)), color="tab:red",
                     label="normal, same mean and sd")
        axes[0].set_xlabel("log return")
        axes[0].legend(fontsize=8)
        stats.probplot(rs, dist="norm", plot=axes[1])
        axes[1].set_title("QQ plot against the normal")
        figs.append(_save(fig, out_dir, "distribution.png",
                          "Return distribution against the normal, and QQ plot"))

    if (facts.get("blocks") or {}).get("each"):
        figs.append(blocks_figure(facts["blocks"], facts, facts["settings"]["level"], out_dir))

    if g_gap:
        rows = series[is_learning_generation(series["GEN"], g_gap)]
        panels = 2 if learning is not None and len(learning) else 1
        fig, axes = plt.subplots(panels, 1, figsize=(9, 3.2 * panels), squeeze=False)
        ax = axes[0][0]
        # SucceedNo last and dashed: without the school it equals VisitGenNo
        # almost everywhere and would hide under it.
        for col, style in (("VisitGenNo", {"lw": 1.6, "color": "tab:orange"}),
                           ("VisitLibNo", {"lw": 0.7, "color": "tab:green"}),
                           ("MartingaleNo", {"lw": 0.7, "color": "tab:red"}),
                           ("SucceedNo", {"lw": 0.7, "color": "black", "ls": "--"})):
            ax.plot(rows["GEN"], rows[col], label=col, **style)
        ax.set_xlabel("learning generation")
        ax.set_ylabel("traders")
        ax.legend(fontsize=8, ncol=4)
        if panels == 2:
            ax = axes[1][0]
            for kind, t, a in (("mutation and crossover", "BreedTry", "BreedAcc"),
                               ("reproduction", "ReproTry", "ReproAcc"),
                               ("school", "SchoolTry", "SchoolAcc")):
                tries = learning[t].to_numpy(dtype=float)
                rate = np.divide(learning[a].to_numpy(dtype=float), tries,
                                 out=np.full_like(tries, np.nan), where=tries > 0)
                ax.plot(learning["GEN"], rate, lw=0.7, label=kind)
            ax.set_ylim(-0.02, 1.02)
            ax.set_xlabel("learning generation")
            ax.set_ylabel("accepted / tries")
            ax.legend(fontsize=8, ncol=3)
        figs.append(_save(fig, out_dir, "learning.png",
                          "Learning counters per learning generation, and acceptance by kind of try"))

    fig, ax = plt.subplots(figsize=(9, 3.2))
    ax.plot(gen, series["AveNode"], lw=0.7, label="mean nodes")
    ax.plot(gen, series["AveDepth"], lw=0.7, label="mean depth")
    ax.set_xlabel("generation")
    ax.legend(fontsize=8)
    figs.append(_save(fig, out_dir, "trees.png", "Tree size and depth (means over the traders)"))

    figs.append(wealth_figure(series, wealth, g_gap, out_dir))
    return figs


def wealth_figure(series, wealth, g_gap, out_dir):
    """The quintile shares, the learning generations apart from the others
    (their ranking differs, so the two sets alternate and would draw solid
    bands), and the best trader's wealth."""
    gen = series["GEN"].to_numpy()
    learns = is_learning_generation(series["GEN"], g_gap).to_numpy() if g_gap else gen < 0
    sets = [("generations without learning", ~learns), ("learning generations", learns)]
    sets = [(name, mask) for name, mask in sets if mask.sum() >= 2]
    if len(sets) < 2:
        sets = [("every generation", np.ones(len(gen), dtype=bool))]
    has_wealth = wealth is not None and len(wealth) > 1
    panels = len(sets) + (1 if has_wealth else 0)
    fig, axes = plt.subplots(1, panels, figsize=(4.2 * panels, 3.2), squeeze=False)
    low = series[[f"Twealth{q}" for q in range(1, 6)]].to_numpy(dtype=float)
    for ax, (name, mask) in zip(axes[0], sets):
        for q in range(1, 6):
            ax.plot(gen[mask], low[mask, q - 1], lw=0.7, label=f"ranks {100 * q - 99}–{100 * q}")
        ax.set_xscale("log")
        ax.set_xlabel("generation (log scale)")
        ax.set_ylabel("share of total wealth")
        ax.set_ylim(low.min() - 0.002, low.max() + 0.002)
        ax.set_title(name, fontsize=9)
    axes[0][0].legend(fontsize=7)
    if has_wealth:
        ax = axes[0][-1]
        ax.plot(wealth["GEN"], wealth["log10_wealth"], lw=0.8)
        ax.set_xlabel("generation")
        ax.set_ylabel("log10 wealth of the best trader")
    return _save(fig, out_dir, "wealth.png",
                 "Wealth shares of the ranking quintiles (learning generations apart), "
                 "and the best trader's wealth")


def blocks_figure(blocks, whole, level, out_dir):
    """The p-value of every test by block (and on the whole sample), shaded
    where the test rejects at level."""
    each = blocks["each"]
    names, matrix = p_value_matrix(each)
    whole_p = test_p_values(whole)
    matrix = np.column_stack([matrix, [whole_p.get(n, np.nan) if whole_p.get(n) is not None
                                       else np.nan for n in names]])
    columns = [f"{b['number']}\n{b['first_generation']}–{b['last_generation']}" for b in each]
    columns.append("whole\nsample")
    fig, ax = plt.subplots(figsize=(2.0 + 1.3 * len(columns), 0.9 + 0.28 * len(names)))
    colours = ListedColormap(["#f4b6b6", "#e8f1fa"])
    ax.imshow(np.where(np.isnan(matrix), np.nan, matrix >= level), cmap=colours, vmin=0, vmax=1,
              aspect="auto")
    for (i, j), p in np.ndenumerate(matrix):
        ax.text(j, i, "—" if np.isnan(p) else f"{p:.2g}", ha="center", va="center", fontsize=7)
    ax.set_xticks(range(len(columns)), columns, fontsize=7)
    ax.set_yticks(range(len(names)), names, fontsize=7)
    ax.xaxis.tick_top()
    ax.set_xlabel(f"block (generations); red: p below {level:g}, the test rejects", fontsize=8)
    return _save(fig, out_dir, "blocks.png", "p-values of the tests by block and on the whole sample")
