#!/usr/bin/python3
"""python3 -m kestrin make-example, from a checkout: the inputs of a run
directory, by default the reference example (kestrin/make_example.py)."""

import sys

from kestrin.make_example import main

if __name__ == "__main__":
    sys.exit(main(prog=sys.argv[0]))
