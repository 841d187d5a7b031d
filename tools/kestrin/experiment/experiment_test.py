"""Tests of the experiment tools with the real programs: the checks of a
description, a local experiment killed half-way and run again, a
clock-seeded run repeated from its manifest, and the same experiment
through a real single-node Slurm cluster.

    cd tools && /usr/bin/python3 -m unittest kestrin.experiment.experiment_test

KESTRIN_BIN_DIR names the built programs (default build/release/bin);
KESTRIN_EXPERIMENT_GENERATIONS the generations of the experiment (300).
"""

import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from . import plan as plan_file, runner
from .. import ini, launch, runlock

ROOT = os.path.dirname(launch.PACKAGE_PARENT)  # the checkout
BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(ROOT, "build", "release", "bin"))
GENERATIONS = int(os.environ.get("KESTRIN_EXPERIMENT_GENERATIONS", "300"))
REFERENCE = os.path.join(ROOT, "examples", "reference")
PYTHON = "/usr/bin/python3"

SWEEP = f"""# G_Gap at three values, three seeds each
base = {REFERENCE}
generations = {GENERATIONS}
seeds = 1 2 3
vary G_Gap = 10 20 40
"""


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def tool(*args, env=None, **kwargs):
    """Runs `python3 -m kestrin experiment ARGS...` as a user would."""
    return subprocess.run(launch.command("experiment", *args, python=PYTHON), capture_output=True, text=True,
                          env=launch.environment(env), **kwargs)


def experiment(directory, text=SWEEP):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "sweep.txt")
    with open(path, "w") as f:
        f.write(text)
    return path


def table(out, name, where=""):
    db = sqlite3.connect(os.path.join(out, "experiment.sqlite"))
    try:
        return db.execute(f"SELECT * FROM {name} {where} ORDER BY 1, 2").fetchall()
    finally:
        db.close()


def run_summary(out):
    """The rows of runs that do not depend on where or when a run ran."""
    db = sqlite3.connect(os.path.join(out, "experiment.sqlite"))
    try:
        return db.execute("SELECT run_id, status, seed, version, generations_done, message, G_Gap FROM runs "
                          "ORDER BY run_id").fetchall()
    finally:
        db.close()


def finished_runs(out):
    plan = plan_file.load(out)
    return sum(runner.state(runner.run_dir(out, r["run_id"]))[0] == runner.FINISHED for r in plan["runs"])


_reference = {}


def reference_experiment():
    """The sweep run straight through, once for the module."""
    if "out" not in _reference:
        _reference["dir"] = tempfile.mkdtemp(prefix="kestrin-exp-ref-")
        result = tool("run", experiment(_reference["dir"]), "--programs", BIN)
        assert result.returncode == 0, result.stderr
        _reference["out"] = os.path.join(_reference["dir"], "sweep")
    return _reference["out"]


def tearDownModule():
    if "dir" in _reference:
        shutil.rmtree(_reference["dir"], ignore_errors=True)


class DescriptionCheckTest(unittest.TestCase):
    """A bad description is refused before anything is made, with the line."""

    CASES = [
        ("vary G_Gapp = 10 20", "sweep.txt:5: unknown settings key 'G_Gapp'"),
        ("vary LibraryProb = 50 0.5", "sweep.txt:5: LibraryProb: '0.5' is not a valid integer value"),
        ("vary G_Gap = 10 20 10", "sweep.txt:5: G_Gap = 10 appears twice"),
        ("set Irate = 0", "sweep.txt:5: Irate: must not be 0"),
        ("vary G_Gap = 0 5", "sweep.txt:5: G_Gap: 0 is outside 1 .. 101"),
        ("vary G_Gap = 100", "sweep.txt:5: G_Gap = 100: with 10 lags G_Gap must be 1 to 99"),
        ("set Stop_No = 3", "sweep.txt:5: Stop_No is a control flag"),
        ("tempo = 3", "sweep.txt:5: unknown directive 'tempo'"),
        ("seeds = 4 4", "sweep.txt:5: seed 4 appears twice"),
        ("design = design.csv", "design.csv:4: repeats design.csv:2: two runs with seed 7"),
        ("design = bad.csv", "bad.csv:3: Theta3: 1.5 is outside 0 .. 1"),
    ]

    def test_refuses_a_bad_description_naming_the_line(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "design.csv"), "w") as f:
                f.write("G_Gap,Seed\n10,7\n20,7\n10,7\n")
            with open(os.path.join(d, "bad.csv"), "w") as f:
                f.write("Theta3,LibraryProb\n0.5,50\n1.5,50\n")
            for line, message in self.CASES:
                with self.subTest(line=line):
                    base = f"base = {REFERENCE}\ngenerations = 10\nreplications = 2\n# the line under test:\n"
                    path = experiment(d, base + line + "\n")
                    result = tool("run", path, "--programs", BIN)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "sweep")))


def snapshot(directory):
    """Every path under directory with its size and modification time."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            found[path] = (st.st_size, st.st_mtime_ns)
    return found


class CheckTest(unittest.TestCase):
    """`check` writes nothing; once an experiment is prepared, an edited
    description is reported with what changed, and `run` refuses it."""

    def test_check_writes_nothing_and_reports_an_edit(self):
        head = f"base = {REFERENCE}\nseeds = 1\nset LibraryProb = 0\n"
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "sweep")
            path = experiment(d, head + "generations = 5\nvary G_Gap = 10 20\n")
            result = tool("check", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("2 runs, varied: G_Gap", result.stdout)
            self.assertIn("not prepared yet", result.stdout)
            self.assertEqual(os.listdir(d), ["sweep.txt"])
            experiment(d, head + "generations = 5\nvary G_Gap = 10 40\n")  # an edit before any run
            self.assertEqual(tool("check", path).returncode, 0)
            self.assertEqual(tool("status", path).returncode, 0)
            self.assertEqual(os.listdir(d), ["sweep.txt"])
            result = tool("run", path, "--programs", BIN)
            self.assertEqual(result.returncode, 0, result.stderr)

            before = snapshot(d)
            result = tool("check", path)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("prepared from this description", result.stdout)
            experiment(d, head + "generations = 6\nvary G_Gap = 10 80 99\n")
            before[path] = snapshot(d)[path]
            changes = ["generations: 5 -> 6", "run-002: seed=1 G_Gap=40 -> seed=1 G_Gap=80", "runs added: run-003"]
            for command in ("check", "status", "run"):
                with self.subTest(command):
                    result = tool(command, path, *(["--programs", BIN] if command == "run" else []))
                    self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                    self.assertIn("has changed since this experiment was prepared", result.stderr)
                    for line in changes:
                        self.assertIn(f"  {line}\n", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertEqual(snapshot(d), before)


class LocalExperimentTest(unittest.TestCase):
    def test_killed_and_interrupted_runner_completes_every_run_once(self):
        reference = reference_experiment()
        with tempfile.TemporaryDirectory() as d:
            path = experiment(d)
            out = os.path.join(d, "sweep")
            command = launch.command("experiment", "run", path, "--programs", BIN, python=PYTHON)
            plan = {}

            def in_progress(least_finished):
                """The runs under way (past generation 2) once enough have finished."""
                if "runs" not in plan:
                    if not os.path.exists(os.path.join(out, "plan.json")):
                        return []
                    plan.update(plan_file.load(out))
                if finished_runs(out) < least_finished:
                    return []
                return [r["run_id"] for r in plan["runs"]
                        if runner.state(runner.run_dir(out, r["run_id"]))[0] == runner.RUNNING
                        and runner.generation_of(runner.run_dir(out, r["run_id"]), runner.RUNNING, plan) >= 2]

            # kill -9 of the runner: the market it started goes on alone, and
            # the next runner waits for it (or finds it finished).
            first = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=launch.environment())
            wait_until(lambda: in_progress(2), 300, "a run under way after two finished runs")
            first.kill()
            first.wait()
            # Ctrl-C of the runner: it stops its running market in order.
            second = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=launch.environment())
            wait_until(lambda: in_progress(4), 300, "a run under way after four finished runs")
            interrupted = in_progress(0)
            second.send_signal(signal.SIGINT)
            self.assertEqual(second.wait(timeout=300), 130)
            last = tool("run", path, "--programs", BIN)
            self.assertEqual(last.returncode, 0, last.stderr)

            events = {}
            for r in plan["runs"]:
                with open(os.path.join(runner.run_dir(out, r["run_id"]), "runner.log")) as f:
                    events[r["run_id"]] = [line.split()[1] for line in f]
            for run_id, seen in events.items():
                self.assertEqual(seen.count("fresh"), 1, f"{run_id}: {seen}")
            resumed = {run_id for run_id, e in events.items() if "resume" in e}
            for run_id in interrupted:
                # Stopped in order and resumed, unless it ended before the stop reached it.
                stops = [e["event"] for e in runner.read_manifest(runner.run_dir(out, run_id))["events"]]
                self.assertEqual(run_id in resumed, "stop" in stops, f"{run_id}: {events[run_id]}, {stops}")

            self.assertEqual(run_summary(out), run_summary(reference))
            for run_id in events:
                where = f"WHERE run_id = '{run_id}'"
                gens = [row[1] for row in table(out, "generations", where)]
                self.assertEqual(gens, list(range(1, GENERATIONS + 1)), run_id)
                if run_id not in resumed:
                    # Runs that nothing interrupted give the reference's rows.
                    self.assertEqual(table(out, "generations", where), table(reference, "generations", where))
                    self.assertEqual(table(out, "traders", where), table(reference, "traders", where))
            # The analysis tools find every Data1.txt column under the name they expect.
            from ..analysis.rundata import DATA1_COLUMNS, snake_case
            db = sqlite3.connect(os.path.join(out, "experiment.sqlite"))
            columns = [row[1] for row in db.execute("PRAGMA table_info(generations)")]
            db.close()
            self.assertEqual(columns, ["run_id"] + [snake_case(c) for c in DATA1_COLUMNS])
            # Collecting again replaces the rows, never adds to them.
            before = len(table(out, "generations"))
            self.assertEqual(tool("collect", path).returncode, 0)
            self.assertEqual(len(table(out, "generations")), before)

    def test_two_runners_started_together_run_every_run_once(self):
        with tempfile.TemporaryDirectory() as d:
            path = experiment(d, f"base = {REFERENCE}\ngenerations = 200\nseeds = 1 2 3 4\n")
            out = os.path.join(d, "sweep")
            command = launch.command("experiment", "run", path, "--programs", BIN, "--jobs", "1", python=PYTHON)
            runners = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=launch.environment()) for _ in range(2)]
            for r in runners:
                stdout, stderr = r.communicate(timeout=900)
                self.assertEqual(r.returncode, 0, stderr)
                self.assertNotIn("Traceback", stdout + stderr)
            for run in plan_file.load(out)["runs"]:
                directory = runner.run_dir(out, run["run_id"])
                with open(os.path.join(directory, "runner.log")) as f:
                    events = [line.split()[1] for line in f]
                self.assertEqual(events.count("fresh"), 1, f"{run['run_id']}: {events}")
                self.assertNotIn("resume", events, run["run_id"])
                self.assertEqual(events[-1], runner.FINISHED, run["run_id"])
            self.assertEqual([(row[0], row[2], row[3]) for row in table(out, "runs")],
                             [(f"run-00{i}", runner.FINISHED, i) for i in (1, 2, 3, 4)])
            self.assertEqual([row[0] for row in table(out, "generations")],
                             [f"run-00{i}" for i in (1, 2, 3, 4) for _ in range(200)])

    def test_a_runner_whose_workers_fail_says_so_and_exits_non_zero(self):
        with tempfile.TemporaryDirectory() as d:
            path = experiment(d, f"base = {REFERENCE}\ngenerations = 5\nseeds = 1 2\n")
            result = tool("run", path, "--programs", os.path.join(d, "no-programs"), "--jobs", "2")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertNotIn("Traceback", result.stderr)
            for run_id in ("run-001", "run-002"):
                self.assertRegex(result.stderr, run_id + r": failed: .*Kestrinp: the program is missing")

    def test_failed_run_is_reported_with_its_message_and_left_alone(self):
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base")
            shutil.copytree(REFERENCE, base)
            os.remove(os.path.join(base, "Market", "Dstar.txt"))
            path = experiment(d, f"base = base\ngenerations = 5\nseeds = 1\nset LibraryProb = 0\n")
            for attempt in range(2):
                result = tool("run", path, "--programs", BIN)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, r"run-001: failed: .*Dstar\.txt")
            out = os.path.join(d, "sweep")
            with open(os.path.join(runner.run_dir(out, "run-001"), "runner.log")) as f:
                self.assertEqual([line.split()[1] for line in f], ["fresh", "failed"])
            (status, message), = [row[2:3] + row[9:10] for row in table(out, "runs")]
            self.assertEqual(status, "failed")
            self.assertIn("Dstar.txt", message)
            manifest = runner.read_manifest(runner.run_dir(out, "run-001"))
            self.assertEqual((manifest["status"], manifest["message"]), ("failed", message))

    def test_clock_seeded_run_repeats_from_its_manifest(self):
        def make(directory, seed):
            shutil.copytree(REFERENCE, directory)
            for file, section in (("Kestrin.ini", "Traders"), ("KestrinA.ini", "Business_School")):
                settings = os.path.join(directory, file)
                ini.write(settings, section, "Gen_No", "30")
                ini.write(settings, "Common", "Seed", seed)
            ini.write(os.path.join(directory, "Kestrin.ini"), "Window", "Port", "0")
            for p in runner.PROGRAMS:
                os.symlink(os.path.join(os.path.abspath(BIN), p), os.path.join(directory, p))
            subprocess.run(["./Primerp"], cwd=directory, check=True)
            subprocess.run(["./Kestrinp"], cwd=directory, check=True, stdout=subprocess.DEVNULL)
            wait_until(lambda: not runlock.running(directory), 120, "the school's end")
            return runner.read_manifest(directory)

        with tempfile.TemporaryDirectory() as d:
            manifest = make(os.path.join(d, "clock"), "")
            self.assertEqual(manifest["seed"]["source"], "clock")
            self.assertEqual(manifest["status"], "finished")
            again = make(os.path.join(d, "again"), str(manifest["clock_seed"]))
            self.assertEqual(again["seed"]["source"], "Seed")
            for name in ("Market/Data1.txt", "Market/Data2.txt", "Market/Mape.txt"):
                with open(os.path.join(d, "clock", name), "rb") as a, open(os.path.join(d, "again", name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)


@unittest.skipUnless(os.geteuid() == 0, "the Slurm cluster needs root (munged, slurmd)")
class SlurmExperimentTest(unittest.TestCase):
    def test_job_array_gives_the_rows_of_the_local_run(self):
        from .cluster import Cluster
        reference = reference_experiment()
        with tempfile.TemporaryDirectory() as d, Cluster() as cluster:
            os.chmod(d, 0o755)
            path = experiment(d)
            result = tool("slurm", path, "--wait", "--programs", BIN, env=cluster.env(), timeout=900)
            self.assertEqual(result.returncode, 0, result.stderr + cluster.logs())
            out = os.path.join(d, "sweep")
            with open(os.path.join(out, "slurm", "job.sh")) as f:
                self.assertIn("#SBATCH --array=0-8", f.read())
            self.assertEqual(run_summary(out), run_summary(reference))
            for name in ("generations", "traders"):
                self.assertEqual(table(out, name), table(reference, name), name)


if __name__ == "__main__":
    unittest.main()
