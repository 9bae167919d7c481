"""Calls under an address-space limit (RLIMIT_AS): each point runs one call in a
child process started under `prlimit --as`, with the limit in 16 MiB steps
around what the call's states need beside what the process maps before it.
A point passes when the child ends by itself and the call either gives the
value of the same call without a limit or is refused with the memory message;
a process death or a MemoryError without that message is a fault.

Kinds: exact expectations ("exp"), adjoint gradients ("grad") and readout-noise
estimates of 2^20 shots ("noisy"), each after 0-2 calls on smaller states whose
states stay cached, on 1, 4 and 8 OpenMP threads.

    .venv/bin/python bench/sweep_address_space_limit.py            # the whole sweep
    .venv/bin/python bench/sweep_address_space_limit.py --quick    # a few points per kind

Points whose states take more than --parallel-below qubits run one at a time;
smaller ones run --jobs at once.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import resource
import subprocess
import sys
import time

MIB = 1 << 20
MEMORY_MESSAGE = "bytes of memory are available"
SIZES = {"exp": range(20, 28), "grad": range(20, 25), "noisy": range(20, 24)}
STEPS = range(-4, 9)  # limit = mapped + need + step * 16 MiB; points are named by MiB above the need
MIN_ROOM = 8 * MIB  # a lower limit leaves no room for the interpreter's own objects
# How a point shows in the per-case lines: ran, refused, or a fault.
SHOWN = {"ran": "=", "refused": "r", "death": "DEATH", "bare MemoryError": "BARE", "other error": "ERROR",
         "wrong value": "WRONG"}


def state_need(kind, qubits):
    """Bytes of the states the call holds at once."""
    return (32 if kind == "grad" else 16) << qubits


def run_point(kind, qubits, cached, probe):
    """In the child: the cached calls, then the call itself; prints one JSON line."""
    import numpy as np
    import brantle
    import hexlume

    def ansatz(n):
        b = brantle.Brantle()
        b.set_Param([n])
        for q in range(n):
            b << hexlume.VRY(q, b.Param([q]))
        for q in range(n - 1):
            b << hexlume.CNOT(q, q + 1)
        return b, np.linspace(0.1, 0.9, n)

    ham = hexlume.Hamiltonian({"Z0": 1.0, "X1": 0.5, "Z2 Z3": -0.25})
    model = hexlume.NoiseModel()
    model.add_readout_error([[0.9, 0.1], [0.2, 0.8]])
    out = {}
    try:
        for c in range(cached):  # smaller states the cache keeps
            b, x = ansatz(qubits - 1 - c)
            b(x).expval_hamiltonian(ham)
        b, x = ansatz(qubits)
        out["mapped"] = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        if not probe:
            if kind == "exp":
                out["value"] = b(x).expval_hamiltonian(ham)[0]
            elif kind == "grad":
                g = b.get_gradients_and_expectation(x, ham, brantle.ADJOINT_DIFF)
                out["value"] = [g.expectation_val()] + list(g.gradients())
            else:
                out["value"] = b(x).expval_hamiltonian(ham, 2**20, model)[0]
    except MemoryError as e:
        out["error"] = ["MemoryError", str(e)]
    except Exception as e:  # noqa: BLE001 - every refusal is reported
        out["error"] = [type(e).__name__, str(e)]
    print(json.dumps(out), flush=True)


def child(args, threads, limit=None):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = [sys.executable, __file__, "--point"] + [str(a) for a in args]
    if limit is not None:
        command = ["prlimit", f"--as={limit}", "--"] + command
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)


def verdict(kind, done, reference):
    """'ran', 'refused', or the fault: 'death', 'bare MemoryError', 'other error', 'wrong value'."""
    if done.returncode != 0 or not done.stdout.strip():
        return "death"
    out = json.loads(done.stdout.strip().splitlines()[-1])
    if "error" in out:
        name, text = out["error"]
        if MEMORY_MESSAGE in text:
            return "refused"
        return "bare MemoryError" if name == "MemoryError" else "other error"
    if kind == "noisy":  # shots drawn from the system's seed: within 8 sigma of the reference
        return "ran" if abs(out["value"] - reference["value"]) < 0.02 else "wrong value"
    return "ran" if out["value"] == reference["value"] else "wrong value"


def sweep_case(kind, qubits, cached, threads, steps):
    probe = child([kind, qubits, cached, 1], threads)
    reference = child([kind, qubits, cached, 0], threads)
    if probe.returncode != 0 or reference.returncode != 0:
        raise RuntimeError(f"{kind} {qubits} without a limit failed: {probe.stderr[-2000:]}{reference.stderr[-2000:]}")
    mapped = json.loads(probe.stdout.strip().splitlines()[-1])["mapped"]
    ref = json.loads(reference.stdout.strip().splitlines()[-1])
    results = []
    need = state_need(kind, qubits)
    # Steps that would leave less than MIN_ROOM give one point at MIN_ROOM.
    for room in sorted({max(MIN_ROOM, need + step * 16 * MIB) for step in steps}):
        done = child([kind, qubits, cached, 0], threads, mapped + room)
        v = verdict(kind, done, ref)
        detail = done.stderr.strip().splitlines()[-1:] + done.stdout.strip().splitlines()[-1:]
        results.append(((room - need) // MIB, v, detail if v not in ("ran", "refused") else []))
    return (kind, qubits, cached, threads), results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--point", nargs=4, help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="20-21 qubits, steps -1..3, 8 threads")
    parser.add_argument("--kinds", default="exp,grad,noisy")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--parallel-below", type=int, default=24)
    args = parser.parse_args()
    if args.point:
        kind, qubits, cached, probe = args.point
        run_point(kind, int(qubits), int(cached), probe == "1")
        return

    steps = range(-1, 4) if args.quick else STEPS
    cases = []
    for kind in args.kinds.split(","):
        for qubits in (range(20, 22) if args.quick else SIZES[kind]):
            for cached in ((0, 2) if args.quick else (0, 1, 2)):
                for threads in ((8,) if args.quick else (1, 4, 8)):
                    cases.append((kind, qubits, cached, threads))
    small = [c for c in cases if c[1] < args.parallel_below]
    large = [c for c in cases if c[1] >= args.parallel_below]
    start = time.time()
    print(f"load before: {os.getloadavg()}", flush=True)
    counts = collections.Counter()
    per_kind = collections.defaultdict(collections.Counter)
    faults = []

    def note(case, results):
        for step, v, detail in results:
            counts[v] += 1
            per_kind[case[0]][v] += 1
            if v not in ("ran", "refused"):
                faults.append((case, step, v, detail))
        print(case, " ".join(f"{mib:+d}:{SHOWN[v]}" for mib, v, _ in results), flush=True)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for case, results in pool.map(lambda c: sweep_case(*c, steps), small):
            note(case, results)
    for c in large:
        note(*sweep_case(*c, steps))
    print(f"load after: {os.getloadavg()}; {time.time() - start:.0f} s")
    print(f"points: {sum(counts.values())}; " + ", ".join(f"{k}: {n}" for k, n in sorted(counts.items())))
    for kind, c in per_kind.items():
        print(f"  {kind}: " + ", ".join(f"{k}: {n}" for k, n in sorted(c.items())))
    for fault in faults:
        print("FAULT", fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
