"""Preparing and running the runs of an experiment.

Layout of an experiment directory (the description's `out`):

    plan.json              the runs as prepared (id, seed, varied values)
    runs/<run_id>/         one run directory each: the settings files, the
                           inputs, links to the four programs, the outputs,
                           Manifest.json, Kestrinp.log, KestrinAp.log and
                           runner.log (what the runner did, one line each)
    experiment.sqlite      the database (collect)
    *.csv                  its tables (collect)

The state of a run is read from its files, so that any runner (local, a
Slurm task, a runner started again after a kill) takes up where the last one
left off: a finished run is skipped, a run whose market still runs is
waited for, a stopped or killed one is resumed, a failed one is reported.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

from . import description, inifile

PROGRAMS = ("Kestrinp", "KestrinAp", "Wardenp", "Primerp")
PENDING, RUNNING, STOPPED, FINISHED, FAILED = "pending", "running", "stopped", "finished", "failed"
POLL = 0.05  # seconds between looks at a run's files and processes


class RunnerError(Exception):
    pass


def default_programs():
    """build/release/bin of the checkout this package lies in, or of the
    current directory when the package is installed."""
    checkout = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    if not os.path.isfile(os.path.join(checkout, "CMakeLists.txt")):
        checkout = os.getcwd()
    return os.path.join(checkout, "build", "release", "bin")


def run_dir(out, run_id):
    return os.path.join(out, "runs", run_id)


# ---------------------------------------------------------------- the plan

def save_plan(exp):
    """Writes plan.json, or checks that an existing one is the same plan."""
    os.makedirs(os.path.join(exp.out, "runs"), exist_ok=True)
    path = os.path.join(exp.out, "plan.json")
    plan = exp.plan()
    if os.path.exists(path):
        with open(path) as f:
            old = json.load(f)
        if old != plan:
            raise RunnerError(f"{path}: the description {exp.path} has changed since this experiment "
                              "was prepared; give it another 'out' directory, or remove this one")
        return
    _write_json(path, plan)


def _write_json(path, data):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


def load_plan(out):
    with open(os.path.join(out, "plan.json")) as f:
        return json.load(f)


# ---------------------------------------------------------------- one run

def prepare(plan, run, out, programs):
    """Makes the run directory afresh: a copy of the base, the settings of
    this run in both files, links to the programs. Built beside it and
    renamed into place, so a half-made directory never counts."""
    final = run_dir(out, run["run_id"])
    tmp = final + ".preparing"
    shutil.rmtree(tmp, ignore_errors=True)
    ignore = shutil.ignore_patterns(*PROGRAMS, "Manifest.json", "*.log", "*.token")
    shutil.copytree(plan["base"], tmp, ignore=ignore, symlinks=False)
    files = {f: os.path.join(tmp, f) for f in ("Kestrin.ini", "KestrinA.ini")}
    settings = dict(plan["fixed"])
    settings.update(run["values"])
    for name, value in settings.items():
        for file, section in description.targets_of(name):
            if os.path.exists(files[file]):
                inifile.write(files[file], section, name.split(".")[-1], value)
    for file, section in (("Kestrin.ini", "Traders"), ("KestrinA.ini", "Business_School")):
        if os.path.exists(files[file]):
            inifile.write(files[file], section, "Gen_No", str(plan["generations"]))
            inifile.write(files[file], "Common", "Seed", str(run["seed"]))
    inifile.write(files["Kestrin.ini"], "Window", "Port", "0")
    for p in PROGRAMS:
        target = os.path.join(os.path.abspath(programs), p)
        if not os.path.exists(target):
            raise RunnerError(f"{target}: the program is missing (build it, or pass --programs)")
        os.symlink(target, os.path.join(tmp, p))
    shutil.rmtree(final, ignore_errors=True)
    os.replace(tmp, final)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def processes(directory, names=("Kestrinp", "KestrinAp")):
    """{name: [pid]} of the programs whose working directory is directory."""
    real = os.path.realpath(directory)
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            if comm in names and os.path.realpath(os.readlink(f"/proc/{pid}/cwd")) == real:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                found.setdefault(comm, []).append(int(pid))
        except OSError:
            continue
    return found


def read_manifest(directory):
    try:
        with open(os.path.join(directory, "Manifest.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def _last_failure(directory):
    """The message of the runner's last verdict if it was a failure."""
    try:
        with open(os.path.join(directory, "runner.log")) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        parts = line.split(" ", 2)
        if len(parts) >= 2 and parts[1] in ("fresh", "resume", "adopt"):
            return None
        if len(parts) >= 2 and parts[1] == "failed":
            return parts[2] if len(parts) > 2 else ""
    return None


def state(directory):
    """(status, message) of a run from its files and processes."""
    if not os.path.isdir(directory):
        return PENDING, ""
    if processes(directory, ("Kestrinp",)):
        return RUNNING, ""
    failure = _last_failure(directory)
    manifest = read_manifest(directory)
    if manifest is None:
        return (FAILED, failure) if failure is not None else (PENDING, "")
    if manifest.get("status") == FAILED:
        return FAILED, manifest.get("message", "")
    if failure is not None:
        return FAILED, failure
    ini = os.path.join(directory, "Kestrin.ini")
    if manifest.get("status") == FINISHED and inifile.read(ini, "Common", "Stop_No") in ("", "0"):
        if processes(directory, ("KestrinAp",)):
            return RUNNING, ""
        return FINISHED, ""
    return STOPPED, ""


def _log(directory, event, text=""):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    with open(os.path.join(directory, "runner.log"), "a") as f:
        f.write(f"{stamp} {event} {text}".rstrip() + "\n")


def _wait_gone(directory, names, stop=None, ask_exit_after=None):
    """Waits until no program of names runs in directory. After
    ask_exit_after seconds a school still waiting is asked to stop."""
    start = time.monotonic()
    asked = False
    while processes(directory, names):
        if ask_exit_after is not None and not asked and time.monotonic() - start > ask_exit_after:
            inifile.write(os.path.join(directory, "Kestrin.ini"), "Common", "Exit", "1")
            asked = True
        time.sleep(POLL)


class Control:
    """Shared between the runner's threads: the stop request and the markets
    it started (to pass the stop on to them)."""

    def __init__(self):
        self.stop = threading.Event()
        self.children = set()
        self.lock = threading.Lock()

    def stop_all(self):
        self.stop.set()
        with self.lock:
            for child in self.children:
                if child.poll() is None:
                    child.send_signal(signal.SIGINT)


def run_one(plan, run, out, programs, control, page="off"):
    """Brings one run as far as it goes: to its end, a stop, or a failure.
    Returns (status, message)."""
    directory = run_dir(out, run["run_id"])
    status, message = state(directory)
    if status in (FINISHED, FAILED):
        return status, message
    if control.stop.is_set():
        return status, message
    if status == RUNNING:
        # A market started by an earlier runner (killed since) still runs:
        # wait for it rather than start the run a second time.
        _log(directory, "adopt")
        while processes(directory, ("Kestrinp",)) and not control.stop.is_set():
            time.sleep(POLL)
        if control.stop.is_set():
            for pid in processes(directory, ("Kestrinp",)).get("Kestrinp", []):
                os.kill(pid, signal.SIGINT)
            _wait_gone(directory, ("Kestrinp",))
        _wait_gone(directory, ("KestrinAp",), ask_exit_after=60)
        return _verdict(directory, None)
    ini = os.path.join(directory, "Kestrin.ini")
    if status == PENDING:
        prepare(plan, run, out, programs)
        fresh = True
    else:
        # Stopped, or killed: a school left waiting is asked to stop first.
        _wait_gone(directory, ("KestrinAp",), ask_exit_after=0)
        fresh = inifile.read(ini, "Common", "Stop_No") in ("", "0")
    if page == "auto":
        inifile.write(ini, "Window", "Port", str(_free_port()))
    if fresh:
        subprocess.run(["./Primerp"], cwd=directory, check=True, stdout=subprocess.DEVNULL)
    _log(directory, "fresh" if fresh else "resume")
    with open(os.path.join(directory, "Kestrinp.log"), "ab") as log:
        with control.lock:
            if control.stop.is_set():
                return state(directory)
            child = subprocess.Popen(["./Kestrinp"], cwd=directory, stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
            control.children.add(child)
        code = child.wait()
        with control.lock:
            control.children.discard(child)
    _wait_gone(directory, ("KestrinAp",), ask_exit_after=60)
    return _verdict(directory, code)


def _verdict(directory, code):
    status, message = state(directory)
    if code not in (None, 0) and status != FAILED:
        status = FAILED
        message = _last_line(os.path.join(directory, "Kestrinp.log")) or f"Kestrinp exit status {code}"
    if status == FAILED:
        _log(directory, "failed", message)
    else:
        _log(directory, status)
    return status, message


def _last_line(path):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 4096))
            lines = [l for l in f.read().decode("utf-8", "replace").splitlines() if l.strip()]
        return lines[-1].strip() if lines else ""
    except OSError:
        return ""


def generation_of(directory, status, plan):
    if status == FINISHED:
        return plan["generations"]
    if status == PENDING:
        return 0
    text = inifile.read(os.path.join(directory, "Kestrin.ini"), "Common", "Stop_No")
    return int(text) if text.isdigit() else 0


# ---------------------------------------------------------------- locally

def school_on(plan):
    """Whether any run of the plan starts the school (LibraryProb not 0)."""
    base = plan["fixed"].get("LibraryProb") or \
        inifile.read(os.path.join(plan["base"], "Kestrin.ini"), "Traders", "LibraryProb")
    return any(r["values"].get("LibraryProb", base) not in ("0", "") for r in plan["runs"])


def default_jobs(plan):
    """Runs at a time: a run with its school keeps two processes busy."""
    cores = len(os.sched_getaffinity(0))
    return max(1, cores // 2 if school_on(plan) else cores)


class Progress:
    """The experiment's progress on standard error: runs done, running and
    failed, generations per second and time left; one line redrawn on a
    terminal, a line every ten seconds otherwise."""

    def __init__(self, plan, out, stream=sys.stderr):
        self.plan, self.out, self.stream = plan, out, stream
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.start_gens = None
        self.last_print = 0.0

    def text(self, statuses):
        counts = {s: 0 for s in (PENDING, RUNNING, STOPPED, FINISHED, FAILED)}
        gens = 0
        for run in self.plan["runs"]:
            status = statuses.get(run["run_id"], PENDING)
            counts[status] += 1
            gens += generation_of(run_dir(self.out, run["run_id"]), status, self.plan)
        total = self.plan["generations"] * len(self.plan["runs"])
        if self.start_gens is None:
            self.start_gens = gens
        elapsed = time.monotonic() - self.start
        rate = (gens - self.start_gens) / elapsed if elapsed > 0 else 0.0
        left = (total - gens) / rate if rate > 0 else None
        left_text = time.strftime("%H:%M:%S", time.gmtime(left)) if left is not None else "?"
        return (f"runs {counts[FINISHED]}/{len(self.plan['runs'])} done, {counts[RUNNING]} running, "
                f"{counts[FAILED]} failed, {counts[STOPPED]} stopped | {rate:.0f} gen/s | left {left_text}")

    def show(self, statuses, final=False):
        now = time.monotonic()
        if not final and not self.tty and now - self.last_print < 10:
            return
        self.last_print = now
        line = self.text(statuses)
        if self.tty and not final:
            self.stream.write("\r" + line + "\033[K")
        else:
            self.stream.write(("\r" if self.tty else "") + line + "\n")
        self.stream.flush()


def run_local(out, programs, jobs=None, page="off", stream=sys.stderr):
    """Runs every run of the experiment in out, jobs at a time. Returns
    {run_id: (status, message)}. Ctrl-C (or SIGTERM) stops the running runs
    in order; running the command again resumes them."""
    plan = load_plan(out)
    jobs = jobs or default_jobs(plan)
    control = Control()
    results = {}
    statuses = {}
    for run in plan["runs"]:
        statuses[run["run_id"]] = state(run_dir(out, run["run_id"]))[0]
    queue = list(plan["runs"])
    qlock = threading.Lock()

    def worker():
        while not control.stop.is_set():
            with qlock:
                if not queue:
                    return
                run = queue.pop(0)
            statuses[run["run_id"]] = RUNNING if statuses[run["run_id"]] not in (FINISHED, FAILED) else \
                statuses[run["run_id"]]
            results[run["run_id"]] = run_one(plan, run, out, programs, control, page)
            statuses[run["run_id"]] = results[run["run_id"]][0]

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(jobs)]
    progress = Progress(plan, out, stream)
    previous = signal.signal(signal.SIGTERM, lambda *_: control.stop_all())
    try:
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            progress.show(statuses)
            for t in threads:
                t.join(timeout=1.0 / max(1, len(threads)))
    except KeyboardInterrupt:
        control.stop_all()
        for t in threads:
            t.join()
    finally:
        signal.signal(signal.SIGTERM, previous)
    for run in plan["runs"]:
        if run["run_id"] not in results:
            results[run["run_id"]] = state(run_dir(out, run["run_id"]))
        statuses[run["run_id"]] = results[run["run_id"]][0]
    progress.show(statuses, final=True)
    return results, control.stop.is_set()
