#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>
// Every file of the module converts lists, pairs and strings the same way.
#include <pybind11/stl.h>

#include "common/ArgumentConversion.h"
#include "common/IndexListCaster.h"

namespace Hexlume::Python {

/// Registers the module's classes, in their fixed order.
void init_brantle_module(pybind11::module_ &module);

// One registration per class, each in its own file, called by
// init_brantle_module in the module's class order.
void register_parameter_class(pybind11::module_ &module);
void register_res_gradients_class(pybind11::module_ &module);
void register_resn_gradients_class(pybind11::module_ &module);
void register_diff_method(pybind11::module_ &module);
void register_res_gradients_and_expectation_class(pybind11::module_ &module);
void register_resn_gradients_and_expectation_class(pybind11::module_ &module);
void register_brantle_class(pybind11::module_ &module);
void register_tarn_result_class(pybind11::module_ &module);
void register_param_expression_class(pybind11::module_ &module);

/// A method's documentation text: a line break, the lines joined by line
/// breaks, then a line break and `trailing_blanks` blanks.
std::string method_doc(std::initializer_list<const char *> lines, std::size_t trailing_blanks = 12);

/// An unsigned integer that shares an overload set with index lists (a thread
/// count, an index): an int or anything with __index__, never a sequence that
/// int() takes (a one-element array of an older NumPy) nor a 0-d float array,
/// so an index array selects the overload of the indices.
struct Integer {
    std::uint64_t value;
};

} // namespace Hexlume::Python

namespace pybind11::detail {

template <>
struct type_caster<Hexlume::Python::Integer> {
    PYBIND11_TYPE_CASTER(Hexlume::Python::Integer, make_caster<std::uint64_t>::name);

    bool load(handle src, bool convert)
    {
        if (!convert && !PyLong_Check(src.ptr()))
            return false;
        const auto number = Hexlume::Python::integer_number(src);
        make_caster<std::uint64_t> count;
        if (!number || !count.load(*number, false))
            return false;
        value.value = cast_op<std::uint64_t>(count);
        return true;
    }

    static handle cast(Hexlume::Python::Integer number, return_value_policy, handle)
    {
        return PyLong_FromUnsignedLongLong(number.value);
    }
};

} // namespace pybind11::detail
