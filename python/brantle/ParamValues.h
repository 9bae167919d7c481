#pragma once

// The parameter array of Brantle's evaluation and gradient methods. NumPy's
// forced cast turns almost anything into float64 (None and object arrays into
// NaN, dates into day counts), so the values are checked to be real numbers
// before that cast, and finite after it.

#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/ArgumentConversion.h"

namespace Hexlume::Python {

/// Used in place when float64 and C-contiguous, else converted.
using ParamArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

/// A parameter array whose values were real numbers (bool, integer or float
/// dtype) before their conversion to float64.
struct ParamValues {
    ParamArray array;
};

/// TypeError for an object that NumPy reads as anything but real numbers (None,
/// object, string, complex, date and time values). Called for objects that the
/// forced cast accepts; an error of NumPy's reading that is no misfit (a signal
/// handler's) passes on.
void require_real_numbers(pybind11::handle src);

/// ValueError naming the first value that is not finite: "<who> : params[<flat
/// index>] is not finite (nan)."
void require_finite_params(const ParamArray &values, const char *who);

} // namespace Hexlume::Python

namespace pybind11::detail {

template <>
struct type_caster<Hexlume::Python::ParamValues> {
    PYBIND11_TYPE_CASTER(Hexlume::Python::ParamValues, make_caster<Hexlume::Python::ParamArray>::name);

    bool load(handle src, bool convert)
    {
        using Hexlume::Python::ParamArray;
        // An object the cast cannot convert fails the overload as before; one it
        // can convert is checked (an array before the cast, which would warn
        // about complex values). Without conversion only float64 arrays pass.
        if (!convert && !ParamArray::check_(src))
            return false;
        const bool is_array = isinstance<array>(src);
        if (convert && is_array)
            Hexlume::Python::require_real_numbers(src);
        // The conversion may run a signal handler, whose exception is the call's.
        auto values = Hexlume::Python::convert_argument([&] { return ParamArray(reinterpret_borrow<object>(src)); });
        if (!values)
            return false;
        if (convert && !is_array)
            Hexlume::Python::require_real_numbers(src);
        value.array = std::move(*values);
        return true;
    }

    static handle cast(const Hexlume::Python::ParamValues &values, return_value_policy, handle)
    {
        return values.array.inc_ref();
    }
};

} // namespace pybind11::detail
