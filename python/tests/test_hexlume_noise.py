"""NoiseModel: what the noise application looks up for each gate, checked as
quantum channels against channels written here from their formulas."""

import math

import numpy as np
import pytest

import hexlume
from hexlume import NoiseKind
from test_hexlume_gates import I2, PX, PY, PZ, op_on

PAULI = {"I": I2, "X": PX, "Y": PY, "Z": PZ}


def apply_errors(errors, rho):
    """Applies looked-up errors in order. Letter i of a Pauli string and index
    bit i of a Kraus matrix belong to the gate's i-th qubit."""
    for kind, content in errors:
        if kind == "pauli":
            out = np.zeros_like(rho)
            for key, p in content.items():
                m = op_on({i: PAULI[c] for i, c in enumerate(key)}, range(len(key)))
                out += p * m @ rho @ m.conj().T
            rho = out
        else:
            rho = sum(k @ rho @ k.conj().T for k in content)
    return rho


def random_density(n_qubits, seed=7):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(2**n_qubits,) * 2) + 1j * rng.normal(size=(2**n_qubits,) * 2)
    rho = a @ a.conj().T
    return rho / np.trace(rho)


def on_each_qubit(channel, rho):
    """A (linear) one-qubit channel applied to both qubits of a two-qubit state."""
    t = rho.reshape(2, 2, 2, 2)  # axes: row bit 1, row bit 0, column bit 1, column bit 0
    out = np.empty_like(t)
    for a in range(2):
        for b in range(2):
            out[a, :, b, :] = channel(t[a, :, b, :])
    t = out.copy()
    for a in range(2):
        for b in range(2):
            out[:, a, :, b] = channel(t[:, a, :, b])
    return out.reshape(4, 4)


def pauli_flip(letter, p):
    return lambda r: (1 - p) * r + p * PAULI[letter] @ r @ PAULI[letter]


def depolarizing(dim, p):
    return lambda r: (1 - p) * r + p * np.trace(r) * np.eye(dim) / dim


def damping(decay, coherence):
    """Populations of |1> scaled by `decay` (the rest going to |0>), coherences by `coherence`."""
    return lambda r: np.array(
        [[r[0, 0] + (1 - decay) * r[1, 1], coherence * r[0, 1]], [coherence * r[1, 0], decay * r[1, 1]]]
    )


T1, T2, T = 50.0, 70.0, 3.0

# kind, parameter, the one-qubit channel
CHANNELS = [
    (NoiseKind.BIT_FLIP, 0.2, pauli_flip("X", 0.2)),
    (NoiseKind.BIT_PHASE_FLIP, 0.2, pauli_flip("Y", 0.2)),
    (NoiseKind.DEPHASING, 0.2, pauli_flip("Z", 0.2)),
    (NoiseKind.DEPOLARIZING, 0.3, depolarizing(2, 0.3)),
    (NoiseKind.AMPLITUDE_DAMPING, 0.3, damping(0.7, math.sqrt(0.7))),
    (NoiseKind.PHASE_DAMPING, 0.3, damping(1.0, math.sqrt(0.7))),
    (NoiseKind.DECOHERENCE, (T1, T2, T), damping(math.exp(-T / T1), math.exp(-T / T2))),
]


def check_complete(errors):
    for kind, content in errors:
        if kind == "pauli":
            assert all(p >= 0 for p in content.values())
            assert sum(content.values()) == pytest.approx(1)
        else:
            dim = len(content[0])
            assert np.allclose(sum(k.conj().T @ k for k in content), np.eye(dim))


def test_every_kind_is_covered():
    assert {kind for kind, _, _ in CHANNELS} == set(NoiseKind)


@pytest.mark.parametrize("kind, param, channel", CHANNELS)
@pytest.mark.parametrize("gate", ["RY", "H"])
def test_kind_on_a_one_qubit_gate(kind, param, channel, gate):
    model = hexlume.NoiseModel()
    assert not model.is_enabled()
    model.add_noise(kind, gate, param)
    assert model.is_enabled()
    errors = model.errors(gate, [5])
    check_complete(errors)
    rho = random_density(1)
    assert np.allclose(apply_errors(errors, rho), channel(rho))


@pytest.mark.parametrize("kind, param, channel", CHANNELS)
def test_kind_on_a_two_qubit_gate(kind, param, channel):
    model = hexlume.NoiseModel()
    model.add_noise(kind, "CNOT", param)
    errors = model.errors("CNOT", [3, 1])
    check_complete(errors)
    rho = random_density(2)
    if kind == NoiseKind.DEPOLARIZING:
        expected = depolarizing(4, param)(rho)
        assert errors[0][1]["II"] == pytest.approx(1 - 15 * param / 16)
    else:
        expected = on_each_qubit(channel, rho)
    assert np.allclose(apply_errors(errors, rho), expected)


def test_variational_gates_count_as_their_gate_type():
    model = hexlume.NoiseModel()
    model.add_noise(NoiseKind.DEPHASING, "RY", 0.1)
    assert hexlume.VRY(0, 0.3).gate.name == "RY"
    assert model.errors(hexlume.VRY(0, 0.3).gate.gate_type, [0]) == model.errors("RY", [0]) != []


def test_one_letter_pauli_error_on_a_two_qubit_gate_acts_on_each_qubit():
    model = hexlume.NoiseModel()
    model.add_pauli_error("CZ", {"I": 0.9, "X": 0.1})
    [(kind, probs)] = model.errors("CZ", [0, 1])
    assert kind == "pauli"
    assert probs == pytest.approx({"II": 0.81, "IX": 0.09, "XI": 0.09, "XX": 0.01})


def test_two_qubit_kraus_matrices_keep_their_bit_order():
    # Amplitude damping on the gate's first qubit only: bit 0 of the index.
    g = 0.4
    k0, k1 = np.diag([1, math.sqrt(1 - g)]), np.array([[0, math.sqrt(g)], [0, 0]])
    ops = [np.kron(I2, k0), np.kron(I2, k1)]
    model = hexlume.NoiseModel()
    model.add_kraus_error("SWAP", ops, qubits=[(2, 0)])
    [(kind, stored)] = model.errors("SWAP", [2, 0])
    assert kind == "kraus"
    assert all(np.allclose(a, b) for a, b in zip(stored, ops)) and len(stored) == 2


def test_identity_only_model_is_valid_and_enabled():
    model = hexlume.NoiseModel()
    model.add_pauli_error("RY", {"I": 1.0})
    assert model.is_enabled()
    assert model.errors("RY", [0]) == [("pauli", {"I": 1.0})]


def test_gate_by_type_number():
    model = hexlume.NoiseModel()
    model.add_noise(NoiseKind.BIT_FLIP, 24, 0.1)
    assert model.errors("CNOT", [0, 1]) == [("pauli", pytest.approx({"II": 0.81, "IX": 0.09, "XI": 0.09, "XX": 0.01}))]


def test_errors_on_chosen_qubits_and_pairs():
    model = hexlume.NoiseModel()
    model.add_noise(NoiseKind.BIT_FLIP, "X", 0.1, qubits=[1, 3])
    model.add_noise(NoiseKind.DEPHASING, "CNOT", 0.1, qubits=[(0, 1), (1, 2)])
    assert model.errors("X", [1]) and model.errors("X", [3])
    assert model.errors("X", [0]) == []
    assert model.errors("CNOT", [0, 1]) and model.errors("CNOT", [1, 2])
    # The pair is ordered, and qubits of different pairs make no pair.
    assert model.errors("CNOT", [1, 0]) == []
    assert model.errors("CNOT", [0, 2]) == []
    assert model.errors("CZ", [0, 1]) == []


def test_errors_added_for_one_gate_accumulate_in_order():
    flip = {"I": 0.5, "X": 0.5}
    phase = {"I": 0.5, "Z": 0.5}
    both = {"I": 0.5, "Y": 0.5}
    model = hexlume.NoiseModel()
    model.add_pauli_error("H", flip)
    model.add_pauli_error("H", phase, qubits=[0])
    model.add_pauli_error("H", both)
    assert [e[1] for e in model.errors("H", [0])] == [flip, phase, both]
    assert [e[1] for e in model.errors("H", [4])] == [flip, both]

    model.add_pauli_error("SWAP", {"XX": 1.0}, qubits=[(0, 1)])
    model.add_pauli_error("SWAP", {"ZZ": 1.0})
    assert [e[1] for e in model.errors("SWAP", [0, 1])] == [{"XX": 1.0}, {"ZZ": 1.0}]
    assert [e[1] for e in model.errors("SWAP", [1, 0])] == [{"ZZ": 1.0}]
    assert [e[1] for e in model.errors("SWAP", [2, 7])] == [{"ZZ": 1.0}]


def test_readout_errors():
    model = hexlume.NoiseModel()
    assert model.readout_error(0) is None
    every, second = [[0.9, 0.1], [0.2, 0.8]], np.array([[1.0, 0.0], [0.05, 0.95]])
    model.add_readout_error(every)
    model.add_readout_error(second, qubit=2)
    assert model.is_enabled()
    assert np.allclose(model.readout_error(2), second)
    assert np.allclose(model.readout_error(0), every)
    assert model.errors("X", [0]) == []


REFUSALS = [
    # Pauli errors
    (lambda m: m.add_pauli_error("X", {"I": 0.9, "X": 0.2}), ValueError),
    (lambda m: m.add_pauli_error("X", {"I": 1.1, "X": -0.1}), ValueError),
    (lambda m: m.add_pauli_error("X", {"I": 0.5, "Q": 0.5}), ValueError),
    (lambda m: m.add_pauli_error("X", {"II": 0.5, "XX": 0.5}), ValueError),
    (lambda m: m.add_pauli_error("CNOT", {"I": 0.5, "XX": 0.5}), ValueError),
    (lambda m: m.add_pauli_error("X", {}), ValueError),
    (lambda m: m.add_pauli_error("X", {"I": "1"}), TypeError),
    # Kraus errors
    (lambda m: m.add_kraus_error("X", [np.eye(2), np.eye(2)]), ValueError),
    (lambda m: m.add_kraus_error("X", [np.eye(2) * 0.99999]), ValueError),
    (lambda m: m.add_kraus_error("X", [np.eye(4)]), ValueError),
    (lambda m: m.add_kraus_error("CNOT", [np.eye(3)]), ValueError),
    (lambda m: m.add_kraus_error("CNOT", [np.eye(4) / 2 ** 0.5, np.eye(2) / 2 ** 0.5]), ValueError),
    (lambda m: m.add_kraus_error("X", []), ValueError),
    # Gates and qubits
    (lambda m: m.add_pauli_error("FOO", {"I": 1.0}), ValueError),
    (lambda m: m.add_pauli_error("TOFFOLI", {"I": 1.0}), ValueError),
    (lambda m: m.add_pauli_error("ORACLE", {"I": 1.0}), ValueError),
    (lambda m: m.add_pauli_error("BARRIER", {"I": 1.0}), ValueError),
    (lambda m: m.add_pauli_error(12, {"I": 1.0}), ValueError),
    (lambda m: m.add_pauli_error(3.0, {"I": 1.0}), TypeError),
    (lambda m: m.add_pauli_error("X", {"I": 1.0}, qubits=[]), ValueError),
    (lambda m: m.add_pauli_error("X", {"I": 1.0}, qubits=[-1]), ValueError),
    (lambda m: m.add_pauli_error("CNOT", {"I": 1.0}, qubits=[0, 1]), ValueError),
    (lambda m: m.add_pauli_error("CNOT", {"I": 1.0}, qubits=[(1, 1)]), ValueError),
    (lambda m: m.add_pauli_error("CNOT", {"I": 1.0}, qubits=[(0, 1, 2)]), ValueError),
    # Standard channels
    (lambda m: m.add_noise(NoiseKind.BIT_FLIP, "X", 1.5), ValueError),
    (lambda m: m.add_noise(NoiseKind.DEPHASING, "X", -0.1), ValueError),
    (lambda m: m.add_noise(NoiseKind.DEPOLARIZING, "X", 1.5), ValueError),
    (lambda m: m.add_noise(NoiseKind.DEPOLARIZING, "CNOT", 1.1), ValueError),
    (lambda m: m.add_noise(NoiseKind.AMPLITUDE_DAMPING, "X", 1.2), ValueError),
    (lambda m: m.add_noise(NoiseKind.PHASE_DAMPING, "X", -0.2), ValueError),
    (lambda m: m.add_noise(NoiseKind.DECOHERENCE, "X", (10.0, 20.5, 1.0)), ValueError),
    (lambda m: m.add_noise(NoiseKind.DECOHERENCE, "X", (10.0, 5.0)), ValueError),
    (lambda m: m.add_noise(NoiseKind.DECOHERENCE, "X", (0.0, 0.0, 1.0)), ValueError),
    (lambda m: m.add_noise(NoiseKind.BIT_FLIP, "X", float("nan")), ValueError),
    (lambda m: m.add_noise(0, "X", 0.1), TypeError),
    # Readout
    (lambda m: m.add_readout_error([[0.9, 0.2], [0.0, 1.0]]), ValueError),
    (lambda m: m.add_readout_error([[1.1, -0.1], [0.0, 1.0]]), ValueError),
    (lambda m: m.add_readout_error([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]), ValueError),
    (lambda m: m.add_readout_error(np.eye(2), qubit=-2), ValueError),
]


@pytest.mark.parametrize("call, error", REFUSALS)
def test_refusals_leave_the_model_empty(call, error):
    model = hexlume.NoiseModel()
    with pytest.raises(error):
        call(model)
    assert not model.is_enabled()


def test_decoherence_at_the_limit_t2_equal_2_t1():
    model = hexlume.NoiseModel()
    model.add_noise(NoiseKind.DECOHERENCE, "X", (10.0, 20.0, 1.0))
    errors = model.errors("X", [0])
    check_complete(errors)
    rho = random_density(1)
    assert np.allclose(apply_errors(errors, rho), damping(math.exp(-0.1), math.exp(-0.05))(rho))
