"""Variational gates from numbers and from brantle.ParamExpression angles."""

import numpy as np
import pytest

import brantle  # registers ParamExpression, which the variational gates accept
import hexlume
from test_hexlume_gates import PX, PY, PZ, controlled, op_on, rot


def expression(index=0, size=3):
    circuit = brantle.Brantle()
    circuit.set_Param([size])
    return circuit.Param([index])


# factory, qubit arguments, gate type, QGate name, Pauli, control qubit or None
ROTATIONS = [
    ("VRX", [2], 14, "RX", PX, None),
    ("VRY", [2], 15, "RY", PY, None),
    ("VRZ", [2], 16, "RZ", PZ, None),
    ("VCRX", [0, 2], 46, "RX", PX, 0),
    ("VCRY", [3, 2], 47, "RY", PY, 3),
    ("VCRZ", [1, 2], 48, "RZ", PZ, 1),
]


@pytest.mark.parametrize("factory, qubits, gate_type, name, pauli, control", ROTATIONS)
def test_rotation_with_a_number(factory, qubits, gate_type, name, pauli, control):
    vgate = getattr(hexlume, factory)(*qubits, 0.75)
    assert isinstance(vgate, hexlume.VariationalQuantumGate)
    assert vgate.gate_type == gate_type
    assert vgate.qubits == qubits  # control first
    gate = vgate.gate
    assert (gate.name, gate.qubits) == (name, [2])
    assert gate.control_qubits == ([] if control is None else [control])

    line = f"{name} q[2],(0.75000000)\n"
    assert str(vgate) == (line if control is None else f"CONTROL q[{control}]\n{line}ENDCONTROL\n")

    all_qubits = sorted(qubits)
    target = op_on({2: rot(pauli, 0.75)}, all_qubits)
    expected = target if control is None else controlled([control], target, all_qubits)
    assert np.allclose(vgate.to_qgate().matrix(), expected)


@pytest.mark.parametrize("factory, qubits, gate_type, name, pauli, control", ROTATIONS)
def test_rotation_with_an_expression(factory, qubits, gate_type, name, pauli, control):
    e = expression(1)
    vgate = getattr(hexlume, factory)(*qubits, 2.0 * e + 0.5)
    assert vgate.gate_type == gate_type
    assert f"{name} q[2],({2.0 * e + 0.5})\n" in str(vgate)
    assert "Param([1])" in str(vgate)
    # Unbound parameters read as 0, so the angle is the constant part.
    assert vgate.to_qgate().parameters == pytest.approx([0.5])


@pytest.mark.parametrize("factory, qubits", [("VRX", [0]), ("VCRZ", [1, 0])])
def test_empty_expression_is_refused(factory, qubits):
    with pytest.raises(RuntimeError):
        getattr(hexlume, factory)(*qubits, brantle.ParamExpression())


def test_controlled_rotation_refuses_its_target_as_control():
    with pytest.raises(ValueError):
        hexlume.VCRX(1, 1, 0.3)


def test_general_gate_mixes_numbers_and_expressions():
    e = expression(2)
    vgate = hexlume.VariationalQuantumGate(hexlume.U3(1, 0, 0, 0), [e, 0.25, e * 3.0])
    assert vgate.gate_type == 20
    assert str(vgate) == f"U3 q[1],({e},0.25000000,{e * 3.0})\n"
    assert vgate.to_qgate().parameters == pytest.approx([0.0, 0.25, 0.0])


def test_general_gate_takes_the_derivative_type():
    vgate = hexlume.VariationalQuantumGate(hexlume.RY(0, 0).control([4]), [expression()], gate_type=47)
    assert vgate.gate_type == 47
    assert vgate.qubits == [4, 0]


def test_general_gate_without_params_is_the_fixed_gate():
    vgate = hexlume.VariationalQuantumGate(hexlume.CP(0, 1, 1.5), [])
    assert vgate.gate_type == 27
    assert str(vgate) == "CR q[0],q[1],(1.50000000)\n"


@pytest.mark.parametrize(
    "gate, params, kwargs, error",
    [
        (hexlume.U3(0, 0, 0, 0), [0.1, 0.2], {}, RuntimeError),  # U3 reads three angles
        (hexlume.RX(0, 0), ["a"], {}, TypeError),
        (hexlume.RX(0, 0), "a", {}, TypeError),
        (hexlume.RX(0, 0), [0.1], {"gate_type": 12}, ValueError),
    ],
)
def test_general_gate_refusals(gate, params, kwargs, error):
    with pytest.raises(error):
        hexlume.VariationalQuantumGate(gate, params, **kwargs)


def test_expressions_of_two_parameters_do_not_mix():
    with pytest.raises(RuntimeError, match="different parameter"):
        hexlume.VariationalQuantumGate(hexlume.U2(0, 0, 0), [expression(0), expression(0)])


def test_brantle_takes_the_gates_of_this_module():
    circuit = brantle.Brantle()
    circuit.set_Param([2])
    e = circuit.Param([1])
    circuit << hexlume.VRY(0, e) << hexlume.VCRZ(0, 1, e * 2.0) << hexlume.H(1)
    circuit << hexlume.VariationalQuantumGate(hexlume.RX(1, 0.5), [])
    circuit << (hexlume.QCircuit() << hexlume.CNOT(0, 1))
    listing = circuit.display_ansatz()
    assert "RY q[0],(Param([1]))" in listing
    assert "CONTROL q[0]\nRZ q[1],(2*Param([1]))\nENDCONTROL" in listing
    assert "RX q[1],(0.50000000)" in listing
    # A gate whose angles are all numbers belongs to no parameter array, and an
    # ansatz takes variational gates of its own array only.
    with pytest.raises(RuntimeError, match="parameters should be same"):
        circuit << hexlume.VRX(0, 0.5)
