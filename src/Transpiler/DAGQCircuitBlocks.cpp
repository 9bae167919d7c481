/*
 * Groups graph vertices for later rewriting, reading the edges that build() set up.
 * collect_2q_blocks grows a block around each unvisited two-qubit seed. It goes first backwards
 * through chains of one-qubit gates, then forwards through one-qubit gates and eligible two-qubit
 * gates, and its visited flags keep any vertex out of a second block. collect_runs follows
 * single-successor chains of chosen gate types. Both index scratch arrays by vertex id, so every
 * id must lie below vertex_index.size().
 */
#include <algorithm>
#include <deque>
#include <stdexcept>

#include "Core/Utilities/Cancellation.h"
#include "Transpiler/DAGQCircuit.h"

namespace Hexlume {

namespace {

/// True when every qubit of the gate, controls included, is one of `allowed`.
bool acts_within(const QGate &gate, const Qubits &allowed)
{
    auto within = [&allowed](const Qubits &qubits) {
        return std::all_of(qubits.begin(), qubits.end(), [&allowed](qsize_t q) {
            return std::find(allowed.begin(), allowed.end(), q) != allowed.end();
        });
    };
    return within(gate.target_ref()) && within(gate.control_ref());
}

} // namespace

std::vector<TwoQubitBlock> DAGQCircuit::collect_2q_blocks() const
{
    std::vector<TwoQubitBlock> blocks;
    // visited spans all blocks, while in_block is scratch for the current block and is cleared
    // after it.
    std::vector<char> visited(vertex_index.size(), 0);
    std::vector<char> in_block(vertex_index.size(), 0);
    std::deque<qsize_t> queue;
    std::vector<qsize_t> block;
    block.reserve(32);

    for (const DagVertex &seed : m_vertices) {
        cancellation_point(kGateStepWork);
        // Barrier-like vertices are stops: never a seed, never a member.
        if (is_barrier_like(seed.gate)) {
            visited[seed.id] = 1;
            continue;
        }
        if (visited[seed.id] || seed.gate.all_qubits_num() != 2)
            continue;
        const Qubits seed_qubits = seed.gate.all_qubits();
        block.clear();

        // Backward: the chains of one-qubit gates that lead into the seed.
        queue.push_back(seed.id);
        while (!queue.empty()) {
            const DagVertex *vertex = vertex_index[queue.front()];
            queue.pop_front();
            if (!visited[vertex->id]) {
                block.push_back(vertex->id);
                visited[vertex->id] = 1;
            }
            for (const DagVertex *p : vertex->predecessors)
                if (!visited[p->id] && !is_barrier_like(p->gate) && p->gate.all_qubits_num() == 1)
                    queue.push_back(p->id);
        }
        // The backward search finds nearer gates first, so reversing puts the farthest
        // predecessors first and the seed last, in circuit order, before the forward gates are
        // appended.
        std::reverse(block.begin(), block.end());
        for (qsize_t id : block)
            in_block[id] = 1;

        // Forward: one-qubit gates that follow, and two-qubit gates on the seed's
        // qubits whose every input already lies in the block.
        queue.push_back(seed.id);
        while (!queue.empty()) {
            const DagVertex *vertex = vertex_index[queue.front()];
            queue.pop_front();
            if (!visited[vertex->id]) {
                block.push_back(vertex->id);
                visited[vertex->id] = 1;
                in_block[vertex->id] = 1;
            }
            for (const DagVertex *s : vertex->successors) {
                if (is_barrier_like(s->gate))
                    continue;
                const qsize_t qubits = s->gate.all_qubits_num();
                if (qubits == 1) {
                    // A one-qubit successor may be queued again, but the visited check keeps it
                    // out of a second place in the block.
                    queue.push_back(s->id);
                } else if (qubits == 2) {
                    // A two-qubit successor joins only when the current vertex has no other
                    // successor, the gate stays on the seed's qubits and all its inputs are
                    // already in the block. For example, a CZ on the seed's pair right after it
                    // joins, while one that also depends on a gate outside the block does not.
                    const bool inputs_in_block =
                        std::all_of(s->predecessors.begin(), s->predecessors.end(),
                                    [&in_block](const DagVertex *p) { return in_block[p->id] != 0; });
                    if (vertex->successors.size() == 1 && acts_within(s->gate, seed_qubits) &&
                        inputs_in_block)
                        queue.push_back(s->id);
                } else {
                    throw std::runtime_error("collect_2q_blocks not support more then 2q gate.");
                }
            }
        }
        for (qsize_t id : block)
            in_block[id] = 0;
        if (!block.empty())
            blocks.push_back({seed_qubits, block});
    }
    return blocks;
}

std::vector<std::vector<int>> DAGQCircuit::collect_runs(std::set<int> types) const
{
    std::vector<std::vector<int>> runs;
    std::vector<char> visited(vertex_index.size(), 0);
    // Barrier-like vertices never join a run, whatever types holds.
    auto runnable = [&types](const DagVertex &vertex) {
        return !is_barrier_like(vertex.gate) && types.count(vertex.gate.gate_type()) != 0;
    };
    for (const DagVertex &start : m_vertices) {
        cancellation_point(kGateStepWork);
        // A walk from a visited vertex retraces a walk already taken and adds nothing.
        if (visited[start.id] || !runnable(start))
            continue;
        std::vector<int> run;
        const DagVertex *vertex = &start;
        // A run grows while the current vertex has exactly one successor and that successor is
        // runnable; a vertex already in an earlier run is walked through but not added again.
        while (true) {
            if (!visited[vertex->id]) {
                run.push_back(static_cast<int>(vertex->id));
                visited[vertex->id] = 1;
            }
            if (vertex->successors.size() != 1 || !runnable(*vertex->successors.front()))
                break;
            vertex = vertex->successors.front();
        }
        if (!run.empty())
            runs.push_back(std::move(run));
    }
    return runs;
}

} // namespace Hexlume
