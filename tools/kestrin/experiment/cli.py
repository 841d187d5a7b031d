"""Kestrin experiments: many runs from one description, on this machine or
a Slurm cluster, collected into one SQLite database.

    %(prog)s run sweep.txt [--jobs N]    prepare, run here, collect
    %(prog)s slurm sweep.txt [--wait]    prepare, submit a job array
                                         (with --wait: then collect)
    %(prog)s collect sweep.txt           (re)build the database
    %(prog)s status sweep.txt            one line per run
    %(prog)s check sweep.txt             check the description; writes nothing
    %(prog)s keys                        the settings keys (Markdown)
    %(prog)s cluster start|env|status|stop
                                         a single-node Slurm cluster here
                                         (as root), to try the Slurm path

Running `run` again skips finished runs, resumes stopped or killed ones and
reports failed ones with their message. Run it with /usr/bin/python3.
"""

import argparse
import sys

from . import cluster, collect, description, keys, plan as plan_file, runner, slurm
from .. import ini

ERRORS = (description.DescriptionError, plan_file.PlanError, runner.RunnerError, collect.CollectError,
          ini.IniError)


def _check(args, exp):
    """Reports the description, and what changed since the experiment was
    prepared from it; writes nothing."""
    print(f"{args.description}: {len(exp.runs)} runs, varied: {', '.join(exp.varied_keys) or 'none'}")
    changes = plan_file.compare(exp)
    if changes is None:
        print(f"{exp.out}: not prepared yet; `run` or `slurm` prepares it")
        return 0
    plan_file.refuse_changes(exp)  # what changed, as `run` would refuse it
    print(f"{exp.out}: prepared from this description")
    return 0


def _status(exp):
    """One line per run; writes nothing. A prepared experiment's plan is
    the description's (or refused)."""
    plan_file.refuse_changes(exp)
    for run in exp.plan()["runs"]:
        status, message = runner.state(runner.run_dir(exp.out, run["run_id"]))
        values = " ".join(f"{k}={v}" for k, v in run["values"].items())
        print(f"{run['run_id']} {status} seed={run['seed']} {values}" + (f": {message}" if message else ""))
    return 0


def _report(out, results):
    failed = [(r, m) for r, (s, m) in sorted(results.items()) if s == runner.FAILED]
    for run_id, message in failed:
        print(f"{run_id}: failed: {message}", file=sys.stderr)
    return failed


def main(argv=None, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("run", "slurm", "collect", "status", "check"):
        p = sub.add_parser(name)
        p.add_argument("description")
        if name in ("run", "slurm"):
            p.add_argument("--programs", default=runner.default_programs(),
                           help="directory of the built programs (default: build/release/bin)")
        if name == "run":
            p.add_argument("--jobs", type=int, help="at most N runs at a time (default: as many as the "
                           "cores allow; a run with the school takes two, one without it one)")
        if name == "slurm":
            p.add_argument("--chunk", type=int, default=1, help="runs per array task (default 1)")
            p.add_argument("--cpus-per-task", type=int, help="default: 2 with the school, else 1")
            p.add_argument("--wait", action="store_true", help="wait for the job array, then collect")
            p.add_argument("--sbatch-arg", action="append", default=[],
                           help="an extra #SBATCH option, e.g. --sbatch-arg=--partition=short")
    task = sub.add_parser("task", help="one array task (used by the batch script)")
    task.add_argument("out")
    task.add_argument("index", type=int)
    task.add_argument("--chunk", type=int, default=1)
    task.add_argument("--programs", default=runner.default_programs())
    sub.add_parser("keys")
    cluster.add_arguments(sub.add_parser("cluster", description=cluster.DESCRIPTION,
                                         help="a single-node Slurm cluster (as root)"))
    args = parser.parse_args(argv)

    try:
        if args.command == "keys":
            print(keys.markdown())
            return 0
        if args.command == "cluster":
            return cluster.run(args, f"{parser.prog} cluster")
        if args.command == "task":
            return slurm.run_task(args.out, args.index, args.chunk, args.programs)
        exp = description.read(args.description)
        if args.command == "check":
            return _check(args, exp)
        if args.command == "status":
            return _status(exp)
        if args.command in ("run", "slurm"):
            plan_file.save(exp)
        if args.command == "run":
            results, stopped = runner.run_local(exp.out, args.programs, args.jobs, exp.page)
            path = collect.collect(exp.out)
            failed = _report(exp.out, results)
            if stopped:
                print(f"stopped; run the same command again to resume. Database so far: {path}", file=sys.stderr)
                return 130
            print(f"database: {path}", file=sys.stderr)
            return 1 if failed else 0
        if args.command == "slurm":
            job = slurm.submit(exp.out, args.programs, args.chunk, args.cpus_per_task, args.wait, args.sbatch_arg)
            print(f"submitted job array {job} ({len(exp.runs)} runs)", file=sys.stderr)
            if not args.wait:
                print(f"afterwards: {parser.prog} collect {args.description}", file=sys.stderr)
                return 0
            path = collect.collect(exp.out)
            results = {r["run_id"]: runner.state(runner.run_dir(exp.out, r["run_id"]))
                       for r in plan_file.load(exp.out)["runs"]}
            failed = _report(exp.out, results)
            print(f"database: {path}", file=sys.stderr)
            return 1 if failed else 0
        if args.command == "collect":
            print(collect.collect(exp.out))
            return 0
    except ERRORS as e:
        print(e, file=sys.stderr)
        return 2
    return 0
