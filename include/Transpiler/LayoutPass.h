#pragma once

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// Places the program's qubits on a chip. Without a chip topology there is
/// nothing to place and the graph is left as it is; layouts on a topology are
/// not available yet.
class LayoutPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;
};

} // namespace Hexlume
