"""brantle.ParamExpression: construction and shared nodes, the operators and
the text they build, values and backward passes as far as Python reaches them,
refused operands and the empty expression.

No binding sets parameter values yet, so every placeholder reads 0.0 here and
values come from the constants around it; gradients show through whether the
backward pass reaches a placeholder (one whose element has been dropped by a
reshape raises there)."""

import pytest

import brantle


@pytest.fixture
def xy():
    b = brantle.Brantle()
    b.set_Param([2, 3])
    return b.Param([0, 0], "x"), b.Param([0, 1], "y")


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda x, y: x + 2.0, "(x+2)"),
        (lambda x, y: 2.0 + x, "(x+2)"),
        (lambda x, y: x + 2, "(x+2)"),
        (lambda x, y: 2 + x, "(x+2)"),
        (lambda x, y: x + 0.0, "(x+0)"),
        (lambda x, y: 3.0 * x, "3*x"),
        (lambda x, y: x * 3.0, "3*x"),
        (lambda x, y: x * 3, "3*x"),
        (lambda x, y: -0.5 * x, "-0.5*x"),
        (lambda x, y: x * 1e-15, "1e-15*x"),
        (lambda x, y: x * 0.0, "0"),
        (lambda x, y: 0 * x, "0"),
        (lambda x, y: x * 1e-16, "0"),
        (lambda x, y: -1e-16 * x, "0"),
        (lambda x, y: x + y, "(x+y)"),
        (lambda x, y: y * x, "y*x"),
        (lambda x, y: (x + y) * 2.5, "2.5*(x+y)"),
        (lambda x, y: 0.5 + x * y, "(x*y+0.5)"),
        (lambda x, y: x + 1234567.0, "(x+1.23457e+06)"),
    ],
)
def test_operators_build_the_text(xy, build, text):
    assert str(build(*xy)) == text


@pytest.mark.parametrize(
    "build, value",
    [
        (lambda x, y: x, 0.0),
        (lambda x, y: x + 2.0, 2.0),
        (lambda x, y: 2.0 + x, 2.0),
        (lambda x, y: (x + 2.0) * (y + 3.0), 6.0),
        (lambda x, y: 3.0 * (x + 2.0), 6.0),
        (lambda x, y: (x + 2.0) * 0.0, 0.0),
        (lambda x, y: (x * y + 1.5) + (y + -4.0), -2.5),
    ],
)
def test_values_of_unbound_placeholders_are_zero(xy, build, value):
    e = build(*xy)
    e.calculate_expression_val()
    assert e.get_expression_val() == value


def test_copies_and_containing_expressions_share_nodes(xy):
    x, _ = xy
    s = x + 2.0
    copy = brantle.ParamExpression(s)
    assert str(copy) == "(x+2)"
    assert s.get_expression_val() == 0.0  # nothing evaluated yet
    copy.calculate_expression_val()
    assert s.get_expression_val() == 2.0
    # Evaluating a larger expression refreshes the nodes it contains.
    t = x + 5.0
    (t * 2.0).calculate_expression_val()
    assert t.get_expression_val() == 5.0
    # A separately built expression is a node of its own.
    assert (x + 2.0).get_expression_val() == 0.0


@pytest.mark.parametrize(
    "build, reaches_placeholder",
    [
        (lambda x: x, True),
        (lambda x: x + 2.0, True),
        (lambda x: 3.0 * x, True),
        (lambda x: x * 1e-15, True),
        (lambda x: x * (x + 1.0), True),
        (lambda x: x * 0.0, False),
        (lambda x: 1e-16 * x, False),
    ],
)
def test_backward_pass_reaches_the_placeholders_unless_dropped(build, reaches_placeholder):
    b = brantle.Brantle()
    b.set_Param([2])
    e = build(b.Param([1]))
    e.calculate_gradient_val(1.0)  # element 1 exists: accumulates
    b.set_Param([1])
    if reaches_placeholder:
        with pytest.raises(RuntimeError, match="^Unknown exception$"):
            e.calculate_gradient_val(1.0)
    else:
        e.calculate_gradient_val(1.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda x: x + "a",
        lambda x: "a" + x,
        lambda x: x * None,
        lambda x: x + [1.0],
        lambda x: x - 1.0,
        lambda x: -x,
        lambda x: x / 2.0,
        lambda x: x + brantle.Brantle(),
        lambda x: x.calculate_gradient_val("1"),
    ],
    ids=["add str", "str add", "mul None", "add list", "sub", "neg", "div", "add Brantle", "str gradient"],
)
def test_refused_operands_raise_type_error(xy, call):
    with pytest.raises(TypeError):
        call(xy[0])


def test_arguments_are_positional_only(xy):
    x, _ = xy
    with pytest.raises(TypeError):
        x.calculate_gradient_val(g=1.0)
    with pytest.raises(TypeError):
        brantle.ParamExpression(other=x)


def test_expressions_of_two_parameters_do_not_combine():
    a, b = brantle.Brantle(), brantle.Brantle()
    a.set_Param([1])
    b.set_Param([1])
    for op, name in [(lambda u, v: u + v, "AddParamExpression"), (lambda u, v: u * v, "MulParamExpression")]:
        with pytest.raises(RuntimeError) as info:
            op(a.Param([0]), b.Param([0]))
        assert str(info.value) == f"{name} : left operand and right operand should have same parameter."


@pytest.mark.parametrize(
    "use",
    [
        str,
        lambda e: e.calculate_expression_val(),
        lambda e: e.get_expression_val(),
        lambda e: e.calculate_gradient_val(1.0),
        lambda e: e + 1.0,
        lambda e: 1.0 + e,
        lambda e: e * 2.0,
        lambda e: e * 0.0,
        lambda e: 0.0 * e,
        lambda e: e + e,
        lambda e: e * e,
    ],
    ids=["str", "calculate", "get", "gradient", "add", "radd", "mul", "mul 0", "rmul 0", "add self", "mul self"],
)
@pytest.mark.parametrize("copied", [False, True], ids=["empty", "copy of empty"])
def test_empty_expression_is_refused_by_every_use(use, copied):
    empty = brantle.ParamExpression()
    if copied:
        empty = brantle.ParamExpression(empty)
    with pytest.raises(RuntimeError, match="the expression is empty"):
        use(empty)


@pytest.mark.parametrize("op", [lambda x, e: x + e, lambda x, e: x * e], ids=["add", "mul"])
def test_empty_expression_is_refused_as_the_other_operand(xy, op):
    with pytest.raises(RuntimeError, match="the expression is empty"):
        op(xy[0], brantle.ParamExpression())


def test_evaluation_method_texts():
    texts = {
        "calculate_expression_val": "@brief Calculate the value of the expression. Please obtain the result using "
                                    "Interface get_expression_val.",
        "get_expression_val": "@brief Obtain the val of the expression. Before using the interface ,please using "
                              "interface calculate_expression_val firstly.",
        "calculate_gradient_val": "@brief Calculate the gradient value of the expression on its placeholders.",
    }
    for name, text in texts.items():
        full = getattr(brantle.ParamExpression, name).__doc__
        assert full.endswith("\n" + text + "\n" + " " * 16 + "\n"), name
    for name in ("__init__", "__str__", "__add__", "__radd__", "__mul__", "__rmul__"):
        assert "@brief" not in getattr(brantle.ParamExpression, name).__doc__, name
