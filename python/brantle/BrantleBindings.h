#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include <pybind11/pybind11.h>
// Every file of the module converts lists, pairs and strings the same way.
#include <pybind11/stl.h>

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

} // namespace Hexlume::Python
