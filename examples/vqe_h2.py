"""VQE for the hydrogen molecule with adjoint gradients.

The Hamiltonian is H2 in the STO-3G basis at 0.7414 Angstrom, mapped to four
qubits (Jordan-Wigner). The ansatz is hardware-efficient: layers of RY
rotations on every qubit, each angle a labelled element of the ansatz's
parameter, and a ladder of CNOTs. Several random starts are optimised together:
each step makes one grouped call of get_gradients_and_expectation, which returns
the energies and the gradients of all starts by adjoint differentiation, and
moves every start by plain gradient descent. The energy is printed every few
steps, then the error of the best start against the exact ground energy
(NumPy, from the dense Hamiltonian), and finally a noisy, shot-based estimate
of the final circuit.

Run: .venv/bin/python examples/vqe_h2.py
"""

import numpy as np

import brantle
import hexlume

QUBITS = 4
LAYERS = 3
STARTS = 8
STEPS = 1500
LEARNING_RATE = 0.4
SHOTS = 20000

# Coefficients of the qubit Hamiltonian of H2 (STO-3G, 0.7414 Angstrom).
H2_TERMS = {
    "": -0.09886397,
    "Z0": 0.17119775,
    "Z1": 0.17119775,
    "Z2": -0.22278593,
    "Z3": -0.22278593,
    "Z0 Z1": 0.16862219,
    "Z0 Z2": 0.12054482,
    "Z0 Z3": 0.16586702,
    "Z1 Z2": 0.16586702,
    "Z1 Z3": 0.12054482,
    "Z2 Z3": 0.17434844,
    "X0 X1 Y2 Y3": -0.04532220,
    "X0 Y1 Y2 X3": 0.04532220,
    "Y0 X1 X2 Y3": 0.04532220,
    "Y0 Y1 X2 X3": -0.04532220,
}


def dense_hamiltonian(terms):
    """The Hamiltonian as a 2^n x 2^n matrix, qubit q on bit q of the index."""
    paulis = {"X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]), "Z": np.diag([1, -1])}
    h = np.zeros((2**QUBITS, 2**QUBITS), dtype=complex)
    for key, coefficient in terms.items():
        letters = {int(token[1:]): paulis[token[0]] for token in key.split()}
        m = np.eye(1)
        for q in reversed(range(QUBITS)):
            m = np.kron(m, letters.get(q, np.eye(2)))
        h += coefficient * m
    return h


def build_ansatz():
    ansatz = brantle.Brantle()
    ansatz.set_Param([LAYERS + 1, QUBITS], ["layer", "qubit"])
    for layer in range(LAYERS + 1):
        for q in range(QUBITS):
            ansatz << hexlume.VRY(q, ansatz.Param([layer, q], f"theta_{layer}_{q}"))
        if layer < LAYERS:
            for q in range(QUBITS - 1):
                ansatz << hexlume.CNOT(q, q + 1)
    return ansatz


def main():
    rng = np.random.default_rng(11)
    hamiltonian = hexlume.Hamiltonian(H2_TERMS)
    ground = np.linalg.eigvalsh(dense_hamiltonian(H2_TERMS))[0]
    ansatz = build_ansatz()
    shape = tuple(ansatz.get_Param_dims())
    n = ansatz.mutable_parameter_total()
    print(f"H2 on {QUBITS} qubits, {len(H2_TERMS)} Pauli terms; ansatz with {n} parameters of shape {list(shape)}")
    print(f"Exact ground energy (NumPy eigvalsh): {ground:+.10f}\n")

    # All starts in one flat array: one grouped call per step, no per-call warning.
    thetas = rng.uniform(-np.pi, np.pi, size=(STARTS, n))
    for step in range(STEPS + 1):
        result = ansatz.get_gradients_and_expectation(thetas.reshape(-1), hamiltonian, STARTS,
                                                      brantle.ADJOINT_DIFF)
        energies = np.array([energy for energy, _ in result.data()])
        gradients = np.array([grad for _, grad in result.data()])
        if step % 250 == 0:
            print(f"step {step:>5}: best energy {energies.min():+.10f}, "
                  f"error {energies.min() - ground:.2e}, mean over starts {energies.mean():+.6f}")
        if step < STEPS:
            thetas -= LEARNING_RATE * gradients

    best = int(np.argmin(energies))
    error = energies[best] - ground
    print(f"\nBest start: energy {energies[best]:+.10f}, error against the exact ground energy {error:.2e}")

    final = ansatz(thetas[best].reshape(shape))
    exact = final.expval_hamiltonian(hamiltonian)[0]
    noise = hexlume.NoiseModel()
    noise.add_noise(hexlume.NoiseKind.DEPOLARIZING, "CNOT", 0.01)
    noise.add_readout_error([[0.99, 0.01], [0.01, 0.99]])
    print(f"Final circuit under noise (depolarising 0.01 after each CNOT, readout flip 0.01, {SHOTS} shots "
          "per term):", flush=True)
    noisy = final.expval_hamiltonian(hamiltonian, SHOTS, noise)[0]
    print(f"  exact {exact:+.6f}, noisy estimate {noisy:+.6f}, ground {ground:+.6f}")
    if error > 1e-6:
        raise SystemExit(f"VQE did not converge: error {error:.2e}")


if __name__ == "__main__":
    main()
