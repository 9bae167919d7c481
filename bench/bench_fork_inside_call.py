"""What a fork costs when a signal handler forks inside a call, against a fork
between calls: how long os.fork() takes in the parent, and how long the call it
came in takes against the same call without a fork (the rest of that call runs
on the forking thread alone). Each child leaves at once (os._exit), so only the
parent's side is timed. Calls: an exact expectation of many terms (the handler
runs between the call's loops), the gradients of three parameter sets (most
handlers run inside a part of a pass's loop, whose other parts the team's
threads hold), an ORACLE's unitarity check (11 qubits, tile by tile), the
expectation of a program of 6,000 gates (its fusion into blocks, then its run)
and of one dense 8-qubit ORACLE gate (parts of a sixteenth of the gate each at
four threads). A call looks at pending signals every 0.1 s, so the calls run
longer than that, and a fork comes at the first look after the alarm. Medians
and maxima over the forks, in ms, with the 1-minute load average.

Run:
  .venv/bin/python bench/bench_fork_inside_call.py [--qubits 22] [--forks 20] [--calls oracle,fusion]
  OMP_WAIT_POLICY=active .venv/bin/python bench/bench_fork_inside_call.py

With a wait policy that never lets idle threads sleep, a fork inside a call
waits a second for the team's threads to be seen asleep. Nothing of this runs in
the test command.
"""

import argparse
import os
import random
import signal
import statistics
import time

import numpy as np

import brantle
import hexlume


def calls(qubits):
    b = brantle.Brantle()
    b.set_Param([2 * qubits])
    for layer in range(2):
        for q in range(qubits):
            b << hexlume.VRY(q, b.Param([layer * qubits + q]))
        for q in range(qubits - 1):
            b << hexlume.CNOT(q, q + 1)
    x = np.linspace(0.1, 1.3, 2 * qubits)
    h = hexlume.Hamiltonian({f"{p}{q} {p}{q + 1}": 1.0 + 0.01 * q for q in range(qubits - 1) for p in "XYZ"})
    sets = np.concatenate([x, 0.5 * x, 0.25 * x])
    circuit = b(x)
    identity = np.eye(2048, dtype=complex)
    return {
        "expectation": lambda: circuit.expval_hamiltonian(h),
        "gradients of 3 sets": lambda: b.get_gradients(sets, h, 3, brantle.ADJOINT_DIFF),
        "oracle check": lambda: hexlume.Oracle(list(range(11)), identity),
        "fusion": fused_program_call(qubits, h),
        "dense gate": dense_gate_call(qubits, h),
    }


def fused_program_call(qubits, h):
    """The expectation of 6,000 random one- and two-qubit gates: fused into blocks first."""
    rng = np.random.default_rng(3)
    b = brantle.Brantle()
    for _ in range(6000):
        if rng.random() < 0.5:
            b << hexlume.RY(int(rng.integers(qubits)), float(rng.uniform(-3, 3)))
        else:
            a, c = (int(q) for q in rng.choice(qubits, 2, replace=False))
            b << hexlume.CNOT(a, c)
    b.set_Param([1])
    circuit = b(np.zeros(1))
    return lambda: circuit.expval_hamiltonian(h)


def dense_gate_call(qubits, h):
    """The expectation after one dense ORACLE gate on eight qubits."""
    rng = np.random.default_rng(5)
    q, _ = np.linalg.qr(rng.normal(size=(256, 256)) + 1j * rng.normal(size=(256, 256)))
    b = brantle.Brantle()
    b << hexlume.Oracle(list(range(qubits - 8, qubits)), q)
    b.set_Param([1])
    circuit = b(np.zeros(1))
    return lambda: circuit.expval_hamiltonian(h)


def fork_and_reap():
    """Seconds os.fork() took in the parent; the child leaves at once."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    took = time.perf_counter() - start
    os.waitpid(pid, 0)
    return took


def inside(call, forks, rng):
    """(fork seconds, call seconds) for calls a SIGALRM handler forked inside once."""
    plain = statistics.median(timed(call) for _ in range(3))
    out = []
    while len(out) < forks:
        took = []
        signal.signal(signal.SIGALRM, lambda signum, frame: took.append(fork_and_reap()) if not took else None)
        signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.0, 0.6) * plain)
        whole = timed(call)
        signal.setitimer(signal.ITIMER_REAL, 0)
        if took:
            out.append((took[0], whole))
    return plain, out


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--qubits", type=int, default=22)
    parser.add_argument("--forks", type=int, default=20)
    parser.add_argument("--calls", default="", help="comma-separated names among " +
                        "expectation, gradients, oracle, fusion, dense (default: all)")
    args = parser.parse_args()
    rng = random.Random(7)
    policy = os.environ.get("OMP_WAIT_POLICY", "the library's default")
    print(f"{args.qubits} qubits, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'all')}, wait policy: {policy}")
    between = []
    work = calls(args.qubits)
    for _ in range(args.forks):
        work["expectation"]()
        between.append(fork_and_reap())
    print(f"between calls: fork {1e3 * statistics.median(between):.2f} ms")
    wanted = [w for w in args.calls.split(",") if w]
    for name, call in work.items():
        if wanted and not any(name.startswith(w) for w in wanted):
            continue
        plain, forks = inside(call, args.forks, rng)
        fork_ms = [1e3 * f for f, _ in forks]
        call_ratio = [whole / plain for _, whole in forks]
        print(f"inside {name}: fork median {statistics.median(fork_ms):.2f} ms, max {max(fork_ms):.2f} ms; "
              f"call without a fork {1e3 * plain:.1f} ms, with one {statistics.median(call_ratio):.2f} times that")
    print(f"load average (1 min): {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
