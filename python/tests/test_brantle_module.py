"""The brantle module as a whole: its namespace and class order, instances
without new attributes or missing constructors, argument conversion refusals,
the translation of C++ exceptions, and how signatures name foreign classes."""

import subprocess
import sys

import numpy as np
import pytest

import brantle
import hexlume

# The module's classes, in their registration order.
CLASSES = ["Parameter", "ResGradients", "ResNGradients", "DiffMethod", "ResGradientsAndExpectation",
           "ResNResGradientsAndExpectation", "Brantle", "TarnResult", "ParamExpression"]
# Classes that carry a docstring of their own (the result classes, and the
# enumeration's text built from its member).
DOCUMENTED = {"ResGradients", "ResNGradients", "DiffMethod", "ResGradientsAndExpectation",
              "ResNResGradientsAndExpectation"}


def test_namespace_holds_the_classes_in_order_and_no_function():
    public = [name for name in vars(brantle) if not name.startswith("__")]
    # The enumerator is exported right after its enumeration.
    assert public == CLASSES[:4] + ["ADJOINT_DIFF"] + CLASSES[4:]
    assert brantle.ADJOINT_DIFF is brantle.DiffMethod.ADJOINT_DIFF
    for name in CLASSES:
        cls = getattr(brantle, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "brantle"
        assert (cls.__doc__ is not None) == (name in DOCUMENTED)


@pytest.mark.parametrize("name", ["Parameter", "ResGradients", "ResNGradients", "ResGradientsAndExpectation",
                                  "ResNResGradientsAndExpectation"])
def test_class_without_constructor_names_itself(name):
    with pytest.raises(TypeError) as info:
        getattr(brantle, name)()
    assert str(info.value) == f"brantle.{name}: No constructor defined!"


@pytest.mark.parametrize("make", [brantle.Brantle, brantle.ParamExpression], ids=lambda f: f.__name__)
def test_instances_take_no_new_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.anything = 1
    assert not hasattr(obj, "__dict__")


@pytest.mark.parametrize("pre_split", [True, False, None, 0, 2.5, np.bool_(False)])
def test_brantle_constructor_converts_pre_split(pre_split):
    empty = brantle.Brantle(pre_split)
    assert empty.get_Param_dims() == []
    assert brantle.Brantle(pre_split=pre_split).mutable_parameter_total() == 0


def test_brantle_constructor_refuses_what_is_no_bool():
    with pytest.raises(TypeError, match=r"__init__\(\): incompatible constructor arguments"):
        brantle.Brantle("yes")


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b << None,
        lambda b: b.append(None, []),
        lambda b: b.set_Param([2, -1]),
        lambda b: b.set_Param([2, 1.0]),
        lambda b: b.set_Param("23"),
        lambda b: b.Param([0, 0.0]),
        lambda b: b.Param(idxs=[0], element_label="x"),
    ],
    ids=["None gate", "None sub-circuit", "negative size", "float size", "str as list", "float index",
         "element_label keyword"],
)
def test_unconvertible_arguments_raise_type_error_before_the_call(call):
    b = brantle.Brantle()
    b.set_Param([2])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(b)
    # Nothing reached the circuit.
    assert b.get_Param_dims() == [2]
    assert b.display_ansatz() == ""


def shrunk_variable():
    """A variable of element 1 of a Parameter shrunk to one element since."""
    b = brantle.Brantle()
    b.set_Param([2])
    e = b.Param([1])
    b.set_Param([1])
    return e


def append_with_a_gate_outside_the_map():
    """The sub-circuit's gate reads element 1, which a reshape has dropped."""
    sub = brantle.Brantle()
    sub.set_Param([2])
    sub << hexlume.VRX(0, sub.Param([1]))
    sub.set_Param([1])
    b = brantle.Brantle()
    b.set_Param([1])
    b.append(sub, [(sub.Param([0]), b.Param([0]))])


@pytest.mark.parametrize(
    "call, kind, text",
    [
        # std::runtime_error
        (lambda: brantle.Brantle().Param("x"), RuntimeError,
         "Error. Brantle.Param : not found a data with label 'x' in the parameter"),
        # IndexOutOfBoundsException, a plain std::exception without a message
        (lambda: shrunk_variable().calculate_gradient_val(1.0), RuntimeError, "Unknown exception"),
        # std::out_of_range from a map lookup
        (append_with_a_gate_outside_the_map, IndexError, "invalid unordered_map<K, T> key"),
    ],
    ids=["runtime_error", "index out of bounds", "out_of_range"],
)
def test_cpp_exceptions_become_python_exceptions(call, kind, text):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == text


@pytest.mark.parametrize("hexlume_first", [False, True])
def test_signatures_name_foreign_classes_as_registered_when_imported(hexlume_first):
    imports = "import hexlume, brantle" if hexlume_first else "import brantle, hexlume"
    script = f"{imports}\nprint(brantle.Brantle.__lshift__.__doc__)"
    doc = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    qgate = f"{hexlume.QGate.__module__}.{hexlume.QGate.__qualname__}" if hexlume_first else "Hexlume::QGate"
    assert f"1. __lshift__(self: brantle.Brantle, qgate: {qgate}) -> brantle.Brantle" in doc
