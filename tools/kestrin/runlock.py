"""Whether a program runs in a run directory, from the programs' run locks
(protocol/run_lock.h): while it acts as its role, the market holds an
exclusive flock of "Kestrinp.lock" in its run directory and the school one
of "KestrinAp.lock" (Primerp holds both while it resets the flags). The
kernel drops a lock with its process, kill -9 included, so a free lock means
that no process of the role is alive. After taking the lock the holder
writes its process id into the file ("1234\\n").

A look takes the lock shared for an instant and never creates the file,
exactly as the programs' own look does; it makes a start that meets it retry
for a moment, which the programs allow for.
"""

import fcntl
import os

MARKET = "Kestrinp"
SCHOOL = "KestrinAp"
ROLES = (MARKET, SCHOOL)


def lock_path(run_dir, role):
    """The lock file of role (MARKET or SCHOOL) in run_dir."""
    if role not in ROLES:
        raise ValueError(f"unknown role {role!r}")
    return os.path.join(run_dir, role + ".lock")


def is_held(run_dir, role):
    """True while some process holds the lock of role in run_dir. A missing
    lock file is a free lock."""
    try:
        fd = os.open(lock_path(run_dir, role), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except NotADirectoryError:
        return False
    try:
        # A shared lock is refused exactly while some process holds the
        # exclusive one; the look itself is given back at once.
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def last_holder(run_dir, role):
    """The process id its last holder wrote into role's lock file; None when
    the file is missing or holds no process id."""
    try:
        fd = os.open(lock_path(run_dir, role), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        text = os.pread(fd, 32, 0)
    except OSError:
        return None
    finally:
        os.close(fd)
    digits = text.split(b"\n", 1)[0]
    if not digits.isdigit() or len(digits) > 9 or (len(text) > len(digits) and text[len(digits)] != ord("\n")):
        return None
    pid = int(digits)
    return pid if pid > 0 else None


def holder(run_dir, role):
    """The process id of the process that holds role's lock now, None when
    the lock is free (or its holder has not written its id yet)."""
    pid = last_holder(run_dir, role)
    if pid is None or not is_held(run_dir, role):
        return None
    return pid if last_holder(run_dir, role) == pid else None


def signal_holder(run_dir, role, sig):
    """Sends sig to the process that holds role's lock, when that process is
    the role's program (its command name checked, so that a process id read
    at the instant a new holder takes the lock never reaches another
    process). True when sent."""
    pid = holder(run_dir, role)
    if pid is None:
        return False
    try:
        with open(f"/proc/{pid}/comm") as f:
            if f.read().strip() != role:
                return False
        os.kill(pid, sig)
    except OSError:
        return False
    return True


def running(run_dir):
    """The roles whose lock is held in run_dir, market first."""
    return [role for role in ROLES if is_held(run_dir, role)]
