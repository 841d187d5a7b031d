#!/usr/bin/python3
"""Benchmark of the live page under load: slow clients and fast pollers.

Slow clients: Kestrinp runs the reference example (the school off) with its
page on; N clients each send a request for /api/state one byte every 50 ms,
with no end to its headers (and connect again when the server drops them),
while a normal client asks for /api/state every 0.5 s for 20 s. Prints how
many of the normal client's requests were answered and how long the answers
took (median and longest), and how often the slow clients were dropped.

Pollers: the market's speed (generations per second of wall-clock time and
of its own CPU time, from the message of generation 100 to the last 100th;
on a machine shared with other work the wall-clock figure drops while the
CPU figure holds) with its page on and nobody reading it,
against the same with P pollers that each ask for /api/state again as soon
as they have the answer (a process of their own, one keep-alive connection
each). The two runs of a pair go in turn, the pairs one after the other;
prints each pair's ratio and the median ratio (target: at least 0.95).

    bench/live_page.py                         both, 32 and 100 slow clients,
                                               4 pairs with 50 pollers
    bench/live_page.py --only slow --slow 32 100 --seconds 20
    bench/live_page.py --only pollers --pairs 4 --pollers 50 --gen-no 6000
    KESTRIN_BUILD=build/x bench/live_page.py   use the programs built there

Each run works on a fresh copy of examples/reference in a temporary
directory. On a shared machine the wall-clock rates drift; the pairs put the
drift on both sides. The load average is printed.
"""

import argparse
import http.client
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_RATIO = 0.95
TICKS = os.sysconf("SC_CLK_TCK")
GENERATION = re.compile(rb"Processing Generation +(\d+)\s*$")


def program_dir():
    build = os.environ.get("KESTRIN_BUILD")
    if build:
        return os.path.join(build if os.path.isabs(build) else os.path.join(ROOT, build), "bin")
    build = os.path.join(ROOT, "build", "release")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "Kestrinp"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_keys(ini_path, keys):
    with open(ini_path, "r", encoding="latin-1", newline="") as f:
        text = f.read()
    for key, value in keys.items():
        text, count = re.subn(rf"(?m)^{key}=[^\r\n]*", f"{key}={value}", text)
        if count == 0:
            sys.exit(f"bench: {ini_path} has no key {key}")
    with open(ini_path, "w", encoding="latin-1", newline="") as f:
        f.write(text)


class Run:
    """Kestrinp on a fresh copy of the reference example, its page on."""

    def __init__(self, work, bin_dir, gen_no):
        self.dir = os.path.join(work, "run")
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.copytree(os.path.join(ROOT, "examples", "reference"), self.dir)
        os.symlink(os.path.join(bin_dir, "Kestrinp"), os.path.join(self.dir, "Kestrinp"))
        self.port = free_port()
        set_keys(os.path.join(self.dir, "Kestrin.ini"),
                 {"Gen_No": gen_no, "LibraryProb": 0, "Stop_No": 0, "Port": self.port})
        # (generation, monotonic seconds, CPU seconds of the program) at each
        # 100th generation's message
        self.marks = []
        self.process = subprocess.Popen(["./Kestrinp"], cwd=self.dir, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            match = GENERATION.search(line)
            if match and int(match.group(1)) % 100 == 0:
                self.marks.append((int(match.group(1)), time.monotonic(), self._cpu()))

    def _cpu(self):
        try:
            with open(f"/proc/{self.process.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
        except (OSError, IndexError, ValueError):
            return float("nan")

    def wait_for_page(self):
        token = os.path.join(self.dir, "Kestrin.token")
        while not (os.path.exists(token) and open(token).read().endswith("\n")):
            if self.process.poll() is not None:
                sys.exit("bench: Kestrinp ended before its page was up")
            time.sleep(0.01)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # an orderly stop
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join()

    def rates(self):
        """Generations per second of wall-clock time and of the program's CPU
        time, from generation 100 to the last 100th."""
        if len(self.marks) < 2:
            sys.exit("bench: too few generations to time")
        (g0, t0, c0), (g1, t1, c1) = self.marks[0], self.marks[-1]
        return (g1 - g0) / (t1 - t0), (g1 - g0) / (c1 - c0) if c1 > c0 else float("nan")


# --- slow clients ------------------------------------------------------------

SLOW_REQUEST = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: "


def trickle(port, count, stop, dropped):
    """count clients, one byte each every 50 ms; a dropped one connects again."""
    def connect():
        s = socket.socket()
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        return s

    clients = [[connect(), 0] for _ in range(count)]
    while not stop.is_set():
        for client in clients:
            sock, sent = client
            readable, _, _ = select.select([sock], [], [], 0)
            closed = False
            if readable:
                try:
                    closed = sock.recv(4096, socket.MSG_PEEK) == b""
                except OSError:
                    closed = True
            if not closed:
                byte = SLOW_REQUEST[sent:sent + 1] or b"x"
                try:
                    sock.send(byte)
                except OSError:
                    closed = True
            if closed:
                dropped[0] += 1
                sock.close()
                client[0], client[1] = connect(), 0
            else:
                client[1] = sent + 1
        time.sleep(0.05)
    for sock, _ in clients:
        sock.close()


def slow_clients(bin_dir, work, count, seconds):
    run = Run(work, bin_dir, 60000)
    try:
        run.wait_for_page()
        stop = threading.Event()
        dropped = [0]
        trickler = threading.Thread(target=trickle, args=(run.port, count, stop, dropped))
        trickler.start()
        time.sleep(0.5)  # every slow client has begun its request
        times = []
        asked = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            asked += 1
            started = time.monotonic()
            try:
                connection = http.client.HTTPConnection("127.0.0.1", run.port, timeout=10)
                connection.request("GET", "/api/state")
                response = connection.getresponse()
                response.read()
                connection.close()
                if response.status == 200:
                    times.append(time.monotonic() - started)
            except OSError:
                pass
            time.sleep(max(0.0, 0.5 - (time.monotonic() - started)))
        stop.set()
        trickler.join()
    finally:
        run.stop()
    median = f"{statistics.median(times) * 1000:.1f}" if times else "-"
    longest = f"{max(times) * 1000:.1f}" if times else "-"
    print(f"bench: {count} slow clients: {len(times)} of {asked} answers, median {median} ms, "
          f"longest {longest} ms; slow clients dropped {dropped[0]} times in {seconds} s",
          flush=True)


# --- pollers -----------------------------------------------------------------

def poll_forever(port, count):
    """count threads, each asking for /api/state back to back (the worker
    process of the pollers; ends with its parent's SIGTERM)."""
    def poll():
        connection = None
        while True:
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                connection.request("GET", "/api/state")
                connection.getresponse().read()
            except (OSError, http.client.HTTPException):
                if connection is not None:
                    connection.close()
                connection = None
                time.sleep(0.01)

    for _ in range(count):
        threading.Thread(target=poll, daemon=True).start()
    threading.Event().wait()


def timed_run(bin_dir, work, gen_no, pollers):
    run = Run(work, bin_dir, gen_no)
    worker = None
    try:
        if pollers:
            worker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--poll-worker",
                                       str(run.port), str(pollers)])
        run.process.wait()
        run.reader.join()
    finally:
        if worker is not None:
            worker.terminate()
            worker.wait()
        run.stop()
    return run.rates()


def pollers(bin_dir, work, count, pairs, gen_no):
    wall = []
    cpu = []
    for pair in range(1, pairs + 1):
        alone = timed_run(bin_dir, work, gen_no, 0)
        polled = timed_run(bin_dir, work, gen_no, count)
        wall.append(polled[0] / alone[0])
        cpu.append(polled[1] / alone[1])
        print(f"bench: pair {pair}: unread {alone[0]:.0f} generations/s (wall), "
              f"{alone[1]:.0f} (CPU); with {count} pollers {polled[0]:.0f} (wall), "
              f"{polled[1]:.0f} (CPU); ratios {wall[-1]:.3f} (wall), {cpu[-1]:.3f} (CPU)",
              flush=True)
    print(f"bench: {count} pollers: median ratio {statistics.median(wall):.3f} (wall), "
          f"{statistics.median(cpu):.3f} (CPU) of {pairs} pairs (target >= {TARGET_RATIO})",
          flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--poll-worker":
        poll_forever(int(sys.argv[2]), int(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--only", choices=["slow", "pollers"])
    parser.add_argument("--slow", type=int, nargs="+", default=[32, 100],
                        help="numbers of slow clients (default 32 100)")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--pollers", type=int, default=50)
    parser.add_argument("--pairs", type=int, default=4)
    parser.add_argument("--gen-no", type=int, default=6000)
    args = parser.parse_args()

    bin_dir = program_dir()
    print(f"bench: program {os.path.join(bin_dir, 'Kestrinp')}", flush=True)
    work = tempfile.mkdtemp(prefix="kestrin-page-bench-")
    try:
        if args.only in (None, "slow"):
            for count in args.slow:
                slow_clients(bin_dir, work, count, args.seconds)
        if args.only in (None, "pollers"):
            pollers(bin_dir, work, args.pollers, args.pairs, args.gen_no)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    with open("/proc/loadavg") as f:
        print(f"bench: load average {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")


if __name__ == "__main__":
    main()
