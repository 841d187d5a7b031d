#!/usr/bin/python3
"""python3 -m kestrin analyze, from a checkout: the facts, pictures and
report of a run or an experiment (kestrin/analysis/cli.py)."""

import sys

from kestrin.analysis.cli import main

if __name__ == "__main__":
    sys.exit(main(prog=sys.argv[0]))
