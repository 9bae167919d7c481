#pragma once

// Conversions of call arguments that can run Python code: NumPy's conversion of
// a nested list looks for pending signals, and an __array__, __float__ or
// __complex__ may be Python itself. A signal handler that runs there may raise;
// its exception is the call's, never a sign that the argument does not fit.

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

} // namespace Hexlume::Python
