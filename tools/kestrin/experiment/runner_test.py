"""How the local runner fills the cores: the order it starts runs in, the
cores each takes, and the time left it estimates per kind of run (the
runs themselves are stood in for here; experiment_test runs real ones)."""

import json
import os
import tempfile
import threading
import time
import unittest
from unittest import mock

from . import runner

ON, OFF = "50", "0"


def plan_of(base, kinds, generations=100):
    return {"base": base, "generations": generations, "page": "off", "fixed": {},
            "varied": ["LibraryProb"],
            "runs": [{"run_id": f"run-{i:03d}", "seed": i, "values": {"LibraryProb": k}}
                     for i, k in enumerate(kinds, 1)]}


class ScheduleTest(unittest.TestCase):
    def test_schedule_length(self):
        cases = [
            # cores, [(cores, seconds)], the last end
            (2, [(2, 10), (2, 10), (1, 5), (1, 5), (1, 5)], 30),
            (2, [(1, 5), (1, 5), (1, 5)], 10),
            (2, [(1, 8), (2, 10)], 18),  # the two-core run waits for the first
            (1, [(1, 3), (1, 4)], 7),
            (4, [], 0),
        ]
        for capacity, durations, want in cases:
            with self.subTest(durations):
                self.assertEqual(runner.schedule_length(durations, capacity), want)

    def test_the_runs_with_the_school_first_then_the_longest(self):
        with tempfile.TemporaryDirectory() as base:
            with open(os.path.join(base, "Kestrin.ini"), "w") as f:
                f.write("[Traders]\nLibraryProb=0\n")
            plan = plan_of(base, [OFF, ON, OFF, ON])
            plan["runs"][0]["values"] = {}  # the base's: off
            left = {"run-001": 100, "run-002": 40, "run-003": 70, "run-004": 100}
            order = runner.longest_first(plan, plan["runs"], lambda r: left[r["run_id"]])
            self.assertEqual([r["run_id"] for r in order], ["run-004", "run-002", "run-001", "run-003"])
            self.assertEqual([runner.cores_needed(plan, r, 2) for r in order], [2, 2, 1, 1])
            self.assertEqual(runner.cores_needed(plan, order[0], 1), 1)

    def test_the_time_left_per_kind(self):
        with tempfile.TemporaryDirectory() as base:
            with open(os.path.join(base, "Kestrin.ini"), "w") as f:
                f.write("[Traders]\nLibraryProb=50\n")
            plan = plan_of(base, [ON, ON, OFF, OFF], generations=1000)
            progress = runner.Progress(plan, base, capacity=2)
            running = {"run-001": runner.RUNNING, "run-002": runner.PENDING,
                       "run-003": runner.PENDING, "run-004": runner.PENDING}
            # One run with the school measured at 10 generations a second;
            # those without it are not measured yet and taken at that rate.
            progress.rate = {"run-001": 10.0}
            left, guessed = progress.time_left(running, {"run-001": 500, "run-002": 0,
                                                         "run-003": 0, "run-004": 0})
            self.assertEqual(guessed, ["school off"])
            self.assertEqual(left, 50 + 100 + 100)
            progress.rate["run-003"] = 40.0
            left, guessed = progress.time_left(running, {"run-001": 500, "run-002": 0,
                                                         "run-003": 0, "run-004": 0})
            self.assertEqual((left, guessed), (50 + 100 + 25, []))


class FillTheCoresTest(unittest.TestCase):
    def test_runs_take_their_cores_in_order(self):
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.join(tmp, "base")
            os.makedirs(base)
            with open(os.path.join(base, "Kestrin.ini"), "w") as f:
                f.write("[Traders]\nLibraryProb=0\n")
            out = os.path.join(tmp, "out")
            os.makedirs(os.path.join(out, "runs"))
            plan = plan_of(base, [OFF, OFF, OFF, ON, ON])
            with open(os.path.join(out, "plan.json"), "w") as f:
                json.dump(plan, f)
            lock = threading.Lock()
            in_use, most, started, together = [0], [0], [], [0, 0]  # off runs now, most at once
            paired = threading.Event()  # two runs without the school have run at once

            def fake_run(claim, plan, run, out, programs, control, page="off"):
                need = 2 if run["values"]["LibraryProb"] == ON else 1
                with claim, lock:
                    started.append(run["run_id"])
                    in_use[0] += need
                    most[0] = max(most[0], in_use[0])
                    together[0] += need == 1
                    together[1] = max(together[1], together[0])
                    if together[0] == 2:
                        paired.set()
                # A run without the school stays until a second one joins it
                # (or it is clear that none will).
                paired.wait(10) if need == 1 else time.sleep(0.1)
                with lock:
                    in_use[0] -= need
                    together[0] -= need == 1
                return runner.FINISHED, ""

            with mock.patch.object(runner, "cores", return_value=2), \
                    mock.patch.object(runner, "run_with_claim", fake_run), open(os.devnull, "w") as quiet:
                results, stopped = runner.run_local(out, "/nonexistent", stream=quiet)
            self.assertFalse(stopped)
            self.assertEqual(started[:2], ["run-004", "run-005"])
            self.assertEqual(sorted(started[2:]), ["run-001", "run-002", "run-003"])
            self.assertEqual(most[0], 2)
            self.assertEqual(together[1], 2)  # the runs without the school two at a time
            self.assertEqual({s for s, _ in results.values()}, {runner.FINISHED})


if __name__ == "__main__":
    unittest.main()
