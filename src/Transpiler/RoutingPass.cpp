/*
 * Routes a DAG in place by handing it and the parameters to route_circuit, unless m_skip is set;
 * the QCircuit-based operate entry point always throws a runtime_error.
 */
#include "Transpiler/RoutingPass.h"

#include <stdexcept>

#include "Transpiler/RoutingTrials.h"

namespace Hexlume {

DAGQCircuit RoutingPass::operate(const QCircuit &, const TranspilationParameter &) const
{
    throw std::runtime_error("RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): "
                             "this function is deprecated");
}

void RoutingPass::run(DAGQCircuit &dag, const TranspilationParameter &param) const
{
    if (m_skip)
        return;
    route_circuit(dag, param);
}

} // namespace Hexlume
