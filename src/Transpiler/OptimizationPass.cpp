#include "Transpiler/OptimizationPass.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/Cancellation.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/SynthesisPrecision.h"
#include "Utils/TwoQubitDecomposer.h"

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
        // The edges are used as the previous pass left them and not rebuilt.
        cancel_cnot_runs(dag);
        fuse_single_qubit_runs(dag);
        return;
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

void OptimizationPass::cancel_cnot_runs(DAGQCircuit &dag)
{
    // Within a run each vertex's only successor is the next one, so consecutive
    // CNOTs on the same qubit list (control, then target) meet nothing between
    // them and cancel in pairs.
    std::set<int> to_remove;
    for (const std::vector<int> &run : dag.collect_runs({CNOT_GATE})) {
        std::size_t start = 0;
        while (start < run.size()) {
            const Qubits qubits = dag.vertex_index[static_cast<std::size_t>(run[start])]->gate.all_qubits();
            std::size_t end = start + 1;
            while (end < run.size() &&
                   dag.vertex_index[static_cast<std::size_t>(run[end])]->gate.all_qubits() == qubits)
                ++end;
            // An odd group keeps its first gate.
            for (std::size_t i = (end - start) % 2 == 0 ? start : start + 1; i < end; ++i)
                to_remove.insert(run[i]);
            start = end;
        }
    }
    for (int id : to_remove)
        dag.remove_vertex(static_cast<qsize_t>(id));
}

namespace {

/// Projectors are not unitary: a product holding one is no gate. They stop the
/// fusion on their qubit like a two-qubit gate does, and so does an ORACLE whose
/// matrix is not unitary (checked by the caller on the matrix it fuses).
bool fusable_one_qubit_gate(const QGate &gate)
{
    const int type = gate.gate_type();
    return gate.all_qubits_num() == 1 && type < BARRIER_GATE && type != P0_GATE && type != P1_GATE;
}

} // namespace

void OptimizationPass::fuse_single_qubit_runs(DAGQCircuit &dag)
{
    const std::vector<QGate> gates = dag.gates();
    if (gates.empty())
        return;
    qsize_t k = 0;
    for (const QGate &gate : gates)
        for (qsize_t q : gate.all_qubits())
            k = std::max(k, q + 1);
    std::vector<QMatrix2cd> pending(k, QMatrix2cd::Identity());
    std::vector<char> has_pending(k, 0);
    auto flush = [&](qsize_t q) {
        if (has_pending[q] && !is_identity_up_to_phase(pending[q]))
            dag.append_gate(u4_gate_from_matrix(q, pending[q]));
        pending[q] = QMatrix2cd::Identity();
        has_pending[q] = 0;
    };

    dag.clear();
    for (const QGate &gate : gates) {
        cancellation_point(kGateStepWork);
        if (fusable_one_qubit_gate(gate)) {
            const QMatrix2cd m = gate.matrix(true);
            if (is_unitary_matrix(m)) {
                const qsize_t q = gate.all_qubits().front();
                pending[q] = m * pending[q];
                has_pending[q] = 1;
                continue;
            }
        }
        // Two-qubit gates, barriers, measurements and non-unitary gates end the
        // products on their qubits, which are emitted in front of them.
        for (qsize_t q : gate.all_qubits())
            flush(q);
        dag.append_gate(gate);
    }
    for (qsize_t q = 0; q < k; ++q)
        flush(q);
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
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            cancellation_point(kGateStepWork * blocks[i].ids.size());
            unitary_synthesis(dag, blocks[i], static_cast<int>(i), results, flags);
        }
        return;
    }
    const std::vector<std::vector<int>> parts = partition_synthesis_blocks(blocks.size());
    // An exception may not leave a thread (that ends the process): the first
    // one is kept and rethrown on this thread once every worker has ended, and
    // the other shares end at their next block.
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::atomic<bool> failed{false};
    const auto worker = at_callers_precision([&](const std::vector<int> &indices) {
        try {
            for (int i : indices) {
                if (failed.load(std::memory_order_relaxed))
                    return;
                // Stops only the calling thread, which takes the first share.
                cancellation_point(kGateStepWork * blocks[static_cast<std::size_t>(i)].ids.size());
                unitary_synthesis(dag, blocks[static_cast<std::size_t>(i)], i, results, flags);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(failure_lock);
            if (!failure)
                failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    });
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    try {
        for (std::size_t t = 1; t < parts.size(); ++t)
            threads.emplace_back(worker, std::cref(parts[t]));
    } catch (...) {
        for (auto &thread : threads)
            thread.join();
        throw;
    }
    worker(parts.front());
    for (auto &thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

bool OptimizationPass::optimize_two_qubit_blocks(DAGQCircuit &dag)
{
    std::vector<TwoQubitBlock> blocks;
    std::vector<QCircuit> results;
    std::map<qsize_t, std::vector<QGate>> insertions;
    std::vector<qsize_t> removals;
    try {
        blocks = dag.collect_2q_blocks();
        const std::size_t n = blocks.size();
        results.assign(n, QCircuit());
        BlockFlags flags(n, 0);
        synthesize_blocks(dag, blocks, results, flags, n >= kSynthesisThreadThreshold);

        for (std::size_t j = 0; j < n; ++j) {
            if (!flags[j])
                continue;
            cancellation_point(kGateStepWork * blocks[j].ids.size());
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
    } catch (const OperationCancelled &) {
        // A stopped round does not wait for its lists of a large program to be freed.
        release_in_background(blocks);
        release_in_background(results);
        release_in_background(insertions);
        throw;
    }
    return true;
}

} // namespace Hexlume
