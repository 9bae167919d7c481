"""Where a call's team runs beside other processes: confined processes, processes
side by side, and a user's own OpenMP placement.

Every case times the forward call b(theta).expval_hamiltonian(h, used_threads=t)[0]
of bench_call_policy.py's ansatz in worker processes, and reads the affinity mask of
every thread of the workers from /proc every 0.2 s. A thread whose mask is narrower
than its process's is held on those processors.

Scenarios (--scenarios, comma-separated; default all):
  confined  a worker confined (taskset) to the first half of the mask with a team of
            that half, beside busy processes pinned to the other half (one per
            processor), then beside three busy processes left to the system: the team
            call over the one-thread call at 20 qubits (medians of three runs; goal at
            most 0.6) and the team call's CPU time over its wall time
  side      two workers with half of the mask each, then four with a quarter, calling
            16-qubit circuits at once: samples in which a processor was held by two
            workers' teams while another was held by none (goal: none), and the slower
            worker's median call over its median alone
  unbound   a worker with OMP_PROC_BIND=false calling 18-qubit circuits on all threads
            with short gaps, then idle: samples in which a thread was held (goal: none)

Each line ends with the 1-minute load average and the processors the host took from
this virtual machine meanwhile (steal time). The busy processes end with the scenario.

Run:
  .venv/bin/python bench/bench_team_placement.py
  .venv/bin/python bench/bench_team_placement.py --scenarios side --seconds 10

Nothing of this runs in the test command.
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

from bench_processes import BusyLoad, JsonWorker, StolenProcessors

ROOT = Path(__file__).resolve().parent.parent
WORKER_LOG = ROOT / "build" / "bench_team_placement-workers.log"
SAMPLE_SECONDS = 0.2


def worker():
    """Reads one JSON request a line: calls of `n` qubits on `threads` threads, `reps`
    of them or as many as fit in `seconds`, each after `gap` seconds of sleep."""
    from bench_call_policy import brantle_call

    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    calls = {}
    for line in sys.stdin:
        message = json.loads(line)
        n, threads, gap = message["n"], message["threads"], message.get("gap", 0.0)
        call = calls.setdefault(n, brantle_call(n))
        call(threads)
        times, cpu, wall = [], 0.0, 0.0
        end = time.perf_counter() + (message.get("seconds") or 0.0)
        while len(times) < (message.get("reps") or 0) or time.perf_counter() < end:
            if gap:
                time.sleep(gap)
            start, start_cpu = time.perf_counter(), time.process_time()
            call(threads)
            times.append(time.perf_counter() - start)
            cpu += time.process_time() - start_cpu
            wall += times[-1]
        out.write(json.dumps({"times": times, "cpu_over_wall": cpu / wall}) + "\n")
        out.flush()


class Worker(JsonWorker):
    def __init__(self, name, python, threads, log, cpus=None, extra_env=None):
        confine = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        super().__init__(name, confine + [python, Path(__file__).resolve(), "--worker"], threads, log, ROOT,
                         WORKER_LOG, extra_env)


def thread_masks(pid):
    """The processors each thread of process `pid` may run on."""
    masks = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            masks.append(os.sched_getaffinity(int(task)))
        except OSError:  # the thread ended meanwhile
            pass
    return masks


class MaskSampler:
    """Reads the thread masks of `workers` every 0.2 s in the background while alive."""

    def __init__(self, workers):
        self.allowed = {w.process.pid: os.sched_getaffinity(w.process.pid) for w in workers}
        self.samples = []  # each: {pid: [held mask, ...]}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(SAMPLE_SECONDS):
            self.samples.append({pid: [m for m in thread_masks(pid) if m < allowed]
                                 for pid, allowed in self.allowed.items()})

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.samples


def piled(sample, processors):
    """A processor held by threads of two processes while another is held by none."""
    holders = {cpu: {pid for pid, masks in sample.items() for m in masks if cpu in m} for cpu in processors}
    return any(len(h) > 1 for h in holders.values()) and any(not h for h in holders.values())


def machine(stolen):
    return f"load1 {os.getloadavg()[0]:.1f}, stolen {stolen.value():.2f}"


def confined(python, log, mask, rounds):
    half, rest = mask[: len(mask) // 2], mask[len(mask) // 2:]
    t = len(half)
    print(f"\n| confined to {half[0]}-{half[-1]}, {t} threads, 20 qubits | team / 1 thread (medians of "
          f"{rounds} runs) | team ms | 1 thread ms | team CPU / wall | machine |\n|---|---|---|---|---|---|")
    for label, load in ((f"{len(rest)} busy processes pinned to {rest[0]}-{rest[-1]}",
                         BusyLoad(settle_seconds=1, count=len(rest), cpus=set(rest))),
                        ("3 busy processes left to the system", BusyLoad(settle_seconds=1, count=3))):
        w = Worker("confined", python, t, log, cpus=half)
        try:
            load.start()
            stolen = StolenProcessors()
            ratios, teams, ones, cpu = [], [], [], []
            for _ in range(rounds):
                team = w.ask(n=20, threads=t, reps=7)
                one = w.ask(n=20, threads=1, reps=7)
                teams.append(statistics.median(team["times"]))
                ones.append(statistics.median(one["times"]))
                ratios.append(teams[-1] / ones[-1])
                cpu.append(team["cpu_over_wall"])
            print(f"| {label} | {statistics.median(ratios):.2f} ({', '.join(f'{r:.2f}' for r in ratios)}) | "
                  f"{1e3 * statistics.median(teams):.3g} | {1e3 * statistics.median(ones):.3g} | "
                  f"{statistics.median(cpu):.2f} | {machine(stolen)} |", flush=True)
        finally:
            w.stop()
            load.stop()


def side(python, log, mask, seconds):
    print("\n| side by side, 16 qubits | samples | piled (held by two, another by none) | "
          "samples with a held thread | slower median / alone | alone ms | machine |\n|---|---|---|---|---|---|---|")
    for count in (2, 4):
        t = len(mask) // count
        workers = [Worker(f"side{i}", python, t, log) for i in range(count)]
        try:
            stolen = StolenProcessors()
            alone = statistics.median(workers[0].ask(n=16, threads=t, seconds=seconds / 2)["times"])
            sampler = MaskSampler(workers)
            for w in workers:
                w.send(n=16, threads=t, seconds=seconds)
            answers = [w.receive() for w in workers]
            samples = sampler.stop()
            slower = max(statistics.median(a["times"]) for a in answers)
            bad = sum(piled(s, mask) for s in samples)
            held = sum(any(s.values()) for s in samples)
            print(f"| {count} workers of {t} threads | {len(samples)} | {bad} | {held} | {slower / alone:.2f} | "
                  f"{1e3 * alone:.3g} | {machine(stolen)} |", flush=True)
        finally:
            for w in workers:
                w.stop()


def unbound(python, log, mask, seconds):
    print("\n| OMP_PROC_BIND=false, 18 qubits | samples | samples with a held thread | machine |\n|---|---|---|---|")
    w = Worker("unbound", python, len(mask), log, extra_env={"OMP_PROC_BIND": "false"})
    try:
        stolen = StolenProcessors()
        w.ask(n=18, threads=len(mask), reps=1)  # the team exists from here on
        sampler = MaskSampler([w])
        w.ask(n=18, threads=len(mask), seconds=seconds, gap=0.02)
        during = sampler.stop()
        sampler = MaskSampler([w])
        time.sleep(2)
        after = sampler.stop()
        for label, samples in (("during calls", during), ("after them", after)):
            held = sum(any(s.values()) for s in samples)
            print(f"| {label} | {len(samples)} | {held} | {machine(stolen)} |", flush=True)
    finally:
        w.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--scenarios", default="confined,side,unbound")
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each side-by-side and unbound run")
    parser.add_argument("--rounds", type=int, default=3, help="runs of the confined scenario")
    parser.add_argument("--project-python", default=str(ROOT / ".venv" / "bin" / "python"))
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    mask = sorted(os.sched_getaffinity(0))
    print(f"{len(mask)} processors in the affinity mask; load1 at the start {os.getloadavg()[0]:.1f}")
    WORKER_LOG.parent.mkdir(exist_ok=True)
    with open(WORKER_LOG, "w") as log:
        for scenario in args.scenarios.split(","):
            if scenario == "confined":
                confined(args.project_python, log, mask, args.rounds)
            elif scenario == "side":
                side(args.project_python, log, mask, args.seconds)
            elif scenario == "unbound":
                unbound(args.project_python, log, mask, args.seconds)
    print(f"\nload average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
