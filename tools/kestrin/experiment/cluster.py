"""A single-node Slurm cluster for tests and trials, all of it in one
temporary directory: munged on its own socket with its own key, slurmctld
and slurmd on ports of their own, from kestrin/experiment/slurm.conf.in. Needs
root (munged and slurmd run as root) and Debian's slurm-wlm and munge.

    with Cluster() as cluster:          # started, the node idle
        env = cluster.env()             # SLURM_CONF for sbatch, sinfo, ...
    # the daemons are stopped by the PIDs in their PID files
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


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


class Cluster:
    def __init__(self, cpus=None, timeout=120):
        self.cpus = cpus or len(os.sched_getaffinity(0))
        self.timeout = timeout
        self.dir = None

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
        self.dir = tempfile.mkdtemp(prefix="kestrin-slurm-")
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
        self.conf = os.path.join(self.dir, "slurm.conf")
        with open(self.conf, "w") as f:
            f.write(text)
        d = self.dir
        self._run(["munged", f"--socket={d}/munge.socket", f"--key-file={key}", f"--log-file={d}/munged.log",
                   f"--pid-file={d}/munged.pid", f"--seed-file={d}/munged.seed"])
        self._run(["slurmctld", "-f", self.conf])
        self._run(["slurmd", "-f", self.conf])
        self._wait_idle()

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
        if self.dir is None:
            return
        for name in ("slurmd.pid", "slurmctld.pid", "munged.pid"):
            pid = self._pid(name)
            if pid is None:
                continue
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
                time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def _pid(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None
