"""Cost of one whole exact call from Python, as a variational loop makes it.

Cases: one RY on the highest qubit and <Z> on it, at 20 and 24 qubits; four
layers of RY and RZ on every qubit with a CNOT chain, and <Z0>, at 20 qubits.
Each call is b(params).expval_hamiltonian(h, used_threads=t). Every thread
count runs in its own process (OMP_NUM_THREADS=t), so the library starts cold
as a user's session would; the first call is reported apart.

Run after building the package: .venv/bin/python bench/bench_fixed_costs.py
Optional arguments: the thread counts to measure (default 1 8).
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np

REPEATS = 15


def load_average():
    return os.getloadavg()[0]


def ry_case(qubits):
    import brantle
    import hexlume

    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(qubits - 1, b.Param([0]))
    return b, hexlume.Hamiltonian({f"Z{qubits - 1}": 1.0}), np.array([[0.3]])


def hea_case(qubits, layers=4):
    import brantle
    import hexlume

    b = brantle.Brantle()
    b.set_Param([layers, qubits, 2])
    for layer in range(layers):
        for q in range(qubits):
            b << hexlume.VRY(q, b.Param([layer, q, 0])) << hexlume.VRZ(q, b.Param([layer, q, 1]))
        for q in range(qubits - 1):
            b << hexlume.CNOT(q, q + 1)
    params = np.random.default_rng(qubits).uniform(-np.pi, np.pi, size=(1, layers, qubits, 2))
    return b, hexlume.Hamiltonian({"Z0": 1.0}), params


def run_child(threads):
    cases = [("ry_z", 20, ry_case), ("ry_z", 24, ry_case), ("hea4", 20, hea_case)]
    for name, qubits, make in cases:
        b, h, params = make(qubits)
        times = []
        for _ in range(REPEATS + 1):
            start = time.perf_counter()
            b(params).expval_hamiltonian(h, used_threads=threads)
            times.append(time.perf_counter() - start)
        first, rest = times[0], times[1:]
        print(f"{name:>5} {qubits:>3} {threads:>3} {1e3 * first:>10.2f} {1e3 * statistics.median(rest):>10.2f} "
              f"{1e3 * min(rest):>10.2f} {load_average():>6.2f}", flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run_child(int(sys.argv[2]))
        return
    counts = [int(a) for a in sys.argv[1:]] or [1, 8]
    print(f"{'case':>5} {'q':>3} {'thr':>3} {'first ms':>10} {'median ms':>10} {'min ms':>10} {'load':>6}")
    for threads in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        subprocess.run([sys.executable, __file__, "--child", str(threads)], env=env, check=True)


if __name__ == "__main__":
    main()
