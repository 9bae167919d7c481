"""Gate factories and gate matrices, checked against matrices built here from
the Pauli matrices."""

import cmath
import math

import numpy as np
import pytest

import hexlume

I2 = np.eye(2, dtype=complex)
PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]], dtype=complex)
PZ = np.array([[1, 0], [0, -1]], dtype=complex)
P1 = np.array([[0, 0], [0, 1]], dtype=complex)  # |1><1|


def op_on(factors, qubits):
    """Kronecker product over `qubits` ascending, the smallest on index bit 0;
    `factors` maps a qubit to its 2x2 factor (identity when absent)."""
    m = np.eye(1, dtype=complex)
    for q in sorted(qubits):
        m = np.kron(factors.get(q, I2), m)
    return m


def rot(pauli, theta):
    """exp(-i theta P / 2) for an involution P."""
    return math.cos(theta / 2) * np.eye(len(pauli)) - 1j * math.sin(theta / 2) * pauli


def phase(theta):
    return np.diag([1, cmath.exp(1j * theta)])


def u4(alpha, beta, gamma, delta):
    return cmath.exp(1j * alpha) * rot(PZ, beta) @ rot(PY, gamma) @ rot(PZ, delta)


def u3(theta, phi, lam):
    return u4((phi + lam) / 2, phi, theta, lam)


def controlled(controls, unitary, qubits):
    """`unitary` (over `qubits`) applied when every control qubit is 1."""
    proj = op_on({c: P1 for c in controls}, qubits)
    return np.eye(len(proj)) - proj + proj @ unitary


def one_qubit(matrix):
    return lambda q: ({q[0]: matrix}, [q[0]])


def reference(name, params, qubits):
    """The gate's unitary over `qubits`, ascending, smallest qubit on bit 0."""
    qs = list(qubits)
    one = {
        "I": I2, "X": PX, "Y": PY, "Z": PZ, "H": (PX + PZ) / math.sqrt(2),
        "X1": rot(PX, math.pi / 2), "Y1": rot(PY, math.pi / 2), "Z1": rot(PZ, math.pi / 2),
        "T": phase(math.pi / 4), "S": phase(math.pi / 2),
    }
    if name in one:
        return one[name]
    if name in ("P", "U1"):
        return phase(*params)
    if name in ("RX", "RY", "RZ"):
        return rot({"RX": PX, "RY": PY, "RZ": PZ}[name], *params)
    if name == "RPhi":
        theta, phi = params
        return rot(math.cos(phi) * PX + math.sin(phi) * PY, theta)
    if name == "U2":
        return u3(math.pi / 2, *params)
    if name == "U3":
        return u3(*params)
    if name == "U4":
        return u4(*params)
    if name in ("CNOT", "CZ", "CP", "CU"):
        c, t = qs
        target = {"CNOT": PX, "CZ": PZ}.get(name)
        if name == "CP":
            target = phase(*params)
        if name == "CU":
            target = u4(*params)
        return controlled([c], op_on({t: target}, qs), qs)
    if name == "TOFFOLI":
        c0, c1, t = qs
        return controlled([c0, c1], op_on({t: PX}, qs), qs)
    a, b = qs
    pair = lambda pa, pb: op_on({a: pa, b: pb}, qs)
    xx_yy = pair(PX, PX) + pair(PY, PY)
    if name == "SWAP":
        return (np.eye(4) + pair(PX, PX) + pair(PY, PY) + pair(PZ, PZ)) / 2
    if name in ("ISWAP", "SQISWAP"):
        # exp(i alpha K) with K = (XX + YY) / 2, whose square projects onto span{|01>, |10>}.
        alpha = math.pi / 2 if name == "ISWAP" else math.pi / 4
        k = xx_yy / 2
        return np.eye(4) - k @ k + math.cos(alpha) * k @ k + 1j * math.sin(alpha) * k
    paulis = {"RXX": (PX, PX), "RYY": (PY, PY), "RZZ": (PZ, PZ), "RZX": (PZ, PX)}[name]
    return rot(pair(*paulis), *params)


def test_iswap_references_are_the_textbook_matrices():
    # The exponentials above are easy to get wrong; pin them once.
    r = 1 / math.sqrt(2)
    iswap = np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])
    sqiswap = np.array([[1, 0, 0, 0], [0, r, r * 1j, 0], [0, r * 1j, r, 0], [0, 0, 0, 1]])
    assert np.allclose(reference("ISWAP", [], [0, 1]), iswap)
    assert np.allclose(reference("SQISWAP", [], [0, 1]), sqiswap)


# name, qubits, angles, gate type, qubits in the type's own matrix order
# (the position of each listed qubit: CNOT-like gates put the first on the high bit).
GATES = [
    ("I", [3], [], 2, [0]),
    ("X", [3], [], 3, [0]),
    ("Y", [3], [], 4, [0]),
    ("Z", [3], [], 5, [0]),
    ("X1", [3], [], 6, [0]),
    ("Y1", [3], [], 7, [0]),
    ("Z1", [3], [], 8, [0]),
    ("H", [3], [], 9, [0]),
    ("T", [3], [], 10, [0]),
    ("S", [3], [], 11, [0]),
    ("P", [1], [0.7], 13, [0]),
    ("RX", [1], [0.7], 14, [0]),
    ("RY", [1], [0.7], 15, [0]),
    ("RZ", [1], [0.7], 16, [0]),
    ("RPhi", [1], [0.7, -1.1], 17, [0]),
    ("U1", [1], [0.7], 18, [0]),
    ("U2", [1], [0.4, -1.3], 19, [0]),
    ("U3", [1], [0.7, 0.4, -1.3], 20, [0]),
    ("U4", [1], [0.2, 0.7, 0.4, -1.3], 21, [0]),
    ("CNOT", [4, 1], [], 24, [1, 0]),
    ("CNOT", [1, 4], [], 24, [1, 0]),
    ("CZ", [4, 1], [], 25, [1, 0]),
    ("CP", [1, 4], [0.9], 27, [1, 0]),
    ("CU", [4, 1], [0.2, 0.7, 0.4, -1.3], 26, [1, 0]),
    ("CU", [1, 4], [0.2, 0.7, 0.4, -1.3], 26, [1, 0]),
    ("SWAP", [4, 1], [], 35, [1, 0]),
    ("ISWAP", [4, 1], [], 33, [1, 0]),
    ("SQISWAP", [1, 4], [], 34, [1, 0]),
    ("RXX", [4, 1], [0.9], 30, [1, 0]),
    ("RYY", [4, 1], [0.9], 29, [1, 0]),
    ("RZZ", [1, 4], [0.9], 31, [1, 0]),
    ("RZX", [4, 1], [0.9], 32, [0, 1]),
    ("RZX", [1, 4], [0.9], 32, [0, 1]),
    ("TOFFOLI", [0, 1, 2], [], 37, [2, 1, 0]),
    ("TOFFOLI", [5, 2, 3], [], 37, [2, 1, 0]),
]


@pytest.mark.parametrize("name, qubits, angles, gate_type, own_order", GATES)
def test_factory_builds_the_gate_and_its_matrices(name, qubits, angles, gate_type, own_order):
    gate = getattr(hexlume, name)(*qubits, *angles)
    assert isinstance(gate, hexlume.QGate)
    assert gate.gate_type == gate_type
    assert gate.name == ("RPHI" if name == "RPhi" else name)
    assert gate.qubits == qubits
    assert gate.control_qubits == []
    assert gate.parameters == pytest.approx(angles)
    assert not gate.is_dagger()

    expanded = gate.matrix()
    assert expanded.dtype == np.complex128
    assert np.allclose(expanded, reference(name, angles, qubits))
    assert np.allclose(gate.matrix(expanded=False), reference(name, angles, own_order))


@pytest.mark.parametrize(
    "gate, controls, name, angles",
    [
        (hexlume.X(5), [2, 7], "X", []),
        (hexlume.CNOT(1, 4), [0], "CNOT", []),
        (hexlume.RZX(5, 2, 0.8), [3], "RZX", [0.8]),
        (hexlume.U3(2, 0.3, 1.2, -0.5), [6, 0], "U3", [0.3, 1.2, -0.5]),
        (hexlume.TOFFOLI(4, 0, 2), [1], "TOFFOLI", []),
    ],
)
def test_controls_and_dagger_in_the_expanded_matrix(gate, controls, name, angles):
    all_qubits = gate.qubits + controls
    lifted = lift(reference(name, angles, gate.qubits), sorted(gate.qubits), all_qubits)
    expected = controlled(controls, lifted, all_qubits)

    ctrl = gate.control(controls)
    assert ctrl.control_qubits == controls
    assert gate.control_qubits == []  # the original is untouched
    assert np.allclose(ctrl.matrix(), expected)
    assert np.allclose(ctrl.dagger().matrix(), expected.conj().T)
    assert ctrl.dagger().is_dagger() and not ctrl.is_dagger()
    # Without expansion: the type's matrix alone, controls and dagger ignored.
    assert np.allclose(ctrl.dagger().matrix(False), gate.matrix(False))


def lift(matrix, qubits, all_qubits):
    """`matrix` over the ascending `qubits`, as an operator over the ascending `all_qubits`."""
    positions = [sorted(all_qubits).index(q) for q in qubits]
    n = len(all_qubits)
    full = np.zeros((2**n, 2**n), dtype=complex)
    mask = sum(1 << p for p in positions)
    for col in range(2**n):
        sub_col = sum(((col >> p) & 1) << i for i, p in enumerate(positions))
        for sub_row in range(2 ** len(qubits)):
            row = (col & ~mask) | sum(((sub_row >> i) & 1) << p for i, p in enumerate(positions))
            full[row, col] += matrix[sub_row, sub_col]
    return full


def test_control_adds_to_existing_controls_and_refuses_a_target():
    gate = hexlume.H(0).control([1]).control([2, 1])
    assert gate.control_qubits == [1, 2]
    with pytest.raises(ValueError, match="target"):
        hexlume.CNOT(0, 1).control([1])


def random_unitary(dim, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / abs(np.diag(r)))


@pytest.mark.parametrize("qubits", [[3], [5, 2], [2, 5], [4, 0, 2], [1, 3, 0]])
def test_oracle_places_its_ith_qubit_on_index_bit_i(qubits):
    factors = {q: random_unitary(2, seed) for seed, q in enumerate(qubits)}
    # Stored matrix: qubits[0] on bit 0, so the last listed qubit is the first kron factor.
    stored = np.eye(1)
    for q in qubits:
        stored = np.kron(factors[q], stored)
    gate = hexlume.Oracle(qubits, stored)
    assert gate.name == "ORACLE" and gate.qubits == qubits
    assert np.allclose(gate.matrix(expanded=False), stored)
    assert np.allclose(gate.matrix(), op_on(factors, qubits))


@pytest.mark.parametrize(
    "qubits, matrix, error",
    [
        ([0], np.eye(4), ValueError),  # wrong size
        ([0, 1], np.eye(2), ValueError),
        ([0], [[1, 1], [0, 1]], ValueError),  # not unitary
        ([1, 1], np.eye(4), ValueError),  # a qubit twice
        ([], np.eye(1), ValueError),
        ([0], [1, 0], ValueError),  # not 2-D
        ([0], [["a", "b"], ["c", "d"]], TypeError),
    ],
)
def test_oracle_refusals(qubits, matrix, error):
    with pytest.raises(error):
        hexlume.Oracle(qubits, matrix)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: hexlume.CNOT(2, 2), ValueError),
        (lambda: hexlume.SWAP(1, 1), ValueError),
        (lambda: hexlume.TOFFOLI(0, 1, 0), ValueError),
        (lambda: hexlume.H(-1), TypeError),
        (lambda: hexlume.RX(0, "a"), TypeError),
        (lambda: hexlume.QGate(), TypeError),
    ],
)
def test_factory_refusals(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "gate, text",
    [
        (hexlume.H(0), "H q[0]\n"),
        (hexlume.RZ(0, 0.5).control([1]).dagger(), "CONTROL q[1]\nDAGGER\nRZ q[0],(0.50000000)\nENDDAGGER\nENDCONTROL\n"),
        (hexlume.CP(2, 3, 1.25), "CR q[2],q[3],(1.25000000)\n"),
        (hexlume.CNOT(0, 1), "CNOT q[0],q[1]\n"),
    ],
)
def test_gate_text(gate, text):
    assert str(gate) == text
