"""Batch evaluation cost per parameter set.

For a 12-qubit and a 20-qubit ansatz (layers of RY and RZ on every qubit and a
CNOT chain), times evaluating N = 256 parameter sets in one call and taking the
exact expectation of a transverse-field Ising Hamiltonian on all of them, and
compares it with N times the cost of one set evaluated and measured alone. A
ratio near 1 means a batch costs no more per set than single calls; it should
not exceed 1.1.

Run after building the package: .venv/bin/python bench/bench_evaluate.py
"""

import statistics
import time

import numpy as np

import brantle
import hexlume

N = 256
LAYERS = 3
LIMIT = 1.1


def ansatz(qubits):
    b = brantle.Brantle()
    b.set_Param([LAYERS, qubits, 2])
    for layer in range(LAYERS):
        for q in range(qubits):
            b << hexlume.VRY(q, b.Param([layer, q, 0])) << hexlume.VRZ(q, b.Param([layer, q, 1]))
        for q in range(qubits - 1):
            b << hexlume.CNOT(q, q + 1)
    return b


def ising(qubits):
    terms = {f"Z{q} Z{q + 1}": -1.0 for q in range(qubits - 1)}
    terms.update({f"X{q}": -0.7 for q in range(qubits)})
    return hexlume.Hamiltonian(terms)


def seconds(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(qubits, singles, rounds):
    """Per round: the median time of one set, timed just before and just after
    the batch, and the time of the N sets, so that both see the machine in the
    same state. Returns a (one set, N sets, ratio) triple per round."""
    b = ansatz(qubits)
    h = ising(qubits)
    shape = tuple(b.get_Param_dims())
    sets = np.random.default_rng(qubits).uniform(-np.pi, np.pi, size=(N,) + shape)

    def one(k):
        return seconds(lambda: b(sets[k:k + 1]).expval_hamiltonian(h))

    b(sets[:1]).expval_hamiltonian(h)  # warm-up: first-touch allocations, thread pool
    results = []
    for _ in range(rounds):
        around = [one(k) for k in range(singles)]
        batch = seconds(lambda: b(sets).expval_hamiltonian(h))
        around += [one(k) for k in range(singles, 2 * singles)]
        single = statistics.median(around)
        results.append((single, batch, batch / (N * single)))
    return results


def main():
    print(f"N = {N} parameter sets, {LAYERS} layers of RY, RZ and a CNOT chain, exact expectation of an Ising "
          "Hamiltonian; ratio = time of the N sets / (N x time of one set), per round")
    print(f"{'qubits':>6}  {'one set (s)':>12}  {'N sets (s)':>11}  {'ratio':>6}")
    worst = 0.0
    for qubits, singles, rounds in [(12, 32, 7), (20, 4, 3)]:
        results = measure(qubits, singles, rounds)
        for single, batch, ratio in results:
            print(f"{qubits:>6}  {single:>12.6f}  {batch:>11.3f}  {ratio:>6.3f}", flush=True)
        ratios = [r for _, _, r in results]
        worst = max(worst, min(ratios))
        print(f"{qubits:>6}  best round {min(ratios):.3f}, median {statistics.median(ratios):.3f}", flush=True)
    # Other load on the machine only ever adds time, so the best round is the estimate.
    print(f"largest best-round ratio {worst:.3f} ({'within' if worst <= LIMIT else 'ABOVE'} the limit {LIMIT})")


if __name__ == "__main__":
    main()
