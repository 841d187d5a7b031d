"""The BDS test of independence through kestrin-bds, the project's C++ tool
(tools/bds): statsmodels.tsa.stattools.bds's definitions, computed by
bit-packed pair counts, fast enough for the whole sample of a run (about a
second for 14,000 points on the usual grid, where statsmodels' n x n
matrices would take minutes and gigabytes).

The tool is found in the directory given (--programs), else in
KESTRIN_BIN_DIR, else in build/release/bin of the checkout, like the
programs themselves."""

import argparse
import dataclasses
import json
import os
import subprocess

import numpy as np

from . import AnalysisError
from ..experiment.runner import default_programs

TOOL = "kestrin-bds"
BUILD_COMMAND = ("cmake -S . -B build/release && "
                 "cmake --build build/release -j2 --target kestrin-bds")
# The usual grid of the literature; kestrin-bds has the same default (a test
# checks that the two agree).
DIMENSIONS = (2, 3, 4, 5)
EPSILON_SD = (0.5, 1.0, 1.5, 2.0)
DEFINITION = ("statsmodels.tsa.stattools.bds, computed by kestrin-bds: epsilon = multiple * sd "
              "(ddof 1) of the sample; C_m over the n - m + 1 m-histories; "
              "two-sided normal p-values")


@dataclasses.dataclass(frozen=True)
class BdsGrid:
    """The test's settings: the embedding dimensions, ε as multiples of the
    sample's sd, and the directory of kestrin-bds (None: KESTRIN_BIN_DIR or
    build/release/bin)."""
    dimensions: tuple = DIMENSIONS
    epsilon_sd: tuple = EPSILON_SD
    programs: str = None


class BdsSetupError(AnalysisError):
    """The tool is missing or fails, or refuses the grid: no run's BDS test
    can be computed, so the analysis stops."""


class BdsNotComputed(ValueError):
    """A series the test cannot take (too short, constant, ...): the text
    says why. Facts.attempt records it as not computed."""


def tool_path(programs=None):
    """kestrin-bds in programs (or KESTRIN_BIN_DIR, or build/release/bin).
    Raises BdsSetupError naming the build command when it is not there."""
    directory = programs or os.environ.get("KESTRIN_BIN_DIR") or default_programs()
    path = os.path.join(directory, TOOL)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise BdsSetupError(
            f"{path}: missing: the BDS test needs the project's tool {TOOL}; build it in the "
            f"checkout with `{BUILD_COMMAND}` (bash scripts/run-example.sh builds it too), "
            "or name its directory with --programs")
    return path


def run_bds(x, grid=BdsGrid()):
    """The tool's JSON result for the series x on the grid: n, sd,
    dimensions, epsilon_sd, epsilon, and statistic and p_value as one list
    per ε of one figure per dimension (None where not finite). Raises
    BdsSetupError for a grid the tool refuses or a tool that fails,
    BdsNotComputed for a series it cannot take."""
    path = tool_path(grid.programs)
    text = "".join(f"{v!r}\n" for v in np.asarray(x, dtype=float).tolist())
    command = [path, "--dimensions", ",".join(str(int(m)) for m in grid.dimensions),
               "--epsilon", ",".join(repr(float(e)) for e in grid.epsilon_sd), "-"]
    done = subprocess.run(command, input=text, capture_output=True, text=True, check=False)
    message = done.stderr.strip().splitlines()[0] if done.stderr.strip() else ""
    message = message.removeprefix(f"{TOOL}: ")
    if done.returncode == 1:
        raise BdsNotComputed(message.removeprefix("standard input: "))
    if done.returncode == 2:
        raise BdsSetupError(f"the BDS grid (dimensions {list(grid.dimensions)}, "
                            f"ε {list(grid.epsilon_sd)} sd): {message}")
    if done.returncode != 0:
        raise BdsSetupError(f"{path} ended with status {done.returncode}: {done.stderr.strip()}")
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError as e:
        raise BdsSetupError(f"{path}: expected its JSON result, found {done.stdout[:80]!r}: {e}")


def bds_facts(x, generations, grid=BdsGrid()):
    """The BDS facts of the returns x, where x[i] is the return into
    generations[i]: the settings (dimensions, ε, the sample's first and last
    generation, n), and one cell per ε and dimension."""
    got = run_bds(x, grid)
    got["epsilon_sd"] = [float(e) for e in got["epsilon_sd"]]
    cells = [{"epsilon_sd": e, "dimension": m, "statistic": s, "p_value": p}
             for e, stats, ps in zip(got["epsilon_sd"], got["statistic"], got["p_value"])
             for m, s, p in zip(got["dimensions"], stats, ps)]
    return {"definition": DEFINITION,
            "sample": {"returns": "ln(P(t+1) of generation g / P(t+1) of generation g - 1)",
                       "first_generation": int(generations[0]),
                       "last_generation": int(generations[-1]), "n": got["n"]},
            "dimensions": got["dimensions"], "epsilon_sd": got["epsilon_sd"],
            "sd": got["sd"], "epsilon": got["epsilon"], "grid": cells}


def parse_dimensions(text):
    """--bds-dimensions: a comma-separated list of integers."""
    try:
        return tuple(int(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a list such as 2,3,4,5, found '{text}'") from None


def parse_epsilon(text):
    """--bds-epsilon: a comma-separated list of numbers (multiples of the sd)."""
    try:
        return tuple(float(v) for v in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected a list such as 0.5,1,1.5,2, found '{text}'") from None
