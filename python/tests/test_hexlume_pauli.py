"""PauliOperator and Hamiltonian: term parsing, merging, arithmetic."""

import pytest

import hexlume


@pytest.mark.parametrize(
    "key, text",
    [
        ("Z0 Z1", "Z0 Z1"),
        ("Z1 Z0", "Z0 Z1"),  # letters are kept in ascending qubit order
        ("X2 Y5", "X2 Y5"),
        ("  Y5\tX2 ", "X2 Y5"),
        ("", ""),
        ("I3", "I3"),
        ("Z62", "Z62"),
        ("X10 Z007", "Z7 X10"),
    ],
)
def test_valid_keys(key, text):
    op = hexlume.PauliOperator({key: 1.5 - 2j})
    assert op.terms() == {text: 1.5 - 2j}
    assert len(op) == 1


@pytest.mark.parametrize(
    "key",
    ["Q0", "X", "XZ0", "X0X1", "Z0 Z0", "Z0 X0", "Y63", "X99999999999999999999999", "x0", "Z-1", "Z1.0", "0"],
)
def test_invalid_keys_raise_value_error(key):
    with pytest.raises(ValueError):
        hexlume.PauliOperator({key: 1.0})
    with pytest.raises(ValueError):
        hexlume.Hamiltonian({key: 1.0})


@pytest.mark.parametrize(
    "terms, error",
    [
        ({0: 1.0}, TypeError),
        ({"Z0": "a"}, TypeError),
        ({"Z0": float("nan")}, ValueError),
        ({"Z0": complex(1, float("inf"))}, ValueError),
    ],
)
def test_invalid_values(terms, error):
    with pytest.raises(error):
        hexlume.PauliOperator(terms)


def test_default_is_empty():
    op = hexlume.PauliOperator()
    assert len(op) == 0 and op.terms() == {}


def test_same_letters_merge_into_one_term():
    op = hexlume.PauliOperator({"Z0 Z1": 1, "Z1 Z0": 0.5j, "": 2, "X3": -1})
    assert op.terms() == {"Z0 Z1": 1 + 0.5j, "": 2, "X3": -1}
    assert list(op.terms()) == ["Z0 Z1", "", "X3"]
    assert len(op) == 3


def test_sum_and_scaling():
    a = hexlume.PauliOperator({"Z0": 1, "X1": 2j})
    b = hexlume.PauliOperator({"X1": 1, "Y2": 3})
    assert (a + b).terms() == {"Z0": 1, "X1": 1 + 2j, "Y2": 3}
    assert (a * 2).terms() == {"Z0": 2, "X1": 4j}
    assert (1j * a).terms() == {"Z0": 1j, "X1": -2}
    assert a.terms() == {"Z0": 1, "X1": 2j}  # operands are untouched
    with pytest.raises(TypeError):
        a + 1
    with pytest.raises(TypeError):
        a * "x"


def test_text_shows_the_terms():
    op = hexlume.PauliOperator({"Z0 Z1": 0.5, "": 1j})
    assert str(op) == str({"Z0 Z1": 0.5 + 0j, "": 1j})
    assert str(hexlume.Hamiltonian({"X0": -1.25})) == str({"X0": -1.25})


def test_hamiltonian_from_dict_and_from_pauli_operator():
    h = hexlume.Hamiltonian({"Z0 Z1": 0.5, "X0": -1, "Z1 Z0": 0.25, "": 3 + 0j})
    assert h.terms() == {"Z0 Z1": 0.75, "X0": -1.0, "": 3.0}
    assert all(type(v) is float for v in h.terms().values())
    op = hexlume.PauliOperator({"Y2": 2, "": -0.5})
    assert hexlume.Hamiltonian(op).terms() == {"Y2": 2.0, "": -0.5}
    assert len(hexlume.Hamiltonian(op)) == 2


@pytest.mark.parametrize(
    "terms",
    [{"Z0": 1 + 1e-12j}, hexlume.PauliOperator({"Z0": 1, "X1": 0.5 - 2j})],
)
def test_hamiltonian_refuses_complex_coefficients(terms):
    with pytest.raises(ValueError, match="not real"):
        hexlume.Hamiltonian(terms)
