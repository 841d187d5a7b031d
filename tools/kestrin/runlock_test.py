"""Whether a program runs, read from the run locks of the real programs."""

import fcntl
import os
import subprocess
import tempfile
import time
import unittest

from . import ini, launch, make_example, runlock

BIN = os.environ.get("KESTRIN_BIN_DIR", os.path.join(os.path.dirname(launch.PACKAGE_PARENT), "build", "release",
                                                     "bin"))


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class LockFileTest(unittest.TestCase):
    def test_reads_the_lock_and_its_holder(self):
        with tempfile.TemporaryDirectory() as d:
            path = runlock.lock_path(d, runlock.MARKET)
            self.assertEqual(os.path.basename(path), "Kestrinp.lock")
            self.assertFalse(runlock.is_held(d, runlock.MARKET))  # no file: free
            self.assertFalse(os.path.exists(path))  # and a look never makes one
            self.assertFalse(runlock.is_held(os.path.join(d, "missing"), runlock.SCHOOL))
            for text, pid in ((b"1234\n", 1234), (b"", None), (b"12x\n", None), (b"0\n", None),
                              (b"99999999999\n", None), (b"\n", None)):
                with self.subTest(text=text):
                    with open(path, "wb") as f:
                        f.write(text)
                    self.assertEqual(runlock.last_holder(d, runlock.MARKET), pid)
                    self.assertIsNone(runlock.holder(d, runlock.MARKET))  # nobody holds it
            fd = os.open(path, os.O_RDWR)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                os.write(fd, f"{os.getpid()}\n".encode())
                self.assertTrue(runlock.is_held(d, runlock.MARKET))
                self.assertEqual(runlock.holder(d, runlock.MARKET), os.getpid())
                self.assertEqual(runlock.running(d), [runlock.MARKET])
                # This process is not a market: it never gets the market's signals.
                self.assertFalse(runlock.signal_holder(d, runlock.MARKET, 0))
            finally:
                os.close(fd)
            self.assertFalse(runlock.is_held(d, runlock.MARKET))


@unittest.skipUnless(os.path.exists(os.path.join(BIN, "Kestrinp")), f"no Kestrinp in {BIN}")
class ProgramsTest(unittest.TestCase):
    def test_sees_the_market_and_its_school_while_they_run(self):
        with tempfile.TemporaryDirectory() as d:
            run = os.path.join(d, "run")
            make_example.main([run, "--gen-no", "600"])
            ini.write(os.path.join(run, "Kestrin.ini"), "Window", "Port", "0")
            for p in ("Kestrinp", "KestrinAp", "Primerp"):
                os.symlink(os.path.join(os.path.abspath(BIN), p), os.path.join(run, p))
            self.assertEqual(subprocess.run(["./Primerp"], cwd=run).returncode, 0)
            self.assertEqual(runlock.running(run), [])
            market = subprocess.Popen(["./Kestrinp"], cwd=run, stdout=subprocess.DEVNULL)
            try:
                wait_until(lambda: runlock.holder(run, runlock.MARKET) == market.pid, 60, "the market's lock")
                wait_until(lambda: runlock.holder(run, runlock.SCHOOL) is not None, 60, "the school's lock")
                self.assertEqual(command_name(runlock.holder(run, runlock.SCHOOL)), "KestrinAp")
                self.assertTrue(runlock.signal_holder(run, runlock.SCHOOL, 0))  # signal 0: only a look
                self.assertEqual(market.wait(timeout=300), 0)
            finally:
                if market.poll() is None:
                    market.kill()
                    market.wait()
            self.assertFalse(runlock.is_held(run, runlock.MARKET))
            wait_until(lambda: not runlock.is_held(run, runlock.SCHOOL), 60, "the school's end")
            self.assertEqual(runlock.last_holder(run, runlock.MARKET), market.pid)


if __name__ == "__main__":
    unittest.main()
