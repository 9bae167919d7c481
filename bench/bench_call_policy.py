"""Per-call cost of brantle in an optimiser's loop, as ratios.

An optimiser does Python work between calls, so a call often meets threads that
went to sleep; small molecules make thousands of calls on a few qubits. Every
case is the forward call b(theta).expval_hamiltonian(h, used_threads=t)[0] of
the four-layer RY/RZ + CNOT-ladder ansatz with an Ising-type Hamiltonian.

Rows (--rows, comma-separated; default all):
  idle    a call after 0.2 s of sleep over a call back to back, 12-22 qubits, on T threads
          (goal: at most 1.3 from 16 qubits on); "machine alone" gives the same ratio for
          one-thread NumPy work as long as the back-to-back call, what the machine does to
          any work after idle time (cold caches, a sleeping processor); the last columns
          set the call after idle time against the same call on one thread (used_threads=1)
          after idle time (goal: never above 1), and give what idle time does to that
          one-thread call, where no team waits (after idle over back to back)
  team    a call with used_threads=T over the same call with used_threads=1, 4-22 qubits
          (goal: never above 1); the two calls alternate one by one in the same worker
          process (OMP_NUM_THREADS=T), as two processes, or blocks of calls, meet processors
          of unequal speed on this kind of machine (a small call measured 0.66-1.40 times
          itself in another process with the same settings)
  fixed   brantle over Qulacs per call on one thread, 4-10 qubits (goal: at most 1);
          Qulacs runs its circuit built once with the same angles, its fastest call; the
          last column is over Qulacs setting every angle before each run, as a loop must;
          the row's workers are held on one processor (the last of the mask), as processes
          on different processors of this kind of machine differ by up to 1.5 times
  spread  median/min of 15 calls back to back on T threads beside two busy processes,
          16-24 qubits (goal: at most 1.5), and their median over that of 5 calls on one
          thread (used_threads=1) beside them (goal: never above 1)

T is the number of processors in the affinity mask (os.sched_getaffinity), or each of
--threads. Every library and thread count runs in a long-lived worker process
(OMP_NUM_THREADS=T); the driver alternates blocks of calls between the variants of a
row, round after round, so that both meet the same machine. A cell gives the ratio of
the medians of all calls with the ratio of the minimums in brackets, both medians in
ms, the 1-minute load average (load1; * when the two busy processes ran) and the
processors the host took from this virtual machine meanwhile, on average (stolen: the
steal time of /proc/stat; calls slow down with it whatever runs them).

Qulacs comes from build/bench-peers-venv (bench/compare_peers.py creates it) or from
--peers-python; without it the fixed row is left out. brantle comes from the project's
.venv (bash scripts/install-python-package.sh).

Run:
  .venv/bin/python bench/bench_call_policy.py
  .venv/bin/python bench/bench_call_policy.py --threads 8,2 --rows idle,team --load
  .venv/bin/python bench/bench_call_policy.py --quick
  .venv/bin/python bench/bench_call_policy.py --rows idle,spread --spincount 100000   # another wait policy

Nothing of this runs in the test command.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_processes import BusyLoad, JsonWorker, StolenProcessors

ROOT = Path(__file__).resolve().parent.parent
LAYERS = 4
IDLE_SECONDS = 0.2
WORKER_LOG = ROOT / "build" / "bench_call_policy-workers.log"


def ising_terms(n):
    """ZZ on neighbours and a transverse X field, unequal weights (as compare_peers.py)."""
    terms = [(-1.0 + 0.03 * q, ((q, "Z"), (q + 1, "Z"))) for q in range(n - 1)]
    terms += [(-0.7 + 0.02 * q, ((q, "X"),)) for q in range(n)]
    return terms


def angles(n):
    import numpy as np

    return np.random.default_rng(1000 + n).uniform(-3.0, 3.0, size=(LAYERS, n, 2))


# ---------------------------------------------------------------- workers

def brantle_call(n):
    import brantle
    import hexlume

    h = hexlume.Hamiltonian({" ".join(f"{s}{q}" for q, s in factors): coef for coef, factors in ising_terms(n)})
    b = brantle.Brantle()
    b.set_Param([LAYERS, n, 2])
    for layer in range(LAYERS):
        for q in range(n):
            b << hexlume.VRY(q, b.Param([layer, q, 0])) << hexlume.VRZ(q, b.Param([layer, q, 1]))
        for q in range(n - 1):
            b << hexlume.CNOT(q, q + 1)
    theta = angles(n)
    return lambda threads: b(theta).expval_hamiltonian(h, used_threads=threads)[0]


def qulacs_call(n, set_angles=False):
    from qulacs import Observable, ParametricQuantumCircuit, QuantumState

    obs = Observable(n)
    for coef, factors in ising_terms(n):
        obs.add_operator(coef, " ".join(f"{s} {q}" for q, s in factors))
    theta = angles(n)
    c = ParametricQuantumCircuit(n)
    for layer in range(LAYERS):
        for q in range(n):
            # Qulacs' rotations turn the other way: R(theta) = exp(+i theta P / 2).
            c.add_parametric_RY_gate(q, -theta[layer, q, 0])
            c.add_parametric_RZ_gate(q, -theta[layer, q, 1])
        for q in range(n - 1):
            c.add_CNOT_gate(q, q + 1)
    state = QuantumState(n)
    # As an optimiser's loop does: every angle set again before the run.
    flat = [-float(v) for v in theta.reshape(-1)]

    def call(_threads):
        if set_angles:
            for i, v in enumerate(flat):
                c.set_parameter(i, v)
        state.set_zero_state()
        c.update_quantum_state(state)
        return obs.get_expectation_value(state)
    return call


def standin_call(seconds):
    """A one-thread NumPy loop that takes `seconds` back to back: what the machine alone
    does to a call of that length after idle time (cold caches, a sleeping processor)."""
    import numpy as np

    # A ufunc, which NumPy runs on the calling thread alone; a BLAS call (np.vdot)
    # would run on OpenBLAS' own team of OMP_NUM_THREADS threads, whose spinning
    # after each call would also meet the brantle calls of this worker.
    a = np.ones(1 << 14, dtype=complex)
    out = np.empty_like(a)
    start = time.perf_counter()
    for _ in range(50):
        np.multiply(a, a, out=out)
    rounds = max(1, round(seconds / ((time.perf_counter() - start) / 50)))

    def call(_threads):
        for _ in range(rounds):
            np.multiply(a, a, out=out)
        return float(out[0].real)
    return call


def worker(library):
    """Reads one JSON command a line, answers one JSON line."""
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    calls = {}
    make = {"brantle": brantle_call, "qulacs": qulacs_call,
            "qulacs-angles": lambda n: qulacs_call(n, set_angles=True)}[library]
    for line in sys.stdin:
        message = json.loads(line)
        n, standin = message["n"], message.get("standin")
        key = ("standin", standin) if standin else n
        if key not in calls:
            calls[key] = standin_call(standin) if standin else make(n)
        call, threads = calls[key], message["threads"]
        gap, warm, reps = message["gap"], message["warm"], message["reps"]
        # With "paired", each repetition is a call on `threads` and then one on
        # `paired` threads, back to back: both meet the processor at the same moment.
        paired = message.get("paired")
        value = None
        for _ in range(warm):
            value = call(threads)
        times, paired_times = [], []
        for _ in range(reps):
            if gap:
                time.sleep(gap)
            start = time.perf_counter()
            value = call(threads)
            times.append(time.perf_counter() - start)
            if paired:
                start = time.perf_counter()
                call(paired)
                paired_times.append(time.perf_counter() - start)
        out.write(json.dumps({"times": times, "paired_times": paired_times, "value": float(value)}) + "\n")
        out.flush()


# ---------------------------------------------------------------- driver

class Worker(JsonWorker):
    def __init__(self, library, python, threads, log, spincount=None):
        # The modules' loader leaves a user's choice of spin count alone.
        super().__init__(f"{library}/{threads}", [python, Path(__file__).resolve(), "--worker", library],
                         threads, log, ROOT, WORKER_LOG, {"GOMP_SPINCOUNT": spincount} if spincount else None)

    def time(self, n, threads, reps, gap=0.0, warm=1, standin=None, paired=None):
        return self.ask(n=n, threads=threads, reps=reps, gap=gap, warm=warm, standin=standin, paired=paired)


def reps_for(seconds_per_call, budget):
    return max(3, min(200, int(budget / max(seconds_per_call, 1e-6))))


def compare(first, second, rounds, block_seconds):
    """Alternates blocks of `first(reps)` and `second(reps)` (each returns times), round after round."""
    probe = first(1) + second(1)
    reps = reps_for(max(probe), block_seconds)
    a, b, loads = [], [], []
    stolen = StolenProcessors()
    for _ in range(rounds):
        a += first(reps)
        b += second(reps)
        loads.append(os.getloadavg()[0])
    return a, b, (statistics.mean(loads), stolen.value())


def cell(a, b, machine, loaded, goal):
    """Ratios and medians of `a` over `b`, with `machine` = (load1, processors stolen)."""
    ratio = statistics.median(a) / statistics.median(b)
    least = min(a) / min(b)
    mark = "*" if loaded else ""
    flag = "" if ratio <= goal else " (over)"
    load, stolen = machine
    return (f"{ratio:.2f} ({least:.2f}){flag} | {1e3 * statistics.median(a):.3g} | "
            f"{1e3 * statistics.median(b):.3g} | {load:.1f}{mark} | {stolen:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--rows", default="idle,team,fixed,spread")
    parser.add_argument("--threads", help="thread counts, comma-separated (default: the affinity mask's count)")
    parser.add_argument("--load", action="store_true", help="two busy processes throughout")
    parser.add_argument("--quick", action="store_true", help="few sizes and rounds: checks the script")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--spincount", help="GOMP_SPINCOUNT for brantle's workers (default: the modules' own policy)")
    parser.add_argument("--project-python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--peers-python", default=str(ROOT / "build" / "bench-peers-venv" / "bin" / "python"))
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return

    cores = len(os.sched_getaffinity(0))
    threads_list = [int(t) for t in args.threads.split(",")] if args.threads else [cores]
    rows = args.rows.split(",")
    rounds = 2 if args.quick else args.rounds
    block = 0.05 if args.quick else 0.25
    sizes = {
        "idle": [12, 16] if args.quick else [12, 14, 16, 18, 20, 22],
        "team": [4, 12] if args.quick else [4, 6, 8, 10, 12, 14, 16, 18, 20, 22],
        "fixed": [4, 10] if args.quick else [4, 6, 8, 10],
        "spread": [16] if args.quick else [16, 20, 24],
    }
    qulacs = Path(args.peers_python)
    if "fixed" in rows and not qulacs.exists():
        print(f"no Qulacs at {qulacs} (--peers-python): the fixed row is left out")
        rows.remove("fixed")

    WORKER_LOG.parent.mkdir(exist_ok=True)
    load = BusyLoad(settle_seconds=2)
    workers = []
    with open(WORKER_LOG, "w") as log:
        try:
            if args.load:
                load.start()
            print(f"{cores} processors in the affinity mask; threads {threads_list}; load1 at the start "
                  f"{os.getloadavg()[0]:.1f}; busy processes {'throughout' if args.load else 'for spread only'}; "
                  f"GOMP_SPINCOUNT {args.spincount or 'as the modules choose'}")
            ours = {t: Worker("brantle", args.project_python, t, log, args.spincount)
                    for t in set(threads_list) | ({1} if "fixed" in rows else set())}
            workers += ours.values()
            peer = Worker("qulacs", qulacs, 1, log) if "fixed" in rows else None
            peer_angles = Worker("qulacs-angles", qulacs, 1, log) if "fixed" in rows else None
            workers += [w for w in (peer, peer_angles) if w]

            for t in threads_list:
                w = ours[t]
                if "idle" in rows:
                    print(f"\n| idle, {t} threads | qubits | after {IDLE_SECONDS} s / back to back | "
                          "after idle ms | back to back ms | load1 | stolen | machine alone | "
                          "after idle / after idle on 1 thread | 1 thread after idle ms | "
                          "1 thread: after idle / back to back |\n"
                          "|---|---|---|---|---|---|---|---|---|---|---|")
                    for n in sizes["idle"]:
                        idle, busy, machine = compare(
                            lambda r: w.time(n, t, min(r, 5), gap=IDLE_SECONDS, warm=0)["times"],
                            lambda r: w.time(n, t, r)["times"], rounds, block)
                        # The same call on one thread (used_threads=1) after idle time, alternating.
                        idle_team, idle_one, _ = compare(
                            lambda r: w.time(n, t, min(r, 5), gap=IDLE_SECONDS, warm=0)["times"],
                            lambda r: w.time(n, 1, min(r, 5), gap=IDLE_SECONDS, warm=0)["times"], rounds, block)
                        versus_one = statistics.median(idle_team) / statistics.median(idle_one)
                        # What idle time does to the call on one thread, where no team waits.
                        one_idle, one_busy, _ = compare(
                            lambda r: w.time(n, 1, min(r, 5), gap=IDLE_SECONDS, warm=0)["times"],
                            lambda r: w.time(n, 1, r)["times"], rounds, block)
                        one_ratio = statistics.median(one_idle) / statistics.median(one_busy)
                        # The same ratio for one-thread NumPy work of the same length.
                        same = statistics.median(busy)
                        alone_idle, alone_busy, _ = compare(
                            lambda r: w.time(0, t, min(r, 5), gap=IDLE_SECONDS, warm=0, standin=same)["times"],
                            lambda r: w.time(0, t, r, standin=same)["times"], rounds, block)
                        alone = statistics.median(alone_idle) / statistics.median(alone_busy)
                        flag = "" if versus_one <= 1.0 else " (over)"
                        print(f"| | {n} | {cell(idle, busy, machine, args.load, 1.3)} | {alone:.2f} | "
                              f"{versus_one:.2f}{flag} | {1e3 * statistics.median(idle_one):.3g} | {one_ratio:.2f} |",
                              flush=True)
                if "team" in rows:
                    print(f"\n| team, {t} threads | qubits | {t} threads / 1 thread | {t} threads ms | "
                          "1 thread ms | load1 | stolen |\n|---|---|---|---|---|---|---|")
                    for n in sizes["team"]:
                        many, one, loads = [], [], []
                        reps = reps_for(max(w.time(n, t, 1, paired=1)["times"]), block)
                        stolen = StolenProcessors()
                        for _ in range(2 * rounds):
                            answer = w.time(n, t, reps, paired=1)
                            many += answer["times"]
                            one += answer["paired_times"]
                            loads.append(os.getloadavg()[0])
                        machine = (statistics.mean(loads), stolen.value())
                        print(f"| | {n} | {cell(many, one, machine, args.load, 1.0)} |", flush=True)
            if "fixed" in rows:
                # The three one-thread workers share one processor, so that they all meet the same one.
                shared = max(os.sched_getaffinity(0))
                for one in (ours[1], peer, peer_angles):
                    os.sched_setaffinity(one.process.pid, {shared})
                print("\n| fixed, 1 thread | qubits | brantle / Qulacs | brantle ms | Qulacs ms | load1 | stolen | "
                      "brantle / Qulacs setting its angles |\n|---|---|---|---|---|---|---|---|")
                for n in sizes["fixed"]:
                    a = ours[1].time(n, 1, 1)["value"]
                    for other in (peer, peer_angles):
                        b = other.time(n, 1, 1)["value"]
                        if abs(a - b) > 1e-9 * max(1.0, abs(b)):
                            print(f"values differ at {n} qubits: brantle {a!r}, {other.name} {b!r}")
                    mine, theirs, machine = compare(lambda r: ours[1].time(n, 1, r)["times"],
                                               lambda r: peer.time(n, 1, r)["times"], rounds, block)
                    mine2, theirs2, _ = compare(lambda r: ours[1].time(n, 1, r)["times"],
                                                lambda r: peer_angles.time(n, 1, r)["times"], rounds, block)
                    angles_ratio = statistics.median(mine2) / statistics.median(theirs2)
                    print(f"| | {n} | {cell(mine, theirs, machine, args.load, 1.0)} | {angles_ratio:.2f} "
                          f"({1e3 * statistics.median(theirs2):.3g} ms) |", flush=True)
            if "spread" in rows:
                load.start()
                for t in threads_list:
                    print(f"\n| spread, {t} threads, two busy processes | qubits | median / min | median ms | "
                          "min ms | load1 | stolen | median / median on 1 thread | 1 thread ms |\n"
                          "|---|---|---|---|---|---|---|---|---|")
                    for n in sizes["spread"]:
                        stolen = StolenProcessors()
                        times = ours[t].time(n, t, 5 if args.quick else 15)["times"]
                        med, least = statistics.median(times), min(times)
                        flag = "" if med / least <= 1.5 else " (over)"
                        one = statistics.median(ours[t].time(n, 1, 5)["times"])
                        flag_one = "" if med <= one else " (over)"
                        print(f"| | {n} | {med / least:.2f}{flag} | {1e3 * med:.3g} | {1e3 * least:.3g} | "
                              f"{os.getloadavg()[0]:.1f}* | {stolen.value():.2f} | {med / one:.2f}{flag_one} | "
                              f"{1e3 * one:.3g} |", flush=True)
        finally:
            for w in workers:
                w.stop()
            load.stop()
    print(f"\nload average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
