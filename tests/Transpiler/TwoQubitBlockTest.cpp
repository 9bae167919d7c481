// Two-qubit blocks and runs: fixtures around measurements and barriers, and on
// random programs the property the optimisation relies on: gathering each block's
// gates at its last two-qubit gate leaves the program's unitary unchanged.

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/DagTestUtils.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dag_test;
using circuit_test::matrices_near;
using TestSupport::expect_failure;

// One fixture: a gate list and the blocks collect_2q_blocks should return for it, each as its
// qubit pair followed by its vertex ids in order.
struct BlockCase {
    const char *name;
    std::vector<QGate> gates;
    std::vector<TwoQubitBlock> blocks;
};

// Renders blocks as the joined qubits in brackets, then the ids in braces, then a space. EXPECT_EQ
// can then print both lists readably, and a difference in block order or id order shows up as a
// mismatch.
std::string text(const std::vector<TwoQubitBlock> &blocks)
{
    std::string s;
    for (const auto &b : blocks) {
        s += "[" + circuit_test::join(b.qubits) + "]{";
        for (std::size_t i = 0; i < b.ids.size(); ++i)
            s += (i ? "," : "") + std::to_string(b.ids[i]);
        s += "} ";
    }
    return s;
}

TEST(TwoQubitBlockTest, BlocksOfSmallPrograms)
{
    // The expected ids equal the gates' positions in each list. In the first case H(0) through the
    // second CNOT are ids 0 to 3, and CNOT(1,2) is id 4.
    const std::vector<BlockCase> cases = {
        {"the second CNOT(0,1) joins: X(1) has one successor and both inputs are in the block",
         {h_gate(0), cnot_gate(0, 1), pauli_x_gate(1), cnot_gate(0, 1), cnot_gate(1, 2)},
         {{{0, 1}, {0, 1, 2, 3}}, {{1, 2}, {4}}}},
        {"a measurement between two CNOTs splits them",
         {cnot_gate(0, 1), measure(0, 0), pauli_x_gate(1), cnot_gate(0, 1)},
         {{{0, 1}, {0, 2}}, {{0, 1}, {3}}}},
        {"a gate before a barrier stays out of the block after it",
         {h_gate(0), barrier({0, 1}), cnot_gate(0, 1), pauli_x_gate(1)}, {{{0, 1}, {2, 3}}}},
        {"a barrier on three qubits after the seed is a stop, not an error",
         {cnot_gate(0, 1), barrier({0, 1, 2}), h_gate(0)}, {{{0, 1}, {0}}}},
        {"a controlled gate seeds with its control first",
         {ry_gate(3, 0.5).control(1), h_gate(1), cnot_gate(3, 1)}, {{{1, 3}, {0, 1, 2}}}},
        {"a gate on another pair ends the block", {cnot_gate(0, 1), cnot_gate(1, 2), cnot_gate(0, 1)},
         {{{0, 1}, {0}}, {{1, 2}, {1}}, {{0, 1}, {2}}}},
    };
    // Each fixture gets its own graph, and its name is streamed so a failure says which case
    // broke.
    for (const auto &c : cases) {
        const DAGQCircuit dag = graph_of(c.gates);
        EXPECT_EQ(text(dag.collect_2q_blocks()), text(c.blocks)) << c.name;
    }

    // After the graph is built, the gate of vertex_index[1] is swapped for a three-qubit Toffoli.
    // collect_2q_blocks must then throw with exactly this message.
    DAGQCircuit wide = graph_of({cnot_gate(0, 1), h_gate(1)});
    wide.vertex_index[1]->gate = QGate(TOFFOLI_GATE, {0, 1, 2}, {});
    expect_failure<std::runtime_error>([&] { (void)wide.collect_2q_blocks(); },
                                       "collect_2q_blocks not support more then 2q gate.");
}

/// The list with every barrier-like operation replaced by random unitaries on its
/// qubits (a chain of two-qubit ones for wide barriers), so that moving a gate
/// across one changes the product.
std::vector<QGate> fence_with_unitaries(const std::vector<QGate> &gates, std::mt19937_64 &rng)
{
    std::vector<QGate> fenced;
    for (const QGate &g : gates) {
        // Every gate that is not barrier-like passes through unchanged.
        if (!is_barrier_like(g)) {
            fenced.push_back(g);
            continue;
        }
        const Qubits q = g.qubits();
        if (q.size() <= 2) {
            // One or two qubits get a single Haar unitary of dimension 2^|q|; two qubits give a
            // 4x4 matrix.
            fenced.push_back(QGate(TestSupport::haar_unitary(Eigen::Index{1} << q.size(), rng), q));
            continue;
        }
        // A wider barrier becomes a chain over neighbouring pairs, so qubits {0,1,2} give
        // unitaries on (0,1) and (1,2). The chain couples all of the barrier's qubits, so a gate
        // moved across any of them changes the product.
        for (std::size_t i = 0; i + 1 < q.size(); ++i)
            fenced.push_back(QGate(TestSupport::haar_unitary(4, rng), {q[i], q[i + 1]}));
    }
    return fenced;
}

TEST(TwoQubitBlockTest, GatheringEachBlockAtItsLastTwoQubitGateKeepsTheUnitary)
{
    // Fixed seeds make every round reproducible; n cycles through 5, 6, 7 and 8 qubits.
    std::mt19937_64 rng(17);
    std::size_t blocks_seen = 0, multi_gate_blocks = 0;
    for (int round = 0; round < 24; ++round) {
        const qsize_t n = 5 + round % 4;
        // Few qubits per gate pair make long blocks; barriers and measurements cut them.
        const std::vector<QGate> gates = random_program(rng, n, 50, round % 3 != 0);
        const DAGQCircuit dag = graph_of(gates);
        // Maps each vertex id to its index in vertices() order, which the checks below use to
        // index gates. In C++17 the right side of the assignment is evaluated before operator[]
        // inserts the key, so the first vertex gets 0.
        std::map<qsize_t, std::size_t> position;
        for (const DagVertex &v : dag.vertices())
            position[v.id] = position.size();

        const std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
        // owner[at] is the index of the block holding the gate at position at, or -1 if no block
        // holds it.
        std::vector<int> owner(gates.size(), -1);
        std::map<std::size_t, std::size_t> anchor_of_block; // anchor position -> block
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const TwoQubitBlock &block = blocks[b];
            ASSERT_FALSE(block.ids.empty());
            ASSERT_EQ(block.qubits.size(), 2u);
            bool seed_found = false;
            // Starts at the first member and moves to each two-qubit member in id order, so it
            // ends on the block's last two-qubit gate.
            std::size_t anchor = position.at(block.ids.front());
            for (qsize_t id : block.ids) {
                const std::size_t at = position.at(id);
                // A vertex may belong to at most one block.
                EXPECT_EQ(owner[at], -1) << "vertex " << at << " in two blocks";
                owner[at] = static_cast<int>(b);
                const QGate &g = gates[at];
                EXPECT_FALSE(is_barrier_like(g)) << "round " << round;
                for (qsize_t q : g.all_qubits())
                    EXPECT_NE(std::find(block.qubits.begin(), block.qubits.end(), q), block.qubits.end())
                        << "gate off the seed's qubits, round " << round;
                if (g.all_qubits_num() == 2) {
                    anchor = at;
                    // The seed must be a two-qubit gate whose all_qubits() equals the block's pair
                    // in the same order. The controlled fixture above relies on this order, with
                    // the control first.
                    seed_found = seed_found || g.all_qubits() == block.qubits;
                }
            }
            EXPECT_TRUE(seed_found);
            anchor_of_block[anchor] = b;
            ++blocks_seen;
            // Counts blocks longer than two gates, so the lower bounds below show the property was
            // tested on real blocks and not only on lone gates.
            multi_gate_blocks += block.ids.size() > 2;
        }

        // Rebuilds the list with each block's gates moved to its anchor. A gate in no block keeps
        // its place, the anchor emits the whole block in id order, and the other members are
        // dropped where they stood.
        std::vector<QGate> gathered;
        for (std::size_t at = 0; at < gates.size(); ++at) {
            if (owner[at] < 0) {
                gathered.push_back(gates[at]);
            } else if (anchor_of_block.count(at)) {
                for (qsize_t id : blocks[anchor_of_block[at]].ids)
                    gathered.push_back(gates[position.at(id)]);
            }
        }
        // Equal sizes show that every gate owned by a block was emitted exactly once.
        ASSERT_EQ(gathered.size(), gates.size());
        std::mt19937_64 fence_a(static_cast<std::uint64_t>(round)), fence_b(static_cast<std::uint64_t>(round));
        // Both lists keep the barrier-like operations in the same relative order,
        // so the same seed gives each the same stand-in unitaries.
        EXPECT_TRUE(matrices_near(TestSupport::dense_unitary(fence_with_unitaries(gathered, fence_a), n),
                                  TestSupport::dense_unitary(fence_with_unitaries(gates, fence_b), n)))
            << "round " << round;
    }
    // Lower bounds so the unitary check cannot pass on empty or trivial block lists.
    EXPECT_GT(blocks_seen, 100u);
    EXPECT_GT(multi_gate_blocks, 30u);
}

TEST(TwoQubitBlockTest, RunsOnRandomProgramsAreSingleSuccessorChains)
{
    std::mt19937_64 rng(23);
    for (int round = 0; round < 20; ++round) {
        const std::vector<QGate> gates = random_program(rng, 5, 60, true);
        const DAGQCircuit dag = graph_of(gates);
        // Runs may only contain these gate types; each run is a list of vertex ids.
        const std::set<int> types = {CNOT_GATE, HADAMARD_GATE, RZ_GATE, MEASURE_GATE};
        std::set<int> seen;
        for (const auto &run : dag.collect_runs(types)) {
            for (std::size_t i = 0; i < run.size(); ++i) {
                // vertex_index is indexed directly by the id taken from the run.
                const DagVertex *v = dag.vertex_index[static_cast<std::size_t>(run[i])];
                // The runs must not overlap.
                EXPECT_TRUE(seen.insert(run[i]).second) << "vertex in two runs";
                EXPECT_FALSE(is_barrier_like(v->gate));
                EXPECT_TRUE(types.count(v->gate.gate_type()));
                if (i + 1 < run.size()) {
                    // ASSERT ends the test here, so successors.front() below is never called on an
                    // empty list. Every vertex but the last must lead to exactly the next id of
                    // the run.
                    ASSERT_EQ(v->successors.size(), 1u);
                    EXPECT_EQ(v->successors.front()->id, static_cast<qsize_t>(run[i + 1]));
                }
            }
        }
    }
}

} // namespace
