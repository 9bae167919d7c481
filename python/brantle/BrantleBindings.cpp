// The body of the `brantle` module: its classes in their fixed order.
//
// QGate, QCircuit, VariationalQuantumGate, Hamiltonian, PauliOperator and
// NoiseModel are registered by the `hexlume` module, never here: arguments of
// those types convert through pybind11's registry, which both modules share.
#include "brantle/BrantleBindings.h"

#include "common/SignalChecks.h"

namespace Hexlume::Python {

std::string method_doc(std::initializer_list<const char *> lines, std::size_t trailing_blanks)
{
    std::string doc = "\n";
    bool first = true;
    for (const char *line : lines) {
        if (!first)
            doc += '\n';
        doc += line;
        first = false;
    }
    doc += '\n';
    doc.append(trailing_blanks, ' ');
    return doc;
}

void init_brantle_module(pybind11::module_ &module)
{
    note_signal_thread();
    register_parameter_class(module);
    register_res_gradients_class(module);
    register_resn_gradients_class(module);
    register_diff_method(module); // ADJOINT_DIFF is exported into the module
    register_res_gradients_and_expectation_class(module);
    register_resn_gradients_and_expectation_class(module);
    register_brantle_class(module);
    register_tarn_result_class(module);
    register_param_expression_class(module);
}

} // namespace Hexlume::Python
