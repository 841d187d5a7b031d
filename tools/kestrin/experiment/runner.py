"""Preparing and running the runs of an experiment.

Layout of an experiment directory (the description's `out`):

    plan.json              the runs as prepared (id, seed, varied values)
    experiment.lock        the runners' lock on the plan and the database
    runs/<run_id>/         one run directory each: the settings files, the
                           inputs, links to the four programs, the outputs,
                           Manifest.json, Kestrinp.log, KestrinAp.log,
                           runner.log (what the runner did, one line each)
                           and runner.traceback (when the tool itself failed)
    runs/<run_id>.lock     the claim of the runner working on the run
    experiment.sqlite      the database (collect)
    *.csv                  its tables (collect)

The state of a run is read from its files and its programs' run locks, so
that any runner (local, a Slurm task, a runner started again after a kill)
takes up where the last one left off: a finished run is skipped, a run whose
market still runs is waited for, a stopped or killed one is resumed, a
failed one is reported.

Several runners may work on one experiment at once: each run is worked on
by the runner that holds its claim (claims), and a runner takes the runs
that nobody holds first, then waits for the others' runs to end (taking over
any that another runner left stopped).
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
import traceback

from . import claims, description, inputs
from . import plan as plan_file
from .. import ini, runlock

PROGRAMS = ("Kestrinp", "KestrinAp", "Wardenp", "Primerp")
PENDING, RUNNING, STOPPED, FINISHED, FAILED = "pending", "running", "stopped", "finished", "failed"
POLL = 0.05  # seconds between looks at a run's files and run locks
HELD_POLL = 0.5  # seconds between looks at runs that another runner holds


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


# ---------------------------------------------------------------- one run

def prepare(plan, run, out, programs):
    """Makes the run directory afresh: a copy of the base, the settings of
    this run in both files, its generated inputs when the plan gives input
    keys (inputs.py), links to the programs. Built beside it and renamed
    into place, so a half-made directory never counts. The caller holds the
    run's claim."""
    final = run_dir(out, run["run_id"])
    tmp = final + ".preparing"
    shutil.rmtree(tmp, ignore_errors=True)
    ignore = shutil.ignore_patterns(*PROGRAMS, "Manifest.json", "*.log", "*.token", "*.lock")
    shutil.copytree(plan["base"], tmp, ignore=ignore, symlinks=False)
    files = {f: os.path.join(tmp, f) for f in ("Kestrin.ini", "KestrinA.ini")}
    settings = dict(plan["fixed"])
    settings.update(run["values"])
    for name, value in settings.items():
        if inputs.find(name):
            continue
        for file, section in description.targets_of(name):
            if os.path.exists(files[file]):
                ini.write(files[file], section, name.split(".")[-1], value)
    for file, section in (("Kestrin.ini", "Traders"), ("KestrinA.ini", "Business_School")):
        if os.path.exists(files[file]):
            ini.write(files[file], section, "Gen_No", str(plan["generations"]))
            ini.write(files[file], "Common", "Seed", str(run["seed"]))
    ini.write(files["Kestrin.ini"], "Window", "Port", "0")
    if inputs.given(settings):
        try:
            inputs.generate(tmp, settings, run["seed"], plan["generations"])
        except inputs.InputsError as e:
            raise RunnerError(str(e)) from None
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


def read_manifest(directory):
    try:
        with open(os.path.join(directory, "Manifest.json")) as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        return None
    return manifest if isinstance(manifest, dict) else None


def _last_failure(directory):
    """The message of the runner's last verdict if it was a failure."""
    try:
        with open(os.path.join(directory, "runner.log"), errors="replace") as f:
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
    """(status, message) of a run from its files and run locks."""
    if not os.path.isdir(directory):
        return PENDING, ""
    if runlock.is_held(directory, runlock.MARKET):
        return RUNNING, ""
    failure = _last_failure(directory)
    manifest = read_manifest(directory)
    if manifest is None:
        return (FAILED, failure) if failure is not None else (PENDING, "")
    if manifest.get("status") == FAILED:
        return FAILED, str(manifest.get("message", ""))
    if failure is not None:
        return FAILED, failure
    settings = os.path.join(directory, "Kestrin.ini")
    if manifest.get("status") == FINISHED and ini.read(settings, "Common", "Stop_No") in ("", "0"):
        if runlock.is_held(directory, runlock.SCHOOL):
            return RUNNING, ""
        return FINISHED, ""
    return STOPPED, ""


def _log(directory, event, text=""):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    with open(os.path.join(directory, "runner.log"), "a") as f:
        f.write(f"{stamp} {event} {text}".rstrip() + "\n")


def _wait_gone(directory, role, ask_exit_after=None):
    """Waits until no program of role runs in directory. After
    ask_exit_after seconds a school still waiting is asked to stop (Exit = 1,
    written under the programs' lock of the settings file)."""
    start = time.monotonic()
    asked = False
    while runlock.is_held(directory, role):
        if ask_exit_after is not None and not asked and time.monotonic() - start > ask_exit_after:
            ini.write(os.path.join(directory, "Kestrin.ini"), "Common", "Exit", "1")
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
    Returns (status, message). The caller holds the run's claim."""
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
        while runlock.is_held(directory, runlock.MARKET) and not control.stop.is_set():
            time.sleep(POLL)
        if control.stop.is_set():
            runlock.signal_holder(directory, runlock.MARKET, signal.SIGINT)
            _wait_gone(directory, runlock.MARKET)
        _wait_gone(directory, runlock.SCHOOL, ask_exit_after=60)
        return _verdict(directory, None)
    settings = os.path.join(directory, "Kestrin.ini")
    if status == PENDING:
        prepare(plan, run, out, programs)
        fresh = True
    else:
        # Stopped, or killed: a school left waiting is asked to stop first.
        _wait_gone(directory, runlock.SCHOOL, ask_exit_after=0)
        fresh = ini.read(settings, "Common", "Stop_No") in ("", "0")
    if page == "auto":
        ini.write(settings, "Window", "Port", str(_free_port()))
    if fresh:
        primed = subprocess.run(["./Primerp"], cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                errors="replace")
        if primed.returncode != 0:
            raise RunnerError(f"{directory}: Primerp failed ({primed.returncode}): {primed.stderr.strip()}")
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
    _wait_gone(directory, runlock.SCHOOL, ask_exit_after=60)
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
    try:
        text = ini.read(os.path.join(directory, "Kestrin.ini"), "Common", "Stop_No")
    except ini.IniError:
        return 0
    return int(text) if text.isdigit() else 0


def run_with_claim(claim, plan, run, out, programs, control, page="off"):
    """run_one under the run's claim, which it gives back at the end. A
    failure of the tool itself (an unreadable file, a program that cannot be
    started) fails the run with its message, the traceback going to the
    run's runner.traceback, never to the caller."""
    with claim:
        try:
            return run_one(plan, run, out, programs, control, page)
        except Exception as e:  # noqa: BLE001: every failure becomes the run's verdict
            return _tool_failure(out, run, e)


def _tool_failure(out, run, error):
    """The verdict on a run whose runner failed with error: its message, in
    runner.log too when the run directory exists (a run that failed before
    its directory was made stays pending, to be tried again)."""
    expected = isinstance(error, RunnerError)
    message = str(error) if expected else f"the runner failed: {type(error).__name__}: {error}"
    directory = run_dir(out, run["run_id"])
    if os.path.isdir(directory):
        if not expected:
            with open(os.path.join(directory, "runner.traceback"), "a") as f:
                f.write(traceback.format_exc())
        _log(directory, "failed", message)
    return FAILED, message


# ---------------------------------------------------------------- locally

def run_school_on(plan, run):
    """Whether a run starts the school (its LibraryProb is not 0)."""
    base = plan["fixed"].get("LibraryProb")
    if base is None:
        base = ini.read(os.path.join(plan["base"], "Kestrin.ini"), "Traders", "LibraryProb")
    value = run["values"].get("LibraryProb", base)
    try:
        return float(value) != 0
    except ValueError:
        return value != ""


def school_on(plan):
    """Whether any run of the plan starts the school."""
    return any(run_school_on(plan, r) for r in plan["runs"])


def cores():
    """The cores this process may run on (taskset narrows them)."""
    return len(os.sched_getaffinity(0))


def cores_needed(plan, run, available):
    """A run with its school keeps two processes busy, one without it one
    (at most the cores there are)."""
    return min(available, 2 if run_school_on(plan, run) else 1)


def longest_first(plan, runs, generations_left):
    """The runs in the order the runner starts them: those with the school
    (the slower per generation) first, then by the generations they have
    left, most first, so that the last runs to end are short ones."""
    return sorted(runs, key=lambda r: (not run_school_on(plan, r), -generations_left(r)))


def schedule_length(durations, capacity):
    """The seconds until the last of the runs ends when they start in the
    order given, each as soon as its cores are free: durations is
    [(cores, seconds)], the runs already running first."""
    running = []  # (end, cores)
    free, now = capacity, 0.0
    for need, seconds in durations:
        while need > free and running:
            running.sort()
            end, freed = running.pop(0)
            now, free = max(now, end), free + freed
        running.append((now + seconds, need))
        free -= need
    return max([end for end, _ in running], default=now)


KINDS = ("school on", "school off")


class Progress:
    """The experiment's progress on standard error: runs done, running and
    failed, generations per second and time left; one line redrawn on a
    terminal, a line every ten seconds otherwise.

    The time left is estimated per kind of run: the generations per second
    of one run with the school and of one without it, each measured on the
    runs of its kind, and the runs left scheduled on the cores in the
    runner's order. A kind not measured yet is taken at the other kind's
    rate, and the line says so."""

    # Seconds a run is watched before its rate counts.
    SETTLE = 5.0

    def __init__(self, plan, out, stream=sys.stderr, capacity=None, order=None):
        self.plan, self.out, self.stream = plan, out, stream
        self.capacity = capacity or cores()
        self.order = order or [r["run_id"] for r in plan["runs"]]
        self.runs = {r["run_id"]: r for r in plan["runs"]}
        self.kind = {i: KINDS[0] if run_school_on(plan, r) else KINDS[1] for i, r in self.runs.items()}
        self.tty = stream.isatty()
        self.start = time.monotonic()
        self.start_gens = None
        self.last_print = 0.0
        self.first_seen = {}  # run_id: (time, generation) when first seen running
        self.rate = {}        # run_id: generations per second while it ran

    def _observe(self, run_id, status, generation, now):
        if status == RUNNING:
            t0, g0 = self.first_seen.setdefault(run_id, (now, generation))
            if now - t0 >= self.SETTLE and generation > g0:
                self.rate[run_id] = (generation - g0) / (now - t0)

    def kind_rates(self):
        """{kind: median generations per second of one run of that kind}."""
        out = {}
        for kind in KINDS:
            rates = sorted(r for i, r in self.rate.items() if self.kind[i] == kind)
            if rates:
                out[kind] = rates[len(rates) // 2]
        return out

    def time_left(self, statuses, generations):
        """(seconds or None, the kinds not measured yet)."""
        rates = self.kind_rates()
        if not rates:
            return None, []
        guessed = [k for k in KINDS if k not in rates and any(
            self.kind[i] == k and statuses.get(i) not in (FINISHED, FAILED) for i in self.order)]
        fallback = next(iter(rates.values()))
        left = [i for i in self.order if statuses.get(i) not in (FINISHED, FAILED)]
        left.sort(key=lambda i: statuses.get(i) != RUNNING)  # the running runs hold their cores
        durations = [(cores_needed(self.plan, self.runs[i], self.capacity),
                      max(0, self.plan["generations"] - generations[i])
                      / rates.get(self.kind[i], fallback)) for i in left]
        return schedule_length(durations, self.capacity), guessed

    def text(self, statuses):
        counts = {s: 0 for s in (PENDING, RUNNING, STOPPED, FINISHED, FAILED)}
        now = time.monotonic()
        generations = {}
        for run in self.plan["runs"]:
            run_id = run["run_id"]
            status = statuses.get(run_id, PENDING)
            counts[status] += 1
            generations[run_id] = generation_of(run_dir(self.out, run_id), status, self.plan)
            self._observe(run_id, status, generations[run_id], now)
        gens = sum(generations.values())
        if self.start_gens is None:
            self.start_gens = gens
        elapsed = now - self.start
        rate = (gens - self.start_gens) / elapsed if elapsed > 0 else 0.0
        left, guessed = self.time_left(statuses, generations)
        left_text = time.strftime("%H:%M:%S", time.gmtime(left)) if left is not None else "?"
        if guessed:
            left_text += f" ({' and '.join(guessed)} not measured yet)"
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
    """Runs every run of the experiment in out: the runs with the school
    first (see longest_first), as many at a time as the cores allow (a run
    with its school takes two, one without it one), and at most jobs at a
    time when jobs is given. Returns
    ({run_id: (status, message)}, stopped). Runs that another runner holds
    are left to it and waited for, after the free ones: a run it leaves
    stopped or killed is taken over. Ctrl-C (or SIGTERM) stops the running
    runs in order; running the command again resumes them."""
    plan = plan_file.load(out)
    capacity = cores()
    control = Control()
    results = {}
    statuses = {run["run_id"]: state(run_dir(out, run["run_id"]))[0] for run in plan["runs"]}
    done = (FINISHED, FAILED)
    queue = longest_first(plan, plan["runs"], lambda r: 0 if statuses[r["run_id"]] in done else
                          plan["generations"] - generation_of(run_dir(out, r["run_id"]),
                                                              statuses[r["run_id"]], plan))
    needs = {r["run_id"]: 0 if statuses[r["run_id"]] in done else cores_needed(plan, r, capacity)
             for r in queue}
    jobs = min(jobs or capacity, max(1, len(queue)))
    free = [capacity]
    cond = threading.Condition()
    WAIT = object()

    def take():
        """The first run of the queue that nobody holds, with its claim and
        its cores; WAIT while its cores are busy; None when every run left
        is another runner's; stops the worker when none is left."""
        with cond:
            if not queue:
                raise StopIteration
            for run in queue:
                try:
                    claim = claims.claim_run(out, run["run_id"])
                except OSError as e:
                    queue.remove(run)
                    results[run["run_id"]] = _tool_failure(out, run, e)
                    return WAIT
                if claim is None:
                    continue
                if needs[run["run_id"]] > free[0]:
                    claim.release()
                    cond.wait(HELD_POLL)
                    return WAIT
                queue.remove(run)
                free[0] -= needs[run["run_id"]]
                return run, claim
            return None

    def worker():
        while not control.stop.is_set():
            try:
                taken = take()
            except StopIteration:
                return
            if taken is WAIT:
                continue
            if taken is None:
                # Every run left is another runner's: look again in a moment.
                for run in list(queue):
                    statuses[run["run_id"]] = state(run_dir(out, run["run_id"]))[0]
                control.stop.wait(HELD_POLL)
                continue
            run, claim = taken
            if statuses[run["run_id"]] not in done:
                statuses[run["run_id"]] = RUNNING
            try:
                results[run["run_id"]] = run_with_claim(claim, plan, run, out, programs, control, page)
            finally:
                with cond:
                    free[0] += needs[run["run_id"]]
                    cond.notify_all()
            statuses[run["run_id"]] = results[run["run_id"]][0]

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(jobs)]
    progress = Progress(plan, out, stream, capacity, [r["run_id"] for r in queue])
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
