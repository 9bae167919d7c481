"""Refusals that tell the user what went wrong: the shape a parameter array must
have, a qubit no state can hold, a Kraus deviation too small for six decimals,
and running out of memory while a matrix is converted (a MemoryError, not a
complaint about the argument, as any error that is no misfit). Texts fixed of old stay word for word."""

import numpy as np
import pytest

import brantle
import hexlume

SUBSCRIPT = "invalid vector subscript"
Z0 = hexlume.Hamiltonian({"Z0": 1.0})


def ansatz(dims):
    b = brantle.Brantle()
    b.set_Param(dims)
    for q in range(int(np.prod(dims))):
        b << hexlume.VRY(q, b.Param(list(np.unravel_index(q, dims))))
    return b


@pytest.mark.parametrize(
    "dims, params, got, expected",
    [
        ([1], 0.3, "()", "(1,)"),
        ([1], np.float64(0.3), "()", "(1,)"),
        ([2, 3], np.zeros(3), "(3,)", "(2, 3)"),
    ],
    ids=["float", "numpy float64", "fewer dims than the parameter"],
)
def test_short_params_shape_names_the_expected_shape(dims, params, got, expected):
    with pytest.raises(IndexError) as info:
        ansatz(dims)(params)
    assert str(info.value) == SUBSCRIPT
    cause = info.value.__cause__
    assert type(cause) is ValueError
    assert str(cause) == (f"Brantle.__call__ : the params array has shape {got}, but the parameter has dims "
                          f"{expected}: the array must end with these dims, any batch dims before them.")


def test_params_of_the_right_shape_have_no_such_refusal():
    assert ansatz([1])(np.array([0.3])).expval_hamiltonian(Z0) == pytest.approx([np.cos(0.3)], abs=1e-12)


def test_a_qubit_no_state_can_hold_is_named():
    b = ansatz([1])
    b << hexlume.H(2**64 - 1)
    with pytest.raises(RuntimeError) as info:
        b(np.array([0.3])).expval_hamiltonian(Z0)
    assert str(info.value) == (
        "CPUQVM::run_circuit: qubit 18446744073709551615 is beyond the 63 qubits a state can hold.")


@pytest.mark.parametrize(
    "qubits, message",
    [
        (64, "AdjointDiffEngine: qubit 64 is beyond the 63 qubits a state can hold."),
        # Two states of 63 qubits: 2^68 bytes, named in full.
        (62, "AdjointDiffEngine: a gradient run of 63 qubits (two state vectors) needs 295147905179352825856 bytes"),
    ],
    ids=["a qubit beyond a state", "a need beyond 2^64 bytes"],
)
def test_a_gradient_beyond_the_machine_says_why(qubits, message):
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(qubits, b.Param([0]))
    with pytest.raises(RuntimeError) as info:
        b.get_gradients(np.array([0.3]), Z0, brantle.ADJOINT_DIFF)
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.parametrize("excess, shown", [(2e-7, "2e-07"), (4.5e-8, "4.5e-08"), (0.25, "0.25")])
def test_kraus_deviation_is_shown(excess, shown):
    # K = sqrt(1 + excess) I: the sum of K^dagger K differs from I by `excess`.
    with pytest.raises(ValueError) as info:
        hexlume.NoiseModel().add_kraus_error("X", [np.eye(2) * np.sqrt(1 + excess)])
    assert str(info.value) == ("NoiseModel: the Kraus operators are not complete: the sum of K^dagger K differs "
                               f"from the identity by {shown}.")


class NoRoom:
    """An array-like whose conversion runs out of memory."""

    def __array__(self, dtype=None, copy=None):
        raise MemoryError("no room for the matrix")


class Unreadable:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("cannot be read")


class Shapeless:
    def __array__(self, dtype=None, copy=None):
        raise ValueError("no shape")


@pytest.mark.parametrize(
    "call, who",
    [
        (lambda m: hexlume.Oracle([0], m), "Oracle"),
        (lambda m: hexlume.NoiseModel().add_kraus_error("X", [m]), "NoiseModel.add_kraus_error"),
    ],
    ids=["Oracle", "add_kraus_error"],
)
def test_matrix_conversion_keeps_a_memory_error(call, who):
    with pytest.raises(MemoryError, match="^no room for the matrix$"):
        call(NoRoom())
    # Any other error that is no misfit is the call's too, as for parameter arrays.
    with pytest.raises(RuntimeError, match="^cannot be read$"):
        call(Unreadable())
    # A value refused as Python and NumPy refuse one still says what was expected.
    with pytest.raises(TypeError) as info:
        call(Shapeless())
    assert str(info.value) == f"{who}: expected a 2-D array of complex numbers."
