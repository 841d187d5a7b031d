#!/usr/bin/env python3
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

    tools/make_example.py examples/reference
    tools/make_example.py /tmp/run --gen-no 14000 --seed 7 --mean 10 --variance 4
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


def write(path, text, newline=""):
    with open(path, "w", newline=newline) as f:
        f.write(text)


def symbols(names):
    return "".join(n + "\\" for n in names)


def shared_common_keys(args):
    """The [Common] keys that Kestrin.ini and KestrinA.ini must share (the
    market refuses a pair that disagrees), written once for both files."""
    xs = symbols(f"X{k:02d}" for k in range(LAGS))
    ys = symbols(f"Y{k:02d}" for k in range(LAGS))
    vocabulary_and_data = f"""BinarySet=+\\-\\*\\%\\
UnarySet=SIN\\COS\\EXP\\LOG\\ABS\\SQRT\\
X_Var={xs}
Y_Var={ys}
Extra_Var=
Const_Item=R
Data_File=Data.txt
ExData_File=
"""
    windows_and_seed = f"""DimA_File=DimA.txt
DimB_File=DimB.txt
DimC_File=DimC.txt
Do_Dim=0
Seed={args.seed}
"""
    return vocabulary_and_data, windows_and_seed


def kestrin_ini(args):
    vocabulary_and_data, windows_and_seed = shared_common_keys(args)
    return f"""[Stock_Market]
H0=1
M0=100
Irate=0.1
Beta=0.00002

[Traders]
Full=50
Grow=50
Reproduct=50
Mutation=100
MutProb=3.3
DepthLimit=17
LeaveProb=5
MaxExp=1700
MutMode=0
G_Gap=20
LibraryProb={args.library_prob}
Lambda=0.5
Theta1=0.5
Theta2=0.0001
Theta3=0.0133
TryNo=5
Gen_No={args.gen_no}

[Common]
{vocabulary_and_data}Tree_Path1=Market/
Tree_Path2=School/
{windows_and_seed}Stop_No=0
Running=0
Exit=0
No_Memory=0

[Window]
Port=8765
"""


def kestrina_ini(args):
    vocabulary_and_data, windows_and_seed = shared_common_keys(args)
    return f"""[Business_School]
Full=50
Grow=50
Reproduct=50
Mutation=100
MutProb=3.3
DepthLimit=17
LeaveProb=5
MaxExp=1700
MutMode=0
G_Gap=20
Theta1=0.5
Theta2=0.0001
TryNo=5
Gen_No={args.gen_no}

[Common]
{vocabulary_and_data}Tree_Path=School/
Data_Path=Market/
{windows_and_seed}Stop_No=0
Running=0
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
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
    args = p.parse_args()

    rng = random.Random(args.seed)
    past = normal_draws(rng, HISTORY_POINTS, args.mean, args.variance)  # oldest first
    # Generation n is paid the n-th dividend: a run needs Gen_No of them.
    covered = max(args.generations, args.gen_no)
    future = normal_draws(rng, covered + args.margin, args.mean, args.variance)

    out = args.out
    os.makedirs(os.path.join(out, "Market"), exist_ok=True)
    os.makedirs(os.path.join(out, "School"), exist_ok=True)

    write(os.path.join(out, "Market", "Dstar.txt"), "".join(f"{d:.3f}{CRLF}" for d in future))

    price = args.price
    dim_a = [price + d for d in past]
    dim_b = [price] * HISTORY_POINTS
    for name, series in (("DimA.txt", dim_a), ("DimB.txt", dim_b), ("DimC.txt", dim_a)):
        write(os.path.join(out, name), "".join(scientific(v) + CRLF for v in series))

    # Lag k of Y is the history point k - 1 generations back (Y00 the newest).
    x_line = "".join(fixed(price, 7, 3) + "  " for _ in range(LAGS))
    y_line = "".join(fixed(dim_a[-1 - k], 7, 3) + "  " for k in range(LAGS))
    write(os.path.join(out, "Data.txt"), x_line + CRLF + y_line)

    write(os.path.join(out, "Kestrin.ini"), kestrin_ini(args))
    write(os.path.join(out, "KestrinA.ini"), kestrina_ini(args))


if __name__ == "__main__":
    main()
