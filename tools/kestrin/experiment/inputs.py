"""The inputs an experiment may generate for each run, instead of copying
the base's: the dividends (Dstar.txt) and the initial series (Data_File and
the three history files), drawn by the generator of `kestrin make-example`
(kestrin.make_example.Inputs) from four keys:

    dividend_seed      the seed of the draws; "seed": the run's own seed
    dividend_mean      the dividends' mean (make-example's default: 10)
    dividend_variance  their variance (default: 4)
    initial_price      the price of the initial series (default: the
                       equilibrium price of the run's settings at that
                       mean and variance, (mean − Lambda·variance·H0)/Irate)

A description sets or varies them like settings keys; a run for which one
is given gets all four, and its Kestrin.ini records them in section
[Inputs] (which no program reads), so that Manifest.json lists them with
the run's settings. With dividend_seed = seed and the defaults, a run's
inputs are those of `make-example --seed SEED` (its dividends a prefix of
them).
"""

import os
from collections import namedtuple

from .. import ini
from ..make_example import Inputs

InputKey = namedtuple("InputKey", "name type default meaning")

SEED_OF_RUN = "seed"
KEYS = [
    InputKey("dividend_seed", "int", None,
             "seed of the dividends and initial series; 'seed': the run's own seed"),
    InputKey("dividend_mean", "real", "10", "mean of the dividends (independent and normal)"),
    InputKey("dividend_variance", "real", "4", "variance of the dividends"),
    InputKey("initial_price", "real", None,
             "price of the initial series; default: the equilibrium price of the run's settings"),
]
NAMES = {k.name.lower(): k for k in KEYS}
SECTION = "Inputs"
# Dividends beyond the run's last generation (as make-example writes them).
MARGIN = 100


class InputsError(Exception):
    """A value or a run directory from which the inputs cannot be made; the
    text names the key or the file."""


def find(name):
    """The InputKey of name (case-insensitive), or None."""
    return NAMES.get(name.lower())


def check_value(key, text):
    """None when text is a value of key, else why not."""
    if key.name == "dividend_seed":
        if text == SEED_OF_RUN:
            return None
        t = text[1:] if text[:1] in "+-" else text
        return None if t.isdigit() and t.isascii() else \
            f"'{text}' is not an integer (or 'seed', the run's own seed)"
    try:
        value = float(text)
    except ValueError:
        return f"'{text}' is not a number"
    if value != value or value in (float("inf"), float("-inf")):
        return f"'{text}' is not a finite number"
    if key.name == "dividend_variance" and value < 0:
        return f"{text} is below 0"
    if key.name == "initial_price" and value <= 0:
        return f"{text} is not above 0"
    return None


def given(values):
    """The input keys among a run's values ({name: text}), by their names."""
    return {find(k).name: v for k, v in values.items() if find(k)}


def _number(settings, section, key, values=None):
    """A number of the run's settings: its own value (values) or the
    settings file's."""
    text = (values or {}).get(key)
    where = "the run's value"
    if text is None:
        text, where = ini.read(settings, section, key), f"{settings}: [{section}]"
    try:
        return float(text)
    except ValueError:
        raise InputsError(f"{where} {key}: '{text}' is not a number; the initial price needs it "
                          "(or set initial_price)") from None


def _inside(directory, relative, key):
    """The path a settings value names, refused when it leaves the run
    directory."""
    if not relative:
        raise InputsError(f"{key} is empty in {directory}/Kestrin.ini: no file to write the inputs to")
    path = os.path.realpath(os.path.join(directory, relative))
    if os.path.commonpath([path, os.path.realpath(directory)]) != os.path.realpath(directory):
        raise InputsError(f"{directory}/Kestrin.ini: {key} = {relative} lies outside the run "
                          "directory; generated inputs are written inside it only")
    return path


def _count(text):
    return len([s for s in text.split("\\") if s])


def resolve(values, run_seed, settings):
    """All four keys of a run, as texts, from the ones given in values (the
    run's values, {name: text}: the defaults filled in, 'seed' replaced by
    the run's seed; Irate, Lambda and H0 from values, else from the
    settings file). Raises InputsError."""
    out = {k.name: k.default for k in KEYS}
    out.update(given(values))
    if out["dividend_seed"] in (None, SEED_OF_RUN):
        out["dividend_seed"] = str(run_seed)
    if out["initial_price"] is None:
        irate = _number(settings, "Stock_Market", "Irate", values)
        lam = _number(settings, "Traders", "Lambda", values)
        h0 = _number(settings, "Stock_Market", "H0", values)
        mean, variance = float(out["dividend_mean"]), float(out["dividend_variance"])
        price = (mean - lam * variance * h0) / irate
        if not price > 0:
            raise InputsError(f"{settings}: the equilibrium price (mean − Lambda·variance·H0)/Irate "
                              f"= {price:g} is not above 0; set initial_price")
        out["initial_price"] = repr(price)
    return out


def generate(directory, values, run_seed, generations):
    """Writes the generated inputs of a run into its directory (the
    preparing copy of the base): Tree_Path1/Dstar.txt, Data_File, DimA_File,
    DimB_File and DimC_File as its Kestrin.ini names them, and the keys in
    section [Inputs]. Returns the four keys as written. Raises InputsError."""
    settings = os.path.join(directory, "Kestrin.ini")
    keys = resolve(values, run_seed, settings)
    made = Inputs(int(keys["dividend_seed"]), float(keys["dividend_mean"]),
                  float(keys["dividend_variance"]), float(keys["initial_price"]),
                  generations + MARGIN,
                  _count(ini.read(settings, "Common", "X_Var")),
                  _count(ini.read(settings, "Common", "Y_Var")))
    market = ini.read(settings, "Common", "Tree_Path1")
    files = [(os.path.join(_inside(directory, market, "Tree_Path1"), "Dstar.txt"), made.dividends)]
    for key, text in (("Data_File", made.data), ("DimA_File", made.dim_a),
                      ("DimB_File", made.dim_b), ("DimC_File", made.dim_c)):
        files.append((_inside(directory, ini.read(settings, "Common", key), key), text))
    for path, text in files:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path) and not os.path.isfile(path):
            raise InputsError(f"{path}: not a regular file; the generated inputs would replace it")
        with open(path, "w", newline="") as f:
            f.write(text)
    ini.write_many(settings, SECTION, list(keys.items()))
    return keys


def markdown():
    """The input keys, for the README."""
    lines = ["| Key | Default | Meaning |", "|---|---|---|"]
    for k in KEYS:
        lines.append(f"| `{k.name}` | {k.default or '—'} | {k.meaning} |")
    return "\n".join(lines)
