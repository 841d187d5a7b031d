"""How to start this package's commands in another process (a Slurm array
task, a test): the same Python, `-m kestrin`, and a PYTHONPATH that finds
this copy of the package whether it is installed or lies in a checkout."""

import os
import sys

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def command(*args, python=None):
    """The argument list that runs `kestrin ARGS...`."""
    return [python or sys.executable, "-m", "kestrin", *args]


def environment(base=None):
    """base (default os.environ) with this package's parent first on PYTHONPATH."""
    env = dict(os.environ if base is None else base)
    rest = env.get("PYTHONPATH")
    env["PYTHONPATH"] = PACKAGE_PARENT + (os.pathsep + rest if rest else "")
    return env
