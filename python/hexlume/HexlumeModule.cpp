// The core extension module: Python classes over the circuit model's own types.
//
// `brantle` takes QGate, QCircuit, VariationalQuantumGate, PauliOperator,
// Hamiltonian and NoiseModel arguments without registering them: it finds the
// classes registered here through pybind11's shared registry. So each of them is
// registered over the core type itself, never over a wrapper, with the default
// unique-owner holder, and never as a module-local class.
#include <pybind11/pybind11.h>

#include "common/SignalChecks.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

PYBIND11_MODULE(hexlume, module)
{
    module.doc() = "Gates, circuits, Pauli operators, Hamiltonians and noise models of brantle.";
    Hexlume::Python::note_signal_thread();

    Hexlume::Python::register_gates(module);
    Hexlume::Python::register_circuits(module);
    Hexlume::Python::register_variational_gates(module);
    Hexlume::Python::register_pauli_operators(module);
    Hexlume::Python::register_noise_model(module);
}
