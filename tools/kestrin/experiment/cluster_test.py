"""The single-node Slurm cluster from the command line, as the README
tells a newcomer: start it, export what it prints, submit an experiment,
collect it once the array has ended, and stop the cluster. Real daemons
(munged, slurmctld, slurmd), so it runs as root only.

    cd tools && /usr/bin/python3 -m unittest kestrin.experiment.cluster_test
"""

import os
import re
import sqlite3
import subprocess
import tempfile
import time
import unittest

from .. import launch
from .cluster import MARK

ROOT = os.path.dirname(launch.PACKAGE_PARENT)  # the checkout
BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(ROOT, "build", "release", "bin"))
PYTHON = "/usr/bin/python3"


def experiment(*args, env=None):
    return subprocess.run(launch.command("experiment", *args, python=PYTHON), capture_output=True,
                          text=True, env=launch.environment(env), timeout=300)


@unittest.skipUnless(os.geteuid() == 0, "the Slurm cluster needs root (munged, slurmd)")
class ClusterCommandTest(unittest.TestCase):
    def test_start_submit_collect_stop(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o755)
            home = os.path.join(d, "cluster")
            started = experiment("cluster", "start", "--dir", home)
            self.assertEqual(started.returncode, 0, started.stderr)
            try:
                export = started.stdout.strip()
                self.assertEqual(export, f"export SLURM_CONF={home}/slurm.conf")
                env = dict(os.environ, SLURM_CONF=export.split("=", 1)[1])
                self.assertEqual(experiment("cluster", "env", "--dir", home).stdout.strip(), export)
                status = experiment("cluster", "status", "--dir", home)
                self.assertEqual(status.returncode, 0, status.stdout)
                self.assertRegex(status.stdout, r"\bidle\b")
                # A second start finds it running and prints the same line.
                again = experiment("cluster", "start", "--dir", home)
                self.assertEqual((again.returncode, again.stdout.strip()), (0, export))
                self.assertIn("already running", again.stderr)

                sweep = os.path.join(d, "sweep.txt")
                with open(sweep, "w") as f:
                    f.write(f"base = {os.path.join(ROOT, 'examples', 'reference')}\n"
                            "generations = 100\nseeds = 1 2\nset LibraryProb = 0\nout = sweep\n")
                submitted = experiment("slurm", sweep, "--programs", BIN, env=env)
                self.assertEqual(submitted.returncode, 0, submitted.stderr)
                self.assertIn("submitted job array", submitted.stderr)
                deadline = time.monotonic() + 300
                while True:
                    lines = experiment("status", sweep).stdout.splitlines()
                    if len(lines) == 2 and all(" finished " in line for line in lines):
                        break
                    self.assertLess(time.monotonic(), deadline, lines)
                    time.sleep(1)
                collected = experiment("collect", sweep)
                self.assertEqual(collected.returncode, 0, collected.stderr)
                con = sqlite3.connect(collected.stdout.strip())
                self.assertEqual(con.execute("SELECT COUNT(*) FROM generations").fetchone()[0], 200)
                con.close()
            finally:
                pids = [int(p) for p in re.findall(r"process (\d+)", experiment(
                    "cluster", "status", "--dir", home).stdout)]
                stopped = experiment("cluster", "stop", "--dir", home)
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            self.assertEqual(len(pids), 3)
            for pid in pids:
                self.assertFalse(os.path.exists(f"/proc/{pid}"), pid)
            self.assertFalse(os.path.exists(home))
            self.assertEqual(experiment("cluster", "status", "--dir", home).returncode, 3)

    def test_a_directory_that_is_not_a_clusters_is_left_alone(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "notes.txt"), "w") as f:
                f.write("mine\n")
            for action in ("start", "stop"):
                with self.subTest(action):
                    done = experiment("cluster", action, "--dir", d)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(f"{d}: holds files that are not a cluster's", done.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(d, "notes.txt")))
            self.assertFalse(os.path.exists(os.path.join(d, MARK)))


if __name__ == "__main__":
    unittest.main()
