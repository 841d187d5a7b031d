"""python3 -m kestrin COMMAND ...: experiment, analyze or make-example."""

import sys

USAGE = """usage: python3 -m kestrin COMMAND [ARGS...]

commands:
  experiment    run an experiment described in a file, here or through Slurm
  analyze       the facts, pictures and report of a run or an experiment
  make-example  write the inputs of a run directory (the reference example)

`python3 -m kestrin COMMAND --help` describes each."""


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(USAGE)
        return 0 if argv else 2
    command, rest = argv[0], argv[1:]
    prog = f"python3 -m kestrin {command}"
    if command == "experiment":
        from .experiment.cli import main as run
    elif command == "analyze":
        from .analysis.cli import main as run
    elif command == "make-example":
        from .make_example import main as run
    else:
        print(f"kestrin: unknown command '{command}'\n\n{USAGE}", file=sys.stderr)
        return 2
    return run(rest, prog=prog)


if __name__ == "__main__":
    sys.exit(main())
