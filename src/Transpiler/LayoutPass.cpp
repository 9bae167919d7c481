#include "Transpiler/LayoutPass.h"

#include "Transpiler/LayoutSearch.h"

namespace Hexlume {

DAGQCircuit LayoutPass::operate(const QCircuit &circuit, const TranspilationParameter &) const
{
    return dag_from_circuit(circuit);
}

void LayoutPass::run(DAGQCircuit &dag, const TranspilationParameter &param) const
{
    // A mapping given by the caller stands; without a chip there is nothing to place.
    if (!dag.qubit_mapping.empty() || param.topology.qubits.empty())
        return;
    LayoutSearch search(param.topology);
    const QubitPlacement placement = search.find_layout(dag);
    if (!placement.empty())
        dag.layout_found = true;
    dag.qubit_mapping = placement;
}

} // namespace Hexlume
