"""The facts, pictures and HTML report of a Kestrin run or experiment.

    python3 -m kestrin analyze run RUN_DIR [--out DIR] [--burn-in 2000]
    python3 -m kestrin analyze experiment EXPERIMENT.sqlite [--out DIR]

(or /usr/bin/python3 tools/analyze.py ... from a checkout).

A run's analysis goes to RUN_DIR/Analysis unless --out says otherwise:
facts.json, facts.csv (one row), the PNG pictures and report.html (one
self-contained file). An experiment's goes beside its database, into
<database name>.analysis: runs.csv (the facts of every run), by_value.csv
(mean, sd and count of each fact across the seeds of each parameter value),
the pictures and report.html. Needs Debian's python3-pandas,
python3-statsmodels, python3-scipy and python3-matplotlib.
"""

import argparse
import os
import sys

from . import AnalysisError


def main(argv=None, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    sub = parser.add_subparsers(dest="what", required=True)
    run = sub.add_parser("run", help="analyse one run directory")
    run.add_argument("run_dir")
    run.add_argument("--out", help="analysis folder (default RUN_DIR/Analysis)")
    run.add_argument("--burn-in", type=int, default=2000,
                     help="generations left out of the later facts (default 2000)")
    exp = sub.add_parser("experiment", help="analyse an experiment database")
    exp.add_argument("database")
    exp.add_argument("--out", help="analysis folder (default DATABASE.analysis)")
    exp.add_argument("--burn-in", type=int, default=2000)
    args = parser.parse_args(argv)
    try:
        if args.what == "run":
            from .run import analyze_run
            facts = analyze_run(args.run_dir, args.out, args.burn_in)
            out = args.out or os.path.join(facts["run"]["run_dir"], "Analysis")
            print(f"analyze: {facts['run']['status_text']}")
            for n in facts["run"]["notes"]:
                print(f"analyze: note: {n}")
            for n in facts["run"]["not_computed"]:
                print(f"analyze: not computed: {n['fact']}: {n['why']}")
            print(f"analyze: wrote {os.path.join(out, 'report.html')}")
        else:
            from .experiment import analyze_experiment
            out = analyze_experiment(args.database, args.out, args.burn_in)
            print(f"analyze: wrote {os.path.join(out, 'report.html')}")
    except AnalysisError as e:
        print(f"analyze: {e}", file=sys.stderr)
        return 2
    return 0
