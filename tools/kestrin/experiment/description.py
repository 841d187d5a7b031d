"""The experiment description: one plain-text file, read and checked whole
before anything runs.

    # comments start with '#'
    base = ../examples/reference   a run directory to copy (settings + inputs)
    generations = 300              Gen_No of every run (both files)
    seeds = 1 2 3                  or: replications = 5 (seeds 1 .. 5)
    set LibraryProb = 50           a key fixed for every run
    vary G_Gap = 10 20 40          keys to vary: the grid is their product
    design = design.csv            instead of vary: one run per CSV row
    page = off                     off (default) or auto (a free port per run)
    out = sweep                    the experiment directory
    set dividend_seed = seed       each run's dividends drawn anew (inputs.py):
                                   dividend_seed, dividend_mean,
                                   dividend_variance, initial_price

A key applies to every settings file and section that has it (G_Gap to
[Traders] of Kestrin.ini and [Business_School] of KestrinA.ini), so the two
files stay consistent; "Traders.G_Gap" names one section only. A design CSV
has the key names as its header and one run per row; a column "Seed" gives
each row its seed, otherwise every row runs with every seed.

Every error names the file and line: an unknown directive or key, a value
the programs would refuse, or two runs with the same seed and settings.
"""

import csv
import itertools
import os

from . import inputs, keys
from .. import ini


class DescriptionError(Exception):
    pass


class Run:
    def __init__(self, run_id, seed, values, where):
        self.run_id = run_id
        self.seed = seed
        self.values = values  # {key name as written: text}
        self.where = where    # "file:line" the run comes from

    def as_dict(self):
        return {"run_id": self.run_id, "seed": self.seed, "values": self.values}


class Experiment:
    def __init__(self):
        self.path = None
        self.base = None
        self.generations = None
        self.seeds = None
        self.fixed = {}      # {key: (text, where)}
        self.varied = []     # [(key, [texts], where)]
        self.design = None
        self.page = "off"
        self.out = None
        self.runs = []

    @property
    def varied_keys(self):
        if self.design is not None:
            return self.design_keys
        return [k for k, _, _ in self.varied]

    def plan(self):
        return {"base": self.base, "generations": self.generations, "page": self.page,
                "fixed": {k: v for k, (v, _) in self.fixed.items()},
                "varied": self.varied_keys, "runs": [r.as_dict() for r in self.runs]}


def _key_entries(name, where):
    """The Key entries that `name` (Key or Section.Key) sets, each with the
    (file, section) pairs it writes. A key held differently by the two
    programs (DepthLimit, G_Gap) has an entry per file."""
    section = None
    if "." in name:
        section, name = name.split(".", 1)
    found = [k for k in keys.find(name) if keys.settable(k) or k.name == "Gen_No"]
    if not found:
        if keys.find(name):
            raise DescriptionError(f"{where}: {name} is a control flag of the programs; an experiment cannot set it")
        raise DescriptionError(f"{where}: unknown settings key '{name}'")
    if found[0].name == "Gen_No":
        raise DescriptionError(f"{where}: Gen_No is set by 'generations'")
    entries = []
    for k in found:
        targets = [(file, sec) for file in k.files for sec in keys.sections_of(k, file)
                   if section is None or sec.lower() == section.lower()]
        if targets:
            entries.append((k, targets))
    if not entries:
        raise DescriptionError(f"{where}: no settings file has key {name} in section [{section}]")
    return entries


def targets_of(name):
    """[(file, section)] that a checked key name writes."""
    return [target for _, targets in _key_entries(name, "") for target in targets]


def _input_key(name, where):
    """The InputKey of name, or None for a settings key."""
    key = inputs.find(name.split(".")[-1])
    if key is not None and "." in name:
        raise DescriptionError(f"{where}: {key.name} generates the inputs; it has no section")
    return key


def _check_key(name, where):
    if _input_key(name, where) is None:
        _key_entries(name, where)


def _check_value(name, text, where):
    input_key = _input_key(name, where)
    if input_key is not None:
        why = inputs.check_value(input_key, text)
        if why:
            raise DescriptionError(f"{where}: {input_key.name}: {why}")
        return
    for key, _ in _key_entries(name, where):
        why = keys.check_value(key, text)
        if why:
            raise DescriptionError(f"{where}: {key.name}: {why}; the programs would refuse it")


def _ints(texts, where, what):
    out = []
    for t in texts:
        if not keys.is_integer_text(t):
            raise DescriptionError(f"{where}: {what}: '{t}' is not an integer")
        out.append(int(t))
    return out


def read(path):
    """Reads and checks the description at path. Raises DescriptionError."""
    exp = Experiment()
    exp.path = os.path.abspath(path)
    here = os.path.dirname(exp.path)
    name = os.path.basename(path)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise DescriptionError(f"{path}: cannot read: {e.strerror}")
    seen = {}
    for number, raw in enumerate(lines, 1):
        where = f"{name}:{number}"
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if "=" not in line:
            raise DescriptionError(f"{where}: expected 'name = value', found '{line}'")
        left, value = (s.strip() for s in line.split("=", 1))
        words = left.split()
        directive = words[0].lower()
        if directive in ("set", "vary"):
            if len(words) != 2:
                raise DescriptionError(f"{where}: expected '{directive} KEY = ...'")
            key = words[1]
            texts = value.split()
            if not texts:
                raise DescriptionError(f"{where}: {key}: no value")
            for t in texts:
                _check_value(key, t, where)
            short = key.split(".")[-1]
            if short in seen:
                raise DescriptionError(f"{where}: {short} is already set on line {seen[short]}")
            seen[short] = number
            if directive == "set":
                if len(texts) != 1:
                    raise DescriptionError(f"{where}: set {key} takes one value; use vary for several")
                exp.fixed[key] = (texts[0], where)
            else:
                dup = [t for t in texts if texts.count(t) > 1]
                if dup:
                    raise DescriptionError(f"{where}: {short} = {dup[0]} appears twice: "
                                           "two runs would have the same seed and settings")
                exp.varied.append((key, texts, where))
            continue
        if len(words) != 1:
            raise DescriptionError(f"{where}: unknown directive '{left}'")
        if directive == "base":
            exp.base = os.path.normpath(os.path.join(here, value))
            if not os.path.isfile(os.path.join(exp.base, "Kestrin.ini")):
                raise DescriptionError(f"{where}: base {value}: no Kestrin.ini there")
        elif directive == "generations":
            g = _ints([value], where, "generations")[0]
            if g < 1:
                raise DescriptionError(f"{where}: generations must be at least 1")
            exp.generations = g
        elif directive == "seeds":
            exp.seeds = _ints(value.split(), where, "seeds")
            dup = [s for s in exp.seeds if exp.seeds.count(s) > 1]
            if dup:
                raise DescriptionError(f"{where}: seed {dup[0]} appears twice: "
                                       "two runs would have the same seed and settings")
            for s in exp.seeds:
                _check_value("Seed", str(s), where)
        elif directive == "replications":
            n = _ints([value], where, "replications")[0]
            if n < 1:
                raise DescriptionError(f"{where}: replications must be at least 1")
            exp.seeds = list(range(1, n + 1))
        elif directive == "design":
            exp.design = (os.path.normpath(os.path.join(here, value)), where)
        elif directive == "page":
            if value not in ("off", "auto"):
                raise DescriptionError(f"{where}: page must be off or auto, found '{value}'")
            exp.page = value
        elif directive == "out":
            exp.out = os.path.normpath(os.path.join(here, value))
        else:
            raise DescriptionError(f"{where}: unknown directive '{left}'")
    _finish(exp, name)
    return exp


def _finish(exp, name):
    if exp.base is None:
        raise DescriptionError(f"{name}: no 'base = DIRECTORY' line")
    if exp.generations is None:
        raise DescriptionError(f"{name}: no 'generations = N' line")
    if exp.design is not None and exp.varied:
        raise DescriptionError(f"{exp.varied[0][2]}: vary and design exclude each other (design on {exp.design[1]})")
    if exp.out is None:
        exp.out = os.path.splitext(exp.path)[0]
        if exp.out == exp.path:
            exp.out += ".out"
    combos = []  # [(seed, {key: text}, where)]
    if exp.design is not None:
        rows = _read_design(exp)
        for values, seed, where in rows:
            for s in ([seed] if seed is not None else _seeds(exp, where)):
                combos.append((s, values, where))
    else:
        where = exp.varied[0][2] if exp.varied else name
        grid = itertools.product(*[texts for _, texts, _ in exp.varied])
        for point in grid:
            values = {k.split(".")[-1]: t for (k, _, _), t in zip(exp.varied, point)}
            for s in _seeds(exp, where):
                combos.append((s, values, where))
    seen = {}
    for seed, values, where in combos:
        identity = (seed, tuple(sorted(values.items())))
        if identity in seen:
            raise DescriptionError(f"{where}: repeats {seen[identity]}: two runs with seed {seed} "
                                   "and the same settings")
        seen[identity] = where
    width = max(3, len(str(len(combos))))
    exp.runs = [Run(f"run-{i:0{width}d}", s, v, w) for i, (s, v, w) in enumerate(combos, 1)]
    _check_against_base(exp)


def _seeds(exp, where):
    if exp.seeds is None:
        raise DescriptionError(f"{where}: no seeds: add 'seeds = ...' or 'replications = N'")
    return exp.seeds


def _read_design(exp):
    path, where = exp.design
    name = os.path.basename(path)
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
    except OSError as e:
        raise DescriptionError(f"{where}: design {path}: cannot read: {e.strerror}")
    if not rows:
        raise DescriptionError(f"{name}:1: the design has no header line")
    header = [h.strip() for h in rows[0]]
    seed_col = next((i for i, h in enumerate(header) if h.lower() == "seed"), None)
    exp.design_keys = [h.split(".")[-1] for i, h in enumerate(header) if i != seed_col]
    for i, h in enumerate(header):
        if i != seed_col:
            _check_key(h, f"{name}:1")
    out = []
    for number, row in enumerate(rows[1:], 2):
        where = f"{name}:{number}"
        if not any(c.strip() for c in row):
            continue
        if len(row) != len(header):
            raise DescriptionError(f"{where}: {len(row)} values for {len(header)} columns")
        values = {}
        seed = None
        for i, (h, cell) in enumerate(zip(header, row)):
            cell = cell.strip()
            if i == seed_col:
                seed = _ints([cell], where, "Seed")[0]
                _check_value("Seed", cell, where)
            else:
                _check_value(h, cell, where)
                values[h.split(".")[-1]] = cell
        out.append((values, seed, where))
    if not out:
        raise DescriptionError(f"{name}: the design has no runs")
    return out


def _check_against_base(exp):
    """Checks that depend on the base settings: G_Gap against the lag counts."""
    settings = os.path.join(exp.base, "Kestrin.ini")
    try:
        lists = [ini.read(settings, "Common", k) for k in ("X_Var", "Y_Var")]
    except ini.IniError as e:
        raise DescriptionError(str(e)) from None
    lags = max(len([s for s in text.split("\\") if s]) for text in lists)
    highest = max(k.range[1] for k in keys.find("G_Gap"))
    limit = min(highest, 109 - lags)
    fixed = {k.split(".")[-1]: v for k, (v, _) in exp.fixed.items()}
    for run in exp.runs:
        gap = run.values.get("G_Gap", exp.fixed.get("G_Gap", (None,))[0])
        if gap is not None and int(gap) > limit:
            raise DescriptionError(f"{run.where}: G_Gap = {gap}: with {lags} lags G_Gap must be 1 to {limit}; "
                                   "the programs would refuse it")
        values = {**fixed, **run.values}
        if inputs.given(values):
            try:
                inputs.resolve(values, run.seed, settings)
            except inputs.InputsError as e:
                raise DescriptionError(f"{run.where}: {run.run_id}: {e}") from None
