"""The runners' own locks on an experiment directory, so that several
runners (two `run` commands, a `run` and Slurm array tasks) share one
experiment without stepping on each other:

    <out>/experiment.lock      held while plan.json is written or compared,
                               and while the database is built;
    <out>/runs/<run_id>.lock   held by the runner that works on that run, from
                               preparing its directory to the end of its
                               programs (beside the run directory, which the
                               preparation replaces).

They are exclusive flocks: the kernel drops them with the runner's process,
kill -9 included, and a program a runner starts never inherits one (Python
opens files close-on-exec). A market left running by a killed runner keeps
its own run lock, which the next runner finds (runlock).
"""

import fcntl
import os


class Claim:
    """A held lock; release() or the end of a with block gives it back."""

    def __init__(self, fd, path):
        self.fd, self.path = fd, path

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def _take(path, wait):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return Claim(fd, path)


def run_lock_path(out, run_id):
    return os.path.join(out, "runs", run_id + ".lock")


def claim_run(out, run_id, wait=False):
    """The claim on one run; None when another runner holds it and wait is
    false (with wait, blocks until it is free)."""
    os.makedirs(os.path.join(out, "runs"), exist_ok=True)
    return _take(run_lock_path(out, run_id), wait)


def run_claimed(out, run_id):
    """True while some runner holds the claim on the run."""
    try:
        fd = os.open(run_lock_path(out, run_id), os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def claim_experiment(out):
    """The claim on the experiment directory as a whole (blocks until free);
    creates the directory when missing."""
    os.makedirs(out, exist_ok=True)
    return _take(os.path.join(out, "experiment.lock"), wait=True)
