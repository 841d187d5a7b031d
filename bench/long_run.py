#!/usr/bin/python3
"""Long-run benchmark: the full reference run, with the school and without.

Builds a run directory with tools/make_example.py (the reference settings,
Gen_No 14000 unless told otherwise), runs it once with the school on
(Kestrinp and KestrinAp in parallel) and once with the school off (Kestrinp
alone), and prints for every 1,000 generations:

  - generations per second of wall-clock time,
  - each program's CPU time per generation (user + system),
  - each program's wait per generation: the time it slept (neither running
    nor ready to run), which for the pair is the wait for the other program,
  - then the flatness ratio (the rate over the last 1,000 generations over
    the rate over generations 1,000-2,000), the rate of the whole run and
    each program's peak memory (maximum resident set size), with the targets.

Wall-clock rates hold only on an otherwise idle machine; on a shared one the
CPU figures and the waits (which do not count time spent ready to run but
waiting for a core) are the ones to compare. The load average is printed.

    bench/long_run.py                       14,000 generations, school on and off
    bench/long_run.py --gen-no 3000 --only pair
    KESTRIN_BUILD=build/x bench/long_run.py use the programs built there
    bench/long_run.py --only pair --repeat 4 --against build/old
                                            four runs of each build, in turn, and
                                            the medians of both

On a shared machine the speed of the same programs drifts by a third between
runs (and within one); --repeat and --against give the spread, and programs
compared run in turn so that the drift falls on both.

    bench/long_run.py --resumed 4 --only pair
                                            the flatness from resumed blocks

--resumed N stops one run in order soon after generation 1,000 and again
soon after 13,000, keeps both run directories, and then resumes each in turn,
N times, for the rest of its block of 1,000 generations. A block resumed
from the early checkpoint and one from the late checkpoint run minutes
apart, so that the drift of the machine over a long run falls on both; the
ratio of their median rates is the flatness of the state, with the cost of
resuming (the first 10 generations) left out.

Each run works in a fresh temporary directory with the live page off.
"""

import argparse
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
BLOCK = 1000
TARGET_FLATNESS = 0.8
TARGET_PAIR_RATE = 450
TARGET_PEAK_MB = 50

SCHOOL_WRAPPER = """#!/bin/sh
d="$(dirname "$0")"
exec /usr/bin/time -f '%M %U %S %e' -o "$d/school.time" "$d/KestrinAp.bin"
"""


def build_dir():
    build = os.environ.get("KESTRIN_BUILD")
    if build:
        return build if os.path.isabs(build) else os.path.join(ROOT, build)
    build = os.path.join(ROOT, "build", "release")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "Kestrinp", "KestrinAp"],
                   check=True, stdout=subprocess.DEVNULL)
    return build


def prepare(run, programs, gen_no, school):
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "make_example.py"), run,
                    "--gen-no", str(gen_no), "--library-prob", "50" if school else "0"],
                   check=True, stdout=subprocess.DEVNULL)
    ini = os.path.join(run, "Kestrin.ini")
    with open(ini, newline="") as f:
        text = f.read()
    with open(ini, "w", newline="") as f:
        f.write("".join("Port=0" + line[len(line.rstrip("\r\n")):] if line.startswith("Port=") else line
                        for line in text.splitlines(keepends=True)))
    os.symlink(os.path.join(programs, "Kestrinp"), os.path.join(run, "Kestrinp"))
    os.symlink(os.path.join(programs, "KestrinAp"), os.path.join(run, "KestrinAp.bin"))
    wrapper = os.path.join(run, "KestrinAp")
    with open(wrapper, "w") as f:
        f.write(SCHOOL_WRAPPER)
    os.chmod(wrapper, 0o755)


class Process:
    """CPU time and sleep of one process, from /proc (seconds)."""

    def __init__(self, pid):
        self.pid = pid

    def sample(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{self.pid}/schedstat") as f:
                running, queued, _ = (int(x) for x in f.read().split())
        except OSError:
            return None
        cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
        return cpu, running / 1e9, queued / 1e9


def find_child(pid, name):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == name:
                    return int(child)
        except OSError:
            pass
    return None


def find_school(run):
    target = os.path.join(run, "KestrinAp.bin")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].decode() == target:
                    return int(entry)
        except OSError:
            pass
    return None


def read_time(path, wait_s=60):
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().split()
            if len(text) >= 4:
                return int(text[-4]), float(text[-3]) + float(text[-2])
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"bench: no times in {path}")


def generations(market):
    """The generation numbers the market reports on its standard output."""
    for line in market.stdout:
        words = line.split()
        if len(words) >= 2 and words[-2] == "Generation" and words[-1].isdigit():
            yield int(words[-1])


def run_once(programs, gen_no, school):
    """Runs one long run; returns the marks {generation: (wall, market, school)} and peaks."""
    work = tempfile.mkdtemp(prefix="kestrin-long-")
    run = os.path.join(work, "run")
    try:
        prepare(run, programs, gen_no, school)
        timer = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S %e", "-o", os.path.join(work, "market.time"),
                                  "./Kestrinp"], cwd=run, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        market = school_proc = None
        marks = {}
        for g in generations(timer):
            if market is None:
                pid = find_child(timer.pid, "Kestrinp")
                market = Process(pid) if pid else None
            if school and school_proc is None:
                pid = find_school(run)
                school_proc = Process(pid) if pid else None
            if g == 2 or g % BLOCK == 0 or g == gen_no:
                marks[g] = (time.monotonic(), market.sample() if market else None,
                            school_proc.sample() if school_proc else None)
        status = timer.wait()
        if status != 0:
            raise SystemExit(f"bench: Kestrinp ended with status {status}: {timer.stderr.read()}")
        peaks = {"Kestrinp": read_time(os.path.join(work, "market.time"))}
        if school:
            peaks["KestrinAp"] = read_time(os.path.join(run, "school.time"))
        return marks, peaks
    finally:
        shutil.rmtree(work, ignore_errors=True)


def set_gen_no(run, gen_no):
    """Writes Gen_No into both settings files (they must agree)."""
    for name in ("Kestrin.ini", "KestrinA.ini"):
        path = os.path.join(run, name)
        with open(path, newline="") as f:
            text = f.read()
        with open(path, "w", newline="") as f:
            f.write(re.sub(r"^Gen_No=\d+", f"Gen_No={gen_no}", text, flags=re.M))


def stop_in_order(run, at):
    """Runs or resumes the market of run until generation at, then stops it in order; returns where."""
    market = subprocess.Popen(["./Kestrinp"], cwd=run, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    last = None
    for g in generations(market):
        last = g
        if g >= at:
            market.send_signal(signal.SIGINT)
            break
    for _ in market.stdout:
        pass
    if market.wait() != 0 or last is None or last < at:
        raise SystemExit(f"bench: the run in {run} did not stop in order after generation {at}")
    return last


def resume_block(snapshot, at, end):
    """Resumes a copy of snapshot (stopped at generation at) up to generation end.

    Returns generations/s and the market's CPU ms per generation, both without the first 10 generations.
    """
    work = tempfile.mkdtemp(prefix="kestrin-resumed-")
    run = os.path.join(work, "run")
    try:
        shutil.copytree(snapshot, run, symlinks=True)
        set_gen_no(run, end)
        market = subprocess.Popen(["./Kestrinp"], cwd=run, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        process = Process(market.pid)
        first = last = None
        for g in generations(market):
            now = (g, time.monotonic(), process.sample())
            if first is None and g >= at + 10:
                first = now
            last = now
        if market.wait() != 0 or first is None or last[0] <= first[0]:
            raise SystemExit(f"bench: the resumed run in {run} failed")
        n = last[0] - first[0]
        cpu = (last[2][0] - first[2][0]) / n * 1000 if first[2] and last[2] else None
        return n / (last[1] - first[1]), cpu
    finally:
        shutil.rmtree(work, ignore_errors=True)


def resumed(programs, gen_no, school, repeat):
    """The flatness from blocks resumed in turn from an early and a late checkpoint."""
    title = "Kestrinp and KestrinAp (school on)" if school else "Kestrinp alone (school off)"
    print(f"== {title}: blocks resumed from checkpoints, in turn")
    work = tempfile.mkdtemp(prefix="kestrin-snapshots-")
    try:
        run = os.path.join(work, "run")
        prepare(run, programs, gen_no, school)
        blocks = []
        for stop in (BLOCK, gen_no - BLOCK):
            at = stop_in_order(run, stop)
            snapshot = os.path.join(work, str(at))
            shutil.copytree(run, snapshot, symlinks=True)
            blocks.append((snapshot, at, (at // BLOCK + 1) * BLOCK))
        rates = {at: [] for _, at, _ in blocks}
        print(f"{'resumed at':>10} {'to':>6} {'gen/s':>7} {'Kestrinp CPU ms/gen':>20}")
        for _ in range(repeat):
            for snapshot, at, end in blocks:
                rate, cpu = resume_block(snapshot, at, end)
                rates[at].append(rate)
                shown = f"{cpu:.2f}" if cpu is not None else "-"
                print(f"{at:>10} {end:>6} {rate:>7.0f} {shown:>20}")
                sys.stdout.flush()
        (_, early, _), (_, late, _) = blocks
        a, b = statistics.median(rates[early]), statistics.median(rates[late])
        print(f"median rates: {a:.0f} from generation {early}, {b:.0f} from generation {late}; "
              f"flatness {b / a:.2f} (target >= {TARGET_FLATNESS})")
        print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])} on {os.cpu_count()} cores")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(title, marks, peaks, gen_no, school):
    """Prints the table of one run; returns its figures (rate, flatness, market CPU at the end)."""
    print(f"== {title}")
    names = ["Kestrinp"] + (["KestrinAp"] if school else [])
    header = f"{'generations':>13} {'gen/s':>7}" + "".join(
        f" {n + ' CPU ms':>16} {n + ' wait ms':>17}" for n in names)
    print(header + "   (per generation)")
    points = sorted(g for g in marks if g == 2 or g % BLOCK == 0 or g == gen_no)
    rates = {}
    for a, b in zip(points, points[1:]):
        n = b - a
        wall = marks[b][0] - marks[a][0]
        rates[(a, b)] = n / wall
        row = f"{a:>6}-{b:<6} {n / wall:>7.0f}"
        for k in (1, 2)[:len(names)]:
            sa, sb = marks[a][k], marks[b][k]
            if sa is None or sb is None:
                row += f" {'-':>16} {'-':>17}"
                continue
            cpu = (sb[0] - sa[0]) / n * 1000
            # Asleep = the wall time neither on a core nor queued for one.
            slept = (wall - (sb[1] - sa[1]) - (sb[2] - sa[2])) / n * 1000
            row += f" {cpu:>16.2f} {max(slept, 0):>17.2f}"
        print(row)
    early = next((r for (a, b), r in rates.items() if a <= BLOCK < b), None)
    late = rates[max(rates)] if rates else None
    flatness = late / early if early and late else None
    if flatness is not None:
        print(f"flatness: {flatness:.2f} (rate of the last block over the rate of generations "
              f"1000-2000; target >= {TARGET_FLATNESS})")
    whole = (points[-1] - 2) / (marks[points[-1]][0] - marks[2][0])
    target = f"; target >= {TARGET_PAIR_RATE} on an idle 2-core machine" if school else ""
    print(f"whole run: {whole:.0f} generations/s from generation 2 to {points[-1]}{target}")
    for name in names:
        kb, cpu = peaks[name]
        print(f"{name}: {cpu:.1f} s CPU in all, {cpu / gen_no * 1000:.2f} ms per generation; "
              f"peak memory {kb / 1024:.1f} MB (target < {TARGET_PEAK_MB})")
    a, b = points[-2], points[-1]
    last_cpu = None
    if marks[a][1] and marks[b][1]:
        last_cpu = (marks[b][1][0] - marks[a][1][0]) / (b - a) * 1000
    return {"rate": whole, "flatness": flatness, "cpu": last_cpu,
            "peak": max(kb for kb, _ in peaks.values()) / 1024}


def summarize(title, results):
    """The figures of every run of each build, and their medians."""
    print(f"== summary: {title}, {max(len(r) for r in results.values())} run(s) of each build, in turn")
    columns = [("rate", "gen/s whole run", "{:.0f}"), ("flatness", "flatness", "{:.2f}"),
               ("cpu", "Kestrinp CPU ms/gen, last block", "{:.2f}"), ("peak", "peak MB", "{:.1f}")]
    for key, label, form in columns:
        print(f"  {label}")
        for programs, runs in results.items():
            values = [r[key] for r in runs if r[key] is not None]
            if not values:
                continue
            shown = " ".join(form.format(v) for v in values)
            print(f"    {programs}: {shown}   median {form.format(statistics.median(values))}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gen-no", type=int, default=14000)
    parser.add_argument("--only", choices=["pair", "market"], help="run only one of the two")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each build (default 1)")
    parser.add_argument("--against", metavar="BUILD",
                        help="a second build directory (holding bin/), run in turn with the first")
    parser.add_argument("--resumed", type=int, metavar="N",
                        help="instead of whole runs: N blocks resumed from an early and a late checkpoint, in turn")
    args = parser.parse_args()
    if args.gen_no < 2 * BLOCK:
        raise SystemExit(f"bench: at least {2 * BLOCK} generations")
    if args.repeat < 1:
        raise SystemExit("bench: --repeat must be at least 1")
    if args.resumed is not None and (args.resumed < 1 or args.against or args.gen_no < 3 * BLOCK):
        raise SystemExit(f"bench: --resumed takes N >= 1, no --against, and at least {3 * BLOCK} generations")
    builds = [os.path.join(build_dir(), "bin")]
    if args.against:
        builds.append(os.path.join(os.path.abspath(args.against), "bin"))
    for programs in builds:
        for p in ("Kestrinp", "KestrinAp"):
            if not os.access(os.path.join(programs, p), os.X_OK):
                raise SystemExit(f"bench: no {programs}/{p}")
    print(f"bench: {args.gen_no} generations of the reference settings; programs in {' and '.join(builds)}")
    for school in (True, False):
        if args.only == ("market" if school else "pair"):
            continue
        if args.resumed:
            resumed(builds[0], args.gen_no, school, args.resumed)
            continue
        title = "Kestrinp and KestrinAp (school on)" if school else "Kestrinp alone (school off)"
        results = {programs: [] for programs in builds}
        for _ in range(args.repeat):
            for programs in builds:
                marks, peaks = run_once(programs, args.gen_no, school)
                shown = title if len(builds) == 1 else f"{title}, {programs}"
                results[programs].append(report(shown, marks, peaks, args.gen_no, school))
                print(f"load average {' '.join(open('/proc/loadavg').read().split()[:3])} on {os.cpu_count()} cores")
                sys.stdout.flush()
        if args.repeat > 1 or len(builds) > 1:
            summarize(title, results)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
