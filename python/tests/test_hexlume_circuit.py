"""QCircuit: appends, flattening with dagger and control marks, and the unitary
that the flattened gates make."""

import numpy as np
import pytest

import hexlume
from test_hexlume_gates import controlled, lift


def unitary(circuit, n):
    """The product of the circuit's flattened gates over qubits 0 .. n-1."""
    u = np.eye(2**n, dtype=complex)
    for gate in circuit.gates():
        qubits = sorted(gate.qubits + gate.control_qubits)
        u = lift(gate.matrix(), qubits, range(n)) @ u
    return u


def listing(circuit):
    return [(g.name, g.qubits, g.control_qubits, g.is_dagger()) for g in circuit.gates()]


def sample_circuit():
    inner = hexlume.QCircuit() << hexlume.RY(1, 0.4) << hexlume.CZ(1, 2)
    return hexlume.QCircuit() << hexlume.H(0) << hexlume.CNOT(0, 1) << inner << hexlume.U3(2, 0.3, 0.2, 0.1)


def test_append_and_lshift_return_the_circuit_itself():
    c = hexlume.QCircuit()
    assert c.append(hexlume.H(0)) is c
    assert (c << hexlume.X(1) << hexlume.QCircuit().append(hexlume.Z(2))) is c
    assert len(c) == 3
    assert c.qubits() == [0, 1, 2]


def test_appending_copies():
    gate_source = hexlume.QCircuit() << hexlume.X(0)
    c = hexlume.QCircuit() << gate_source
    gate_source << hexlume.Y(0)
    assert len(c) == 1


def test_names_count_up():
    a, b = hexlume.QCircuit(), hexlume.QCircuit()
    prefix_a, number_a = a.name.rsplit("_", 1)
    prefix_b, number_b = b.name.rsplit("_", 1)
    assert prefix_a == prefix_b == "QCircuit"
    assert int(number_b) == int(number_a) + 1


def test_flattening_nested_circuits_keeps_execution_order():
    assert listing(sample_circuit()) == [
        ("H", [0], [], False),
        ("CNOT", [0, 1], [], False),
        ("RY", [1], [], False),
        ("CZ", [1, 2], [], False),
        ("U3", [2], [], False),
    ]


def test_dagger_reverses_and_daggers_every_gate():
    c = sample_circuit()
    d = c.dagger()
    assert listing(d) == [(n, q, ctl, True) for n, q, ctl, _ in reversed(listing(c))]
    assert listing(c)[0] == ("H", [0], [], False)  # the original is untouched
    assert np.allclose(unitary(d, 3), unitary(c, 3).conj().T)
    assert listing(d.dagger()) == listing(c)


def test_dagger_then_append_then_dagger():
    a, b, d = hexlume.RX(0, 0.1), hexlume.RY(1, 0.2), hexlume.RZ(2, 0.3)
    c = (hexlume.QCircuit() << a << b).dagger()
    c << d
    assert [(g.name, g.is_dagger()) for g in c.dagger().gates()] == [("RZ", True), ("RX", False), ("RY", False)]


def test_control_marks_every_gate_and_gives_the_controlled_unitary():
    c = sample_circuit()
    ctrl = c.control([3])
    assert all(g.control_qubits == [3] for g in ctrl.gates())
    assert ctrl.qubits()[0] == 3
    assert all(g.control_qubits == [] for g in c.gates())
    expected = controlled([3], lift(unitary(c, 3), [0, 1, 2], range(4)), range(4))
    assert np.allclose(unitary(ctrl, 4), expected)


def test_controls_added_before_later_appends_cover_only_the_earlier_gates():
    c = hexlume.QCircuit() << hexlume.X(0)
    c = c.control([4])
    c << hexlume.Y(1)
    assert [g.control_qubits for g in c.gates()] == [[4], []]


def test_controlled_dagger_of_a_circuit_holding_controlled_gates():
    c = hexlume.QCircuit() << hexlume.RX(0, 0.5).control([1]) << hexlume.H(2)
    both = c.dagger().control([3])
    assert np.allclose(
        unitary(both, 4), controlled([3], lift(unitary(c, 3), [0, 1, 2], range(4)), range(4)).conj().T
    )
    assert [g.control_qubits for g in both.gates()] == [[3], [1, 3]]


@pytest.mark.parametrize("qubits", [[0], [2], [5, 5]])
def test_control_refuses_used_or_repeated_qubits(qubits):
    c = hexlume.QCircuit() << hexlume.CNOT(0, 2)
    with pytest.raises(ValueError):
        c.control(qubits)


def test_append_refuses_other_types():
    with pytest.raises(TypeError):
        hexlume.QCircuit().append(3)


def test_text_lists_the_flattened_gates():
    c = hexlume.QCircuit() << hexlume.H(0) << hexlume.RX(1, 0.5)
    assert str(c.dagger()) == "DAGGER\nRX q[1],(0.50000000)\nENDDAGGER\nDAGGER\nH q[0]\nENDDAGGER\n"
