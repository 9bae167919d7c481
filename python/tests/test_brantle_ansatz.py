"""brantle.Brantle: shaping the parameter, placeholders with their checks in
order, shifting gates in (copies share the ansatz), placeholder appends with
their refusals, the listing on standard output, and the method texts."""

import pytest

import brantle
import hexlume

DIMS_MESSAGE = "Error. Brantle.Param : the dims of idxs should be same with the parameter."
EMPTY_IDXS = "Error. Brantle.Param : idxs shouldn't be without data."
EMPTY_LABEL = "Error. Brantle.Param : Can't set '' as label to a data element in the parameter"
LABEL_IN_USE = "Can't set same label to different data element of the parameter"

NOT_ONE_PLACEHOLDER = ("Brantle.append : the placeholders' map of self and subtarn are invalid. "
                       "Here, ParamExpression object should just have only one placeholder ")
WRONG_PARAMETERS = ("Brantle.append : the placeholders' map of self and subtarn are invalid.parameters of self and "
                    "subtarn are error. ParamExpression object with one subtarn's placeholder should be at left, "
                    "and ParamExpression object with one self's placeholder should be at right")
NOT_ALL_MAPPED = ("Brantle.append : the placeholders' map of self and subtarn are invalid. "
                  "Should set all placeholders of subtarn")
OUT_OF_RANGE = "Brantle.append : the dict for mapping placeholders of self and subtarn are invalid."


def out_of_dim(i):
    return f"Error. Brantle.Param : the {i}th idx out of the range of the parameter's {i}th dim .Please check."


def runtime_error(call, text):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is RuntimeError
    assert str(info.value) == text


def ansatz(n):
    """Dims [n]; H on 0, RX(Param([0])) on 1, RY(0.5*Param([n-1])) on 2."""
    b = brantle.Brantle()
    b.set_Param([n])
    b << hexlume.H(0)
    b << hexlume.VRX(1, b.Param([0]))
    b << hexlume.VRY(2, 0.5 * b.Param([n - 1]))
    return b


# ---------------------------------------------------------------------------
# Shape


def test_dims_and_total_follow_set_param():
    b = brantle.Brantle()
    assert b.get_Param_dims() == []
    assert b.mutable_parameter_total() == 0
    b.set_Param([2, 3])
    assert b.get_Param_dims() == [2, 3]
    assert b.mutable_parameter_total() == 6
    b.set_Param(dim_size_s=(4,), dim_label_s=["layer"])
    assert b.get_Param_dims() == [4]
    assert b.mutable_parameter_total() == 4


@pytest.mark.parametrize(
    "args, text",
    [
        (([2, 2], ["a"]), "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()"),
        (([2, 2], ["a", "a"]), "Parameter: Error, set_dims_info, can't use same labels"),
        (([1 << 40, 1 << 40],), "NdArrayBase : failed to set dim_size_s\n"),
        (([0, 2],), "NdArrayBase : failed to set dim_size_s\n"),
    ],
    ids=["counts differ", "repeated label", "product overflows", "zero then a size"],
)
def test_set_param_refusals_change_nothing(args, text):
    b = brantle.Brantle()
    b.set_Param([3])
    runtime_error(lambda: b.set_Param(*args), text)
    assert b.get_Param_dims() == [3]


# ---------------------------------------------------------------------------
# Placeholders


def test_each_param_form_gives_a_placeholder_of_the_element():
    b = brantle.Brantle()
    b.set_Param([2, 3])
    labelled = b.Param(idxs=[1, 2], emement_label="theta")
    by_index = b.Param([1, 2])
    by_label = b.Param(emement_label="theta")
    assert [str(e) for e in (labelled, by_index, by_label)] == ["theta"] * 3
    assert str(b.Param([0, 1])) == "Param([0,1])"
    assert by_index is not b.Param([1, 2])
    # Placeholders of one Parameter combine; of two they do not.
    assert str(by_label + b.Param([0, 0])) == "(theta+Param([0,0]))"
    other = brantle.Brantle()
    other.set_Param([1])
    runtime_error(lambda: by_label + other.Param([0]),
                  "AddParamExpression : left operand and right operand should have same parameter.")


@pytest.mark.parametrize(
    "args, text",
    [
        # Index form: empty list, then length, then each index in order.
        (([],), EMPTY_IDXS),
        (([1],), DIMS_MESSAGE),
        (([0, 0, 0],), DIMS_MESSAGE),
        (([2, 0],), out_of_dim(0)),
        (([1, 3],), out_of_dim(1)),
        (([2, 3],), out_of_dim(0)),
        # Labelled form: the same index checks before the label.
        (([], ""), EMPTY_IDXS),
        (([1], ""), DIMS_MESSAGE),
        (([1, 3], ""), out_of_dim(1)),
        (([1, 2], ""), EMPTY_LABEL),
        (([0, 0], "used"), LABEL_IN_USE),
        # Label form: every failure becomes the not-found text.
        (("nowhere",), "Error. Brantle.Param : not found a data with label 'nowhere' in the parameter"),
        (("",), "Error. Brantle.Param : not found a data with label '' in the parameter"),
    ],
)
def test_param_refusals_in_their_order(args, text):
    b = brantle.Brantle()
    b.set_Param([2, 3])
    b.Param([1, 1], "used")
    runtime_error(lambda: b.Param(*args), text)


def test_param_refusal_on_a_circuit_without_dims():
    b = brantle.Brantle()
    runtime_error(lambda: b.Param([]), EMPTY_IDXS)
    runtime_error(lambda: b.Param([0]), DIMS_MESSAGE)
    runtime_error(lambda: b.Param([0], "x"), DIMS_MESSAGE)


def test_labels_stay_and_refused_labels_stay_free():
    b = brantle.Brantle()
    b.set_Param([2, 3])
    runtime_error(lambda: b.Param([1, 3], "late"), out_of_dim(1))
    b.Param([1, 2], "late")
    b.set_Param([3, 2])
    assert str(b.Param("late")) == "late"
    assert str(b.Param([2, 1])) == "late"


# ---------------------------------------------------------------------------
# Shifting gates in


def test_shift_returns_a_copy_sharing_the_ansatz(capfd):
    b = brantle.Brantle()
    b << hexlume.H(0)  # result dropped: appended all the same
    c = b << hexlume.CNOT(0, 1)
    assert c is not b
    assert isinstance(c, brantle.Brantle)
    listing = "H q[0]\nCNOT q[0],q[1]\n"
    assert b.display_ansatz() == listing
    assert c.display_ansatz() == listing
    # The copy shares the Parameter too.
    c.set_Param([2])
    assert b.get_Param_dims() == [2]
    (c << hexlume.VRX(1, b.Param([1]))) << hexlume.X(2)
    assert b.display_ansatz() == listing + "RX q[1],(Param([1]))\nX q[2]\n"
    capfd.readouterr()


def test_shift_takes_gates_circuits_and_variational_gates():
    b = brantle.Brantle()
    b.set_Param([2])
    circuit = hexlume.QCircuit()
    circuit << hexlume.CNOT(0, 1) << hexlume.T(1)
    b << hexlume.RX(0, 0.5) << circuit.dagger()
    b << hexlume.VariationalQuantumGate(hexlume.U3(1, 0, 0, 0), [b.Param([0]) * b.Param([1]), 0.25, 2 * b.Param([1])])
    assert b.display_ansatz() == ("RX q[0],(0.50000000)\n"
                                  "DAGGER\nT q[1]\nENDDAGGER\n"
                                  "DAGGER\nCNOT q[0],q[1]\nENDDAGGER\n"
                                  "U3 q[1],(Param([0])*Param([1]),0.25000000,2*Param([1]))\n")


def test_shift_refuses_a_gate_of_another_parameter_and_other_types():
    b = ansatz(2)
    other = ansatz(2)
    runtime_error(lambda: b << hexlume.VRZ(0, other.Param([0])), "BrantleTemplate::append : parameters should be same. ")
    with pytest.raises(TypeError) as info:
        b << 3
    text = str(info.value)
    for number, keyword in enumerate(["qgate", "qcircuit", "vqgate"], start=1):
        assert f"{number}. (self: brantle.Brantle, {keyword}: " in text
    with pytest.raises(TypeError):
        3 << b
    assert b.display_ansatz().count("\n") == 3


# ---------------------------------------------------------------------------
# Placeholder append


def test_append_maps_placeholders_and_leaves_the_sub_circuit_alone():
    sub = brantle.Brantle()
    sub.set_Param([3])
    sub << hexlume.H(0) << hexlume.VRX(0, sub.Param([0]))
    sub << hexlume.VariationalQuantumGate(hexlume.U3(1, 0, 0, 0),
                                          [(sub.Param([0]) + sub.Param([1])) * sub.Param([2]), 0.25,
                                           3 * sub.Param([2])])
    sub_listing = sub.display_ansatz()

    b = brantle.Brantle()
    b.set_Param([2, 2])
    b.Param([1, 1], "w")
    b << hexlume.X(3)
    result = b.append(sub_tarn=sub, placeholder_map=[
        (sub.Param([0]), b.Param([0, 0])),
        [sub.Param([1]), b.Param([0, 1])],  # a two-element list is a pair too
        (sub.Param([2]), b.Param([1, 0])),
        (sub.Param([0]), b.Param("w")),  # a later pair wins
        (sub.Param([1]), b.Param([1, 0])),  # two sub elements on one element
    ])
    assert result is not b
    expected = ("X q[3]\nH q[0]\nRX q[0],(w)\n"
                "U3 q[1],((w+Param([1,0]))*Param([1,0]),0.25000000,3*Param([1,0]))\n")
    assert b.display_ansatz() == expected
    assert result.display_ansatz() == expected
    assert sub.display_ansatz() == sub_listing
    assert sub.get_Param_dims() == [3]


@pytest.mark.parametrize(
    "pairs, text",
    [
        (lambda s, t: [(s[0] + s[1], t[0]), (s[1], t[1])], NOT_ONE_PLACEHOLDER),
        (lambda s, t: [(s[0], t[0]), (s[1], 2.0 * t[1])], NOT_ONE_PLACEHOLDER),
        (lambda s, t: [(s[0], t[0]), (brantle.ParamExpression(), t[1])], NOT_ONE_PLACEHOLDER),
        (lambda s, t: [(t[0], s[0]), (t[1], s[1])], WRONG_PARAMETERS),
        (lambda s, t: [(s[0], s[1]), (s[1], s[0])], WRONG_PARAMETERS),
        (lambda s, t: [(s[0], t[0])], NOT_ALL_MAPPED),
        (lambda s, t: [], NOT_ALL_MAPPED),
        (lambda s, t: [(s[0], t[0]), (s[0], t[1])], NOT_ALL_MAPPED),
        # Every pair before the count, the count before the ranges.
        (lambda s, t: [(s[0], t[0]), (t[0], s[0]), (s[0] * s[1], t[0])], WRONG_PARAMETERS),
        (lambda s, t: [(s[0], t[0]), (s[0] * 1.0, t[0])], NOT_ONE_PLACEHOLDER),
        (lambda s, t: [(s[0], t[0]), (s[1], t[1]), (s[2], t[2])], NOT_ALL_MAPPED),
        (lambda s, t: [(s[0], t[0]), (s[2], t[2])], OUT_OF_RANGE),
        (lambda s, t: [(s[0], t[0]), (s[1], t[3])], OUT_OF_RANGE),
    ],
    ids=["sum left", "scaled right", "empty", "sides swapped", "both of sub", "one missing", "none",
         "same element twice", "pair before count", "scaled after a good pair", "an extra element",
         "sub element beyond its shape", "self element beyond its shape"],
)
def test_append_refusals_append_nothing(pairs, text):
    # Placeholders of elements 2 and 3 are taken before the Parameters shrink.
    sub, b = ansatz(3), ansatz(4)
    s = [sub.Param([i]) for i in range(3)]
    t = [b.Param([i]) for i in range(4)]
    sub.set_Param([2])
    b.set_Param([3])
    sub_listing, listing = sub.display_ansatz(), b.display_ansatz()
    runtime_error(lambda: b.append(sub, pairs(s, t)), text)
    assert b.display_ansatz() == listing
    assert sub.display_ansatz() == sub_listing


@pytest.mark.parametrize("pair", [(1, 2), ("ab",), [None, None]], ids=["numbers", "one element", "None"])
def test_append_refuses_what_is_no_pair_of_expressions(pair):
    b = ansatz(1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        b.append(ansatz(1), [(b.Param([0]), b.Param([0])), pair])


def test_append_keeps_the_gates_cloned_before_a_refused_one():
    sub = ansatz(3)  # its last gate reads element 2, soon outside the map
    sub.set_Param([2])
    b = brantle.Brantle()
    b.set_Param([2])
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        b.append(sub, [(sub.Param([0]), b.Param([1])), (sub.Param([1]), b.Param([0]))])
    assert b.display_ansatz() == "H q[0]\nRX q[1],(Param([1]))\n"


@pytest.mark.parametrize("through_copy", [False, True], ids=["itself", "copy"])
def test_append_onto_itself_appends_each_gate_once(through_copy):
    b = ansatz(2)
    sub = (b << hexlume.Z(3)) if through_copy else b
    b.append(sub, [(b.Param([0]), b.Param([1])), (b.Param([1]), b.Param([0]))])
    listing = "H q[0]\nRX q[1],(Param([{}]))\nRY q[2],(0.5*Param([{}]))\n" + ("Z q[3]\n" if through_copy else "")
    assert b.display_ansatz() == listing.format(0, 1) + listing.format(1, 0)
    assert sub.display_ansatz() == b.display_ansatz()


# ---------------------------------------------------------------------------
# Listing


@pytest.mark.parametrize("make, text", [
    (brantle.Brantle, ""),
    (lambda: ansatz(2), "H q[0]\nRX q[1],(Param([0]))\nRY q[2],(0.5*Param([1]))\n"),
], ids=["empty", "ansatz"])
def test_display_ansatz_writes_to_file_descriptor_1_and_returns_the_listing(capfd, make, text):
    b = make()
    capfd.readouterr()
    assert b.display_ansatz() == text
    out, err = capfd.readouterr()
    assert (out, err) == (text, "")


# ---------------------------------------------------------------------------
# Method texts

PARAM_LINES = [
    "@brief Retrieves the multi-dimensional array indices and associates a label with the corresponding parameter.",
    "@details This method takes a vector of indices (`idxs`) specifying a position in a multi-dimensional array, "
    "along with a label string (`element_label`) to identify the parameter at that position.It returns the provided "
    "indices and internally associates the label with the corresponding parameter.",
    "@param idxs a vector of indices specifying a position in a multi-dimensional array",
    "@param emement_label a label string to identify the parameter ",
    "@return th position in the multi-dimensional array",
]


def doc(*lines):
    return "\n" + "\n".join(lines) + "\n" + " " * 12


@pytest.mark.parametrize("method, texts", [
    ("__init__", [doc("@brief Constructs a new instance of the VariationalQuantumCircuit class.", "",
                      "@details This constructor initializes a new empty instance of the VariationalQuantumCircuit "
                      "class, ready for further configuration and use.")]),
    ("__lshift__", [
        doc("@brief Inserts a quantum gate into the variational quantum circuit.",
            "@details This operator overload allows for the insertion of quantum gates into the variational quantum "
            "circuit using the stream insertion operator (`<<`). The quantum ",
            "@param qgate the quantum gate will be inserted to the variational quantum circuit,the qgate is with "
            "fixed params or without pparams gate to be inserted is specified as the parameter `qgate`."),
        doc("@brief Inserts a quantum circuit into the variational quantum circuit.",
            "@details This operator overload allows for the insertion of a complete quantum circuit into the "
            "variational quantum circuit using the stream insertion operator (`<<`). The quantum circuit to be "
            "inserted is specified as the parameter `qcircuit`",
            "@param qcircuit the quantum qcircuit will be inserted to the variational quantum circuit,its gates are "
            "with fixed params or without params gate to be inserted."),
        doc("@brief Inserts a variational quantum gate into the variational quantum circuit.",
            "@details This operator overload allows for the insertion of a variational quantum gate into the "
            "variational quantum circuit using the stream insertion operator (`<<`). The variational quantum gate "
            "to be inserted is specified as the parameter `vqgate`.",
            "@param vqgate a variational quantum gate object"),
    ]),
    ("append", [doc(
        "@brief Appends a sub-Brantle to the current Brantle with a placeholder map.", "",
        "@details This method appends the given sub_tarn to the current Brantle instance. The placeholder_map",
        "is used to map parameters in the sub_tarn to the parameters in the current Brantle.", "",
        "Add all quantum gates in a Brantle object subtarn to a Brantle object self. The addition process only "
        "re-maps and sets the placeholder.",
        "If the variable parameter of a quantum gate is in the form of an expression, during the addition process, "
        "it still retains its expression form, but the placeholder that constitutes the expression changes from a "
        "placeholder of subtarn to a placeholder of self. When self updates the value of the placeholder, subtarn "
        "is not affected.", "",
        "@param self The current Brantle instance.",
        "@param sub_tarn The sub-Brantle to be appended.",
        "@param placeholder_map A list of tuples where each tuple contains two ParamExpression objects.",
        " " * 20 + "The first element is the parameter from the sub_tarn, and the second",
        " " * 20 + "element is the corresponding parameter in the current Brantle.",
        "@return The current Brantle instance with the sub_tarn appended.")]),
    ("display_ansatz", [doc(
        "@brief Displays the structure of the ansatz (variational quantum circuit).",
        "@details This method prints or otherwise displays the structure and components of the variational quantum "
        "circuit (ansatz) to the user.")]),
    ("get_Param_dims", [doc(
        "@brief Retrieves the dimension information of the `Param` object.",
        "@return returns a vector of size_t values representing the dimension sizes associated with the `Param` "
        "object.")]),
    ("set_Param", [
        doc("@brief Sets the dimension sizes and labels for the `Param` object.",
            "@details This method allows the user to specify both the dimension sizes and corresponding labels for "
            "the `Param` object.",
            "@param dim_size_s a vector with dim's sizes", "@param dim_label_s a vector with dim's labels"),
        doc("@brief Sets the dimension sizes for the `Param` object.",
            "@details This method allows the user to specify the dimension sizes for the `Param` object using a "
            "vector of size_t values.",
            "@param dim_size_s a vector with dim's sizes"),
    ]),
    ("Param", [
        doc(*PARAM_LINES),
        doc(*PARAM_LINES[:3], PARAM_LINES[4]),
        doc("@brief Retrieves the multidimensional array index for a variable parameter with a specified label.",
            "@details This method takes a label string for a variable parameter and returns the corresponding "
            "multidimensional array index.", *PARAM_LINES[3:]),
    ]),
    ("mutable_parameter_total", [doc(
        "@brief Get the total number of mutable parameters.",
        "@details This function returns the total number of parameters used.",
        "@return The total number of mutable parameters.")]),
])
def test_method_texts(method, texts):
    full = getattr(brantle.Brantle, method).__doc__
    # Each text follows its own signature line, in registration order.
    position = 0
    for number, text in enumerate(texts, start=1):
        signature = f"{number}. {method}(" if len(texts) > 1 else f"{method}("
        position = full.index(signature, position)
        position = full.index("\n", position) + 1
        assert full.startswith("\n" + text, position), (method, number)
