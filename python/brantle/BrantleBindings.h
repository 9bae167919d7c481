#pragma once

#include <pybind11/pybind11.h>

namespace Hexlume::Python {

/// Registers the module's classes, in their fixed order.
void init_brantle_module(pybind11::module_ &module);

} // namespace Hexlume::Python
