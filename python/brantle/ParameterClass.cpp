// brantle.Parameter: the parameter array of an ansatz. No method of the module
// returns one; it has no constructor and a single method.
#include "Core/Variational/Parameter.h"
#include "brantle/BrantleBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

void register_parameter_class(py::module_ &module)
{
    py::class_<Parameter>(module, "Parameter").def("size", &Parameter::size);
}

} // namespace Hexlume::Python
