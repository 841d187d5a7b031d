"""The facts, pictures and HTML report of a Kestrin run or experiment.

    python3 -m kestrin analyze run RUN_DIR [--out DIR] [--burn-in 2000]
    python3 -m kestrin analyze experiment EXPERIMENT.sqlite [--out DIR]
    ... [--blocks 3000] [--acf-lags 20] [--ljung-box-lags 5,10,20]
    ... [--arch-lm-lags 5] [--bds-dimensions 2,3,4,5] [--bds-epsilon 0.5,1,1.5,2]
    ... [--variance-ratio-horizons 2,5,10,20] [--level 0.05] [--programs DIR]

(or /usr/bin/python3 tools/analyze.py ... from a checkout).

A run's analysis goes to RUN_DIR/Analysis unless --out says otherwise:
facts.json, facts.csv (one row), the PNG pictures and report.html (one
self-contained file). The tests run on the whole sample after the burn-in
(the returns into every later generation), and again on each block of
--blocks generations of it; the BDS test on the grid of --bds-dimensions and
--bds-epsilon (multiples of the sample's sd), with kestrin-bds from
--programs (default: KESTRIN_BIN_DIR, or build/release/bin of the checkout).
Every setting is written into facts.json and the report. An experiment's goes beside its database, into
<database name>.analysis: runs.csv (the facts of every run), by_value.csv
(mean, sd and count of each fact across the seeds of each parameter value),
the pictures and report.html. Needs Debian's python3-pandas,
python3-statsmodels, python3-scipy and python3-matplotlib.
"""

import argparse
import os
import sys

from . import AnalysisError
from .options import add_options, from_arguments


def add_common_options(parser, out_default):
    parser.add_argument("--out", help=f"analysis folder (default {out_default})")
    add_options(parser)
    parser.add_argument("--programs", help="directory of kestrin-bds (default: KESTRIN_BIN_DIR, "
                        "or build/release/bin)")


def main(argv=None, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    sub = parser.add_subparsers(dest="what", required=True)
    run = sub.add_parser("run", help="analyse one run directory")
    run.add_argument("run_dir")
    add_common_options(run, "RUN_DIR/Analysis")
    exp = sub.add_parser("experiment", help="analyse an experiment database")
    exp.add_argument("database")
    add_common_options(exp, "DATABASE.analysis")
    args = parser.parse_args(argv)
    options = from_arguments(args)
    try:
        if args.what == "run":
            from .run import analyze_run
            facts = analyze_run(args.run_dir, args.out, options)
            out = args.out or os.path.join(facts["run"]["run_dir"], "Analysis")
            print(f"analyze: {facts['run']['status_text']}")
            for n in facts["run"]["notes"]:
                print(f"analyze: note: {n}")
            for n in facts["run"]["not_computed"]:
                print(f"analyze: not computed: {n['fact']}: {n['why']}")
            print(f"analyze: wrote {os.path.join(out, 'report.html')}")
        else:
            from .experiment import analyze_experiment
            out = analyze_experiment(args.database, args.out, options)
            print(f"analyze: wrote {os.path.join(out, 'report.html')}")
    except AnalysisError as e:
        print(f"analyze: {e}", file=sys.stderr)
        return 2
    return 0
