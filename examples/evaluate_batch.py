"""Evaluate a small ansatz for many parameter sets at once.

A 4-qubit ansatz (layers of RY and RZ rotations on every qubit, each angle a
labelled element of the ansatz's parameter, then a chain of CNOTs) is evaluated
for whole batches of parameter sets: each call gives one TarnResult holding a
circuit per set, and the energies of a transverse-field Ising Hamiltonian are
taken on all of them at once.

First a batch of 256 random sets picks a starting point. Then gradient descent
runs on batches of shifted sets: every angle enters one rotation, so the
parameter-shift rule dE/dt_i = (E(t + pi/2 e_i) - E(t - pi/2 e_i)) / 2 is exact
and one batch of 2n sets gives the whole gradient. The energies found are
printed next to the exact ground energy, computed here with NumPy from the dense
Hamiltonian, and estimated again under a noise model from a finite number of
shots.

Run: .venv/bin/python examples/evaluate_batch.py
"""

import numpy as np

import brantle
import hexlume

QUBITS = 4
LAYERS = 3
J, FIELD = 1.0, 0.7  # H = -J sum Z_q Z_q+1 - FIELD sum X_q (open chain)
RANDOM_SETS = 256
STEPS = 80
LEARNING_RATE = 0.15
SHOTS = 4000


def ising_terms():
    terms = {f"Z{q} Z{q + 1}": -J for q in range(QUBITS - 1)}
    terms.update({f"X{q}": -FIELD for q in range(QUBITS)})
    return terms


def dense_ground_energy(terms):
    """Smallest eigenvalue of the Hamiltonian as a 2^n x 2^n matrix (qubit q on index bit q)."""
    paulis = {"X": np.array([[0, 1], [1, 0]]), "Z": np.diag([1, -1])}
    h = np.zeros((2**QUBITS, 2**QUBITS))
    for key, coefficient in terms.items():
        letters = {int(token[1:]): paulis[token[0]] for token in key.split()}
        m = np.eye(1)
        for q in reversed(range(QUBITS)):  # highest qubit on the highest index bit
            m = np.kron(m, letters.get(q, np.eye(2)))
        h += coefficient * m
    return np.linalg.eigvalsh(h)[0]


def build_ansatz():
    """Parameter dims (layer, qubit, axis): axis 0 is the RY angle, axis 1 the RZ angle."""
    ansatz = brantle.Brantle()
    ansatz.set_Param([LAYERS, QUBITS, 2], ["layer", "qubit", "axis"])
    for layer in range(LAYERS):
        for q in range(QUBITS):
            ansatz << hexlume.VRY(q, ansatz.Param([layer, q, 0], f"ry_{layer}_{q}"))
            ansatz << hexlume.VRZ(q, ansatz.Param([layer, q, 1], f"rz_{layer}_{q}"))
        for q in range(QUBITS - 1):
            ansatz << hexlume.CNOT(q, q + 1)
    return ansatz


def main():
    rng = np.random.default_rng(7)
    terms = ising_terms()
    hamiltonian = hexlume.Hamiltonian(terms)
    ground = dense_ground_energy(terms)
    ansatz = build_ansatz()
    shape = tuple(ansatz.get_Param_dims())
    n = ansatz.mutable_parameter_total()
    print(f"Ansatz: {QUBITS} qubits, {LAYERS} layers, {n} parameters of shape {list(shape)}")
    print(f"Hamiltonian: {hamiltonian}")
    print(f"Exact ground energy (NumPy eigvalsh): {ground:+.6f}\n")

    # One call evaluates every set: the array's leading dim is the batch.
    sets = rng.uniform(-np.pi, np.pi, size=(RANDOM_SETS,) + shape)
    energies = np.array(ansatz(sets).expval_hamiltonian(hamiltonian))
    start = sets[np.argmin(energies)]
    print(f"{RANDOM_SETS} random sets: lowest energy {energies.min():+.6f}, median {np.median(energies):+.6f}")

    # Gradient descent; each step evaluates the 2n shifted sets as one batch of shape (2, n) + shape.
    theta = start.reshape(-1).copy()
    shifts = np.eye(n) * (np.pi / 2)
    for step in range(1, STEPS + 1):
        shifted = np.stack([theta + shifts, theta - shifts]).reshape((2, n) + shape)
        result = ansatz(shifted)
        plus_minus = np.array(result.expval_hamiltonian(hamiltonian)).reshape(2, n)
        theta -= LEARNING_RATE * (plus_minus[0] - plus_minus[1]) / 2
        if step % 20 == 0:
            energy = ansatz(theta.reshape(shape)).expval_hamiltonian(hamiltonian)[0]
            print(f"gradient step {step:>3} (batches of {2 * n} sets): energy {energy:+.6f}")

    final = ansatz(np.stack([start, theta.reshape(shape)]))
    exact = final.expval_hamiltonian(hamiltonian)
    noise = hexlume.NoiseModel()
    noise.add_noise(hexlume.NoiseKind.DEPOLARIZING, "CNOT", 0.02)
    noise.add_readout_error([[0.98, 0.02], [0.02, 0.98]])
    print(f"\nUnder noise: depolarising 0.02 after each CNOT, readout flip 0.02, {SHOTS} shots per term.",
          flush=True)
    # The circuits hold no measurements: the simulator measures every qubit and says so on stderr.
    noisy = final.expval_hamiltonian(hamiltonian, SHOTS, noise)

    print("  parameter set                exact energy   noisy estimate   ground energy")
    for k, name in enumerate(["best random set", f"after {STEPS} gradient steps"]):
        print(f"  {name:<27}  {exact[k]:+12.6f}   {noisy[k]:+14.6f}   {ground:+13.6f}")


if __name__ == "__main__":
    main()
