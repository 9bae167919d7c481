#pragma once

// Conversions of call arguments that can run Python code: NumPy's conversion of
// a nested list looks for pending signals, and an __array__, __float__,
// __complex__, __index__ or a sequence's __getitem__ may be Python itself. A
// signal handler that runs there may raise; its exception is the call's, never
// a sign that the argument does not fit.
//
// Users pass NumPy: any sequence stands for a list, anything with __index__ for
// an integer. A binding holds every Python object it reads: a sequence may build
// its items as they are read (a NumPy array does), and a handler or an item's own
// conversion may empty the container meanwhile, so items are never read through
// borrowed references.

#include <optional>

#include <pybind11/pybind11.h>

namespace Hexlume::Python {

/// The errors by which Python and NumPy refuse a value of the wrong kind or shape.
inline bool is_misfit(const pybind11::error_already_set &error)
{
    return error.matches(PyExc_TypeError) || error.matches(PyExc_ValueError) ||
           error.matches(PyExc_OverflowError);
}

/// The value `convert()` returns, or nullopt when the argument does not fit.
/// `convert` throws error_already_set when the conversion fails; an error that
/// `misfit` does not accept passes on. A handler may raise a misfit error too,
/// so a misfit is confirmed by a second conversion: when that one succeeds, the
/// first error was not the argument's and passes on as it was raised.
template <class Convert, class Misfit = bool (*)(const pybind11::error_already_set &)>
auto convert_argument(Convert &&convert, Misfit misfit = &is_misfit) -> std::optional<decltype(convert())>
{
    try {
        return convert();
    } catch (pybind11::error_already_set &first) {
        if (!misfit(first))
            throw;
        try {
            convert();
        } catch (pybind11::error_already_set &second) {
            if (!misfit(second))
                throw;
            return std::nullopt;
        }
        throw;
    }
}

/// Whether `value` is a sequence that may stand for a list: not text.
inline bool is_list_like(pybind11::handle value)
{
    return PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr());
}

/// The items of a sequence, read once up front into a tuple that holds each of
/// them while the caller converts them. What the sequence raises while it is
/// read passes on.
inline pybind11::tuple held_items(pybind11::handle sequence)
{
    auto items = pybind11::reinterpret_steal<pybind11::tuple>(PySequence_Tuple(sequence.ptr()));
    if (!items)
        throw pybind11::error_already_set();
    return items;
}

/// The (key, value) pairs of a dict, as a list of tuples that holds each of them:
/// a value's own conversion (a Python __float__), or a handler that runs there,
/// may change the dict while the caller converts its values.
inline pybind11::list held_dict_items(const pybind11::dict &dict)
{
    auto items = pybind11::reinterpret_steal<pybind11::list>(PyDict_Items(dict.ptr()));
    if (!items)
        throw pybind11::error_already_set();
    return items;
}

/// The int that `value` stands for when it has __index__ (an int, a NumPy
/// integer, a 0-d integer array), else nullopt. Whoever refuses booleans does so
/// before.
inline std::optional<pybind11::int_> integer_number(pybind11::handle value)
{
    if (PyLong_Check(value.ptr()))
        return pybind11::reinterpret_borrow<pybind11::int_>(value);
    if (!PyIndex_Check(value.ptr()))
        return std::nullopt;
    return convert_argument([&] {
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr)
            throw pybind11::error_already_set();
        return pybind11::reinterpret_steal<pybind11::int_>(index);
    });
}

/// The value of a real number: anything float() takes that is neither text nor
/// complex (a float, an int, a NumPy float32 or int64, a 0-d array, a Fraction),
/// else nullopt. Whoever refuses booleans does so before.
inline std::optional<double> real_number(pybind11::handle value)
{
    PyObject *v = value.ptr();
    if (PyFloat_Check(v))
        return PyFloat_AS_DOUBLE(v);
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyComplex_Check(v))
        return std::nullopt;
    if (!PyLong_Check(v)) {
        // NumPy's complex scalars have a __float__ that drops the imaginary part.
        const pybind11::module_ numbers = pybind11::module_::import("numbers");
        const int complex = PyObject_IsInstance(v, numbers.attr("Complex").ptr());
        const int real = complex == 1 ? PyObject_IsInstance(v, numbers.attr("Real").ptr()) : 1;
        if (complex < 0 || real < 0)
            throw pybind11::error_already_set();
        if (real == 0)
            return std::nullopt;
    }
    return convert_argument([&] {
        const double x = PyFloat_AsDouble(v);
        if (x == -1.0 && PyErr_Occurred())
            throw pybind11::error_already_set();
        return x;
    });
}

} // namespace Hexlume::Python
