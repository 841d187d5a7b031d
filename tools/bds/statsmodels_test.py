"""kestrin-bds against statsmodels.tsa.stattools.bds, on series of a few
hundred points: independent draws of several seeds, series with ties, and
series with strong dependence. The built tool is found in KESTRIN_BIN_DIR
(default build/release/bin).

Statistics and p-values must agree within 1e-6 (p-values also relatively, so
that a p of 1e-12 is not "equal" to 0); the sd, and so each ε, must be the
same double as numpy's."""

import json
import math
import os
import subprocess
import tempfile
import unittest

import numpy as np
from statsmodels.tsa.stattools import bds

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(HERE, "..", "..", "build", "release", "bin"))
TOOL = os.path.join(BIN, "kestrin-bds")
TOLERANCE = 1e-6
DIMENSIONS = [2, 3, 4, 5]
EPSILON_SD = [0.5, 1.0, 1.5, 2.0]


def series():
    """(name, x): the samples the tool is checked on."""
    out = []
    for seed in (1, 2, 3, 4):
        out.append((f"normal, seed {seed}", np.random.default_rng(seed).standard_normal(300)))
    rng = np.random.default_rng(5)
    out.append(("t(3), heavy tails", rng.standard_t(3, 400)))
    out.append(("ties: rounded to 0.1", np.round(rng.standard_normal(400), 1)))
    out.append(("ties: integers 0 to 3", rng.integers(0, 4, 300).astype(float)))
    floor = rng.standard_normal(350)
    floor[floor < -0.5] = -0.5  # a third of the points on one floor value
    out.append(("ties: a floor", floor))
    x = np.empty(300)
    x[0] = 0.3
    for t in range(1, len(x)):
        x[t] = 4 * x[t - 1] * (1 - x[t - 1])
    out.append(("logistic map", x))
    e = rng.standard_normal(400)
    ar = np.empty_like(e)
    ar[0] = e[0]
    for t in range(1, len(e)):
        ar[t] = 0.9 * ar[t - 1] + e[t]
    out.append(("AR(1), 0.9", ar))
    v, last, g = 1e-4, 0.0, np.empty(500)
    for t in range(len(g)):
        v = 1e-6 + 0.2 * last * last + 0.75 * v
        g[t] = last = math.sqrt(v) * e[t % len(e)]
    out.append(("GARCH(1,1)", g))
    return out


def run_tool(x):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("".join(f"{v!r}\n" for v in x.tolist()))
        path = f.name
    try:
        done = subprocess.run([TOOL, "--dimensions", ",".join(map(str, DIMENSIONS)),
                               "--epsilon", ",".join(map(repr, EPSILON_SD)), path],
                              capture_output=True, text=True, check=False)
    finally:
        os.unlink(path)
    if done.returncode != 0:
        raise AssertionError(f"kestrin-bds failed ({done.returncode}): {done.stderr}")
    return json.loads(done.stdout)


class AgreesWithStatsmodels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise AssertionError(
                f"{TOOL} is not built: cmake --build build/release -j2 --target kestrin-bds")

    def test_statistics_and_p_values(self):
        worst = {"statistic": 0.0, "p_value": 0.0}
        for name, x in series():
            got = run_tool(x)
            self.assertEqual(got["n"], len(x))
            self.assertEqual(got["sd"], x.std(ddof=1), name)
            self.assertEqual(got["dimensions"], DIMENSIONS)
            self.assertEqual(got["epsilon_sd"], EPSILON_SD)
            for e, multiple in enumerate(EPSILON_SD):
                stat, p = bds(x, max_dim=max(DIMENSIONS), distance=multiple)
                for i, m in enumerate(DIMENSIONS):
                    where = f"{name}, ε {multiple} sd, dimension {m}"
                    s_got, p_got = got["statistic"][e][i], got["p_value"][e][i]
                    self.assertIsNotNone(s_got, where)
                    self.assertLessEqual(abs(s_got - stat[i]), TOLERANCE, where)
                    self.assertLessEqual(abs(p_got - p[i]), TOLERANCE, where)
                    self.assertLessEqual(abs(p_got - p[i]), TOLERANCE * p[i], where)
                    worst["statistic"] = max(worst["statistic"], abs(s_got - stat[i]))
                    if p[i] > 0:
                        worst["p_value"] = max(worst["p_value"], abs(p_got - p[i]) / p[i])
        print(f"\nlargest differences from statsmodels: statistic {worst['statistic']:.3g}, "
              f"p-value {worst['p_value']:.3g} (relative)")

    def test_standard_input(self):
        x = np.random.default_rng(9).standard_normal(200)
        text = "".join(f"{v!r}\n" for v in x.tolist())
        done = subprocess.run([TOOL, "-"], input=text, capture_output=True, text=True, check=True)
        got = json.loads(done.stdout)
        stat, _ = bds(x, max_dim=5, distance=1.5)
        self.assertLessEqual(max(abs(a - b) for a, b in zip(got["statistic"][2], stat)), TOLERANCE)


if __name__ == "__main__":
    unittest.main()
