"""Writes the inputs of a Kestrin run directory (by default the reference example).

The market starts at its equilibrium: with the defaults every trader wants
exactly the share it holds, (80 + 10 - 1.1 * 80) / (0.5 * 4) = 1.

  * Market/Dstar.txt: the dividends, independent and normal (mean and variance
    below), one per generation for the whole run (at least --gen-no of them)
    plus a margin.
  * Data.txt: the price lags X at the price, the lags Y at price + dividend.
  * DimA.txt, DimB.txt, DimC.txt: 111 points each, oldest first; DimB at the
    price, DimA and DimC at price + dividend.
  * Kestrin.ini and KestrinA.ini with the reference settings.

Past dividends (for Y, DimA and DimC) and the run's dividends come from one
seeded stream, so the same arguments always give the same files.

    python3 -m kestrin make-example examples/reference
    python3 -m kestrin make-example /tmp/run --gen-no 14000 --seed 7 --mean 10 --variance 4

(or /usr/bin/python3 tools/make_example.py ... from a checkout).
"""

import argparse
import math
import os
import random

CRLF = "\r\n"
HISTORY_POINTS = 111
LAGS = 10  # X00..X09 and Y00..Y09


def scientific(value):
    """The 23-character scientific form: ' 1.23456000000000E+0002'."""
    mantissa, exponent = f"{abs(value):.14E}".split("E")
    exp = int(exponent)
    sign = "-" if value < 0 else " "
    return f"{sign}{mantissa}E{'-' if exp < 0 else '+'}{abs(exp):04d}"


def fixed(value, width, decimals):
    return f"{value:{width}.{decimals}f}"


def normal_draws(rng, count, mean, variance):
    """Box-Muller pairs over rng.random(), rounded to 3 decimals, so the values
    read back exactly from every file they appear in (Data.txt holds 3)."""
    sd = math.sqrt(variance)
    out = []
    while len(out) < count:
        u1 = 1.0 - rng.random()  # in (0, 1]
        u2 = rng.random()
        r = math.sqrt(-2.0 * math.log(u1))
        out.append(mean + sd * r * math.cos(2.0 * math.pi * u2))
        out.append(mean + sd * r * math.sin(2.0 * math.pi * u2))
    return [round(v, 3) for v in out[:count]]


class Inputs:
    """The generated inputs of a run, as file texts: the dividends
    ("Dstar.txt"), the price lags ("Data.txt": x_lags prices, then y_lags
    prices plus dividend) and the three 111-point histories.

    Past dividends (for Y, DimA and DimC) and the run's dividends come from
    one stream seeded with seed, so the same arguments always give the same
    texts, and more dividends only add to the end of the series."""

    def __init__(self, seed, mean, variance, price, dividends, x_lags=LAGS, y_lags=LAGS):
        rng = random.Random(seed)
        past = normal_draws(rng, HISTORY_POINTS, mean, variance)  # oldest first
        future = normal_draws(rng, dividends, mean, variance)
        self.dividends = "".join(f"{d:.3f}{CRLF}" for d in future)
        dim_a = [price + d for d in past]
        dim_b = [price] * HISTORY_POINTS
        self.dim_a, self.dim_b, self.dim_c = (
            "".join(scientific(v) + CRLF for v in series) for series in (dim_a, dim_b, dim_a))
        # Lag k of Y is the history point k - 1 generations back (Y00 the newest).
        x_line = "".join(fixed(price, 7, 3) + "  " for _ in range(x_lags))
        y_line = "".join(fixed(dim_a[-1 - k], 7, 3) + "  " for k in range(y_lags))
        self.data = x_line + CRLF + y_line


def write(path, text, newline=""):
    with open(path, "w", newline=newline) as f:
        f.write(text)


SETTINGS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "settings")


def settings_text(name, **values):
    """A settings file from its template in kestrin/settings (name + ".in"), the
    one the tests that run the programs fill too; every "{key}" is replaced."""
    with open(os.path.join(SETTINGS_DIR, name + ".in"), newline="") as f:
        return f.read().format(**values)


def kestrin_ini(args):
    return settings_text("Kestrin.ini", g_gap=20, library_prob=args.library_prob, gen_no=args.gen_no,
                         seed=args.seed, base="", port=8765)


def kestrina_ini(args):
    return settings_text("KestrinA.ini", g_gap=20, try_no=5, gen_no=args.gen_no, seed=args.seed, base="")


def main(argv=None, prog=None):
    p = argparse.ArgumentParser(prog=prog, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", help="run directory to write (created when missing)")
    p.add_argument("--seed", type=int, default=20240615, help="dividend stream and the runs' Seed key")
    p.add_argument("--mean", type=float, default=10.0, help="dividend mean")
    p.add_argument("--variance", type=float, default=4.0, help="dividend variance")
    p.add_argument("--price", type=float, default=80.0, help="equilibrium price of the history")
    p.add_argument("--generations", type=int, default=14000,
                   help="generations the dividends cover at least (never fewer than --gen-no)")
    p.add_argument("--margin", type=int, default=100, help="extra dividends beyond --generations")
    p.add_argument("--gen-no", type=int, default=2000, help="Gen_No written to both ini files")
    p.add_argument("--library-prob", type=int, default=50, help="LibraryProb (0: school off)")
    args = p.parse_args(argv)

    # Generation n is paid the n-th dividend: a run needs Gen_No of them.
    covered = max(args.generations, args.gen_no)
    inputs = Inputs(args.seed, args.mean, args.variance, args.price, covered + args.margin)

    out = args.out
    os.makedirs(os.path.join(out, "Market"), exist_ok=True)
    os.makedirs(os.path.join(out, "School"), exist_ok=True)
    write(os.path.join(out, "Market", "Dstar.txt"), inputs.dividends)
    for name, text in (("DimA.txt", inputs.dim_a), ("DimB.txt", inputs.dim_b),
                       ("DimC.txt", inputs.dim_c)):
        write(os.path.join(out, name), text)
    write(os.path.join(out, "Data.txt"), inputs.data)

    write(os.path.join(out, "Kestrin.ini"), kestrin_ini(args))
    write(os.path.join(out, "KestrinA.ini"), kestrina_ini(args))
    return 0
