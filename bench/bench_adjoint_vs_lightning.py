"""Adjoint gradients: brantle against PennyLane's lightning.qubit on the same circuit.

A hardware-efficient ansatz (layers of RY and RZ on every qubit, then a CNOT
ladder) and a Hamiltonian of 2n terms (Z on every qubit, X X on neighbours) are
built in both libraries. The script checks that both adjoint gradients agree to
1e-9 and prints the median time of one energy-and-gradient call in each, and
brantle's ratio of that time to one exact expectation value of the same circuit.

Needs pennylane and pennylane-lightning in the same environment (pip install
pennylane pennylane-lightning); they are not a dependency of brantle or its tests.

Run: .venv/bin/python bench/bench_adjoint_vs_lightning.py
"""

import time

import numpy as np

import brantle
import hexlume

try:
    import pennylane as qml
except ImportError:  # pragma: no cover - optional benchmark dependency
    qml = None


def terms(n):
    t = {f"Z{q}": 0.5 + 0.1 * q for q in range(n)}
    t.update({f"X{q} X{q + 1}": 0.3 - 0.02 * q for q in range(n - 1)})
    t[f"X{n - 1} X0"] = 0.25
    return t


def brantle_ansatz(n, layers):
    ansatz = brantle.Brantle()
    ansatz.set_Param([layers, n, 2], ["layer", "qubit", "axis"])
    for layer in range(layers):
        for q in range(n):
            ansatz << hexlume.VRY(q, ansatz.Param([layer, q, 0]))
            ansatz << hexlume.VRZ(q, ansatz.Param([layer, q, 1]))
        for q in range(n - 1):
            ansatz << hexlume.CNOT(q, q + 1)
    return ansatz


def lightning_qnode(n, layers, hamiltonian_terms):
    device = qml.device("lightning.qubit", wires=n)
    paulis = {"X": qml.PauliX, "Z": qml.PauliZ}
    coefficients, observables = [], []
    for key, c in hamiltonian_terms.items():
        ops = [paulis[token[0]](int(token[1:])) for token in key.split()]
        observables.append(qml.prod(*ops) if len(ops) > 1 else ops[0])
        coefficients.append(c)
    h = qml.Hamiltonian(coefficients, observables)

    @qml.qnode(device, diff_method="adjoint")
    def circuit(theta):
        for layer in range(layers):
            for q in range(n):
                qml.RY(theta[layer, q, 0], wires=q)
                qml.RZ(theta[layer, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(h)

    return circuit


def median_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def main():
    rng = np.random.default_rng(5)
    print(f"{'qubits':>6} {'layers':>6} {'params':>6} {'brantle ms':>11} {'lightning ms':>13} "
          f"{'lightning/brantle':>18} {'brantle grad/expval':>20} {'max |grad diff|':>16}")
    for n, layers in [(16, 4), (16, 8), (20, 4), (20, 8)]:
        t = terms(n)
        hamiltonian = hexlume.Hamiltonian(t)
        ansatz = brantle_ansatz(n, layers)
        theta = rng.uniform(-np.pi, np.pi, size=(layers, n, 2))
        flat = theta.reshape(-1)
        repeats = 5 if n < 20 else 3

        result = ansatz.get_gradients_and_expectation(flat, hamiltonian, brantle.ADJOINT_DIFF)
        ours = np.array(result.gradients())
        t_ours = median_time(lambda: ansatz.get_gradients_and_expectation(flat, hamiltonian, brantle.ADJOINT_DIFF),
                             repeats)
        t_expval = median_time(lambda: ansatz(theta).expval_hamiltonian(hamiltonian), repeats)

        if qml is not None:
            circuit = lightning_qnode(n, layers, t)
            params = qml.numpy.array(theta, requires_grad=True)
            theirs = np.array(qml.grad(circuit)(params)).reshape(-1)
            energy_theirs = float(circuit(params))
            if abs(energy_theirs - result.expectation_val()) > 1e-9:
                raise SystemExit(f"energies differ: {energy_theirs} vs {result.expectation_val()}")
            diff = float(np.max(np.abs(theirs - ours)))
            if diff > 1e-9:
                raise SystemExit(f"gradients differ by {diff:.2e}")
            t_theirs = median_time(lambda: qml.grad(circuit)(params), repeats)
            print(f"{n:>6} {layers:>6} {flat.size:>6} {1e3 * t_ours:>11.2f} {1e3 * t_theirs:>13.2f} "
                  f"{t_theirs / t_ours:>18.2f} {t_ours / t_expval:>20.2f} {diff:>16.1e}")
        else:
            print(f"{n:>6} {layers:>6} {flat.size:>6} {1e3 * t_ours:>11.2f} {'-':>13} {'-':>18} "
                  f"{t_ours / t_expval:>20.2f} {'-':>16}")


if __name__ == "__main__":
    main()
