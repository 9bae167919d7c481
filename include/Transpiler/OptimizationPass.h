#pragma once

#include <string>
#include <vector>

#include "Transpiler/TranspilationPass.h"
#include "Transpiler/TwoQubitBlockSynthesis.h"

namespace Hexlume {

/// Rewrites the graph into an equivalent one with fewer gates. Level 0 does
/// nothing; level 2 replaces two-qubit blocks by their synthesis until nothing
/// changes. Level 1 is not available yet.
class OptimizationPass : public TranspilationPass {
public:
    OptimizationPass(std::string name, int flag);

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;

    /// One level-2 iteration; true when the graph changed.
    static bool optimize_two_qubit_blocks(DAGQCircuit &dag);

    bool is_pre() const { return m_is_pre; }

private:
    bool m_is_pre;
};

/// From this many blocks on, the synthesis runs on kSynthesisWorkers threads.
constexpr std::size_t kSynthesisThreadThreshold = 1000;
constexpr int kSynthesisWorkers = 4;

/// The block indices of each worker for n blocks: n / 4 consecutive ones each,
/// and the n mod 4 left over one each to the first workers.
std::vector<std::vector<int>> partition_synthesis_blocks(std::size_t n);

/// Runs unitary_synthesis for every block, on the calling thread or on the
/// workers. An error of any worker is rethrown here after all have been joined.
void synthesize_blocks(const DAGQCircuit &dag, const std::vector<TwoQubitBlock> &blocks,
                       std::vector<QCircuit> &results, BlockFlags &flags, bool use_workers);

} // namespace Hexlume
