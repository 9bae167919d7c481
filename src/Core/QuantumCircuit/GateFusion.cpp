#include "Core/QuantumCircuit/GateFusion.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

namespace {

const char *const kDynamicProgram = "Dynamic Circuit can not use gate_operations() ";
const char *const kTooManyQubits = "QProg::collect_nq_blocks not support circuits with more than two qubits";

// A dense block matrix has 4^k entries; far below this the memory runs out, and
// beyond it the index shifts would overflow.
constexpr std::size_t kMaxDenseQubits = 30;

// Blocks below this count are built on the caller's thread: a team costs more
// than it saves.
constexpr std::ptrdiff_t kParallelBlockThreshold = 64;

/// A gate ready to be applied to block-local states, its matrix built once.
struct LocalGate {
    enum Kind { ONE_QUBIT, CNOT, TWO_QUBIT } kind;
    std::size_t low;  // ONE_QUBIT: its bit; CNOT: control bit; TWO_QUBIT: bit of the smaller qubit
    std::size_t high; // CNOT: target bit; TWO_QUBIT: bit of the larger qubit
    QMatrixXcd matrix; // empty for CNOT, which is a plain exchange of amplitudes
};

LocalGate prepare_gate(const QGate &gate, const Qubits &qubits, const std::vector<std::size_t> &positions)
{
    auto position_of = [&](qsize_t qubit) {
        auto it = std::find(qubits.begin(), qubits.end(), qubit);
        if (it == qubits.end())
            throw std::runtime_error("get_circuit_state: gate qubit " + std::to_string(qubit) +
                                     " is not in the block");
        return positions[static_cast<std::size_t>(it - qubits.begin())];
    };
    const Qubits qs = gate.all_qubits();
    if (qs.size() == 1) {
        QMatrixXcd m = gate.matrix(true);
        if (m.rows() != 2 || m.cols() != 2)
            throw std::runtime_error("get_circuit_state: a one-qubit gate without a 2x2 matrix");
        return {LocalGate::ONE_QUBIT, position_of(qs[0]), 0, std::move(m)};
    }
    if (qs.size() == 2) {
        if (qs[0] == qs[1])
            throw std::runtime_error("get_circuit_state: a gate names qubit " + std::to_string(qs[0]) + " twice");
        if (gate.gate_type() == CNOT_GATE)
            return {LocalGate::CNOT, position_of(qs[0]), position_of(qs[1]), QMatrixXcd()};
        QMatrixXcd m = gate.matrix(true);
        if (m.rows() != 4 || m.cols() != 4)
            throw std::runtime_error("get_circuit_state: a two-qubit gate without a 4x4 matrix");
        // The expanded matrix puts the smaller qubit on its low index bit.
        return {LocalGate::TWO_QUBIT, position_of(std::min(qs[0], qs[1])), position_of(std::max(qs[0], qs[1])),
                std::move(m)};
    }
    throw std::runtime_error("get_circuit_state not support circuits with more than two qubits");
}

/// a * b without the infinity recovery of std::complex's product, which costs a
/// branch and a library call per product; finite inputs give the same result.
inline qcomplex_t times(qcomplex_t a, qcomplex_t b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

/// Applies `gate` to the `dim` amplitudes of `state`; `old` is scratch of the same size.
void apply_local_gate(const LocalGate &gate, qcomplex_t *state, qcomplex_t *old, std::size_t dim)
{
    switch (gate.kind) {
    case LocalGate::CNOT: {
        const std::size_t control = std::size_t{1} << gate.low, target = std::size_t{1} << gate.high;
        for (std::size_t i = 0; i < dim; ++i)
            if ((i & control) && !(i & target))
                std::swap(state[i], state[i | target]);
        return;
    }
    case LocalGate::ONE_QUBIT: {
        std::copy(state, state + dim, old);
        const std::size_t bit = std::size_t{1} << gate.low;
        const QMatrixXcd &m = gate.matrix;
        for (std::size_t i = 0; i < dim; ++i) {
            const Eigen::Index b = (i & bit) ? 1 : 0;
            state[i] = times(m(b, 0), old[i & ~bit]) + times(m(b, 1), old[i | bit]);
        }
        return;
    }
    case LocalGate::TWO_QUBIT: {
        std::copy(state, state + dim, old);
        const std::size_t lo = std::size_t{1} << gate.low, hi = std::size_t{1} << gate.high;
        const std::size_t offsets[4] = {0, lo, hi, hi | lo};
        const QMatrixXcd &m = gate.matrix;
        for (std::size_t i = 0; i < dim; ++i) {
            const Eigen::Index r = ((i & hi) ? 2 : 0) + ((i & lo) ? 1 : 0);
            const std::size_t base = i & ~(hi | lo);
            qcomplex_t sum = 0;
            for (Eigen::Index s = 0; s < 4; ++s)
                sum += times(m(r, s), old[base | offsets[s]]);
            state[i] = sum;
        }
        return;
    }
    }
}

/// The fused gate of one block; `qubits` need not be sorted. A block of many
/// gates is a long stretch: it looks at `stop` (inside a team) or else at the
/// thread's stop check as it goes, and gives an empty gate once stopped.
QGate fuse_block(const std::vector<const QGate *> &gates, Qubits qubits, TeamStop *stop = nullptr)
{
    std::sort(qubits.begin(), qubits.end());
    const std::size_t k = qubits.size();
    if (k == 0 || k > kMaxDenseQubits)
        throw std::runtime_error("block_to_gate: a block on " + std::to_string(k) +
                                 " qubits has no dense matrix");
    std::vector<std::size_t> positions(k);
    std::iota(positions.begin(), positions.end(), std::size_t{0});

    std::vector<LocalGate> local;
    local.reserve(gates.size());
    for (const QGate *gate : gates)
        local.push_back(prepare_gate(*gate, qubits, positions));

    // Column j is the block applied to the basis state e_j.
    const std::size_t dim = std::size_t{1} << k;
    const auto n = static_cast<Eigen::Index>(dim);
    QMatrixXcd u = QMatrixXcd::Identity(n, n);
    std::vector<qcomplex_t> scratch(dim);
    std::uint64_t pending = 0;
    for (Eigen::Index j = 0; j < n; ++j)
        for (const LocalGate &gate : local) {
            if ((pending += dim) >= kWorkBetweenLooks) {
                if (stop == nullptr)
                    cancellation_point(pending);
                else if (stop->poll(pending))
                    return QGate();
                pending = 0;
            }
            apply_local_gate(gate, u.col(j).data(), scratch.data(), dim);
        }

    if (k == 1)
        return u4_gate_from_matrix(qubits[0], QMatrix2cd(u));
    return Oracle(std::move(qubits), u);
}

/// One block's work for the parallel build: its gates in joining order and its qubits.
struct BlockTask {
    std::vector<const QGate *> gates;
    Qubits qubits;
};

/// One node of the result: a fused block (index into the tasks) or a node carried
/// over unchanged (index into the flattened program).
struct PlanItem {
    bool fused;
    std::size_t index;
};

/// A gate of the current run.
struct RunGate {
    const QGate *gate;
    std::size_t width;      // 1 or 2
    std::ptrdiff_t pred[2]; // the previous gate of the run on each qubit, -1 for none
};

struct Block {
    std::vector<std::size_t> gates; // run indices, in joining order
    std::vector<std::size_t> qubits; // run-local ids
    bool has(std::size_t q) const { return std::find(qubits.begin(), qubits.end(), q) != qubits.end(); }
};

/// Splits one run of fusable gates into blocks of at most `max_qubits` qubits and
/// appends them to `tasks`/`plan` in an order that respects every dependency.
/// `local_of` maps global qubits to -1 on entry and is left that way.
void fuse_run(const std::vector<QProgNode> &nodes, const std::vector<std::size_t> &run, long max_qubits,
              std::vector<std::ptrdiff_t> &local_of, std::vector<BlockTask> &tasks, std::vector<PlanItem> &plan)
{
    const std::size_t n = run.size();
    std::vector<RunGate> gates(n);
    std::vector<Qubits> local(n); // each gate's qubits (controls first) as run-local ids
    Qubits touched;               // the global qubit of each local id
    std::vector<std::ptrdiff_t> last_on;
    for (std::size_t g = 0; g < n; ++g) {
        cancellation_point(kGateStepWork);
        RunGate &rg = gates[g];
        rg.gate = &std::get<QProgNode::GATE>(nodes[run[g]]);
        local[g] = rg.gate->all_qubits();
        rg.width = local[g].size();
        rg.pred[0] = rg.pred[1] = -1;
        for (std::size_t j = 0; j < rg.width; ++j) {
            const qsize_t q = local[g][j];
            if (local_of[q] < 0) {
                local_of[q] = static_cast<std::ptrdiff_t>(touched.size());
                touched.push_back(q);
                last_on.push_back(-1);
            }
            const auto lq = static_cast<std::size_t>(local_of[q]);
            local[g][j] = lq;
            rg.pred[j] = last_on[lq];
            last_on[lq] = static_cast<std::ptrdiff_t>(g);
        }
    }
    for (qsize_t q : touched)
        local_of[q] = -1;

    const auto layers = compute_gate_layers(local);
    std::vector<std::size_t> layer_of(n);
    for (std::size_t l = 0; l < layers.size(); ++l)
        for (std::size_t g : layers[l])
            layer_of[g] = l;

    std::vector<std::ptrdiff_t> block_of(n, -1);
    std::vector<Block> blocks;
    auto join = [&](std::size_t b, std::size_t g) {
        Block &block = blocks[b];
        block.gates.push_back(g);
        for (std::size_t q : local[g])
            if (!block.has(q))
                block.qubits.push_back(q);
        block_of[g] = static_cast<std::ptrdiff_t>(b);
    };
    auto open = [&](std::size_t g) {
        blocks.emplace_back();
        join(blocks.size() - 1, g);
    };
    auto width = [&](std::size_t b) { return static_cast<long>(blocks[b].qubits.size()); };
    auto first_layer = [&](std::size_t b) { return layer_of[blocks[b].gates.front()]; };

    // Block ids grow in creation order, and every gate is placed only in a block
    // whose id is at least that of each block holding one of its predecessors.
    // So every dependency between blocks runs from a lower id to a higher one and
    // the block graph cannot have a cycle.
    for (const auto &layer : layers) {
        for (std::size_t k = 0; k < layer.size(); ++k) {
            cancellation_point(kGateStepWork);
            const std::size_t g = layer[k];
            const RunGate &rg = gates[g];
            // The largest id among the blocks of g's predecessors; g must not run in an older block.
            std::ptrdiff_t bound = -1;
            if (rg.width == 2 && rg.pred[0] >= 0 && rg.pred[1] >= 0) {
                const auto x = static_cast<std::size_t>(block_of[static_cast<std::size_t>(rg.pred[0])]);
                const auto y = static_cast<std::size_t>(block_of[static_cast<std::size_t>(rg.pred[1])]);
                if (x == y) {
                    join(x, g);
                    continue;
                }
                bound = static_cast<std::ptrdiff_t>(std::max(x, y));
                if (first_layer(x) != first_layer(y)) {
                    const std::size_t z = first_layer(x) > first_layer(y) ? x : y;
                    const std::size_t other = z == x ? y : x;
                    // Blocks are opened in layer order, so the one started in the later layer is the younger.
                    assert(z > other);
                    if (z < other) {
                        open(g);
                        continue;
                    }
                    if (width(z) < max_qubits && !(blocks[z].has(local[g][0]) && blocks[z].has(local[g][1]))) {
                        join(z, g);
                        continue;
                    }
                }
            } else if (rg.pred[0] >= 0 || rg.pred[1] >= 0) {
                const std::ptrdiff_t p = rg.pred[0] >= 0 ? rg.pred[0] : rg.pred[1];
                const auto x = static_cast<std::size_t>(block_of[static_cast<std::size_t>(p)]);
                long missing = 0;
                for (std::size_t q : local[g])
                    missing += blocks[x].has(q) ? 0 : 1;
                if (width(x) + missing <= max_qubits) {
                    join(x, g);
                    continue;
                }
                bound = static_cast<std::ptrdiff_t>(x);
            }
            // Fallback: share the block of the previous gate of this layer, which g does not depend on.
            if (k > 0) {
                const auto v = static_cast<std::size_t>(block_of[layer[k - 1]]);
                const bool disjoint = std::none_of(local[g].begin(), local[g].end(),
                                                   [&](std::size_t q) { return blocks[v].has(q); });
                if (static_cast<std::ptrdiff_t>(v) >= bound && disjoint &&
                    width(v) + static_cast<long>(rg.width) <= max_qubits) {
                    join(v, g);
                    continue;
                }
            }
            open(g);
        }
    }

    // Block graph: an edge for every gate whose predecessor lies in another block
    // (an edge may repeat; the in-degree counts the repeats alike).
    const std::size_t block_count = blocks.size();
    auto for_each_edge = [&](auto &&visit) {
        for (std::size_t g = 0; g < n; ++g)
            for (std::size_t j = 0; j < gates[g].width; ++j) {
                if (gates[g].pred[j] < 0)
                    continue;
                const auto from = static_cast<std::size_t>(block_of[static_cast<std::size_t>(gates[g].pred[j])]);
                const auto to = static_cast<std::size_t>(block_of[g]);
                if (from != to)
                    visit(from, to);
            }
    };
    std::vector<std::size_t> edge_start(block_count + 1, 0), in_degree(block_count, 0);
    for_each_edge([&](std::size_t from, std::size_t) { ++edge_start[from + 1]; });
    std::partial_sum(edge_start.begin(), edge_start.end(), edge_start.begin());
    std::vector<std::size_t> successors(edge_start.back()), fill(edge_start.begin(), edge_start.end() - 1);
    for_each_edge([&](std::size_t from, std::size_t to) {
        successors[fill[from]++] = to;
        ++in_degree[to];
    });

    // Kahn's algorithm; blocks that become ready together touch disjoint qubits.
    std::vector<std::size_t> order;
    order.reserve(block_count);
    for (std::size_t b = 0; b < block_count; ++b)
        if (in_degree[b] == 0)
            order.push_back(b);
    for (std::size_t head = 0; head < order.size(); ++head) {
        const std::size_t b = order[head];
        for (std::size_t e = edge_start[b]; e < edge_start[b + 1]; ++e)
            if (--in_degree[successors[e]] == 0)
                order.push_back(successors[e]);
    }
    if (order.size() != block_count)
        throw std::runtime_error("QProg::collect_nq_blocks: the gate blocks depend on each other in a cycle");

    for (std::size_t b : order) {
        cancellation_point(kGateStepWork * blocks[b].gates.size());
        BlockTask task;
        task.gates.reserve(blocks[b].gates.size());
        for (std::size_t g : blocks[b].gates)
            task.gates.push_back(gates[g].gate);
        for (std::size_t q : blocks[b].qubits)
            task.qubits.push_back(touched[q]);
        plan.push_back({true, tasks.size()});
        tasks.push_back(std::move(task));
    }
}

/// Builds every block's gate, in parallel across blocks. An error from any block is
/// rethrown on the caller's thread: the one of the earliest failing block.
std::vector<QGate> build_blocks(const std::vector<BlockTask> &tasks)
{
    const auto count = static_cast<std::ptrdiff_t>(tasks.size());
    std::vector<QGate> built(tasks.size());
    std::atomic<std::ptrdiff_t> first_failure{count};
    std::exception_ptr error;
    std::mutex error_mutex;
    const unsigned threads = thread_budget(); // the calling run's team size
    TeamStop stop;
    // Blocks differ in cost: the threads take them eight at a time as they come,
    // each eight a part of its own (which a fork lets nobody take after it began).
    constexpr std::ptrdiff_t kTake = 8;
    auto build = [&](std::ptrdiff_t i) {
        if (i > first_failure.load(std::memory_order_relaxed))
            return; // a block before this one has failed already
        const auto t = static_cast<std::size_t>(i);
        // A block of k qubits applies each gate to 2^k columns of 2^k amplitudes.
        const std::size_t dim = std::size_t{1} << std::min<std::size_t>(tasks[t].qubits.size(), kMaxDenseQubits);
        if (stop.poll(dim * dim * tasks[t].gates.size()))
            return;
        try {
            built[t] = fuse_block(tasks[t].gates, tasks[t].qubits, &stop);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(error_mutex);
            if (i < first_failure.load()) {
                first_failure.store(i);
                error = std::current_exception();
            }
        }
    };
    const auto takes = static_cast<std::uint64_t>((count + kTake - 1) / kTake);
    run_items_on_a_team(count >= kParallelBlockThreshold ? threads : 1u, takes, [&](std::uint64_t take, unsigned) {
        const auto first = static_cast<std::ptrdiff_t>(take) * kTake;
        for (std::ptrdiff_t i = first; i < std::min(first + kTake, count); ++i)
            build(i);
    });
    stop.throw_if_raised();
    if (error)
        std::rethrow_exception(error);
    return built;
}

} // namespace

std::vector<std::vector<std::size_t>> compute_gate_layers(const std::vector<Qubits> &gate_qubits)
{
    qsize_t qubit_bound = 0;
    for (const auto &qs : gate_qubits)
        for (qsize_t q : qs)
            qubit_bound = std::max(qubit_bound, q + 1);
    // next_layer[q]: the first layer in which q is free again.
    std::vector<std::size_t> next_layer(qubit_bound, 0);
    std::vector<std::vector<std::size_t>> layers;
    for (std::size_t g = 0; g < gate_qubits.size(); ++g) {
        cancellation_point(kGateStepWork);
        const Qubits &qs = gate_qubits[g];
        if (qs.empty())
            continue;
        std::size_t layer = 0;
        for (qsize_t q : qs)
            layer = std::max(layer, next_layer[q]);
        for (qsize_t q : qs)
            next_layer[q] = layer + 1;
        if (layer == layers.size())
            layers.emplace_back();
        layers[layer].push_back(g);
    }
    return layers;
}

void get_circuit_state(std::vector<qcomplex_t> &state, const std::vector<QGate> &gates, const Qubits &qubits,
                       const std::vector<std::size_t> &positions)
{
    if (qubits.size() >= 64 || state.size() != (std::uint64_t{1} << qubits.size()))
        throw std::runtime_error("init_state.size() != std::pow(2, qubits.size())");
    if (positions.size() != qubits.size() ||
        std::any_of(positions.begin(), positions.end(), [&](std::size_t p) { return p >= qubits.size(); }))
        throw std::runtime_error("get_circuit_state: the positions do not fit the block's qubits");
    std::vector<qcomplex_t> scratch(state.size());
    for (const QGate &gate : gates)
        apply_local_gate(prepare_gate(gate, qubits, positions), state.data(), scratch.data(), state.size());
}

QGate block_to_gate(const std::vector<QGate> &gates, Qubits &qubits)
{
    std::sort(qubits.begin(), qubits.end());
    std::vector<const QGate *> pointers;
    pointers.reserve(gates.size());
    for (const QGate &gate : gates)
        pointers.push_back(&gate);
    return fuse_block(pointers, qubits);
}

QProg QProg::collect_nq_blocks(const QProg &prog, int max_qubits)
{
    if (prog.is_dynamic())
        throw std::runtime_error(kDynamicProgram);
    std::vector<QProgNode> nodes;
    std::vector<BlockTask> tasks;
    std::vector<QGate> built;
    QProg result;
    try {
        nodes = prog.operations();

        // Sort every node into its role first, so that a refused gate fails before
        // any block is built.
        enum Role : unsigned char { FUSE, KEEP, DROP };
        std::vector<Role> roles(nodes.size(), KEEP);
        qsize_t qubit_bound = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            cancellation_point(kGateStepWork);
            switch (nodes[i].index()) {
            case QProgNode::PROG: // operations() leaves only dynamic nested programs as nodes
                throw std::runtime_error(kDynamicProgram);
            case QProgNode::GATE: {
                const QGate &gate = std::get<QProgNode::GATE>(nodes[i]);
                const int type = gate.gate_type();
                if (type >= BARRIER_GATE && type != MEASURE_GATE) {
                    roles[i] = DROP; // markers do nothing to the state
                    break;
                }
                // Projectors are not unitary and a Measure gate is no matrix at all:
                // they keep their place between the fused runs.
                if (type == P0_GATE || type == P1_GATE || type == P00_GATE || type == P11_GATE ||
                    type == MEASURE_GATE)
                    break;
                const Qubits qs = gate.all_qubits();
                if (qs.empty() || qs.size() > 2)
                    throw std::runtime_error(kTooManyQubits);
                if (qs.size() == 2 && qs[0] == qs[1])
                    break; // a gate naming one qubit twice has no matrix on distinct qubits to fuse
                for (qsize_t q : qs)
                    qubit_bound = std::max(qubit_bound, q + 1);
                roles[i] = FUSE;
                break;
            }
            default: // Kraus and measure nodes stay where they are
                break;
            }
        }

        // A run is a maximal stretch of fusable gates; whatever ends it keeps its place.
        std::vector<std::ptrdiff_t> local_of(qubit_bound, -1);
        std::vector<PlanItem> plan;
        std::vector<std::size_t> run;
        auto flush = [&] {
            if (!run.empty())
                fuse_run(nodes, run, max_qubits, local_of, tasks, plan);
            run.clear();
        };
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (roles[i] == FUSE) {
                run.push_back(i);
            } else if (roles[i] == KEEP) {
                flush();
                plan.push_back({false, i});
            }
        }
        flush();

        built = build_blocks(tasks);
        tasks.clear();

        // Room for every node at once: growing would copy them all, with no safe point.
        result.reserve(plan.size());
        for (const PlanItem &item : plan) {
            cancellation_point(kGateStepWork);
            if (item.fused) {
                result.append_gate(std::move(built[item.index]));
                continue;
            }
            QProgNode &node = nodes[item.index];
            switch (node.index()) {
            case QProgNode::GATE:
                result.append_gate(std::move(std::get<QProgNode::GATE>(node)));
                break;
            case QProgNode::KARUS:
                result.append_karus(std::move(std::get<QProgNode::KARUS>(node)));
                break;
            case QProgNode::MEASURE:
                result.append_measure(std::move(std::get<QProgNode::MEASURE>(node)));
                break;
            default:
                break; // circuits are expanded and programs refused above
            }
        }
    } catch (const OperationCancelled &) {
        // A stopped fusion does not wait for its copy of the program, the blocks
        // and the partly built result to be freed.
        release_in_background(nodes);
        release_in_background(tasks);
        release_in_background(built);
        release_in_background(result);
        throw;
    }
    return result;
}
} // namespace Hexlume
