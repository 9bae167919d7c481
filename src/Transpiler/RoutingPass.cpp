#include "Transpiler/RoutingPass.h"

#include <stdexcept>

namespace Hexlume {

DAGQCircuit RoutingPass::operate(const QCircuit &, const TranspilationParameter &) const
{
    throw std::runtime_error("RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): "
                             "this function is deprecated");
}

void RoutingPass::run(DAGQCircuit &, const TranspilationParameter &) const
{
    if (m_skip)
        return;
    throw std::runtime_error("RoutingPass: routing on a chip topology is not available yet.");
}

} // namespace Hexlume
