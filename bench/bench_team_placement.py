"""Where a call's team runs: the library's default over placement left to the
system (OMP_PROC_BIND=false), scenario by scenario.

Every case times the forward call b(theta).expval_hamiltonian(h, used_threads=t)[0]
of bench_call_policy.py's ansatz in worker processes. Each row runs two groups of
workers alike but for OMP_PROC_BIND: unset (the default) and false (the OpenMP
runtime binds nothing, the system places every thread). The groups take turns,
3 rounds, the first group changing from round to round, and the row gives the
default's time over the unbound one's, the median of the rounds with every
round's ratio in brackets (below 1: the default is faster). Goal: no row above
1.05.

Rows (--rows, comma-separated; default all). P processes of T threads, 16 x 4 by
default (--processes, --threads), work at once and the time is that of the last
to finish the same number of calls:
  crowd       P x T at 18 qubits, then with shorter calls at 16 qubits
  loops       the same (18 qubits) beside 8 loose busy loops (--loops)
  heavy       the same beside far heavier outside load: 32 loose busy loops (--heavy)
  confined    the same confined (taskset) to all processors but the last, beside
              the heavy load
  bound       the same beside 4 processes of T threads bound by OMP_PROC_BIND=true
              (each calling 18-qubit circuits without pause) and the heavy load
  narrow      one process of T threads confined to the first T processors, busy
              loops pinned one to each processor left, and one (then two) loose busy
              loops: the median call at 20 and 22 qubits
  idle        one process on every processor of the mask, a call after 0.2 s of
              sleep (bench_call_policy.py's idle row) at 16-22 qubits: the median call

Each row ends with the 1-minute load average and the processors the host took from
this virtual machine meanwhile (steal time). The busy processes end with the row.

The library comes from the Python given by --project-python (the project's .venv by
default), so that two builds can be compared with the same script:
  .venv/bin/python bench/bench_team_placement.py --project-python /path/to/other/.venv/bin/python
  .venv/bin/python bench/bench_team_placement.py --rows crowd,idle --rounds 3

Nothing of this runs in the test command.
"""

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

from bench_processes import BusyLoad, JsonWorker, StolenProcessors

ROOT = Path(__file__).resolve().parent.parent
WORKER_LOG = ROOT / "build" / "bench_team_placement-workers.log"
IDLE_SECONDS = 0.2
# OpenMP's own placement variables: unset for the default, so that the driver's
# environment cannot choose for it.
PLACEMENT_VARIABLES = ("OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY")
VARIANTS = {"default": {}, "unbound": {"OMP_PROC_BIND": "false"}}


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
        if n not in calls:
            calls[n] = brantle_call(n)
            calls[n](threads)
        call = calls[n]
        times = []
        end = time.perf_counter() + (message.get("seconds") or 0.0)
        while len(times) < (message.get("reps") or 0) or time.perf_counter() < end:
            if gap:
                time.sleep(gap)
            start = time.perf_counter()
            call(threads)
            times.append(time.perf_counter() - start)
        out.write(json.dumps({"times": times}) + "\n")
        out.flush()


class Worker(JsonWorker):
    def __init__(self, name, python, threads, log, env, cpus=None):
        confine = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        super().__init__(name, confine + [python, Path(__file__).resolve(), "--worker"], threads, log, ROOT,
                         WORKER_LOG, env)


def variant_env(variant, extra=None):
    env = {name: None for name in PLACEMENT_VARIABLES}
    env.update(VARIANTS[variant])
    env.update(extra or {})
    return env


class Loads:
    """Busy loops for one row: `loose` ones left to the system, and one pinned to each
    processor of `pinned`."""

    def __init__(self, loose=0, pinned=()):
        self.parts = ([BusyLoad(count=loose)] if loose else []) + [BusyLoad(count=1, cpus={c}) for c in pinned]

    def __enter__(self):
        for part in self.parts:
            part.start()
        time.sleep(1)  # let them settle
        return self

    def __exit__(self, *exc):
        for part in self.parts:
            part.stop()


def machine(stolen):
    return f"{os.getloadavg()[0]:.1f} | {stolen.value():.2f}"


def ratio_text(ratios):
    return f"{statistics.median(ratios):.2f} ({', '.join(f'{r:.2f}' for r in ratios)})"


def rounds_of(measure, rounds):
    """`measure(variant)` for both variants, round after round, each round's first one
    alternating; returns {variant: [result per round]}."""
    results = {v: [] for v in VARIANTS}
    order = list(VARIANTS)
    for r in range(rounds):
        for variant in (order if r % 2 == 0 else order[::-1]):
            results[variant].append(measure(variant))
    return results


def crowd_row(label, args, log, n, loads=None, cpus=None, bound=0):
    """P x T workers of each variant calling `n`-qubit circuits at once."""
    p, t = args.processes, args.threads
    groups = {v: [Worker(f"{v}{i}", args.project_python, t, log, variant_env(v), cpus) for i in range(p)]
              for v in VARIANTS}
    background = [Worker(f"bound{i}", args.project_python, t, log, variant_env("default", {"OMP_PROC_BIND": "true"}))
                  for i in range(bound)]
    with (loads or Loads()):
        try:
            for w in background:
                w.ask(n=18, threads=t, reps=1)
                w.send(n=18, threads=t, seconds=24 * 3600)

            def makespan(variant, reps):
                start = time.perf_counter()
                for w in groups[variant]:
                    w.send(n=n, threads=t, reps=reps)
                for w in groups[variant]:
                    w.receive()
                return time.perf_counter() - start

            for variant in VARIANTS:  # each worker builds its circuit and team
                makespan(variant, 1)
            # The same calls in both groups and every round, about --seconds a turn.
            probe = makespan("unbound", 2) / 2
            reps = max(2, round(args.seconds / max(probe, 1e-6)))
            stolen = StolenProcessors()
            spans = rounds_of(lambda v: makespan(v, reps), args.rounds)
            ratios = [d / u for d, u in zip(spans["default"], spans["unbound"])]
            print(f"| {label} | {ratio_text(ratios)} | {statistics.median(spans['default']):.2f} | "
                  f"{statistics.median(spans['unbound']):.2f} | {reps} | {machine(stolen)} |", flush=True)
        finally:
            for w in background:
                w.process.kill()
                w.process.wait()
            for group in groups.values():
                for w in group:
                    w.stop()


def single_row(label, args, log, n, threads, reps, gap=0.0, cpus=None, loads=None):
    """One worker of each variant: the median of `reps` calls a turn."""
    ws = {v: Worker(v, args.project_python, threads, log, variant_env(v), cpus) for v in VARIANTS}
    with (loads or Loads()):
        try:
            for w in ws.values():
                w.ask(n=n, threads=threads, reps=1)
            stolen = StolenProcessors()
            medians = rounds_of(lambda v: statistics.median(ws[v].ask(n=n, threads=threads, reps=reps,
                                                                      gap=gap)["times"]), args.rounds)
            ratios = [d / u for d, u in zip(medians["default"], medians["unbound"])]
            print(f"| {label} | {ratio_text(ratios)} | {1e3 * statistics.median(medians['default']):.3g} | "
                  f"{1e3 * statistics.median(medians['unbound']):.3g} | {reps} | {machine(stolen)} |", flush=True)
        finally:
            for w in ws.values():
                w.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rows", default="crowd,loops,heavy,confined,bound,narrow,idle")
    parser.add_argument("--processes", type=int, default=16, help="processes of the crowded rows")
    parser.add_argument("--threads", type=int, default=4, help="threads of each process of the crowded and narrow rows")
    parser.add_argument("--loops", type=int, default=8, help="loose busy loops of the loops row")
    parser.add_argument("--heavy", type=int, default=32, help="loose busy loops of the heavy, confined and bound rows")
    parser.add_argument("--seconds", type=float, default=4.0, help="about how long one turn of a crowded row lasts")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--project-python", default=str(ROOT / ".venv" / "bin" / "python"))
    args = parser.parse_args()
    if args.worker:
        worker()
        return
    mask = sorted(os.sched_getaffinity(0))
    rows = args.rows.split(",")
    p, t = args.processes, args.threads
    print(f"{len(mask)} processors in the affinity mask; library from {args.project_python}; "
          f"load1 at the start {os.getloadavg()[0]:.1f}")
    print("\n| scenario | default / OMP_PROC_BIND=false: median (rounds) | default | unbound | calls a turn | "
          "load1 | stolen |\n|---|---|---|---|---|---|---|")
    WORKER_LOG.parent.mkdir(exist_ok=True)
    with open(WORKER_LOG, "w") as log:
        if "crowd" in rows:
            crowd_row(f"{p} x {t} threads, 18 qubits (s)", args, log, 18)
            crowd_row(f"{p} x {t} threads, 16 qubits (s)", args, log, 16)
        if "loops" in rows:
            crowd_row(f"{p} x {t}, 18 qubits, {args.loops} loose busy loops (s)", args, log, 18,
                      Loads(loose=args.loops))
        if "heavy" in rows:
            crowd_row(f"{p} x {t}, 18 qubits, {args.heavy} loose busy loops (s)", args, log, 18,
                      Loads(loose=args.heavy))
        if "confined" in rows:
            cpus = mask[:-1]
            crowd_row(f"{p} x {t}, 18 qubits, confined to {cpus[0]}-{cpus[-1]}, {args.heavy} loose busy loops (s)",
                      args, log, 18, Loads(loose=args.heavy), cpus=cpus)
        if "bound" in rows:
            crowd_row(f"{p} x {t}, 18 qubits, beside 4 x {t} bound by OMP_PROC_BIND=true and "
                      f"{args.heavy} loose busy loops (s)", args, log, 18, Loads(loose=args.heavy), bound=4)
        if "narrow" in rows:
            cpus, rest = mask[:t], mask[t:]
            for loose in (1, 2):
                for n in (20, 22):
                    single_row(f"{t} threads confined to {cpus[0]}-{cpus[-1]}, {len(rest)} pinned and {loose} "
                               f"loose busy loops, {n} qubits (ms)", args, log, n, t, 7 if n == 20 else 3,
                               cpus=cpus, loads=Loads(loose=loose, pinned=rest))
        if "idle" in rows:
            for n in (16, 18, 20, 22):
                single_row(f"after {IDLE_SECONDS} s idle, {len(mask)} threads, {n} qubits (ms)", args, log, n,
                           len(mask), 5, gap=IDLE_SECONDS)
    print(f"\nload average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
