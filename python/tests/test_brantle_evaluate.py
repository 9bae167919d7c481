"""Brantle.__call__ and brantle.TarnResult: the batch shape of an evaluation and
which parameter set builds which circuit; exact expectation values against a
dense state-vector reference built here with NumPy; noisy estimates against
analytic and density-matrix values within 5 standard deviations; refusals, and
the stored values they leave alone; the method surface and its texts."""

import json
import subprocess
import sys

import numpy as np
import pytest

import brantle
import hexlume

EXACT = 1e-10
SHOTS = 20_000
SUBSCRIPT = "invalid vector subscript"

# ---------------------------------------------------------------------------
# Dense reference: qubit q is index bit q of the state.

I2 = np.eye(2, dtype=complex)
PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]], dtype=complex)
PZ = np.array([[1, 0], [0, -1]], dtype=complex)
PAULI = {"I": I2, "X": PX, "Y": PY, "Z": PZ}
HADAMARD = (PX + PZ) / np.sqrt(2)
S_GATE = np.diag([1, 1j])


def rotation(pauli, angle):
    """exp(-i angle P / 2)."""
    return np.cos(angle / 2) * I2 - 1j * np.sin(angle / 2) * pauli


def controlled(u, controls=1):
    """u on the last qubits when every control (the leading qubits) is 1."""
    m = np.eye(2**controls * len(u), dtype=complex)
    m[-len(u):, -len(u):] = u
    return m


def apply(state, u, qubits, n):
    """u (its first qubit on its highest index bit) on `qubits` of an n-qubit state."""
    k = len(qubits)
    axes = [n - 1 - q for q in qubits]
    psi = np.tensordot(u.reshape([2] * (2 * k)), state.reshape([2] * n), axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(psi, list(range(k)), axes).reshape(-1)


def run_reference(gates, theta, n):
    state = np.zeros(2**n, dtype=complex)
    state[0] = 1
    for matrix, qubits in gates:
        state = apply(state, matrix(theta), qubits, n)
    return state


def pauli_expectation(state, letters, n):
    """<psi| P |psi> for letters {qubit: 'X' | 'Y' | 'Z' | 'I'}."""
    image = state
    for q, letter in letters.items():
        image = apply(image, PAULI[letter], [q], n)
    return np.vdot(state, image).real


def key_of(letters):
    return " ".join(f"{letter}{q}" for q, letter in sorted(letters.items()))


def reference_energy(state, terms, n):
    """Sum of Re(coefficient) <P> over terms {key: (letters, coefficient)}."""
    return sum(np.real(c) * pauli_expectation(state, letters, n) for letters, c in terms.values())


# ---------------------------------------------------------------------------
# Random ansatzes and operators


def random_ansatz(rng, n):
    """A Brantle over n qubits and its dense reference: a layer of VRY on every
    qubit, then random H, VRX/VRY/VRZ (scaled placeholders), CNOT, CZ, VCRY,
    fixed gates with one or two controls, and daggered gates."""
    total = n + 8
    b = brantle.Brantle()
    b.set_Param([total])
    gates = []

    def variational(kind, q, j, scale):
        b << getattr(hexlume, "V" + kind)(q, scale * b.Param([j]))
        gates.append((lambda t, p=PAULI[kind[1]], j=j, s=scale: rotation(p, s * t[j]), [q]))

    for q in range(n):
        variational("RY", q, q, 1.0)
    for _ in range(6 * n):
        q, c, d = (int(x) for x in rng.choice(n, size=3, replace=False))
        j = int(rng.integers(total))
        a = float(rng.uniform(-np.pi, np.pi))
        kind = rng.choice(["H", "VR", "CNOT", "CZ", "VCRY", "CRX", "CCX", "SDG", "CRZDG"])
        if kind == "H":
            b << hexlume.H(q)
            gates.append((lambda t: HADAMARD, [q]))
        elif kind == "VR":
            variational(str(rng.choice(["RX", "RY", "RZ"])), q, j, float(rng.choice([1.0, 0.5, -2.0])))
        elif kind == "CNOT":
            b << hexlume.CNOT(c, q)
            gates.append((lambda t: controlled(PX), [c, q]))
        elif kind == "CZ":
            b << hexlume.CZ(c, q)
            gates.append((lambda t: controlled(PZ), [c, q]))
        elif kind == "VCRY":
            b << hexlume.VCRY(c, q, b.Param([j]))
            gates.append((lambda t, j=j: controlled(rotation(PY, t[j])), [c, q]))
        elif kind == "CRX":
            b << hexlume.RX(q, a).control([c])
            gates.append((lambda t, a=a: controlled(rotation(PX, a)), [c, q]))
        elif kind == "CCX":
            b << hexlume.X(q).control([c, d])
            gates.append((lambda t: controlled(PX, 2), [c, d, q]))
        elif kind == "SDG":
            b << hexlume.S(q).dagger()
            gates.append((lambda t: S_GATE.conj().T, [q]))
        else:
            b << hexlume.RZ(q, a).control([c]).dagger()
            gates.append((lambda t, a=a: controlled(rotation(PZ, a)).conj().T, [c, q]))
    return b, gates, total


def random_terms(rng, n, count, real):
    """{key: (letters, coefficient)}, an identity term among them."""
    terms = {"": ({}, complex(rng.normal(), 0 if real else rng.normal()))}
    while len(terms) < count:
        size = int(rng.integers(1, min(4, n) + 1))
        qubits = rng.choice(n, size=size, replace=False)
        letters = {int(q): str(rng.choice(list("XYZI" if size > 1 else "XYZ"))) for q in qubits}
        terms[key_of(letters)] = (letters, complex(rng.normal(), 0 if real else rng.normal()))
    return terms


@pytest.mark.parametrize("n", range(3, 9))
@pytest.mark.parametrize("seed", [11, 29])
def test_exact_values_match_a_dense_state_vector(n, seed):
    rng = np.random.default_rng(1000 * n + seed)
    b, gates, total = random_ansatz(rng, n)
    sets = rng.uniform(-np.pi, np.pi, size=(3, total))
    result = b(sets)
    states = [run_reference(gates, theta, n) for theta in sets]

    pauli_terms = random_terms(rng, n, 8, real=False)
    op = hexlume.PauliOperator({key: c for key, (_, c) in pauli_terms.items()})
    expected = [reference_energy(s, pauli_terms, n) for s in states]
    np.testing.assert_allclose(result.expval_pauli_operator(op), expected, rtol=0, atol=EXACT)

    ham_terms = random_terms(rng, n, 8, real=True)
    ham = hexlume.Hamiltonian({key: c.real for key, (_, c) in ham_terms.items()})
    expected = [reference_energy(s, ham_terms, n) for s in states]
    values = result.expval_hamiltonian(ham, 2)
    np.testing.assert_allclose(values, expected, rtol=0, atol=EXACT)
    assert [result.expval_at([k]) for k in range(3)] == values
    assert result.expval_hamiltonian(ham, [2], used_threads=1) == pytest.approx(expected[2], abs=EXACT)


# ---------------------------------------------------------------------------
# Batch shape


def six_angle_ansatz():
    """Dims [2, 3]; gate 3i + j is RY on qubit 3i + j with angle Param([i, j])."""
    b = brantle.Brantle()
    b.set_Param([2, 3])
    for i in range(2):
        for j in range(3):
            b << hexlume.VRY(3 * i + j, b.Param([i, j]))
    return b


def angles(circuit):
    return [g.parameters[0] for g in circuit.gates()]


def batch(shape):
    return (np.arange(np.prod(shape, dtype=int), dtype=float) + 1).reshape(shape) / 1000


@pytest.mark.parametrize(
    "shape, batch_shape",
    [((4, 2, 3), (4,)), ((2, 3), (1,)), ((5, 4, 2, 3), (5, 4)), ((0, 2, 3), (0,)), ((4, 3, 2), (4,))],
    ids=["batch of 4", "one set", "batch 5x4", "empty batch", "trailing 3x2"],
)
def test_batch_shape_and_the_set_of_each_circuit(shape, batch_shape):
    data = batch(shape)
    result = six_angle_ansatz()(data)
    sets = data.reshape(-1, 6)
    values = result.expval_pauli_operator(hexlume.PauliOperator({"Z0": 1.0}))
    assert values == pytest.approx(np.cos(sets[:, 0]), abs=EXACT)
    for index in np.ndindex(*batch_shape):
        # circuit [i, j] of a 5 x 4 batch comes from set 4i + j
        flat = int(np.ravel_multi_index(index, batch_shape))
        assert angles(result.at(list(index))) == list(sets[flat])
        assert result.expval_at(list(index)) == values[flat]
    if values:  # more indices than dims (an empty batch refuses any index first)
        with pytest.raises(IndexError, match=f"^{SUBSCRIPT}$"):
            result.at([0] * (len(batch_shape) + 1))
    with pytest.raises(RuntimeError, match="^Unknown exception$"):
        result.at([batch_shape[0]] + [0] * (len(batch_shape) - 1))


@pytest.mark.parametrize(
    "convert, factor",
    [
        (np.asfortranarray, 1),
        (lambda a: np.repeat(a, 2, axis=0)[::2], 1),
        (lambda a: a.tolist(), 1),
        (lambda a: (a * 1000).astype(np.int64), 1000),
    ],
    ids=["fortran order", "strided view", "nested list", "int64"],
)
def test_params_convert_to_c_order_float64(convert, factor):
    data = batch((3, 2, 3))
    result = six_angle_ansatz()(convert(data))
    for k in range(3):
        assert angles(result.at([k])) == pytest.approx(list(factor * data[k].reshape(-1)), rel=1e-15)


def mismatch(dims, count):
    return (f"Brantle.__call__ : the last 2 dims of the params array ({dims}) hold {count} values per parameter set, "
            "but the parameter has 6 elements.")


@pytest.mark.parametrize(
    "shape, kind, text",
    [
        ((3,), IndexError, SUBSCRIPT),
        ((), IndexError, SUBSCRIPT),
        ((4, 2, 2), RuntimeError, mismatch("2 x 2", 4)),
        ((2, 2, 4), RuntimeError, mismatch("2 x 4", 8)),
        ((4, 6), RuntimeError, mismatch("4 x 6", 24)),
        ((0, 5, 2, 3), RuntimeError, "NdArrayBase : failed to set dim_size_s\n"),
    ],
    ids=["fewer dims than the parameter", "scalar", "too few values per set", "too many values per set",
         "no batch dim, wrong count", "zero batch dim then another"],
)
def test_refused_shapes(shape, kind, text):
    b = six_angle_ansatz()
    with pytest.raises(kind) as info:
        b(np.zeros(shape))
    assert type(info.value) is kind
    assert str(info.value) == text


def test_unconvertible_params_raise_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        six_angle_ansatz()("angles")


# ---------------------------------------------------------------------------
# Stored values, circuit copies, refusals


def bell_result(thetas=(0.3, 1.1, -0.8)):
    """RY(theta) on 0, CNOT(0, 1): cos(t/2)|00> + sin(t/2)|11>, one circuit per theta."""
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0])) << hexlume.CNOT(0, 1)
    return b(np.array(thetas).reshape(-1, 1))


def test_fresh_result_holds_nothing():
    empty = brantle.TarnResult()
    assert empty.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0})) == []
    for call in (lambda: empty.at([0]), lambda: empty.expval_at([0]), lambda: bell_result().expval_at([0])):
        with pytest.raises(IndexError, match=f"^{SUBSCRIPT}$"):
            call()
    with pytest.raises(AttributeError):
        empty.anything = 1


def test_at_returns_a_copy():
    result = bell_result()
    circuit = result.at([1])
    circuit << hexlume.H(0)
    assert len(circuit) == 3
    assert len(result.at([1])) == 2


def test_index_forms_leave_the_stored_values():
    result = bell_result()
    z0 = result.expval_pauli_operator(hexlume.PauliOperator({"Z0 Z1": 1.0, "X0 X1": 0.5}))
    assert z0 == pytest.approx([1 + 0.5 * np.sin(t) for t in (0.3, 1.1, -0.8)], abs=EXACT)
    assert result.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0}), [2]) == pytest.approx(np.cos(-0.8), abs=EXACT)
    assert result.expval_pauli_operator(hexlume.PauliOperator({"Z1": 2.0}), [0], 1, hexlume.NoiseModel()) == \
        pytest.approx(2 * np.cos(0.3), abs=EXACT)
    assert [result.expval_at([k]) for k in range(3)] == z0


def readout_model(p, qubit=-1):
    m = hexlume.NoiseModel()
    m.add_readout_error([[1 - p, p], [p, 1 - p]], qubit)
    return m


BEYOND = "TarnResult.{} : the operator names qubit 2, but circuit {} has 2 qubits (its highest qubit plus one)."
Z0 = {"Z0": 1.0}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda r: r.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0, "Z2": 1.0})),
         BEYOND.format("expval_hamiltonian", 0)),
        (lambda r: r.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0, "Z2": 1.0}), 5, readout_model(0.1)),
         BEYOND.format("expval_hamiltonian", 0)),
        (lambda r: r.expval_pauli_operator(hexlume.PauliOperator({"I5 X2": 1.0}), [1], 5, readout_model(0.1)),
         BEYOND.format("expval_pauli_operator", 1)),
        (lambda r: r.expval_pauli_operator(hexlume.PauliOperator(Z0), 5, readout_model(0.1), 4, "TPU"),
         'expval_pauli_operator_on_prog: unknown backend "TPU": use "CPU" or "GPU".'),
        (lambda r: r.expval_hamiltonian(hexlume.Hamiltonian(Z0), backend="GPU"), "can't find gpu."),
        (lambda r: r.expval_pauli_operator(hexlume.PauliOperator(Z0), 5, readout_model(0.1), backend="GPU"),
         "can't find gpu."),
        (lambda r: r.expval_hamiltonian(hexlume.Hamiltonian(Z0), 0, readout_model(0.1)),
         "expval_pauli_operator_on_prog: a noisy estimate needs at least one shot."),
        (lambda r: r.expval_hamiltonian(hexlume.Hamiltonian(Z0), [3]), "Unknown exception"),
    ],
    ids=["qubit beyond the circuits", "qubit beyond, noisy", "X beyond beside an I, one circuit, noisy",
         "unknown backend", "GPU", "GPU, noisy", "no shots under noise", "index beyond the batch"],
)
def test_refusals_keep_the_stored_values(call, text, capfd):
    result = bell_result()
    stored = result.expval_pauli_operator(hexlume.PauliOperator({"X0 X1": 1.0}))
    with pytest.raises(RuntimeError) as info:
        call(result)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text
    assert [result.expval_at([k]) for k in range(3)] == stored
    if text.startswith("TarnResult"):  # refused before anything ran: no warning of a noisy run
        assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "terms, plain",
    [({"I5": 0.75}, {"": 0.75}), ({"Z0 I5": 1.0}, {"Z0": 1.0}), ({"X0 X1 I9": -0.5, "I3": 2.0}, {"X0 X1": -0.5, "": 2.0})],
    ids=["identity term", "Z0 beside an I", "two terms"],
)
def test_identity_letters_may_name_qubits_beyond_the_circuits(terms, plain):
    """An I letter reads no qubit: the operator is the same without it."""
    thetas = (0.3, 1.1, -0.8)
    result = bell_result(thetas)
    oracle = []
    for t in thetas:  # cos(t/2)|00> + sin(t/2)|11>: <Z0> = cos t, <X0 X1> = sin t
        values = {"": 1.0, "Z0": np.cos(t), "X0 X1": np.sin(t)}
        oracle.append(sum(c * values[k] for k, c in plain.items()))
    assert result.expval_hamiltonian(hexlume.Hamiltonian(terms)) == pytest.approx(oracle, abs=1e-12)
    assert result.expval_pauli_operator(hexlume.PauliOperator(terms)) == \
        result.expval_pauli_operator(hexlume.PauliOperator(plain))
    assert result.expval_hamiltonian(hexlume.Hamiltonian(terms), [2]) == pytest.approx(oracle[2], abs=1e-12)
    # Under noise an identity term reads +1 on every shot.
    if all(k.startswith("I") and " " not in k for k in terms):
        noisy = result.expval_hamiltonian(hexlume.Hamiltonian(terms), 20, readout_model(0.2))
        assert noisy == [sum(terms.values())] * 3


def test_idle_qubit_below_the_highest_one_reads_zero():
    """Qubits 0 and 2 carry gates; qubit 1 is in range and stays |0>."""
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRX(0, b.Param([0])) << hexlume.X(2)
    result = b(np.array([[0.4], [2.0]]))
    op = hexlume.PauliOperator({"Z1": 1.0, "Z2": 0.5, "Z0": 0.25})
    assert result.expval_pauli_operator(op) == pytest.approx([1 - 0.5 + 0.25 * np.cos(t) for t in (0.4, 2.0)],
                                                             abs=EXACT)
    # Under noise it is measured like the others: a readout flip p gives 1 - 2p.
    estimate = result.expval_pauli_operator(hexlume.PauliOperator({"Z1": 1.0}), [1], SHOTS, readout_model(0.1))
    assert abs(estimate - 0.8) <= 5 * np.sqrt((1 - 0.8**2) / SHOTS)


# ---------------------------------------------------------------------------
# Noisy estimates


def within_five_sigma(estimate, expected, term_values, coefficients, shots=SHOTS):
    """Each term is estimated from its own `shots` shots: variance sum c^2 (1 - <P>^2) / shots."""
    sigma = np.sqrt(sum(c**2 * (1 - v**2) for c, v in zip(coefficients, term_values)) / shots)
    assert abs(estimate - expected) <= 5 * sigma, (estimate, expected, sigma)
    return sigma


def test_readout_flip_on_zero():
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    [estimate] = b(np.zeros((1, 1))).expval_pauli_operator(hexlume.PauliOperator({"Z0": 1.0}), SHOTS,
                                                           readout_model(0.1))
    within_five_sigma(estimate, 0.8, [0.8], [1.0])


def test_qubits_not_numbered_from_zero_read_their_own_bits():
    """Qubits 0 and 2 only; a readout flip 0.2 on qubit 2 alone."""
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0])) << hexlume.X(2)
    thetas = [0.7, 2.4]
    result = b(np.array(thetas).reshape(2, 1))
    model = readout_model(0.2, qubit=2)
    for key, value in [("Z0", np.cos), ("Z2", lambda t: -0.6), ("Z0 Z2", lambda t: -0.6 * np.cos(t))]:
        estimates = result.expval_pauli_operator(hexlume.PauliOperator({key: 1.0}), SHOTS, model)
        for estimate, t in zip(estimates, thetas):
            within_five_sigma(estimate, value(t), [value(t)], [1.0])


def full_operator(u, qubits, n):
    return np.array([apply(column, u, qubits, n) for column in np.eye(2**n, dtype=complex)]).T


def depolarize(rho, qubits, p, n):
    """hexlume.NoiseKind.DEPOLARIZING on one qubit (I: 1 - 3p/4, X, Y, Z: p/4 each)
    or two (II: 1 - 15p/16, each other pair: p/16)."""
    singles = [I2, PX, PY, PZ]
    products = singles if len(qubits) == 1 else [np.kron(a, c) for a in singles for c in singles]
    weight = p / len(products)
    out = (1 - weight * (len(products) - 1)) * rho
    for product in products[1:]:
        full = full_operator(product, qubits, n)
        out = out + weight * full @ rho @ full.conj().T
    return out


def test_depolarising_noise_shrinks_expectations_as_a_density_matrix_predicts():
    p = 0.2
    b = brantle.Brantle()
    b.set_Param([3])
    b << hexlume.VRY(0, b.Param([0])) << hexlume.VRY(1, b.Param([1])) << hexlume.CNOT(0, 1)
    b << hexlume.VRY(0, b.Param([2]))
    sets = np.array([[0.3, 0.5, -0.4], [1.2, -0.2, 0.6]])
    model = hexlume.NoiseModel()
    model.add_noise(hexlume.NoiseKind.DEPOLARIZING, "RY", p)
    model.add_noise(hexlume.NoiseKind.DEPOLARIZING, "CNOT", p)
    # Z and X terms only: their basis changes (none, H) carry no noise here.
    terms = {"Z0": ({0: "Z"}, 1.0), "Z1": ({1: "Z"}, 0.5), "Z0 Z1": ({0: "Z", 1: "Z"}, 0.7), "X1": ({1: "X"}, 0.4)}
    coefficients = [c for _, c in terms.values()]
    estimates = b(sets).expval_hamiltonian(hexlume.Hamiltonian({k: c for k, (_, c) in terms.items()}), SHOTS, model)

    for theta, estimate in zip(sets, estimates):
        steps = [(rotation(PY, theta[0]), [0]), (rotation(PY, theta[1]), [1]), (controlled(PX), [0, 1]),
                 (rotation(PY, theta[2]), [0])]
        psi = np.eye(4, dtype=complex)[0]
        rho = np.outer(psi, psi.conj())
        for u, qubits in steps:
            psi = apply(psi, u, qubits, 2)
            full = full_operator(u, qubits, 2)
            rho = depolarize(full @ rho @ full.conj().T, qubits, p, 2)

        noisy = [np.trace(rho @ full_operator(key_matrix(letters), sorted(letters), 2)).real
                 for letters, _ in terms.values()]
        exact = [pauli_expectation(psi, letters, 2) for letters, _ in terms.values()]
        assert all(abs(v) < abs(e) for v, e in zip(noisy, exact) if abs(e) > 0.05)
        expected = float(np.dot(coefficients, noisy))
        sigma = within_five_sigma(estimate, expected, noisy, coefficients)
        # The noise moves the value far beyond the statistical spread.
        assert abs(float(np.dot(coefficients, exact)) - expected) > 10 * sigma


def key_matrix(letters):
    """The Pauli product on the sorted qubits of `letters`, the first on the highest bit."""
    m = np.eye(1, dtype=complex)
    for q in sorted(letters):
        m = np.kron(m, PAULI[letters[q]])
    return m


# ---------------------------------------------------------------------------
# Overload resolution and the method surface


def test_overloads_resolve_by_arguments():
    result = bell_result()
    ham = hexlume.Hamiltonian({"Z0": 1.0})
    flip = readout_model(0.5)  # every reading random: an estimate near 0 shows the model was used
    assert result.expval_hamiltonian(ham) == result.expval_hamiltonian(ham, 1) == \
        result.expval_hamiltonian(ham, used_threads=4, backend="CPU")
    assert abs(result.expval_hamiltonian(ham, 4000, flip)[0]) < 0.1
    assert isinstance(result.expval_hamiltonian(ham, [1]), float)
    assert abs(result.expval_hamiltonian(ham, [0], 4000, flip)) < 0.1
    assert result.expval_pauli_operator(pauli_operator=hexlume.PauliOperator({"Z0": 1.0}), idx_s=[0]) == \
        pytest.approx(np.cos(0.3), abs=EXACT)
    for call in (lambda: result.expval_hamiltonian(ham, shots=10),
                 lambda: result.expval_hamiltonian(ham, 10, None),
                 lambda: result.expval_hamiltonian(ham, -1, flip),
                 lambda: result.expval_pauli_operator(ham),
                 lambda: result.expval_hamiltonian(ham, [0.5])):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def test_class_follows_brantle_and_precedes_param_expression():
    names = [name for name in vars(brantle) if not name.startswith("__")]
    assert names.index("Brantle") + 1 == names.index("TarnResult") == names.index("ParamExpression") - 1
    assert brantle.TarnResult.__doc__ is None


def text(*lines):
    return "\n" + "\n".join(lines) + "\n" + " " * 12


INT = "typing.SupportsInt | typing.SupportsIndex"
INTS = f"collections.abc.Sequence[{INT}]"
THREADS = "@param used_threads The number of threads to use for parallel computation. Default is 4."
MODEL = "@param model The noise model to apply during the simulation. Default is an empty (ideal) NoiseModel."
H_BACKEND = '@param backend Specifies the backend for computation ("CPU" by default,but you can select "GPU").'
P_BACKEND = '@param backend Specifies the backend for computation ("CPU" by default, but you can select "GPU").'
SHOTS_LINE = "@param shots The number of measurements to perform. Default is 1."
TERM_SHOTS = "@param shots The number of measurements to perform for each term. Default is 1."


def expval_texts(brief, details, operator_lines, shots_line, backend, returns):
    full = text(brief, "", *details, "", *operator_lines, shots_line, MODEL, THREADS, backend, "", *returns)
    short = text(brief, "", *details, "", *operator_lines, THREADS, backend, "", *returns)
    return full, short


H_ALL = expval_texts(
    "@brief Calculates the expectation value of a given Hamiltonian.",
    ["@details This function evaluates the expectation value of a Hamiltonian on a quantum state.",
     "The expectation value is computed based on the specified number of shots and can",
     "optionally incorporate a noise model to simulate real-world conditions."],
    ["@param Ham The Hamiltonian for which the expectation value is to be computed."], SHOTS_LINE, H_BACKEND,
    ["@return A reference to a vector of doubles containing the expectation values", "of the Hamiltonian terms."])
P_ALL = expval_texts(
    "@brief Calculates the expectation value of a given Pauli operator.",
    ["@details This function evaluates the expectation value of a Pauli operator on a quantum state.",
     "The result is returned as a vector of doubles, where each element corresponds to the",
     "expectation value for a specific measurement basis or configuration."],
    ["@param pauli_operator The Pauli operator for which the expectation value is to be computed."], SHOTS_LINE,
    P_BACKEND, ["@return A reference to a vector of doubles containing the expectation values."])
H_ONE = expval_texts(
    "@brief Calculates the expectation value of specific terms in a Hamiltonian.",
    ["@details This function computes the expectation value for a subset of terms in a given Hamiltonian,",
     "as specified by the indices provided. The computation can optionally include a noise model",
     "and is performed based on the number of shots specified."],
    ["@param Ham The Hamiltonian containing the terms of interest.",
     "@param idx_s A vector of indices specifying which terms of the Hamiltonian to evaluate."], TERM_SHOTS, H_BACKEND,
    ["@return A double representing the combined expectation value of the specified Hamiltonian terms."])
P_ONE = expval_texts(
    "@brief Calculates the expectation value of specific terms in a Pauli operator.",
    ["@details This function evaluates the expectation value for a subset of terms in a given Pauli operator,",
     "as specified by the indices provided. The computation can optionally include a noise model",
     "and is based on the number of shots specified."],
    ["@param pauli_operator The Pauli operator containing the terms of interest.",
     "@param idx_s A vector of indices specifying which terms of the Pauli operator to evaluate."], TERM_SHOTS,
    P_BACKEND, ["@return A double representing the combined expectation value of the specified Pauli operator terms."])

TAIL = f"used_threads: {INT} = 4, backend: str = 'CPU'"
FULL = f"shots: {INT}, model: Hexlume::NoiseModel, {TAIL}"


def overloaded(name, overloads):
    parts = [f"{name}(*args, **kwargs)\nOverloaded function.\n"]
    for number, (args, returns, doc) in enumerate(overloads, start=1):
        parts.append(f"{number}. {name}(self: brantle.TarnResult, {args}) -> {returns}\n\n{doc}\n")
    return "\n".join(parts)


EXPECTED_DOCS = {
    "__init__": "__init__(self: brantle.TarnResult) -> None\n\n" + text(
        "@brief Default constructor for the BrantleResult class.",
        "@details This constructor initializes a new instance of the BrantleResult class. The BrantleResult class is "
        "used to store and manage a collection of QCircuit objects generated by a Brantle.") + "\n",
    "at": f"at(self: brantle.TarnResult, idxs: {INTS}) -> Hexlume::QCircuit\n\n" + text(
        "@brief Accesses a QCircuit object at a specified index.",
        "@details This method retrieves a reference to the QCircuit object at the specified index, which is "
        "determined by the provided vector of qubit indices. The vector should contain the indices of the qubits "
        "that correspond to the desired QCircuit.",
        "@param idxs the specified index",
        "@return a reference to the QCircuit object at the specified index") + "\n",
    "expval_at": f"expval_at(self: brantle.TarnResult, idxs: {INTS}) -> float\n\n" + text(
        "@brief Calculates the expectation value of a QCircuit object at a specified index.",
        "@param idxs the specified index",
        "@return the expectation value of a QCircuit object at a specified index.") + "\n",
    "expval_hamiltonian": overloaded("expval_hamiltonian", [
        (f"hamiltonian: Hexlume::Hamiltonian, {FULL}", "list[float]", H_ALL[0]),
        (f"hamiltonian: Hexlume::Hamiltonian, {TAIL}", "list[float]", H_ALL[1]),
        (f"hamiltonian: Hexlume::Hamiltonian, idx_s: {INTS}, {FULL}", "float", H_ONE[0]),
        (f"hamiltonian: Hexlume::Hamiltonian, idx_s: {INTS}, {TAIL}", "float", H_ONE[1]),
    ]),
    "expval_pauli_operator": overloaded("expval_pauli_operator", [
        (f"pauli_operator: Hexlume::PauliOperator, {FULL}", "list[float]", P_ALL[0]),
        (f"pauli_operator: Hexlume::PauliOperator, {TAIL}", "list[float]", P_ALL[1]),
        (f"pauli_operator: Hexlume::PauliOperator, idx_s: {INTS}, {FULL}", "float", P_ONE[0]),
        (f"pauli_operator: Hexlume::PauliOperator, idx_s: {INTS}, {TAIL}", "float", P_ONE[1]),
    ]),
}

CALL_DOC = text(
    "@brief Applies parameter values to the variational quantum circuit and evaluates it.",
    "@details This method applies the provided parameter values (`data`) to the variational quantum circuit, "
    "considering the specified dimension sizes (`dim_size_s`). operator (`<<`). The variational quantum gate to be "
    "inserted is specified as the parameter `vqgate`.It then evaluates the circuit and returns the result as a "
    "`BrantleResult` object.",
    "@param params a numpy.ndarray object with all params to generate QCircuit objects")


@pytest.fixture(scope="module")
def docs():
    """The texts as composed when brantle is imported before hexlume (foreign classes under their C++ names)."""
    script = ("import json, brantle, hexlume\n"
              f"names = {sorted(EXPECTED_DOCS)!r}\n"
              "docs = {n: getattr(brantle.TarnResult, n).__doc__ for n in names}\n"
              "docs['__call__'] = brantle.Brantle.__call__.__doc__\n"
              "print(json.dumps(docs))")
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


@pytest.mark.parametrize("method", sorted(EXPECTED_DOCS))
def test_method_surface(docs, method):
    assert docs[method] == EXPECTED_DOCS[method]


def test_call_surface(docs):
    signature = "__call__(self: brantle.Brantle, params: typing.Annotated[numpy.typing.ArrayLike, numpy.float64])"
    assert docs["__call__"] == f"{signature} -> Hexlume::BrantleResultOld\n\n{CALL_DOC}\n"
