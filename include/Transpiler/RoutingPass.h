#pragma once

#include <string>

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// Makes every two-qubit gate act on coupled qubits of a chip: relabels through
/// a found layout, or inserts SWAP gates. The driver sets the skip flag when
/// there is no chip topology.
class RoutingPass : public TranspilationPass {
public:
    RoutingPass(std::string name, int flag) : TranspilationPass(std::move(name), flag) {}

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;

    /// Written by the driver before each run: transpilations run one at a time.
    void set_skip(bool skip) { m_skip = skip; }
    bool skip() const { return m_skip; }

private:
    bool m_skip = false;
};

} // namespace Hexlume
