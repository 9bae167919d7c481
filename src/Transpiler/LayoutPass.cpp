#include "Transpiler/LayoutPass.h"

#include <stdexcept>

namespace Hexlume {

DAGQCircuit LayoutPass::operate(const QCircuit &circuit, const TranspilationParameter &) const
{
    return dag_from_circuit(circuit);
}

void LayoutPass::run(DAGQCircuit &, const TranspilationParameter &param) const
{
    if (param.topology.edges.empty())
        return;
    throw std::runtime_error("LayoutPass: layouts on a chip topology are not available yet.");
}

} // namespace Hexlume
