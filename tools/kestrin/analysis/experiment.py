"""The analysis of an experiment from its SQLite database: the facts of
every run in one table, their mean and spread across the seeds of each
parameter value, pictures of each fact against each varied parameter, and
the HTML report.

The database (written by the experiment runner's collect) holds
runs(run_id, run_dir, status, seed, ..., one column per varied settings
key), varied(key) and generations(run_id, gen, <the Data1.txt columns in
snake_case>)."""

import itertools
import os
import sqlite3

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pandas as pd  # noqa: E402

from . import AnalysisError  # noqa: E402
from .bds import BdsGrid, BdsSetupError, tool_path  # noqa: E402
from .facts import clean, compute_facts, flatten  # noqa: E402
from .report import table, write_report  # noqa: E402
from .rundata import (Settings, from_database_columns, read_settings, read_table,  # noqa: E402
                      read_wealth, require_columns)

HEADLINE = [
    ("price.whole.mean_above_equilibrium_pct", "mean price above equilibrium, whole run (%)"),
    ("price.after_burn_in.mean_above_equilibrium_pct", "mean price above equilibrium after burn-in (%)"),
    ("returns.log.sd", "sd of log returns"),
    ("returns.log.excess_kurtosis", "excess kurtosis of log returns"),
    ("autocorrelation.r.acf.1", "ACF of r at lag 1"),
    ("autocorrelation.abs_r.acf.1", "ACF of |r| at lag 1"),
    ("floor.share_at_floor", "share of returns at the floor"),
    ("tests.predictability.last_dividend.r_squared", "R² of r(t+1) on the last dividend"),
    ("learning.by_kind.whole.school.rate", "school tries accepted"),
    ("learning.by_kind.whole.reproduction.rate", "reproductions accepted"),
    ("learning.by_kind.whole.breed.rate", "mutations and crossovers accepted"),
    ("trees.ave_node.mean_sample", "mean tree size (nodes)"),
    ("wealth.best_trader.growth_per_generation", "growth of the best trader's wealth per generation"),
]


class RowSettings(Settings):
    """A run's Kestrin.ini, with the experiment's varied values taking
    precedence (they are what the run was given)."""

    def __init__(self, values, source, overrides):
        super().__init__(values, source)
        self.overrides = {k.lower(): v for k, v in overrides.items()}

    def get(self, section, key, default=None):
        if key.lower() in self.overrides and self.overrides[key.lower()] is not None:
            return str(self.overrides[key.lower()])
        return super().get(section, key, default)


def read_database(path):
    if not os.path.isfile(path):
        raise AnalysisError(f"{path}: missing: no experiment database")
    try:
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        for needed in ("runs", "varied", "generations"):
            if needed not in tables:
                raise AnalysisError(f"{path}: not an experiment database: no table '{needed}'")
        runs = pd.read_sql_query("SELECT * FROM runs ORDER BY run_id", con)
        varied = [r[0] for r in con.execute("SELECT key FROM varied ORDER BY key")]
        missing = [k for k in varied if k not in runs.columns]
        if missing:
            raise AnalysisError(f"{path}: varied key(s) {', '.join(missing)} have no column in runs")
        generations = {run_id: g.drop(columns="run_id").sort_values("gen")
                       for run_id, g in pd.read_sql_query("SELECT * FROM generations", con)
                       .groupby("run_id")}
        con.close()
    except sqlite3.DatabaseError as e:
        raise AnalysisError(f"{path}: cannot read the database: {e}") from None
    return runs, varied, generations


def run_facts(row, varied, gens, burn_in, bds_grid=BdsGrid()):
    """(flat facts, notes) of one run of the database."""
    notes = []
    run_dir = row.get("run_dir") or ""
    values, source = {}, "the experiment database"
    ini = os.path.join(run_dir, "Kestrin.ini")
    if run_dir and os.path.isfile(ini):
        values, source = read_settings(ini), ini
    else:
        notes.append(f"{ini}: missing: settings only from the varied keys")
    settings = RowSettings(values, source, {k: row[k] for k in varied})
    market_dir = os.path.join(run_dir, settings.get("Common", "Tree_Path1") or "Market/")
    learning = None
    learning_path = os.path.join(market_dir, "Learning.txt")
    if os.path.isfile(learning_path):
        try:
            learning, more = read_table(learning_path, "learning diagnostics")
            notes += more
        except AnalysisError as e:
            notes.append(str(e))
    wealth = read_wealth(market_dir) if os.path.isdir(market_dir) else None
    series = from_database_columns(gens)
    require_columns(series, f"run {row['run_id']} in the generations table")
    result = compute_facts(series, settings, learning, wealth, burn_in, bds_grid)
    notes += [f"{n['fact']}: {n['why']}" for n in result.not_computed]
    return flatten(clean(result.data)), notes


def fact_figures(table_, varied, out_dir):
    figs = []
    present = [(k, label) for k, label in HEADLINE if k in table_ and table_[k].notna().any()]
    for key in varied:
        others = [k for k in varied if k != key]
        cols = 3
        rows = (len(present) + cols - 1) // cols
        if not present:
            break
        fig, axes = plt.subplots(rows, cols, figsize=(11, 2.8 * rows), squeeze=False)
        combos = (table_[others].drop_duplicates().itertuples(index=False) if others else [()])
        combos = list(combos)
        for ax, (fact, label) in itertools.zip_longest(axes.flat, present, fillvalue=(None, None)):
            if fact is None:
                ax.axis("off")
                continue
            for combo in combos:
                part = table_
                for k, v in zip(others, combo):
                    part = part[part[k] == v]
                g = part.groupby(key)[fact].agg(["mean", "std"]).reset_index()
                name = ", ".join(f"{k}={v}" for k, v in zip(others, combo)) or None
                ax.errorbar(g[key], g["mean"], yerr=g["std"].fillna(0), marker="o", capsize=3,
                            lw=1, label=name)
            ax.set_title(label, fontsize=8)
            ax.set_xlabel(key, fontsize=8)
            ax.tick_params(labelsize=7)
            if others and len(combos) > 1:
                ax.legend(fontsize=6)
        fig.tight_layout()
        name = f"facts_by_{key}.png"
        fig.savefig(os.path.join(out_dir, name), dpi=80)
        plt.close(fig)
        figs.append({"file": name,
                     "title": f"Facts against {key}: mean and sd across the seeds"})
    return figs


def analyze_experiment(db_path, out_dir=None, burn_in=2000, bds_grid=BdsGrid()):
    """Writes runs.csv, by_value.csv, the pictures and report.html; returns
    the analysis folder. Raises AnalysisError for a database it cannot
    read, or when kestrin-bds is missing or refuses the grid."""
    tool_path(bds_grid.programs)
    runs, varied, generations = read_database(db_path)
    out_dir = out_dir or os.path.splitext(os.path.abspath(db_path))[0] + ".analysis"
    os.makedirs(out_dir, exist_ok=True)
    rows, notes = [], []
    for _, row in runs.iterrows():
        base = {"run_id": row["run_id"], "status": row.get("status"), "seed": row.get("seed"),
                **{k: row[k] for k in varied}}
        gens = generations.get(row["run_id"])
        if gens is None or len(gens) < 2:
            notes.append(f"run {row['run_id']} ({row.get('status')}): "
                         f"{0 if gens is None else len(gens)} generation(s) in the database: "
                         "no facts")
            rows.append(base)
            continue
        if row.get("status") != "finished":
            notes.append(f"run {row['run_id']}: status {row.get('status')}, analysed up to "
                         f"generation {int(gens['gen'].iloc[-1])}")
        try:
            facts, run_notes = run_facts(row, varied, gens, burn_in, bds_grid)
        except BdsSetupError:
            raise
        except AnalysisError as e:
            notes.append(f"{e}: no facts")
            rows.append(base)
            continue
        notes += [f"run {row['run_id']}: {n}" for n in run_notes]
        rows.append({**base, **{k: v for k, v in facts.items()
                                if isinstance(v, (int, float)) or v is None}})
    per_run = pd.DataFrame(rows)
    per_run.to_csv(os.path.join(out_dir, "runs.csv"), index=False)
    fact_cols = [c for c in per_run.columns
                 if c not in ("run_id", "status", "seed", *varied)
                 and pd.api.types.is_numeric_dtype(per_run[c])]
    if not fact_cols:
        by_value = pd.DataFrame(columns=varied)
    elif varied:
        grouped = per_run.groupby(varied)[fact_cols].agg(["mean", "std", "count"])
        grouped.columns = [f"{a}.{b}" for a, b in grouped.columns]
        by_value = grouped.reset_index()
    else:
        by_value = per_run[fact_cols].agg(["mean", "std", "count"]).T.reset_index()
    by_value.to_csv(os.path.join(out_dir, "by_value.csv"), index=False)
    figures = fact_figures(per_run, varied, out_dir) if varied and fact_cols else []

    heads = [(k, label) for k, label in HEADLINE if k in per_run]
    run_rows = [[str(r["run_id"]), str(r["status"])] + [r[k] for k in varied] +
                [r[k] for k, _ in heads] for _, r in per_run.iterrows()]
    sections = [("Facts per run", table(run_rows, ["run", "status", *varied] +
                                        [label for _, label in heads]))]
    if varied and fact_cols:
        value_rows = []
        for _, r in by_value.iterrows():
            cells = [str(r[varied[0]])] + [r[k] for k in varied[1:]]
            for k, _ in heads:
                m, s = r.get(f"{k}.mean"), r.get(f"{k}.std")
                cells.append("—" if pd.isna(m) else
                             f"{m:.4g} ± {s:.2g}" if not pd.isna(s) else f"{m:.4g}")
            cells.append(int(r[f"{heads[0][0]}.count"]) if heads else "")
            value_rows.append(cells)
        sections.append(("Mean ± sd across seeds, per parameter value",
                         table(value_rows, [*varied] + [label for _, label in heads] + ["runs"])))
    write_report(os.path.join(out_dir, "report.html"), f"Kestrin experiment {os.path.basename(db_path)}",
                 [("database", os.path.abspath(db_path)), ("runs", len(per_run)),
                  ("varied", ", ".join(varied) or "nothing"), ("burn-in", burn_in),
                  ("BDS test", "the whole sample after the burn-in; dimensions "
                   + ", ".join(map(str, bds_grid.dimensions)) + "; ε = "
                   + ", ".join(map(str, bds_grid.epsilon_sd)) + " × the sample's sd")],
                 notes, [], sections, figures, out_dir)
    return out_dir

