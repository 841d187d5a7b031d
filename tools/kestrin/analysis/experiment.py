"""The analysis of an experiment from its SQLite database: the facts of
every run in one table, their mean and spread across the seeds of each
combination of the varied values, the blocks of every run pooled per
combination, pictures that overlay the runs by combination, and the HTML
report (experiment_report.py).

The database (written by the experiment runner's collect) holds
runs(run_id, run_dir, status, seed, ..., one column per varied settings
key), varied(key), generations(run_id, gen, <the Data1.txt columns under
their database names, protocol/schema.h>) and, from this version of collect on, learning(run_id, gen,
<the Learning.txt columns>). A database without the learning table takes
Learning.txt from each run's directory while it still exists."""

import math
import os
import sqlite3

import pandas as pd

from . import AnalysisError
from .bds import BdsSetupError, tool_path
from .blocks import blocks_of_runs, pooled_non_rejecting
from .experiment_report import write_experiment_report
from .facts import clean, compute_facts, flatten
from .options import AnalysisOptions
from .report import value_text
from ..experiment.inputs import KEYS as INPUT_KEYS
from .rundata import (LEARNING_COLUMNS, Settings, from_database_columns, read_settings,
                      read_table, read_wealth, require_columns)


# The columns of the runs table that record each run's generated inputs.
INPUT_COLUMNS = [k.name for k in INPUT_KEYS]


class RowSettings(Settings):
    """A run's Kestrin.ini, with the experiment's varied values taking
    precedence (they are what the run was given)."""

    def __init__(self, values, source, overrides):
        super().__init__(values, source)
        self.overrides = {k.lower(): v for k, v in overrides.items()}

    def get(self, section, key, default=None):
        value = self.overrides.get(key.lower())
        if value is not None and not (isinstance(value, float) and math.isnan(value)):
            return value_text(value)
        return super().get(section, key, default)


def _by_run(con, table):
    return {run_id: g.drop(columns="run_id").sort_values("gen")
            for run_id, g in pd.read_sql_query(f"SELECT * FROM {table}", con).groupby("run_id")}


def read_database(path):
    """(runs, varied, generations by run, learning by run or None)."""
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
        generations = _by_run(con, "generations")
        learning = _by_run(con, "learning") if "learning" in tables else None
        con.close()
    except sqlite3.DatabaseError as e:
        raise AnalysisError(f"{path}: cannot read the database: {e}") from None
    return runs, varied, generations, learning


def run_learning(row, learning_rows, market_dir, notes):
    """A run's Learning.txt rows: from the database when it has the
    learning table, else from the run's directory."""
    if learning_rows is not None:
        rows = learning_rows.get(row["run_id"])
        if rows is None:
            return None
        frame = from_database_columns(rows, LEARNING_COLUMNS)
        frame["GEN"] = frame["GEN"].astype(int)
        return frame.astype({c: float for c in frame.columns if c != "GEN"})
    path = os.path.join(market_dir, "Learning.txt")
    if not os.path.isfile(path):
        return None
    try:
        frame, more = read_table(path, "learning diagnostics")
        notes += more
        return frame
    except AnalysisError as e:
        notes.append(str(e))
        return None


def run_facts(row, varied, gens, learning_rows, options=AnalysisOptions()):
    """(facts, notes) of one run of the database; facts as facts.json
    holds them (cleaned)."""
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
    learning = run_learning(row, learning_rows, market_dir, notes)
    wealth = read_wealth(market_dir) if os.path.isdir(market_dir) else None
    series = from_database_columns(gens)
    require_columns(series, f"run {row['run_id']} in the generations table")
    result = compute_facts(series, settings, learning, wealth, options)
    notes += [f"{n['fact']}: {n['why']}" for n in result.not_computed]
    return clean(result.data), notes


class Combination:
    """The runs of one combination of the varied values."""

    def __init__(self, varied, values):
        self.values = values
        self.name = ", ".join(f"{k} = {value_text(v)}" for k, v in zip(varied, values)) or "all runs"
        self.run_ids = []


def combinations(per_run, varied):
    """[Combination] in the order of the values."""
    if not varied:
        c = Combination(varied, ())
        c.run_ids = list(per_run["run_id"])
        return [c]
    out = []
    by = varied[0] if len(varied) == 1 else varied
    for values, part in per_run.groupby(by, sort=True, dropna=False):
        values = values if isinstance(values, tuple) else (values,)
        c = Combination(varied, values)
        c.run_ids = list(part["run_id"])
        out.append(c)
    return out


def by_value_table(per_run, varied, fact_cols):
    if not fact_cols:
        return pd.DataFrame(columns=varied)
    if varied:
        grouped = per_run.groupby(varied, dropna=False)[fact_cols].agg(["mean", "std", "count"])
        grouped.columns = [f"{a}.{b}" for a, b in grouped.columns]
        return grouped.reset_index()
    return per_run[fact_cols].agg(["mean", "std", "count"]).T.reset_index()


def block_shares(combos, varied, facts, level):
    """One row per combination and test: the blocks of the combination's
    runs that the test does not reject at level, and the blocks tested."""
    rows = []
    for c in combos:
        shares = pooled_non_rejecting(blocks_of_runs([facts.get(r) for r in c.run_ids]), level)
        for test, (kept, judged) in shares.items():
            rows.append({**dict(zip(varied, c.values)), "test": test, "not_rejecting": kept,
                         "blocks": judged, "share": kept / judged if judged else None,
                         "level": level})
    return pd.DataFrame(rows, columns=[*varied, "test", "not_rejecting", "blocks", "share",
                                       "level"])


def analyze_experiment(db_path, out_dir=None, options=AnalysisOptions()):
    """Writes runs.csv, by_value.csv, blocks.csv, the pictures and
    report.html; returns
    the analysis folder. Raises AnalysisError for a database it cannot
    read, or when kestrin-bds is missing or refuses the grid."""
    tool_path(options.bds.programs)
    runs, varied, generations, learning = read_database(db_path)
    out_dir = out_dir or os.path.splitext(os.path.abspath(db_path))[0] + ".analysis"
    os.makedirs(out_dir, exist_ok=True)
    rows, notes, facts, series = [], [], {}, {}
    if learning is None:
        notes.append(f"{db_path}: no table 'learning' (collected by an earlier version): "
                     "Learning.txt is read from the run directories that still exist")
    for _, row in runs.iterrows():
        base = {"run_id": row["run_id"], "status": row.get("status"), "seed": row.get("seed"),
                **{k: row[k] for k in INPUT_COLUMNS if k in runs.columns and k not in varied},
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
            run, run_notes = run_facts(row, varied, gens, learning, options)
        except BdsSetupError:
            raise
        except AnalysisError as e:
            notes.append(f"{e}: no facts")
            rows.append(base)
            continue
        notes += [f"run {row['run_id']}: {n}" for n in run_notes]
        facts[row["run_id"]] = run
        series[row["run_id"]] = gens[["gen", "price"]]
        rows.append({**base, **{k: v for k, v in flatten(run).items()
                                if isinstance(v, (int, float)) or v is None
                                or k.startswith("settings.")}})
    per_run = pd.DataFrame(rows)
    per_run.to_csv(os.path.join(out_dir, "runs.csv"), index=False)
    fact_cols = [c for c in per_run.columns
                 if c not in ("run_id", "status", "seed", *INPUT_COLUMNS, *varied)
                 and not c.startswith("settings.")
                 and pd.api.types.is_numeric_dtype(per_run[c])]
    by_value_table(per_run, varied, fact_cols).to_csv(os.path.join(out_dir, "by_value.csv"),
                                                      index=False)
    combos = combinations(per_run, varied)
    block_shares(combos, varied, facts, options.level).to_csv(os.path.join(out_dir, "blocks.csv"),
                                                              index=False)
    write_experiment_report(os.path.join(out_dir, "report.html"), db_path, per_run, varied,
                            combos, facts, series, options, notes, out_dir)
    return out_dir
