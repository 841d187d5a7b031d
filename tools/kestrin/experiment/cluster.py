"""A single-node Slurm cluster for trials and tests, all of it in one
directory: munged on its own socket with its own key, slurmctld and slurmd
on ports of their own, from kestrin/experiment/slurm.conf.in. Needs root
(munged and slurmd run as root) and Debian's slurm-wlm and munge
(scripts/setup.sh installs them).

From the command line (`kestrin experiment cluster ...`), in a directory
that outlives the command (default ~/.local/state/kestrin/slurm):

    start    starts the daemons, waits for the node to be idle and prints
             the line to export: export SLURM_CONF=DIR/slurm.conf
    env      prints that line again while the cluster runs
    status   the daemons, the node and the jobs (exit status 3: not running)
    stop     stops the daemons by the PIDs in their PID files, cancels
             nothing first (a job still running ends with its node), and
             removes the directory

In Python, a throw-away cluster in a temporary directory:

    with Cluster() as cluster:          # started, the node idle
        env = cluster.env()             # SLURM_CONF for sbatch, sinfo, ...
    # the daemons are stopped by the PIDs in their PID files
"""

import argparse
import os
import pwd
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DAEMONS = (("munged", "munged.pid"), ("slurmctld", "slurmctld.pid"), ("slurmd", "slurmd.pid"))
PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "sinfo", "squeue")
# The file that marks a directory as a cluster's, so that only such a
# directory is ever cleared or removed.
MARK = "kestrin-slurm-cluster"


class ClusterError(Exception):
    pass


def _free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def default_directory():
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local",
                                                             "state")
    return os.path.join(state, "kestrin", "slurm")


class Cluster:
    """directory: where the cluster lives (None: a new temporary one,
    removed by stop)."""

    def __init__(self, cpus=None, timeout=120, directory=None):
        self.cpus = cpus or len(os.sched_getaffinity(0))
        self.timeout = timeout
        self.directory = directory
        self.dir = None

    @classmethod
    def attach(cls, directory):
        """The cluster that a start left in directory (running or not)."""
        cluster = cls(directory=directory)
        cluster.dir = directory
        return cluster

    @property
    def conf(self):
        return os.path.join(self.dir, "slurm.conf")

    def export_line(self):
        return f"export SLURM_CONF={shlex.quote(self.conf)}"

    def daemons(self):
        """{daemon: pid or None}: the PID of each daemon that runs."""
        out = {}
        for name, pid_file in DAEMONS:
            pid = self._pid(pid_file) if self.dir else None
            out[name] = pid if pid is not None and _alive(pid, name) else None
        return out

    def running(self):
        return all(self.daemons().values())

    def env(self):
        env = dict(os.environ)
        env["SLURM_CONF"] = self.conf
        return env

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        missing = [p for p in PROGRAMS if shutil.which(p) is None]
        if missing:
            raise ClusterError(f"{', '.join(missing)}: not installed; Debian's slurm-wlm and munge "
                               "have them (bash scripts/setup.sh installs them)")
        if os.geteuid() != 0:
            raise ClusterError("the single-node cluster needs root: munged and slurmd run as root")
        if self.directory is None:
            self.dir = tempfile.mkdtemp(prefix="kestrin-slurm-")
        else:
            self.dir = self.directory
            if any(self.daemons().values()):
                raise ClusterError(f"a cluster already runs in {self.dir}: stop it first")
            _check_own(self.dir)
            if os.path.lexists(self.dir):
                shutil.rmtree(self.dir)  # what a stopped or failed cluster left
            os.makedirs(self.dir)
            with open(os.path.join(self.dir, MARK), "w") as f:
                f.write("a single-node Slurm cluster of kestrin experiment cluster\n")
        os.chmod(self.dir, 0o755)
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(self.dir, sub))
        key = os.path.join(self.dir, "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o600)
        host = socket.gethostname().split(".")[0]
        ctld, slurmd = _free_ports(2)
        with open(os.path.join(HERE, "slurm.conf.in")) as f:
            text = f.read()
        for name, value in (("HOST", host), ("USER", pwd.getpwuid(os.getuid()).pw_name), ("DIR", self.dir),
                            ("CTLD_PORT", ctld), ("SLURMD_PORT", slurmd), ("CPUS", self.cpus)):
            text = text.replace(f"@{name}@", str(value))
        with open(self.conf, "w") as f:
            f.write(text)
        d = self.dir
        try:
            self._run(["munged", f"--socket={d}/munge.socket", f"--key-file={key}",
                       f"--log-file={d}/munged.log", f"--pid-file={d}/munged.pid",
                       f"--seed-file={d}/munged.seed"])
            self._run(["slurmctld", "-f", self.conf])
            self._run(["slurmd", "-f", self.conf])
            self._wait_idle()
        except ClusterError:
            self._kill_daemons()
            raise

    def _run(self, command):
        result = subprocess.run(command, capture_output=True, text=True, env=self.env() if self.dir else None)
        if result.returncode != 0:
            raise ClusterError(f"{' '.join(command)} failed ({result.returncode}): "
                               f"{result.stderr.strip()}\n{self.logs()}")

    def _wait_idle(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            result = subprocess.run(["sinfo", "-h", "-o", "%t"], capture_output=True, text=True, env=self.env())
            if result.returncode == 0 and result.stdout.strip() in ("idle", "mix"):
                return
            time.sleep(0.5)
        raise ClusterError(f"the node did not become idle within {self.timeout} s\n{self.logs()}")

    def logs(self):
        out = []
        for name in ("munged.log", "slurmctld.log", "slurmd.log"):
            path = os.path.join(self.dir or "", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    out.append(f"--- {name} (last lines)\n" + "".join(f.readlines()[-15:]))
        return "\n".join(out)

    def stop(self):
        """Stops the daemons (slurmd, slurmctld, munged) and removes the
        cluster's directory."""
        if self.dir is None:
            return
        if self.directory is not None:
            _check_own(self.dir)
        self._kill_daemons()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def _kill_daemons(self):
        for name, pid_file in reversed(DAEMONS):
            pid = self._pid(pid_file)
            if pid is None or not _alive(pid, name):
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and _alive(pid, name):
                time.sleep(0.1)

    def _pid(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None


def _check_own(directory):
    """ClusterError unless directory is missing, empty, or a cluster's."""
    if os.path.islink(directory) or (os.path.lexists(directory) and not os.path.isdir(directory)):
        raise ClusterError(f"{directory}: not a directory")
    if os.path.isdir(directory) and os.listdir(directory) and \
            not os.path.isfile(os.path.join(directory, MARK)):
        raise ClusterError(f"{directory}: holds files that are not a cluster's; choose another --dir")


def _alive(pid, name):
    """True when process pid runs and is the daemon name (a PID file may
    outlive its process, and the number be reused)."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip() == name[:15]
    except OSError:
        return False


def _status(cluster):
    daemons = cluster.daemons()
    lines = [f"{name}: " + (f"running (process {pid})" if pid else "not running")
             for name, pid in daemons.items()]
    if not all(daemons.values()):
        return False, lines
    env = cluster.env()
    for command in (["sinfo", "-N", "-o", "%N %t %c"], ["squeue", "-o", "%i %j %T %M"]):
        done = subprocess.run(command, capture_output=True, text=True, env=env)
        lines.append(f"$ {' '.join(command)}\n" + (done.stdout or done.stderr).rstrip())
    return True, lines


DESCRIPTION = ("A single-node Slurm cluster on this machine, to try the experiments' Slurm path "
               "(as root).")


def add_arguments(parser):
    parser.add_argument("action", choices=("start", "env", "status", "stop"))
    parser.add_argument("--dir", default=default_directory(),
                        help="where the cluster's files live (default %(default)s)")
    parser.add_argument("--cpus", type=int, help="CPUs of the node (default: this machine's)")


def main(argv=None, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=DESCRIPTION)
    add_arguments(parser)
    return run(parser.parse_args(argv), prog or "cluster")


def run(args, name):
    """The command's action; returns its exit status."""
    cluster = Cluster.attach(os.path.abspath(args.dir))
    try:
        if args.action == "start":
            if cluster.running():
                print(f"{name}: already running in {cluster.dir}", file=sys.stderr)
            else:
                cluster = Cluster(cpus=args.cpus, directory=os.path.abspath(args.dir))
                cluster.start()
                print(f"{name}: started a single-node Slurm cluster in {cluster.dir} (node "
                      f"{socket.gethostname().split('.')[0]}, {cluster.cpus} CPUs, partition "
                      "main); its daemons log there", file=sys.stderr)
            print(f"{name}: for sbatch, sinfo and `experiment slurm` in this shell, run the line "
                  "below (or eval the output of `... cluster env`)", file=sys.stderr)
            print(cluster.export_line())
            return 0
        if args.action == "env":
            if not cluster.running():
                print(f"{name}: no cluster runs in {cluster.dir}; start it first", file=sys.stderr)
                return 3
            print(cluster.export_line())
            return 0
        if args.action == "status":
            running, lines = _status(cluster)
            print(f"{name}: {'running' if running else 'not running'} in {cluster.dir}")
            print("\n".join(lines))
            if running:
                print(cluster.export_line())
            return 0 if running else 3
        if not os.path.isdir(cluster.dir):
            print(f"{name}: no cluster in {cluster.dir}: nothing to stop", file=sys.stderr)
            return 0
        cluster.stop()
        print(f"{name}: stopped; removed {args.dir}", file=sys.stderr)
        return 0
    except ClusterError as e:
        print(f"{name}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
