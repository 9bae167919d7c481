#pragma once

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// Places the program's qubits on a chip so that every two-qubit gate sits on a
/// chip edge, when such a placement is found within the search budget; the
/// routing pass then only relabels. Without a chip topology, or with a mapping
/// given by the caller, the graph is left as it is.
class LayoutPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;
};

} // namespace Hexlume
