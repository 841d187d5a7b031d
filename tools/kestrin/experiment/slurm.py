"""The same experiment on a Slurm cluster: one job array, each array task
running a chunk of runs one after the other with the local runner's
run_one (so a task that is requeued or started again skips finished runs
and resumes stopped ones). The experiment directory must lie on a file
system the compute nodes share."""

import os
import shlex
import subprocess
import sys

from . import claims, plan as plan_file, runner
from .. import launch


def batch_script(out, programs, count, chunk, cpus, python, extra):
    tasks = (count + chunk - 1) // chunk
    q = shlex.quote
    lines = [
        "#!/bin/bash",
        f"#SBATCH --job-name={q('kestrin-' + os.path.basename(out))}",
        f"#SBATCH --array=0-{tasks - 1}",
        f"#SBATCH --cpus-per-task={cpus}",
        "#SBATCH --ntasks=1",
        f"#SBATCH --output={q(os.path.join(out, 'slurm', 'task-%A_%a.out'))}",
    ]
    lines += [f"#SBATCH {q(a)}" for a in extra]
    lines += [
        "# Written by kestrin experiment slurm: array task i runs the runs",
        f"# i*{chunk} .. i*{chunk}+{chunk - 1} of plan.json, one after the other.",
        f"export PYTHONPATH={q(launch.PACKAGE_PARENT)}${{PYTHONPATH:+:$PYTHONPATH}}",
        f"exec {' '.join(q(a) for a in launch.command('experiment', 'task', out, python=python))} "
        f"\"$SLURM_ARRAY_TASK_ID\" --chunk {chunk} --programs {q(os.path.abspath(programs))}",
        "",
    ]
    return "\n".join(lines)


def submit(out, programs, chunk=1, cpus=None, wait=False, extra=(), sbatch="sbatch"):
    """Writes out/slurm/job.sh and submits it; returns the job id. With wait,
    returns once every array task has ended (sbatch --wait)."""
    plan = plan_file.load(out)
    if cpus is None:
        cpus = 2 if runner.school_on(plan) else 1
    os.makedirs(os.path.join(out, "slurm"), exist_ok=True)
    script = os.path.join(out, "slurm", "job.sh")
    with open(script, "w") as f:
        f.write(batch_script(out, programs, len(plan["runs"]), chunk, cpus, sys.executable, extra))
    command = [sbatch, "--parsable"] + (["--wait"] if wait else []) + [script]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0 and not (wait and result.stdout.strip()):
        raise runner.RunnerError(f"sbatch failed ({result.returncode}): {result.stderr.strip()}")
    job = result.stdout.strip().split(";")[0]
    with open(os.path.join(out, "slurm", "jobs.txt"), "a") as f:
        f.write(job + "\n")
    return job


def run_task(out, index, chunk, programs):
    """One array task: runs index*chunk .. index*chunk+chunk-1, each under
    its claim (waiting for a runner that holds one)."""
    plan = plan_file.load(out)
    control = runner.Control()
    failed = False
    for run in plan["runs"][index * chunk:(index + 1) * chunk]:
        claim = claims.claim_run(out, run["run_id"], wait=True)
        status, message = runner.run_with_claim(claim, plan, run, out, programs, control)
        print(f"{run['run_id']}: {status}" + (f": {message}" if message else ""), flush=True)
        failed = failed or status == runner.FAILED
    return 1 if failed else 0
