"""Processes the Python benchmarks share: a worker that times calls in its own
interpreter, driven one JSON line at a time, and two busy processes beside them."""

import json
import os
import subprocess
import sys
import time


class JsonWorker:
    """A benchmark worker: `command` runs in its own process with `threads` OpenMP
    threads, reads one JSON request a line and answers with one JSON line; a None
    in `extra_env` removes that variable."""

    def __init__(self, name, command, threads, log, cwd, log_name, extra_env=None):
        env = dict(os.environ)
        env.update(OMP_NUM_THREADS=str(threads), PYTHONUNBUFFERED="1")
        env.update(extra_env or {})
        env = {key: value for key, value in env.items() if value is not None}
        self.name = name
        self.log_name = log_name
        self.process = subprocess.Popen([str(part) for part in command], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=log, text=True, env=env, cwd=str(cwd))

    def ask(self, **message):
        self.send(**message)
        return self.receive()

    def send(self, **message):
        """Sends a request without waiting, so that several workers can run at once."""
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()

    def receive(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"worker {self.name} ended; its messages are in {self.log_name}")
        return json.loads(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class StolenProcessors:
    """How many processors the host took from this virtual machine on average since
    start(): the steal time of /proc/stat over the wall time. A host that runs other
    machines on the same cores slows every library alike; 0 where it is not counted."""

    def __init__(self):
        self.start()

    @staticmethod
    def _stolen_seconds():
        try:
            with open("/proc/stat") as stat:
                fields = stat.readline().split()
            return int(fields[8]) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return 0.0

    def start(self):
        self.since = time.perf_counter()
        self.stolen_since = self._stolen_seconds()

    def value(self):
        elapsed = time.perf_counter() - self.since
        return (self._stolen_seconds() - self.stolen_since) / elapsed if elapsed > 0 else 0.0


class BusyLoad:
    """`count` busy processes (two by default), each ending by itself after `lifetime`
    seconds at the latest, stopped at the end (also on Ctrl-C); `cpus`, when given,
    is the set of processors they may run on."""

    def __init__(self, settle_seconds=0.0, count=2, cpus=None, lifetime=1800):
        self.processes = []
        self.settle_seconds = settle_seconds
        self.count = count
        self.cpus = cpus
        self.lifetime = lifetime

    def start(self):
        if not self.processes:
            spin = f"import time\nend = time.monotonic() + {self.lifetime}\nwhile time.monotonic() < end: pass"
            self.processes = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(self.count)]
            if self.cpus:
                for p in self.processes:
                    os.sched_setaffinity(p.pid, self.cpus)
            time.sleep(self.settle_seconds)  # let them settle on their cores

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.processes = []

    @property
    def on(self):
        return bool(self.processes)
