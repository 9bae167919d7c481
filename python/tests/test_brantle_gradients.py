"""Brantle.get_gradients and Brantle.get_gradients_and_expectation with the
result classes they return: gradients against central finite differences of
expectation values computed through Brantle.__call__ and TarnResult, grouped
calls against stacked single calls, the parameter-array checks and warnings,
and the surface of ResGradients, ResNGradients, ResGradientsAndExpectation,
ResNResGradientsAndExpectation and DiffMethod."""

import gc
import warnings

import numpy as np
import pytest

import brantle
import hexlume

GRADIENT_TOL = 1e-7
EXACT = 1e-10
STEP = 1e-5
ADJ = brantle.ADJOINT_DIFF

COUNT_TEXT = {
    "get_gradients": "Brantle.get_gradients : total of params should be same with total of parameter which self used.",
    "get_gradients_and_expectation": "Brantle.get_gradients_and_expectation : total of params should be same with "
                                     "total of parameter which self used.",
}
WARNING_TEXT = {
    name: f"Brantle.{name} : The input parameter A is not a one-dimensional array."
          + " " * 25 + "The elements of A will be processed in row-major order."
    for name in COUNT_TEXT
}
METHODS = list(COUNT_TEXT)


def ansatz():
    """Three qubits, a 2 x 3 Parameter; elements used in products, sums, twice,
    on controlled gates and after fixed entangling gates."""
    b = brantle.Brantle()
    b.set_Param([2, 3])
    p = b.Param
    b << hexlume.H(0) << hexlume.VRX(0, p([0, 0])) << hexlume.VRY(1, p([0, 1])) << hexlume.CNOT(0, 1)
    b << hexlume.VRZ(2, p([0, 2]) * p([1, 0])) << hexlume.H(2)
    b << hexlume.VCRY(1, 2, 0.5 * p([1, 1]) + p([1, 2])) << hexlume.VRY(0, p([1, 2]))
    b << hexlume.VCRX(2, 0, p([0, 0])) << hexlume.VRX(2, 2 * p([1, 0]))
    return b


HAM = hexlume.Hamiltonian({"Z0 Z1": 0.7, "X1": -0.4, "Y0 X2": 0.3, "Z2": 0.5, "X0 Y1 Z2": -0.25})
THETA = np.random.default_rng(7).uniform(-np.pi, np.pi, size=(4, 6))


def energies(b, flat_sets):
    """Expectation values of HAM for parameter sets given as rows, via __call__."""
    sets = np.asarray(flat_sets, dtype=float).reshape(-1, 2, 3)
    return np.array(b(sets).expval_hamiltonian(HAM))


def finite_difference(b, theta):
    shifts = np.eye(theta.size) * STEP
    plus = energies(b, theta + shifts)
    minus = energies(b, theta - shifts)
    return (plus - minus) / (2 * STEP)


@pytest.mark.parametrize("row", range(len(THETA)))
def test_gradients_and_value_match_finite_differences(row):
    b = ansatz()
    theta = THETA[row]
    expected = finite_difference(b, theta)
    value = energies(b, theta)[0]

    grads = b.get_gradients(theta, HAM, ADJ)
    assert type(grads) is brantle.ResGradients
    assert len(grads) == 6
    assert np.max(np.abs(np.array(grads.gradients()) - expected)) < GRADIENT_TOL

    both = b.get_gradients_and_expectation(params=theta, observable=HAM, diff_method=ADJ)
    assert type(both) is brantle.ResGradientsAndExpectation
    assert abs(both.expectation_val() - value) < EXACT
    assert np.max(np.abs(np.array(both.gradients()) - expected)) < GRADIENT_TOL


def test_grouped_calls_equal_stacked_single_calls():
    b = ansatz()
    singles = [b.get_gradients(t, HAM, ADJ) for t in THETA]
    single_both = [b.get_gradients_and_expectation(t, HAM, ADJ) for t in THETA]

    grouped = b.get_gradients(THETA.reshape(-1), HAM, len(THETA), ADJ)
    assert type(grouped) is brantle.ResNGradients
    assert len(grouped) == len(THETA)
    assert grouped.data() == [s.gradients() for s in singles]
    for i, s in enumerate(singles):
        assert grouped.at(i).gradients() == s.gradients()

    grouped_both = b.get_gradients_and_expectation(THETA.reshape(-1), HAM, param_group_total=len(THETA),
                                                   diff_method=ADJ)
    assert type(grouped_both) is brantle.ResNResGradientsAndExpectation
    assert len(grouped_both) == len(THETA)
    assert grouped_both.data() == [s.data() for s in single_both]
    for i, s in enumerate(single_both):
        element = grouped_both.at(i)
        assert type(element) is brantle.ResGradientsAndExpectation
        assert element.data() == (s.expectation_val(), s.gradients())
        assert grouped_both.data()[i] == (element.expectation_val(), element.gradients())
    # The values of every group agree with the finite differences as well.
    assert np.max(np.abs(np.array([e for e, _ in grouped_both.data()]) - energies(b, THETA))) < EXACT


def test_at_overloads_and_lengths():
    b = ansatz()
    g = b.get_gradients_and_expectation(THETA[0], HAM, ADJ)
    values = g.gradients()
    assert [g.at(k) for k in range(6)] == values
    assert [g.at([i, j]) for i in range(2) for j in range(3)] == values
    assert g.data() == (g.expectation_val(), values)
    single = b.get_gradients(THETA[0], HAM, ADJ)
    assert [single.at(idx=k) for k in range(len(single))] == values
    assert single.at(idx_s=[1, 2]) == values[5]

    for r in (g, single):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            r.at(6)
        with pytest.raises(RuntimeError, match="^Unknown exception$"):
            r.at([2, 0])
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            r.at([0, 0, 0])
        for bad in (-1, 1.0):
            with pytest.raises(TypeError):
                r.at(bad)


@pytest.mark.parametrize("method, kind", [("get_gradients", "ResGradients"),
                                          ("get_gradients_and_expectation", "ResGradientsAndExpectation")])
def test_grouped_at_copies_out_and_refuses_past_the_end(method, kind):
    b = ansatz()
    container = getattr(b, method)(THETA[:2].reshape(-1), HAM, 2, ADJ)
    first = container.at(0)
    kept = first.gradients()
    with pytest.raises(RuntimeError) as info:
        container.at(2)
    assert str(info.value) == f"ResN<{kind}>::at : idx out of range\n"
    del container
    gc.collect()
    assert first.gradients() == kept
    assert first.at(0) == kept[0]


def test_text_forms():
    b = ansatz()
    g = b.get_gradients_and_expectation(THETA[1], HAM, ADJ)
    labels = [f"Parameter.at([{i},{j}])" for i in range(2) for j in range(3)]
    body = "{" + ",".join(f"{label}:{v:g}" for label, v in zip(labels, g.gradients())) + "}"
    assert str(b.get_gradients(THETA[1], HAM, ADJ)) == "{gradient(double):" + body + "}"
    inner = '{"expectation":' + f"{g.expectation_val():g}" + ',"gradients":' + body + "}"
    assert str(g) == "(gradient and expectation)" + inner

    flat = np.concatenate([THETA[1], THETA[1]])
    assert str(b.get_gradients(flat, HAM, 2, ADJ)) == f"(gradient(double)):[{body},{body}]"
    assert str(b.get_gradients_and_expectation(flat, HAM, 2, ADJ)) == \
        f"((gradient and expectation)):[{inner},{inner}]"


@pytest.mark.parametrize("method", METHODS)
def test_arrays_of_two_or_more_dimensions_warn_and_are_read_row_major(method):
    b = ansatz()
    call = getattr(b, method)
    flat = call(THETA[0], HAM, ADJ)
    with pytest.warns(UserWarning) as record:
        shaped = call(THETA[0].reshape(2, 3), HAM, ADJ)
    assert [str(w.message) for w in record] == [WARNING_TEXT[method]]
    assert str(shaped) == str(flat)

    with pytest.warns(UserWarning) as record:
        grouped = call(THETA[:2].reshape(2, 1, 6), HAM, 2, ADJ)
    assert [str(w.message) for w in record] == [WARNING_TEXT[method]]
    assert str(grouped) == str(call(THETA[:2].reshape(-1), HAM, 2, ADJ))

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="not a one-dimensional array"):
            call(THETA[0].reshape(2, 3), HAM, ADJ)


@pytest.mark.parametrize("method", METHODS)
def test_element_count_is_checked_before_the_warning(method):
    b = ansatz()
    call = getattr(b, method)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for args in [(np.zeros((2, 2)), HAM, ADJ), (np.zeros(7), HAM, ADJ), (np.zeros((2, 6)), HAM, 3, ADJ),
                     (np.zeros(6), HAM, 0, ADJ), (np.zeros(6), HAM, 2**63, ADJ), (np.zeros(6), HAM, 2**64 // 6 + 1, ADJ)]:
            with pytest.raises(RuntimeError) as info:
                call(*args)
            assert str(info.value) == COUNT_TEXT[method]
        # No group and no value pass the check.
        assert len(call(np.zeros(0), HAM, 0, ADJ)) == 0


def test_zero_dimensional_array_passes_without_warning():
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    z = hexlume.Hamiltonian({"Z0": 1.0})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = b.get_gradients_and_expectation(np.array(0.4), z, ADJ)
        assert r.gradients() == pytest.approx([-np.sin(0.4)], abs=EXACT)
        assert r.expectation_val() == pytest.approx(np.cos(0.4), abs=EXACT)
        assert b.get_gradients(0.4, z, ADJ).gradients() == r.gradients()


def test_converted_arrays_give_the_same_result():
    b = ansatz()
    reference = b.get_gradients(THETA[2], HAM, ADJ).gradients()
    strided = np.zeros(12)
    strided[::2] = THETA[2]
    assert not strided[::2].flags.c_contiguous
    assert b.get_gradients(strided[::2], HAM, ADJ).gradients() == reference
    assert b.get_gradients(list(THETA[2]), HAM, ADJ).gradients() == reference
    with pytest.warns(UserWarning):
        transposed = b.get_gradients(np.ascontiguousarray(THETA[2].reshape(3, 2).T).T, HAM, ADJ)
    assert transposed.gradients() == reference
    ints = np.array([1, -2, 0, 3, 2, -1], dtype=np.int64)
    assert b.get_gradients(ints, HAM, ADJ).gradients() == b.get_gradients(ints.astype(float), HAM, ADJ).gradients()


def test_diff_method_enumeration():
    assert int(brantle.ADJOINT_DIFF) == 1 and brantle.ADJOINT_DIFF.value == 1
    assert brantle.DiffMethod(1) == brantle.ADJOINT_DIFF == 1
    assert brantle.ADJOINT_DIFF != None  # noqa: E711
    assert brantle.DiffMethod.ADJOINT_DIFF is brantle.ADJOINT_DIFF
    assert repr(brantle.ADJOINT_DIFF) == "<DiffMethod.ADJOINT_DIFF: 1>"
    assert str(brantle.ADJOINT_DIFF) == "DiffMethod.ADJOINT_DIFF"
    assert "Efficient calculation of gradients in classical simulations of variational quantum algorithms, '" \
        in brantle.DiffMethod.__doc__
    assert int(brantle.DiffMethod(5)) == 5
    b = ansatz()
    for bad in (1, None, "ADJOINT_DIFF"):
        with pytest.raises(TypeError):
            b.get_gradients(THETA[0], HAM, bad)
    with pytest.raises(TypeError):
        b.get_gradients(THETA[0], HAM, -1, ADJ)


def test_docstrings():
    doc = brantle.Brantle.get_gradients_and_expectation.__doc__
    assert "\n@details this function computes both" in doc and "\n@details This function computes both" in doc
    assert doc.count("@param param_group_total The total number of parameter groups.\n"
                     "@param diff_method The differentiation method to use for computing gradients.\n") == 1
    assert ("@return A ResNResGradientsAndExpectation object containing the computed gradients and expectation "
            "value.\n" + " " * 12) in doc
    assert brantle.ResNResGradientsAndExpectation.at.__doc__.endswith(
        "returned as a ResGradientsAndExpectation object.\n" + " " * 13 + "\n")
    assert brantle.ResGradients.at.__doc__.count("@brief Get a gradient value\n\n@details") == 2
    assert brantle.ResGradients.__doc__.startswith("A class dedicated to managing gradient values. A variational")
    assert brantle.ResGradients.__str__.__doc__ is None or "@brief" not in brantle.ResGradients.__str__.__doc__


def two_qubit_ansatz():
    b = brantle.Brantle()
    b.set_Param([2])
    b << hexlume.VRX(0, b.Param([0])) << hexlume.CNOT(0, 1) << hexlume.VRY(1, b.Param([1]))
    return b


X, Y = 0.83, -0.41


@pytest.mark.parametrize(
    "terms, plain, value, grads",
    [
        ({"I5": 1.0}, {"": 1.0}, 1.0, [0.0, 0.0]),
        ({"Z0 I5": 1.0}, {"Z0": 1.0}, np.cos(X), [-np.sin(X), 0.0]),
        # <Z1> = cos x cos y after RX(x), CNOT and RY(y) on the target.
        ({"I3 Z1 I7": 2.0, "I40": -0.5}, {"Z1": 2.0, "": -0.5}, 2 * np.cos(X) * np.cos(Y) - 0.5,
         [-2 * np.sin(X) * np.cos(Y), -2 * np.cos(X) * np.sin(Y)]),
    ],
    ids=["identity term", "Z0 beside an I", "two terms"],
)
def test_identity_letters_may_name_qubits_beyond_the_circuit(terms, plain, value, grads):
    b = two_qubit_ansatz()
    theta = np.array([X, Y])
    both = b.get_gradients_and_expectation(theta, hexlume.Hamiltonian(terms), ADJ)
    assert abs(both.expectation_val() - value) < EXACT
    assert np.max(np.abs(np.array(both.gradients()) - grads)) < EXACT
    same = b.get_gradients_and_expectation(theta, hexlume.Hamiltonian(plain), ADJ)
    assert both.gradients() == same.gradients()
    assert both.expectation_val() == same.expectation_val()
    grouped = b.get_gradients(np.concatenate([theta, theta]), hexlume.Hamiltonian(terms), 2, ADJ)
    assert grouped.at(1).gradients() == same.gradients()


def test_an_acting_letter_beyond_the_circuit_stays_refused():
    b = two_qubit_ansatz()
    with pytest.raises(RuntimeError) as info:
        b.get_gradients(np.array([X, Y]), hexlume.Hamiltonian({"I9 X2": 1.0}), ADJ)
    assert str(info.value) == "AdjointDiffEngine: the Hamiltonian names qubit 2, but the circuit has 2 qubits."


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("angles", [lambda e: [0.4, e, e], lambda e: [0.4, e]], ids=["U3", "RX with an extra angle"])
def test_a_number_as_the_first_angle_is_a_bad_variant_access(method, angles):
    b = brantle.Brantle()
    b.set_Param([1])
    gate = hexlume.U3(0, 0, 0, 0) if len(angles(None)) == 3 else hexlume.RX(0, 0)
    b << hexlume.H(0) << hexlume.VariationalQuantumGate(gate, angles(b.Param([0])))
    with pytest.raises(RuntimeError) as info:
        getattr(b, method)(np.array([0.2]), hexlume.Hamiltonian({"Z0": 1.0}), ADJ)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "bad variant access"


def test_angles_beyond_a_gates_count_are_ignored():
    theta = np.array([0.6, 1.7])
    extra = brantle.Brantle()
    extra.set_Param([2])
    gate = hexlume.VariationalQuantumGate(hexlume.RX(0, 0), [extra.Param([0]), extra.Param([1]), 0.5])
    assert str(gate) == "RX q[0],(Param([0]),Param([1]),0.50000000)\n"
    extra << hexlume.H(1) << gate
    plain = brantle.Brantle()
    plain.set_Param([2])
    plain << hexlume.H(1) << hexlume.VRX(0, plain.Param([0]))
    h = hexlume.Hamiltonian({"Z0 X1": 1.0})
    a = extra.get_gradients_and_expectation(theta, h, ADJ)
    b = plain.get_gradients_and_expectation(theta, h, ADJ)
    assert a.gradients() == b.gradients()
    assert a.expectation_val() == b.expectation_val()
    assert abs(a.gradients()[0] + np.sin(0.6)) < EXACT
    assert extra(theta).expval_hamiltonian(h) == plain(theta).expval_hamiltonian(h)
