"""Small synthetic runs for the tests: series with known properties and a
run directory holding them."""

import os

import numpy as np
import pandas as pd

from .rundata import DATA1_COLUMNS

INI = """[Stock_Market]\r\nH0=1\r\nM0=100\r\nIrate=0.1\r\nBeta=0.00002\r\n\r\n[Traders]\r
G_Gap=20\r\nLibraryProb=50\r\nLambda=0.5\r\nGen_No={gen_no}\r\n\r\n[Common]\r
BinarySet=+\\-\\*\\%\\\r\nTree_Path1=Market/\r\nStop_No={stop_no}\r\nRunning={running}\r\n"""


def iid_normal(n, rng, sd=0.01):
    return rng.normal(0, sd, n)


def ar1(n, rng, phi=0.5, sd=0.01):
    e = rng.normal(0, sd, n)
    r = np.empty(n)
    r[0] = e[0]
    for t in range(1, n):
        r[t] = phi * r[t - 1] + e[t]
    return r


def garch_like(n, rng, omega=1e-6, alpha=0.3, beta=0.6):
    r = np.empty(n)
    var = omega / (1 - alpha - beta)
    for t in range(n):
        r[t] = np.sqrt(var) * rng.standard_normal()
        var = omega + alpha * r[t] ** 2 + beta * var
    return r


def series_from_returns(returns, dividends=None, start=80.0):
    """A Data1.txt frame whose log price returns are the given ones."""
    n = len(returns) + 1
    price = start * np.exp(np.concatenate([[0.0], np.cumsum(returns)]))
    gen = np.arange(1, n + 1)
    if dividends is None:
        dividends = 10 + 2 * np.sin(gen)
    frame = pd.DataFrame({c: np.zeros(n) for c in DATA1_COLUMNS})
    frame["GEN"] = gen
    frame["P(t+1)"] = price
    frame["D(t+1)"] = dividends
    frame["TotalBid"] = 10 + 1000 * np.abs(np.concatenate([[0.0], returns]))
    frame["TotalOffer"] = 12.0
    for q in range(1, 6):
        frame[f"Twealth{q}"] = 0.2
    frame["AveDepth"] = 4.0
    frame["AveNode"] = 9.0
    frame["SucceedNo"] = (gen % 20 == 1) * 100
    return frame


def data1_text(frame):
    lines = [" ".join(DATA1_COLUMNS)]
    for row in frame.itertuples(index=False):
        lines.append(" ".join(str(int(v)) if i == 0 else f"{v:.5f}" for i, v in enumerate(row)))
    return "\r\n".join(lines) + "\r\n"


def write_run(run_dir, frame, gen_no=None, running=0, stop_no=0, learning=None):
    """A run directory with Kestrin.ini and Market/Data1.txt (and
    Market/Learning.txt when learning text is given)."""
    os.makedirs(os.path.join(run_dir, "Market"), exist_ok=True)
    gen_no = gen_no or len(frame)
    with open(os.path.join(run_dir, "Kestrin.ini"), "w", newline="") as f:
        f.write(INI.format(gen_no=gen_no, stop_no=stop_no, running=running))
    with open(os.path.join(run_dir, "Market", "Data1.txt"), "w", newline="") as f:
        f.write(data1_text(frame))
    if learning is not None:
        with open(os.path.join(run_dir, "Market", "Learning.txt"), "w", newline="") as f:
            f.write(learning)
