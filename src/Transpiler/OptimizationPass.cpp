#include "Transpiler/OptimizationPass.h"

#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Hexlume {

OptimizationPass::OptimizationPass(std::string name, int flag)
    : TranspilationPass(std::move(name), flag), m_is_pre(this->name() == "pre")
{
}

DAGQCircuit OptimizationPass::operate(const QCircuit &, const TranspilationParameter &) const
{
    throw std::runtime_error("OptimizationPass::operate(const QCircuit& circuit, const TranspilationParameter& "
                             "param) is an unimplemented function");
}

void OptimizationPass::run(DAGQCircuit &dag, const TranspilationParameter &param) const
{
    switch (param.optimization_level) {
    case 0:
        return;
    case 1:
        throw std::runtime_error("OptimizationPass: optimization level 1 is not available yet.");
    case 2:
        break;
    default:
        throw std::runtime_error("optimization_level only supports 0,1,2");
    }
    if (!m_is_pre) {
        if (dag.layout_found && dag.qubit_mapping.empty())
            return;
        // The passes before may leave the graph without edges.
        dag.build();
    }
    while (optimize_two_qubit_blocks(dag)) {
    }
}

std::vector<std::vector<int>> partition_synthesis_blocks(std::size_t n)
{
    std::vector<std::vector<int>> parts(kSynthesisWorkers);
    const std::size_t share = n / kSynthesisWorkers;
    for (std::size_t t = 0; t < static_cast<std::size_t>(kSynthesisWorkers); ++t) {
        parts[t].reserve(share + 1);
        for (std::size_t i = t * share; i < (t + 1) * share; ++i)
            parts[t].push_back(static_cast<int>(i));
        const std::size_t extra = kSynthesisWorkers * share + t;
        if (extra < n)
            parts[t].push_back(static_cast<int>(extra));
    }
    return parts;
}

void synthesize_blocks(const DAGQCircuit &dag, const std::vector<TwoQubitBlock> &blocks,
                       std::vector<QCircuit> &results, BlockFlags &flags, bool use_workers)
{
    if (!use_workers) {
        for (std::size_t i = 0; i < blocks.size(); ++i)
            unitary_synthesis(dag, blocks[i], static_cast<int>(i), results, flags);
        return;
    }
    const std::vector<std::vector<int>> parts = partition_synthesis_blocks(blocks.size());
    // An exception may not leave a thread (that ends the process): the first
    // one is kept and rethrown on this thread once every worker has ended.
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto worker = [&](const std::vector<int> &indices) {
        try {
            for (int i : indices)
                unitary_synthesis(dag, blocks[static_cast<std::size_t>(i)], i, results, flags);
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    try {
        for (const auto &indices : parts)
            threads.emplace_back(worker, std::cref(indices));
    } catch (...) {
        for (auto &thread : threads)
            thread.join();
        throw;
    }
    for (auto &thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool OptimizationPass::optimize_two_qubit_blocks(DAGQCircuit &dag)
{
    const std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
    const std::size_t n = blocks.size();
    std::vector<QCircuit> results(n, QCircuit());
    BlockFlags flags(n, 0);
    synthesize_blocks(dag, blocks, results, flags, n >= kSynthesisThreadThreshold);

    std::map<qsize_t, std::vector<QGate>> insertions;
    std::vector<qsize_t> removals;
    for (std::size_t j = 0; j < n; ++j) {
        if (!flags[j])
            continue;
        const TwoQubitBlock &block = blocks[j];
        qsize_t anchor = block.ids.front();
        for (qsize_t id : block.ids)
            if (dag.vertex_index[id]->gate.all_qubits_num() == 2)
                anchor = id;
        std::vector<QGate> &replacement = insertions[anchor];
        for (QGate &gate : results[j].gate_operations(false))
            replacement.push_back(std::move(gate));
        removals.insert(removals.end(), block.ids.begin(), block.ids.end());
    }
    if (removals.empty())
        return false;
    dag.insert(insertions);
    dag.remove_vertexs_need_build(removals);
    dag.build();
    dag.reindex();
    return true;
}

} // namespace Hexlume
