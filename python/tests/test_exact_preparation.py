"""Programs of 18 qubits or more are prepared (expanded, merged, fused) before
they run. The prepared program must give the values of the program as written:
the same ansatz widened from 17 to 18 or more qubits (H H on the last qubit)
must keep its energies to rounding, also where its blocks lie next to the
identity or next to a special two-qubit family, and the forward value must
agree with the adjoint gradient, which runs the program unprepared."""

import itertools

import numpy as np
import pytest

import brantle
import hexlume as hx


def pauli_sum(qubits, seed):
    """Every Pauli word on `qubits` with a random weight."""
    r = np.random.default_rng(seed)
    return {
        " ".join(f"{l}{q}" for q, l in zip(qubits, w) if l != "I"): float(r.normal())
        for w in itertools.product("IXYZ", repeat=len(qubits))
        if set(w) != {"I"}
    }


def energy(n, body, terms):
    """<H> after `body(b)` on a register widened to n qubits."""
    b = brantle.Brantle()
    b.set_Param([1])
    b << hx.H(n - 1) << hx.H(n - 1)
    body(b)
    return b(np.zeros(1)).expval_hamiltonian(hx.Hamiltonian(terms))[0]


def u3s(seed, qubits):
    ang = np.random.default_rng(seed).uniform(-3, 3, (len(qubits), 3))

    def add(b):
        for q, a in zip(qubits, ang):
            b << hx.U3(q, *a)

    return add


def test_a_small_rotation_between_cnots_keeps_its_local_gates():
    # After random U3 gates: CNOT RY(4e-7) CNOT RZ(4e-7). Taken for a product
    # and split with the wrong signs, the block gained a Z on qubit 1.
    spread = u3s(12, [0, 1])

    def body(b):
        spread(b)
        b << hx.CNOT(0, 1) << hx.RY(1, 4e-7) << hx.CNOT(0, 1) << hx.RZ(0, 4e-7)

    for terms in (pauli_sum([0, 1], 12), {"X1": 1.0}, {"Y1": 1.0}):
        at_17 = energy(17, body, terms)
        for n in (16, 18, 19):
            assert energy(n, body, terms) == pytest.approx(at_17, abs=1e-10), (n, terms)


BLOCKS = {
    "CNOT RZ CNOT": lambda b, t: b << hx.CNOT(0, 1) << hx.RZ(1, t) << hx.CNOT(0, 1),
    "CNOT RY CNOT": lambda b, t: b << hx.CNOT(0, 1) << hx.RY(1, t) << hx.CNOT(0, 1),
    "CNOT RX(control) CNOT": lambda b, t: b << hx.CNOT(0, 1) << hx.RX(0, t) << hx.CNOT(0, 1),
    "CZ RX CZ": lambda b, t: b << hx.CZ(0, 1) << hx.RX(1, t) << hx.CZ(0, 1),
}


@pytest.mark.parametrize("shape", sorted(BLOCKS))
def test_blocks_near_the_identity_give_the_17_qubit_energy(shape):
    r = np.random.default_rng(7)
    terms = pauli_sum([0, 1], 3)
    for case in range(6):
        theta = float(10 ** r.uniform(-9, -3))
        spread = u3s(100 + case, [0, 1])

        def body(b, theta=theta, spread=spread):
            spread(b)
            BLOCKS[shape](b, theta)

        at_17 = energy(17, body, terms)
        assert energy(18, body, terms) == pytest.approx(at_17, abs=1e-10), theta


@pytest.mark.parametrize("theta", [1e-6, 2e-6, 3e-6])
def test_a_rotation_of_a_microradian_inside_a_block_is_kept(theta):
    def body(b):
        b << hx.CNOT(0, 1) << hx.RX(1, theta) << hx.CNOT(0, 1)

    for n in (17, 18, 19, 20):
        assert energy(n, body, {"Y1": 1.0}) == pytest.approx(-np.sin(theta), abs=1e-12), n


def xx_zz(c):
    """exp(i(pi/4 XX + c ZZ)), next to the CNOT family for small c."""
    x = np.array([[0, 1], [1, 0]])
    z = np.diag([1, -1])
    h = np.pi / 4 * np.kron(x, x) + c * np.kron(z, z)
    w, v = np.linalg.eigh(h)
    return (v * np.exp(1j * w)) @ v.conj().T


@pytest.mark.parametrize("c", [1e-5, 3e-5, 1e-4])
def test_a_controlled_oracle_next_to_a_special_family_is_not_snapped(c):
    spread = u3s(5, [0, 1, 2])

    def body(b):
        spread(b)
        b << hx.Oracle([0, 1], xx_zz(c)).control([2])

    terms = pauli_sum([0, 1, 2], 5)
    at_17 = energy(17, body, terms)
    for n in (18, 19, 20):
        assert energy(n, body, terms) == pytest.approx(at_17, abs=1e-12), n


@pytest.mark.parametrize("eps", [5e-8, 1e-6])
def test_a_wide_oracle_near_the_identity_is_kept(eps):
    rx = np.array([[np.cos(eps), -1j * np.sin(eps)], [-1j * np.sin(eps), np.cos(eps)]])
    u = np.kron(np.eye(4), rx)  # RX(2 eps) on the first listed qubit

    def body(b):
        b << hx.Oracle([0, 1, 2], u)

    for n in (18, 19, 20):
        assert energy(n, body, {"Y0": 1.0}) == pytest.approx(-np.sin(2 * eps), abs=1e-12), n


def test_an_oracle_with_a_diagonal_factor_gives_the_17_qubit_energy():
    r = np.random.default_rng(4)
    a, _ = np.linalg.qr(r.normal(size=(8, 8)) + 1j * r.normal(size=(8, 8)))
    u = np.kron(a, np.diag(np.exp([-0.35j, 0.35j])))  # RZ(0.7) on the first listed qubit
    spread = u3s(9, [0, 1, 2, 3])

    def body(b):
        spread(b)
        b << hx.Oracle([0, 1, 2, 3], u)

    terms = pauli_sum([0, 1, 2], 9)
    at_17 = energy(17, body, terms)
    for n in (18, 19, 20):
        assert energy(n, body, terms) == pytest.approx(at_17, abs=1e-12), n


def test_forward_value_and_adjoint_gradient_agree_with_finite_differences_near_zero():
    # A hardware-efficient ansatz on 18 qubits whose angles are all within 1e-6
    # of 0: every two-qubit block lies next to a product.
    n, layers = 18, 2
    b = brantle.Brantle()
    b.set_Param([layers, n, 2])
    p = b.Param
    for layer in range(layers):
        for q in range(n):
            b << hx.VRY(q, p([layer, q, 0])) << hx.VRZ(q, p([layer, q, 1]))
        for q in range(n - 1):
            b << hx.CNOT(q, q + 1)
    ham = hx.Hamiltonian({"Z0 Z1": 0.7, "X3": -0.4, "Y5 X9": 0.3, "X17": 0.5, "X0 X1": 0.2})
    theta = np.random.default_rng(1).uniform(-1e-6, 1e-6, (layers, n, 2))
    result = b.get_gradients_and_expectation(theta.ravel(), ham, brantle.ADJOINT_DIFF)
    forward = b(theta).expval_hamiltonian(ham)[0]
    assert forward == pytest.approx(result.expectation_val(), abs=1e-12)

    gradients = np.array(result.gradients()).ravel()
    step = 1e-5
    picks = [(0, 0, 0), (0, 3, 1), (1, 5, 0), (1, 9, 0), (1, 17, 0), (0, 1, 0)]
    for pick in picks:
        index = np.ravel_multi_index(pick, theta.shape)
        shifted = []
        for sign in (1, -1):
            t = theta.copy()
            t[pick] += sign * step
            shifted.append(b(t).expval_hamiltonian(ham)[0])
        central = (shifted[0] - shifted[1]) / (2 * step)
        assert gradients[index] == pytest.approx(central, abs=1e-8), pick
    assert np.max(np.abs(gradients)) > 1e-2  # the check is not void


def haar(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def test_wide_gates_give_the_17_qubit_energy():
    # Multi-controlled gates, TOFFOLIs and ORACLEs on three and four qubits,
    # with and without controls, between runs of one- and two-qubit gates.
    r = np.random.default_rng(21)
    spread = u3s(21, range(17))

    def pick(count):
        return [int(q) for q in r.choice(17, count, replace=False)]

    wide = []
    for i in range(30):
        q = pick(13)
        wide.append([
            hx.X(q[0]).control(q[1:12]),
            hx.U3(q[0], 0.3, -1.1, 2.0).control(q[1:13]),
            hx.RY(q[0], 0.7).control(q[1:4]),
            hx.TOFFOLI(*q[:3]),
            hx.Oracle(q[:2], haar(4, r)).control([q[2]]),
            hx.Oracle(q[:3], haar(8, r)),
            hx.Oracle(q[:4], haar(16, r)),
        ][i % 7])

    def body(b):
        spread(b)
        for i, gate in enumerate(wide):
            a = i % 16
            b << hx.CNOT(a, a + 1) << hx.RY(a, 0.1 * i) << hx.RZ(a + 1, 0.3) << gate

    terms = pauli_sum([0, 5, 11], 21)
    at_17 = energy(17, body, terms)
    for n in (18, 19, 20):
        assert energy(n, body, terms) == pytest.approx(at_17, abs=1e-12), n


@pytest.mark.parametrize("form", ["one control", "two controls", "three targets"])
def test_a_tiny_controlled_phase_is_kept(form):
    # e^{i phi} I on the ORACLE's targets is a phase on its controls: 300 copies
    # with phi = 9e-13 give <Y> = sin(300 phi) / 2^(controls - 1) there.
    phi, copies = 9e-13, 300
    targets, controls = {"one control": ([0, 1], [2]), "two controls": ([0, 1], [2, 3]),
                         "three targets": ([0, 1, 2], [3])}[form]
    gate = hx.Oracle(targets, np.exp(1j * phi) * np.eye(2 ** len(targets))).control(controls)

    def body(b):
        for c in controls:
            b << hx.H(c)
        for _ in range(copies):
            b << gate

    terms = {f"Y{controls[0]}": 1.0}
    at_17 = energy(17, body, terms)
    assert at_17 == pytest.approx(np.sin(copies * phi) / 2 ** (len(controls) - 1), rel=1e-3)
    for n in (18, 19, 20):
        assert energy(n, body, terms) == pytest.approx(at_17, abs=copies * 1e-13), n


def test_a_prepared_program_gives_the_same_bits_on_every_call_and_thread_count():
    # 1001 random ORACLEs on four qubits at 18 qubits, and the same between runs
    # of two-qubit gates to merge: four calls, then one call each on 1, 2 and 8
    # threads, give one value to the bit.
    r = np.random.default_rng(22)
    b = brantle.Brantle()
    b.set_Param([1])
    b << hx.H(17)
    for i in range(1001):
        q = [int(x) for x in r.choice(17, 4, replace=False)]
        b << hx.Oracle(q, haar(16, r))
        if i % 10 == 0:
            b << hx.CNOT(q[0], q[1]) << hx.Oracle(q[:2], haar(4, r)) << hx.CZ(q[0], q[1])
    h = hx.Hamiltonian(pauli_sum([0, 7, 16], 22))
    x = np.zeros(1)
    values = {b(x).expval_hamiltonian(h)[0] for _ in range(4)}
    values |= {b(x).expval_hamiltonian(h, used_threads=t)[0] for t in (1, 2, 8)}
    assert len(values) == 1, values
