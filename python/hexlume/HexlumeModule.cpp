// The core extension module: Python classes over the circuit model's own types.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(hexlume, module)
{
    module.doc() = "Gates, circuits, Pauli operators, Hamiltonians and noise models of brantle.";
}
