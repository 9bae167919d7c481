"""Gradients of an 18-qubit ansatz whose fixed blocks hold more than 1000 gates,
among them a three-qubit oracle and multi-controlled gates: the circuits that
Brantle and TarnResult simulate above 17 qubits pass through the transpiler,
while the gradients must stay exact. Compared with the parameter-shift rule,
whose energies come from TarnResult.expval_hamiltonian."""

import numpy as np

import brantle
import hexlume

QUBITS = 18
HAM = hexlume.Hamiltonian({"Z0 Z1": 0.7, "X17": -0.4, "Y5 X9 Z12": 0.3, "Z4": 0.5, "X3 X8": -0.2})


def fixed_block(seed):
    """More than 1000 fixed gates on all 18 qubits."""
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.normal(size=(8, 8)) + 1j * rng.normal(size=(8, 8)))
    c = hexlume.QCircuit()
    c << hexlume.Oracle([0, 5, 9], q) << hexlume.X(4).control([1, 2, 3]) << hexlume.TOFFOLI(6, 7, 8)
    while len(c) < 1010:
        a = int(rng.integers(0, QUBITS - 1))
        c << hexlume.RY(a, float(rng.uniform(-3, 3))) << hexlume.CNOT(a, a + 1) << hexlume.RZ(a + 1, 0.3)
    c << hexlume.Z(17).control([0, 10, 11]) << hexlume.H(13)
    return c


def ansatz():
    b = brantle.Brantle()
    b.set_Param([3])
    p = b.Param
    b << fixed_block(1) << hexlume.VRY(2, p([0])) << fixed_block(2) << hexlume.VRX(7, p([1]))
    b << fixed_block(3) << hexlume.VRZ(12, p([2]))
    return b


def test_gradients_of_a_large_ansatz_equal_the_parameter_shift_rule():
    b = ansatz()
    theta = np.array([0.4, -1.1, 0.9])
    shifts = np.eye(3) * (np.pi / 2)
    sets = np.vstack([theta, theta + shifts, theta - shifts])
    energies = np.array(b(sets.reshape(-1, 3)).expval_hamiltonian(HAM))
    shift_rule = (energies[1:4] - energies[4:7]) / 2

    first = b.get_gradients_and_expectation(theta, HAM, brantle.ADJOINT_DIFF)
    assert abs(first.expectation_val() - energies[0]) < 1e-9
    assert np.max(np.abs(np.array(first.gradients()) - shift_rule)) < 1e-9
    assert np.max(np.abs(shift_rule)) > 1e-3  # the check is not void

    again = b.get_gradients_and_expectation(theta, HAM, brantle.ADJOINT_DIFF)
    assert again.data() == first.data()
