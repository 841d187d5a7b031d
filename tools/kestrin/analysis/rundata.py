"""Reading one run directory: its settings, Data1.txt, Learning.txt and the
best traders' wealth from the best-trader reports."""

import decimal
import glob
import os
import re

import numpy as np
import pandas as pd

from . import AnalysisError
from .. import ini, schema
from ..experiment.collect import column_name

# The columns of Data1.txt and Learning.txt, as the market's headers name
# them (protocol/schema.h).
DATA1_COLUMNS = schema.column_names("Data1.txt")
LEARNING_COLUMNS = schema.column_names("Learning.txt")


def snake_case(name):
    """The database name of a Data1.txt or Learning.txt column, as the
    schema gives it: BuyNo -> buy_no, BeSNo -> be_s_no, P(t+1) -> price."""
    return column_name(name)


def read_settings(path):
    """The keys of a settings file as {section: {key: value}}, sections and
    keys lower-cased, read as the programs read them (kestrin.ini). Missing
    file: AnalysisError."""
    if not os.path.lexists(path):
        raise AnalysisError(f"{path}: missing: the run directory has no settings file")
    try:
        return ini.read_all(path)
    except ini.IniError as e:
        raise AnalysisError(str(e)) from None


class Settings:
    """The few settings the analysis needs, read as numbers where given."""

    def __init__(self, values, source):
        self.values = values
        self.source = source

    def get(self, section, key, default=None):
        return self.values.get(section.lower(), {}).get(key.lower(), default)

    def number(self, section, key):
        text = self.get(section, key)
        try:
            return float(text)
        except (TypeError, ValueError):
            return None

    @property
    def g_gap(self):
        value = self.number("Traders", "G_Gap")
        return int(value) if value else None


def read_table(path, what):
    """A blank-separated text file with one header line, as a DataFrame of
    floats. An incomplete last line (a run still writing, or killed) is
    dropped and reported in the notes; a bad line elsewhere is an
    AnalysisError naming the line. Returns (frame, notes)."""
    if not os.path.isfile(path):
        raise AnalysisError(f"{path}: missing: no {what} in this run directory")
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("latin-1")
    lines = text.split("\n")
    complete = text.endswith("\n")
    if complete:
        lines.pop()
    if not lines or not lines[0].strip():
        raise AnalysisError(f"{path}:1: expected the header line, found an empty file")
    header = lines[0].split()
    notes = []
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split()
        last = number == len(lines)
        if not fields and last:
            continue
        bad = len(fields) != len(header)
        values = None
        if not bad:
            try:
                values = [float(x) for x in fields]
            except ValueError:
                bad = True
        if bad:
            if last and not complete:
                notes.append(f"{path}:{number}: the last line is incomplete and was left out")
                continue
            raise AnalysisError(f"{path}:{number}: expected {len(header)} numbers, found "
                                f"'{line.strip()[:80]}'")
        rows.append(values)
    frame = pd.DataFrame(rows, columns=header)
    if "GEN" in frame:
        frame["GEN"] = frame["GEN"].astype(int)
    return frame, notes


def read_wealth(tree_path1, stride=10):
    """log10 of the best trader's wealth, from the first line of the
    best-trader reports ("The Wealth = ..."), for every stride-th generation
    (report number = generation + 1). The numbers may exceed any float, so
    their logarithm is taken exactly from the text. Empty when there are
    none."""
    found = {}
    for path in glob.glob(os.path.join(tree_path1, "*", "Best*.dat")):
        m = re.fullmatch(r"Best(\d+)\.dat", os.path.basename(path))
        if not m:
            continue
        gen = int(m.group(1)) - 1
        if gen % stride == 0 or gen == 1:
            found[gen] = path
    gens, logs = [], []
    for gen in sorted(found):
        try:
            with open(found[gen], encoding="latin-1") as f:
                first = f.readline()
        except OSError:
            continue
        m = re.match(r"The Wealth =\s*(\S+)", first)
        if not m:
            continue
        try:
            value = decimal.Decimal(m.group(1))
        except decimal.InvalidOperation:
            continue
        if value > 0:
            gens.append(gen)
            logs.append(float(value.log10()))
    return pd.DataFrame({"GEN": np.array(gens, dtype=int), "log10_wealth": logs})


class RunData:
    """What the analysis reads from one run directory."""

    def __init__(self, run_dir, wealth_stride=10):
        self.run_dir = os.path.abspath(run_dir)
        if not os.path.isdir(self.run_dir):
            raise AnalysisError(f"{run_dir}: not a directory")
        ini = os.path.join(self.run_dir, "Kestrin.ini")
        self.settings = Settings(read_settings(ini), ini)
        tree_path1 = self.settings.get("Common", "Tree_Path1") or "Market/"
        self.market_dir = os.path.join(self.run_dir, tree_path1)
        self.notes = []
        self.series, notes = read_table(os.path.join(self.market_dir, "Data1.txt"),
                                        "statistics file Data1.txt")
        self.notes += notes
        require_columns(self.series, os.path.join(self.market_dir, "Data1.txt"))
        learning_path = os.path.join(self.market_dir, "Learning.txt")
        self.learning = None
        if os.path.isfile(learning_path):
            self.learning, notes = read_table(learning_path, "learning diagnostics")
            self.notes += notes
        else:
            self.notes.append(f"{learning_path}: missing (written by Kestrinp from this version "
                              "on): the acceptance by kind of try is not reported")
        self.wealth = read_wealth(self.market_dir, wealth_stride)
        self.status = self._status()

    def _status(self):
        s = self.settings
        gen_no = s.number("Traders", "Gen_No")
        running = s.get("Common", "Running", "0")
        stop_no = s.get("Common", "Stop_No", "0")
        last = int(self.series["GEN"].iloc[-1]) if len(self.series) else 0
        if running == "1":
            state = "running"
            text = (f"in progress (or killed): Running = 1 in {s.source}; analysed up to generation "
                    f"{last} of {gen_no:.0f}" if gen_no else "")
        elif stop_no not in ("", "0"):
            state = "stopped"
            text = f"stopped at generation {stop_no}; analysed up to generation {last}"
        elif gen_no is not None and last < gen_no:
            state = "incomplete"
            text = f"Data1.txt ends at generation {last} of Gen_No = {gen_no:.0f}"
        else:
            state = "finished"
            text = f"finished: {last} generations"
        return {"state": state, "text": text, "last_generation": last,
                "gen_no": int(gen_no) if gen_no else None}


def from_database_columns(frame, names=DATA1_COLUMNS):
    """A generations (or, with LEARNING_COLUMNS, a learning) table of the
    experiment database back in the file's column names (the known ones;
    the others keep theirs)."""
    back = {snake_case(n): n for n in names}
    return frame.rename(columns={c: back.get(c, c) for c in frame.columns})


def require_columns(frame, source):
    """AnalysisError naming source when a Data1.txt column is missing."""
    missing = [c for c in DATA1_COLUMNS if c not in frame.columns]
    if missing:
        raise AnalysisError(f"{source}: expected the Data1.txt columns, missing {', '.join(missing)}")
