#!/usr/bin/python3
"""python3 -m kestrin experiment, from a checkout: many runs from one
description, here or through Slurm (kestrin/experiment/cli.py)."""

import sys

from kestrin.experiment.cli import main

if __name__ == "__main__":
    sys.exit(main(prog=sys.argv[0]))
