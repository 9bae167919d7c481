"""Extreme and malformed inputs: every value that is not finite or not a real
number is refused where it enters (oracle matrices, gate angles, Pauli
arithmetic, parameter arrays, expression numbers), angles and gradients that
an expression makes infinite or NaN are refused naming the parameter set and
the gate, grouped gradients refuse result counts that cannot be held,
parameter expressions of any depth work without recursion, and Pauli sums
merge their terms without comparing every pair."""

import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import brantle
import hexlume

ADJ = brantle.ADJOINT_DIFF
NAN = float("nan")
INF = float("inf")
H1 = hexlume.Hamiltonian({"Z0": 1.0})


def one_parameter_ansatz(n=1):
    b = brantle.Brantle()
    b.set_Param([n])
    for i in range(n):
        b << hexlume.VRX(0, b.Param([i]))
    return b


def empty_parameter_ansatz():
    b = brantle.Brantle()
    b.set_Param([0])
    b << hexlume.H(0)
    return b


def expression():
    return one_parameter_ansatz().Param([0])


def q(text):
    return re.escape(text)


BIG = 1e308
# (id, call, exception, message as a regular expression matched in full)
REFUSALS = [
    # Oracle matrices
    ("oracle nan", lambda: hexlume.Oracle([0], np.array([[1, NAN], [0, 1]])), ValueError,
     q("Oracle: the matrix has an entry that is not finite.")),
    ("oracle nan imaginary", lambda: hexlume.Oracle([0, 1], np.diag([1, 1, 1, complex(0, NAN)])), ValueError,
     q("Oracle: the matrix has an entry that is not finite.")),
    ("oracle inf", lambda: hexlume.Oracle([0], np.array([[INF, 0], [0, 1]])), ValueError,
     q("Oracle: the matrix has an entry that is not finite.")),
    # Gate angles
    ("RX nan", lambda: hexlume.RX(0, NAN), ValueError, q("RX: the angle nan is not finite.")),
    ("U3 inf", lambda: hexlume.U3(0, 0.1, INF, 0.2), ValueError, q("U3: the angle inf is not finite.")),
    ("CP -inf", lambda: hexlume.CP(0, 1, -INF), ValueError, q("CP: the angle -inf is not finite.")),
    ("VRY nan", lambda: hexlume.VRY(0, NAN), ValueError, q("RY: the angle nan is not finite.")),
    ("VCRZ inf", lambda: hexlume.VCRZ(0, 1, INF), ValueError, q("RZ: the angle inf is not finite.")),
    ("variational gate nan", lambda: hexlume.VariationalQuantumGate(hexlume.U2(0, 0, 0), [0.5, NAN]),
     ValueError, q("VariationalQuantumGate: the angle nan is not finite.")),
    # Pauli arithmetic
    ("pauli * nan", lambda: hexlume.PauliOperator({"Z0": 1.0}) * NAN, ValueError,
     q("PauliOperator: the factor (nan+0j) is not finite.")),
    ("inf * pauli", lambda: INF * hexlume.PauliOperator({"Z0": 1.0}), ValueError,
     q("PauliOperator: the factor (inf+0j) is not finite.")),
    ("pauli * complex inf", lambda: hexlume.PauliOperator({"Z0": 1.0}) * complex(0, -INF), ValueError,
     q("PauliOperator: the factor -infj is not finite.")),
    ("pauli * overflow", lambda: hexlume.PauliOperator({"X1": 1.0, "Z0": BIG}) * 10, ValueError,
     q('PauliOperator: the coefficient of "Z0" is not finite after multiplying by (10+0j).')),
    ("pauli * complex overflow", lambda: hexlume.PauliOperator({"Y2": complex(BIG, BIG)}) * complex(1, 1),
     ValueError, q('PauliOperator: the coefficient of "Y2" is not finite after multiplying by (1+1j).')),
    ("pauli sum overflow",
     lambda: hexlume.PauliOperator({"Z0 Z1": BIG}) + hexlume.PauliOperator({"Z1 Z0": BIG}), ValueError,
     q('PauliOperator: the coefficient of "Z0 Z1" is not finite after adding the terms with the same letters.')),
    ("pauli dict overflow", lambda: hexlume.PauliOperator({"X0 Y1": -BIG, "Y1 X0": -BIG}), ValueError,
     q('PauliOperator: the coefficient of "X0 Y1" is not finite after adding the terms with the same letters.')),
    ("hamiltonian dict overflow", lambda: hexlume.Hamiltonian({"Z0 Z1": BIG, "Z1 Z0": BIG}), ValueError,
     q('Hamiltonian: the coefficient of "Z0 Z1" is not finite after adding the terms with the same letters.')),
    # Parameter arrays that are not real numbers
    ("gradients of None", lambda: one_parameter_ansatz().get_gradients_and_expectation(None, H1, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not None.")),
    ("object array with None",
     lambda: one_parameter_ansatz(2).get_gradients(np.array([0.1, None], dtype=object), H1, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype object.")),
    ("object array of floats",
     lambda: one_parameter_ansatz(2).get_gradients(np.array([0.1, 0.2], dtype=object), H1, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype object.")),
    ("list with None", lambda: one_parameter_ansatz(2).get_gradients([0.1, None], H1, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype object.")),
    ("datetime array",
     lambda: one_parameter_ansatz().get_gradients(np.array(["2020-01-01"], dtype="datetime64[D]"), H1, ADJ),
     TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype datetime64[D].")),
    ("timedelta array", lambda: one_parameter_ansatz()(np.array([5], dtype="timedelta64[s]")), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype timedelta64[s].")),
    ("complex array", lambda: one_parameter_ansatz().get_gradients(np.array([0.5 + 1j]), H1, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype complex128.")),
    ("strings", lambda: one_parameter_ansatz()(["0.5"]), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not values of dtype <U3.")),
    ("grouped None", lambda: empty_parameter_ansatz().get_gradients(None, H1, 0, ADJ), TypeError,
     q("Brantle: params must hold real numbers (bool, int or float values), not None.")),
    # Parameter values that are not finite
    ("call nan", lambda: one_parameter_ansatz()(np.array([NAN])), ValueError,
     q("Brantle.__call__ : params[0] is not finite (nan).")),
    ("gradients inf", lambda: one_parameter_ansatz(2).get_gradients(np.array([0.1, INF]), H1, ADJ), ValueError,
     q("Brantle.get_gradients : params[1] is not finite (inf).")),
    ("grouped gradients and E -inf",
     lambda: one_parameter_ansatz(2).get_gradients_and_expectation(np.array([0.1, 0.2, -INF, 0.0]), H1, 2, ADJ),
     ValueError, q("Brantle.get_gradients_and_expectation : params[2] is not finite (-inf).")),
    # Grouped gradients whose results cannot be held
    ("2^62 empty groups", lambda: empty_parameter_ansatz().get_gradients(np.zeros(0), H1, 2**62, ADJ),
     RuntimeError,
     q("Brantle.get_gradients : the results of 4611686018427387904 parameter groups need ")
     + r"\d+" + q(" bytes, more than the ") + r"\d+" + q(" bytes of memory of this machine.")),
    ("2^62 empty groups with E",
     lambda: empty_parameter_ansatz().get_gradients_and_expectation([], H1, 2**62, ADJ), RuntimeError,
     q("Brantle.get_gradients_and_expectation : the results of 4611686018427387904 parameter groups need ")
     + r"\d+" + q(" bytes, more than the ") + r"\d+" + q(" bytes of memory of this machine.")),
    # Numbers in parameter expressions
    ("expression + nan", lambda: expression() + NAN, ValueError,
     q("ParamExpression : the number nan is not finite.")),
    ("inf * expression", lambda: INF * expression(), ValueError,
     q("ParamExpression : the number inf is not finite.")),
    ("gradient nan", lambda: expression().calculate_gradient_val(NAN), ValueError,
     q("ParamExpression.calculate_gradient_val : the gradient nan is not finite.")),
]


@pytest.mark.parametrize("call, error, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert re.fullmatch(message, str(info.value)), str(info.value)


# Angles that an expression over finite values makes infinite or NaN, and one
# whose angle is finite but whose derivative overflows: (id, angle of x, y, z,
# values, what the refusal names after the gate).
OVERFLOWS = [
    ("product", lambda x, y, z: x * x, [1e200, 0.5, 0.5], "angle"),
    ("scaled twice", lambda x, y, z: (x * 1e150) * 1e150, [1e10, 0.5, 0.5], "angle"),
    ("power", lambda x, y, z: x * x * x * x, [1e100, 0.5, 0.5], "angle"),
    ("odd power", lambda x, y, z: x * x * x, [-1e103, 0.5, 0.5], "angle"),
    ("sum", lambda x, y, z: x + y + 1e308, [1e308, 1e308, 0.5], "angle"),
    ("opposite overflows", lambda x, y, z: x * x + (x * x) * -1.0, [1e200, 0.5, 0.5], "angle"),
    ("derivative only", lambda x, y, z: (z * x) * y, [1e300, 1e300, 1e-300], "gradient"),
]
GOOD = np.array([0.3, -0.7, 1.1])


def overflow_ansatz(angle):
    b = brantle.Brantle()
    b.set_Param([3])
    x, y, z = b.Param([0]), b.Param([1]), b.Param([2])
    b << hexlume.H(0) << hexlume.VRX(0, angle(x, y, z)) << hexlume.VRY(1, x + y) << hexlume.CNOT(0, 1)
    return b


def refusal_text(who, group, kind):
    if kind == "angle":
        return (q(f"{who} : parameter set {group} gives gate 1 (RX) the angle ") + "(inf|-inf|nan)"
                + q(", which is not finite."))
    return (q(f"{who} : parameter set {group} makes the gradient of Param([2]) not finite (") + "(inf|-inf|nan)"
            + q(") at gate 1 (RX)."))


@pytest.mark.parametrize("angle, values, kind", [o[1:] for o in OVERFLOWS], ids=[o[0] for o in OVERFLOWS])
def test_overflowing_expressions_are_refused_and_nothing_is_stored(angle, values, kind):
    H2 = hexlume.Hamiltonian({"Z0 Z1": 1.0, "X0": 0.5})
    b = overflow_ansatz(angle)
    bad = np.array(values)
    # Refusals name the parameter set: the second of two here.
    both = np.concatenate([GOOD, bad])
    calls = [
        ("Brantle.get_gradients", 0, lambda: b.get_gradients(bad, H2, ADJ)),
        ("Brantle.get_gradients", 1, lambda: b.get_gradients(both, H2, 2, ADJ)),
        ("Brantle.get_gradients_and_expectation", 0, lambda: b.get_gradients_and_expectation(bad, H2, ADJ)),
        ("Brantle.get_gradients_and_expectation", 1,
         lambda: b.get_gradients_and_expectation(both, H2, 2, ADJ)),
    ]
    if kind == "angle":
        calls += [("Brantle.__call__", 0, lambda: b(bad)),
                  ("Brantle.__call__", 1, lambda: b(np.stack([GOOD, bad])))]
    else:  # the angle itself is finite: evaluation runs
        assert len(b(bad).expval_hamiltonian(H2)) == 1

    result = b(GOOD)
    values_before = result.expval_hamiltonian(H2)
    single = b.get_gradients_and_expectation(GOOD, H2, ADJ)
    grouped = b.get_gradients(np.concatenate([GOOD, GOOD]), H2, 2, ADJ)
    kept = (single.gradients(), single.expectation_val(), grouped.at(1).gradients())
    x = b.Param([0])
    for who, group, call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert re.fullmatch(refusal_text(who, group, kind), str(info.value)), str(info.value)
        # Nothing stored: the binding of the last call, the results already
        # returned and the numbers of the next call are those of before.
        x.calculate_expression_val()
        assert x.get_expression_val() == GOOD[0]
        assert (single.gradients(), single.expectation_val(), grouped.at(1).gradients()) == kept
        assert result.expval_hamiltonian(H2) == values_before
    again = b.get_gradients_and_expectation(GOOD, H2, ADJ)
    assert (again.gradients(), again.expectation_val()) == kept[:2]
    assert b(GOOD).expval_hamiltonian(H2) == values_before


def test_real_number_arrays_of_every_kind_are_accepted():
    b = one_parameter_ansatz(3)
    expected = b.get_gradients_and_expectation(np.array([1.0, 0.0, 1.0]), H1, ADJ)
    for params in ([1, 0, 1], [True, False, True], np.array([1, 0, 1], dtype=np.float32),
                   np.array([1, 0, 1], dtype=np.uint8), np.array([1.0, 9.0, 0.0, 9.0, 1.0])[::2]):
        got = b.get_gradients_and_expectation(params, H1, ADJ)
        assert got.data() == expected.data()
    assert np.isclose(expected.expectation_val(), np.cos(2.0))


def test_empty_parameter_groups_that_fit_still_run():
    results = empty_parameter_ansatz().get_gradients_and_expectation(np.zeros(0), H1, 5, ADJ)
    assert len(results) == 5
    for i in range(5):
        assert results.at(i).gradients() == []
        assert abs(results.at(i).expectation_val()) < 1e-12


DEEP_CHAIN = textwrap.dedent("""
    import brantle, hexlume, numpy as np
    n = {depth}
    b = brantle.Brantle()
    b.set_Param([2])
    x, y = b.Param([0]), b.Param([1])
    f = x
    for _ in range(n):
        f = f + 1.0
    g = y
    for _ in range(n):
        g = g * 0.5 + y
    text = str(f)
    assert text == "(" * n + "Param([0])" + "+1)" * n, text[:80]
    b << hexlume.VRX(0, f) << hexlume.VRY(0, g)
    theta = np.array([0.3, 0.2])
    r = b.get_gradients_and_expectation(theta, hexlume.Hamiltonian({{"Z0": 1.0}}), brantle.ADJOINT_DIFF)
    # The state is RY(g) RX(f)|0>: E = cos(f) cos(g), dg/dy = 2 once 0.5^n has
    # vanished. The values are summed in the expressions' own order.
    fv, gv = 0.3, 0.2
    for _ in range(n):
        fv += 1.0
        gv = gv * 0.5 + 0.2
    assert abs(r.expectation_val() - np.cos(fv) * np.cos(gv)) < 1e-9
    assert abs(r.gradients()[0] + np.sin(fv) * np.cos(gv)) < 1e-9
    assert abs(r.gradients()[1] + 2 * np.cos(fv) * np.sin(gv)) < 1e-9
    f.calculate_expression_val()
    assert f.get_expression_val() == fv
    del f, g, b, r
    print("ok")
""")


def test_deep_expressions_in_a_fresh_interpreter():
    # Its own interpreter: a recursion in any step would end it with a signal.
    run = subprocess.run([sys.executable, "-c", DEEP_CHAIN.format(depth=200_000)], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "ok"


def test_pauli_sums_merge_in_term_order():
    # Half of the products of b repeat those of a; merged coefficients add in term order.
    rng = np.random.default_rng(3)
    letters = "XYZ"
    texts = sorted({" ".join(f"{letters[rng.integers(3)]}{q}" for q in sorted(rng.choice(30, 3, replace=False)))
                    for _ in range(3000)})
    coefficients = rng.normal(size=len(texts))
    a = hexlume.PauliOperator(dict(zip(texts, coefficients)))
    b = hexlume.PauliOperator(dict(zip(texts[::2], coefficients[::2] * 3)))
    total = (a + b).terms()
    assert list(total) == texts
    for i, text in enumerate(texts):
        expected = complex(coefficients[i]) + (complex(coefficients[i] * 3) if i % 2 == 0 else 0)
        assert total[text] == expected
    h = hexlume.Hamiltonian(a + b)
    assert len(h) == len(texts)
