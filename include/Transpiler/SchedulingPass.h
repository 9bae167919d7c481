#pragma once

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// A pass that leaves the graph as it is.
class SchedulingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;
};

} // namespace Hexlume
