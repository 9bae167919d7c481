#pragma once

// Lists of indices and qubits convert as pybind11 converts any list, from any
// sequence (a list, tuple, range, NumPy array), except that a sequence without a
// length (a 0-d NumPy array, which stands for one number) is no list: an
// overload that takes one index then gets it, where pybind11 would raise
// "len() of unsized object" from the list's conversion. Every file that
// converts such lists includes this after pybind11/stl.h.

#include <cstdint>
#include <vector>

#include <pybind11/stl.h>

namespace pybind11::detail {

template <>
struct type_caster<std::vector<std::uint64_t>> : list_caster<std::vector<std::uint64_t>, std::uint64_t> {
    bool load(handle src, bool convert)
    {
        if (PySequence_Check(src.ptr()) && PySequence_Size(src.ptr()) < 0) {
            // A handler's exception, raised in a Python __len__, passes on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw error_already_set();
            PyErr_Clear();
            return false;
        }
        return list_caster::load(src, convert);
    }
};

} // namespace pybind11::detail
