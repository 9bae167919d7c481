#pragma once

#include <string>
#include <vector>

#include "Transpiler/TranspilationPass.h"
#include "Transpiler/TwoQubitBlockSynthesis.h"

namespace Hexlume {

/// Rewrites the graph into an equivalent one with fewer gates. Level 0 does
/// nothing; level 1 cancels repeated CNOTs and fuses runs of one-qubit gates;
/// level 2 replaces two-qubit blocks by their synthesis until nothing changes.
class OptimizationPass : public TranspilationPass {
public:
    OptimizationPass(std::string name, int flag);

    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;

    /// Level 1: within each chain of CNOTs linked only to each other, consecutive
    /// gates on the same qubits cancel in pairs (an odd group keeps its first).
    /// Uses the graph's edges as they stand.
    static void cancel_cnot_runs(DAGQCircuit &dag);
    /// Level 1: the one-qubit gates on each qubit between two other operations on
    /// it become one U4 gate (none when their product is the identity up to a
    /// phase), placed before that operation; products left at the end come last,
    /// in ascending qubit order. The graph is refilled without edges, ids from 0.
    static void fuse_single_qubit_runs(DAGQCircuit &dag);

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
/// workers (the calling thread taking the first share). An error of any worker
/// ends the other shares and is rethrown here after all have been joined.
void synthesize_blocks(const DAGQCircuit &dag, const std::vector<TwoQubitBlock> &blocks,
                       std::vector<QCircuit> &results, BlockFlags &flags, bool use_workers);

} // namespace Hexlume
