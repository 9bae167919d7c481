// The dependency graph: edges after build (fixtures and a random oracle), the
// edits followed by build against graphs built from the edited lists, copies and
// moves, and the round trip through programs.

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/TestSupport.h"
#include "Transpiler/DagTestUtils.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dag_test;
using circuit_test::describe;
using TestSupport::expect_failure;

using Lists = std::vector<std::vector<int>>;

// One table-driven case: the gates are given to graph_of, and the expected lists hold list
// positions rather than vertex ids. They are compared unsorted with picture, so the order in which
// each vertex stores its predecessors is part of the expectation.
struct EdgeCase {
    std::string name;
    std::vector<QGate> gates;
    Lists predecessors; // by position, in edge order
};

TEST(DAGQCircuitTest, BuildGivesTheNearestEarlierVertexOnEachQubit)
{
    // Worked barrier case: barrier({2,0,1}) looks up qubit 2 (CNOT at position 1), then qubit 0 (H
    // at 0), then qubit 1 (the same CNOT again, kept once). That gives {1,0}. X(2) and Y(0) each
    // follow only the barrier, and H(3) has no predecessor.
    const std::vector<EdgeCase> cases = {
        {"empty graph", {}, {}},
        {"CNOT twice: one edge", {cnot_gate(0, 1), cnot_gate(0, 1)}, {{}, {0}}},
        // The CNOT's first qubit is its control: the second CNOT links H (qubit 0) first.
        {"CNOT H CNOT", {cnot_gate(0, 1), h_gate(0), cnot_gate(0, 1)}, {{}, {0}, {1, 0}}},
        {"a controlled gate links through its control", {h_gate(0), rx_gate(1, 0.3).control(0), x1_gate(0)},
         {{}, {0}, {1}}},
        {"H, Measure, X on one qubit: the measurement is in the chain", {h_gate(0), measure(0, 0), pauli_x_gate(0)},
         {{}, {0}, {1}}},
        {"X(1) after a measurement of qubit 0 still follows the CNOT",
         {cnot_gate(0, 1), measure(0, 0), pauli_x_gate(1)}, {{}, {0}, {0}}},
        {"a barrier joins the chains of all its qubits",
         {h_gate(0), cnot_gate(1, 2), barrier({2, 0, 1}), pauli_x_gate(2), pauli_y_gate(0), h_gate(3)},
         {{}, {}, {1, 0}, {2}, {2}, {}}},
        {"ECHO and IDLE are barrier-like too",
         {h_gate(0), QGate(ECHO_GATE, {0}, {}), QGate(IDLE_GATE, {0}, {}), h_gate(0)}, {{}, {0}, {1}, {2}}},
        {"qubits from 100 up grow the table", {h_gate(150), cnot_gate(150, 3), pauli_x_gate(3), pauli_x_gate(150)},
         {{}, {0}, {1}, {1}}},
    };
    // A single mismatch names its case but does not stop the loop, so every fixture is still
    // checked.
    for (const auto &c : cases) {
        DAGQCircuit dag = graph_of(c.gates);
        EXPECT_EQ(picture(dag).predecessors, c.predecessors) << c.name;
    }

    // A Toffoli and an X under two controls both touch three qubits. add_gate_vertices accepts
    // them; only build refuses, so the H before them does not prevent the error.
    for (const QGate &wide : {QGate(TOFFOLI_GATE, {0, 1, 2}, {}), pauli_x_gate(2).control({0, 1})}) {
        DAGQCircuit dag;
        dag.add_gate_vertices({h_gate(0), wide});
        expect_failure<std::runtime_error>([&] { dag.build(); },
                                           "DAGQCircuit::build:  Only supports single and double gate");
    }
}

TEST(DAGQCircuitTest, BuildMatchesTheOracleOnRandomPrograms)
{
    // A fixed seed makes every round reproducible; n cycles through 5 to 10 qubits.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 30; ++round) {
        const qsize_t n = 5 + round % 6;
        const std::vector<QGate> gates = random_program(rng, n, 60, true);
        const DAGQCircuit dag = graph_of(gates);
        const EdgePicture p = picture(dag);
        // The oracle's lists are sorted and have duplicates removed, so each graph list is sorted
        // before comparison. Edge order is not checked for predecessors here.
        const Lists expected = expected_predecessors(gates);
        Lists successors(gates.size());
        for (std::size_t i = 0; i < gates.size(); ++i) {
            std::vector<int> sorted = p.predecessors[i];
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, expected[i]) << "vertex " << i << " " << describe(gates[i]) << " round " << round;
            // i rises in the outer loop, so every successors[pred] list fills in ascending
            // position. The later check therefore also asserts that the graph keeps successors in
            // list order.
            for (int pred : expected[i])
                successors[static_cast<std::size_t>(pred)].push_back(static_cast<int>(i));
        }
        // Successors are added in list order.
        EXPECT_EQ(p.successors, successors) << "round " << round;
    }
}

TEST(DAGQCircuitTest, EditsFollowedByBuildMatchAGraphOfTheEditedList)
{
    std::mt19937_64 rng(99);
    // Uniform draw from 0 to k-1. k is never zero here because the lists stay non-empty.
    auto pick = [&rng](std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng); };
    for (int round = 0; round < 20; ++round) {
        const qsize_t n = 5 + round % 6;
        std::vector<QGate> list = random_program(rng, n, 40, true);
        DAGQCircuit dag = graph_of(list);
        // Position-to-id map kept in step with list, so ids can be drawn by position and list
        // edits mirrored.
        std::vector<qsize_t> ids; // the id at each list position
        for (const DagVertex &v : dag.vertices())
            ids.push_back(v.id);

        // insert: after a few random vertices, in map order.
        std::map<qsize_t, std::vector<QGate>> insertions;
        // Repeated keys overwrite each other, so the map may hold fewer than four entries. Each
        // value holds one to three new operations.
        for (int k = 0; k < 4; ++k)
            insertions[ids[pick(ids.size())]] = random_program(rng, n, 1 + pick(3), true);
        dag.insert(insertions);
        for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
            // The position is found by searching ids each time, so earlier mirrored insertions
            // that shifted the list do not matter.
            const auto at = static_cast<std::ptrdiff_t>(std::find(ids.begin(), ids.end(), it->first) - ids.begin());
            list.insert(list.begin() + at + 1, it->second.begin(), it->second.end());
            // New vertices get a placeholder id until ids is read again from the graph below.
            ids.insert(ids.begin() + at + 1, it->second.size(), qsize_t(-1));
        }
        // insert leaves the graph needing a rebuild and marks the circuit cache stale.
        EXPECT_TRUE(dag.circuit_stale());
        dag.build();
        EXPECT_EQ(picture(dag), picture(graph_of(list))) << "insert, round " << round;

        // remove_vertex keeps the edges a superset of the true ones: every extra edge
        // joins two vertices that share a qubit, in list order.
        ids.clear();
        for (const DagVertex &v : dag.vertices())
            ids.push_back(v.id);
        // Each removal draws from the current ids, keeping list, ids and graph aligned position
        // for position.
        for (int k = 0; k < 3; ++k) {
            const std::size_t at = pick(ids.size());
            dag.remove_vertex(ids[at]);
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Checked before any rebuild: each true edge must appear exactly once, and each kept edge
        // must go forward in the list between gates that share a qubit.
        const EdgePicture kept = picture(dag);
        const Lists truth = expected_predecessors(list);
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (int pred : truth[i])
                EXPECT_EQ(std::count(kept.predecessors[i].begin(), kept.predecessors[i].end(), pred), 1)
                    << "lost edge " << pred << " -> " << i;
            for (int pred : kept.predecessors[i]) {
                // gates_share_qubit adds into this set, so a fresh set is made for each edge.
                std::set<int> shared;
                EXPECT_LT(pred, static_cast<int>(i));
                EXPECT_TRUE(gates_share_qubit(list[static_cast<std::size_t>(pred)], list[i], shared));
            }
        }
        // After build the superset collapses to exactly the edges of a graph built from scratch.
        dag.build();
        EXPECT_EQ(picture(dag), picture(graph_of(list))) << "remove_vertex, round " << round;

        // remove_vertexs_need_build, duplicates merged.
        std::vector<qsize_t> doomed;
        // The set merges repeated draws, so positions holds between one and five distinct entries,
        // while doomed may name an id more than once.
        std::set<std::size_t> positions;
        for (int k = 0; k < 5; ++k) {
            const std::size_t at = pick(ids.size());
            positions.insert(at);
            doomed.push_back(ids[at]);
        }
        // Appending the first id again guarantees at least one duplicate even when all five draws
        // differ.
        doomed.push_back(doomed.front());
        dag.remove_vertexs_need_build(doomed);
        // Positions are erased from the highest down, so the lower positions still name the same
        // elements.
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(*it));
            ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // A copy taken before the rebuild must not follow edges into removed vertices.
        const DAGQCircuit before_build(dag);
        dag.build();
        EXPECT_EQ(picture(dag), picture(graph_of(list))) << "remove_vertexs_need_build, round " << round;
        EXPECT_EQ(before_build.gates().size(), list.size());
    }
}

TEST(DAGQCircuitTest, RemoveVertexLinksOnlyNeighboursThatShareAQubit)
{
    // Removing the CNOT leaves H(0) and X(1), which share no qubit, so no edge joins them and the
    // removed id's index slot becomes null.
    DAGQCircuit apart = graph_of({h_gate(0), cnot_gate(0, 1), pauli_x_gate(1)});
    apart.remove_vertex(qsize_t{1});
    EXPECT_EQ(picture(apart).predecessors, (Lists{{}, {}}));
    EXPECT_EQ(apart.vertex_index[1], nullptr);

    // The middle X is removed through its index pointer; H(0) and Z(0) share qubit 0, so H gains Z
    // as a direct successor, still named by Z's id 2.
    DAGQCircuit chain = graph_of({h_gate(0), pauli_x_gate(0), pauli_z_gate(0)});
    chain.remove_vertex(chain.vertex_index[1]);
    EXPECT_EQ(picture(chain).predecessors, (Lists{{}, {0}}));
    EXPECT_EQ(chain.successors(0), (std::vector<qsize_t>{2}));
    EXPECT_TRUE(chain.circuit_stale());

    // The id's slot was cleared by the earlier removal, so a second removal of it fails.
    expect_failure<std::runtime_error>([&] { chain.remove_vertex(qsize_t{1}); },
                                       "DAGQCircuit::remove_vertex: vertex not found.");
    // Id 7 was never assigned in this three-vertex graph.
    expect_failure<std::runtime_error>([&] { chain.successors(7); }, "DAGQCircuit::successors: vertex not found.");
}

TEST(DAGQCircuitTest, InsertAndRemovalRefuseUnknownIds)
{
    DAGQCircuit dag = graph_of({h_gate(0), pauli_x_gate(1), cnot_gate(0, 1)});
    (void)dag.circuit();
    dag.insert({});
    EXPECT_TRUE(dag.circuit_stale()) << "an empty map only marks the circuit stale";
    EXPECT_EQ(dag.size(), 3u);

    // The entry for id 0 is processed before the unknown key is found.
    expect_failure<std::runtime_error>([&] { dag.insert({{0, {s_gate(0)}}, {9, {t_gate(0)}}}); },
                                       "DAGQCircuit::insert: index out of range");
    EXPECT_EQ(describe(dag.gates()), "H(0) S(0) X(1) CNOT(0,1)");

    // Keys are ascending but the list need not be: id 3 (the S) now stands before id 1.
    dag.insert({{1, {pauli_y_gate(1)}}, {3, {pauli_z_gate(0)}}});
    EXPECT_EQ(describe(dag.gates()), "H(0) S(0) Z(0) X(1) Y(1) CNOT(0,1)");

    // In an empty graph every key is out of range.
    DAGQCircuit empty;
    expect_failure<std::runtime_error>([&] { empty.insert({{0, {h_gate(0)}}}); },
                                       "DAGQCircuit::insert: index out of range");

    const EdgePicture before = picture(dag);
    // Both lists mix known ids with an unknown one. The lookup fails before anything is removed,
    // so ids 0 and 2 survive.
    for (const std::vector<qsize_t> &ids : {std::vector<qsize_t>{0, 2, 42}, std::vector<qsize_t>{0, 7}}) {
        expect_failure<std::runtime_error>([&] { dag.remove_vertexs_need_build(ids); },
                                           "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
        EXPECT_EQ(picture(dag), before) << "nothing is removed";
    }
    // After id 0 is removed, the same request names an unknown id.
    dag.remove_vertexs_need_build({0});
    expect_failure<std::runtime_error>([&] { dag.remove_vertexs_need_build({0}); },
                                       "DAGQCircuit::remove_vertexs_need_build: vertex not found.");
}

TEST(DAGQCircuitTest, ReindexPopBackClearAndTheCircuitCache)
{
    DAGQCircuit dag;
    dag.add_gate_vertices({h_gate(0), cnot_gate(0, 1), pauli_x_gate(1)});
    // add_gate_vertices leaves the index's capacity at exactly kIndexReserve.
    EXPECT_EQ(dag.vertex_index.capacity(), DAGQCircuit::kIndexReserve);
    // S(0) gets id 3 after H. Removing id 1 (the CNOT) leaves H S X with ids 0, 3, 2.
    dag.insert({{0, {s_gate(0)}}});
    dag.remove_vertexs_need_build({1});
    // reindex renumbers by list position to 0, 1, 2, sets next_vertex_id to 3 and shrinks the
    // index to match, so slot 1 now holds S.
    dag.reindex();
    std::vector<qsize_t> ids;
    for (const DagVertex &v : dag.vertices())
        ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<qsize_t>{0, 1, 2}));
    EXPECT_EQ(dag.next_vertex_id, 3u);
    EXPECT_EQ(dag.vertex_index.size(), 3u);
    EXPECT_EQ(describe(dag.vertex_index[1]->gate), "S(0)");

    const QCircuit &first = dag.circuit();
    // The name serves as the identity of the cached circuit: an unchanged name means the same
    // cache was returned.
    const std::string name = first.name();
    EXPECT_EQ(describe(first.gate_operations()), "H(0) S(0) X(1)");
    EXPECT_FALSE(dag.circuit_stale());
    EXPECT_EQ(dag.circuit().name(), name) << "kept while the list is unchanged";

    // The appended vertex takes next_vertex_id, here 3.
    dag.append_gate(h_gate(1));
    EXPECT_EQ(dag.vertex_index[3]->id, 3u);
    dag.build();
    // pop_back drops the last vertex and its edges and clears its index slot. next_vertex_id stays
    // at 4, so the id is not handed out again.
    dag.pop_back();
    EXPECT_EQ(dag.vertex_index[3], nullptr);
    EXPECT_EQ(dag.next_vertex_id, 4u);
    EXPECT_TRUE(dag.successors(2).empty()) << "the popped vertex leaves no edge behind";

    // clear empties vertices, index, id counter and circuit cache, but leaves qubit_mapping and
    // layout_found as set here.
    dag.qubit_mapping = {{0, 5}};
    dag.layout_found = true;
    dag.clear();
    EXPECT_TRUE(dag.empty());
    EXPECT_TRUE(dag.vertex_index.empty());
    EXPECT_EQ(dag.next_vertex_id, 0u);
    EXPECT_TRUE(dag.circuit_stale());
    EXPECT_NE(dag.circuit().name(), name);
    EXPECT_EQ(dag.qubit_mapping.size(), 1u);
    EXPECT_TRUE(dag.layout_found);
    dag.pop_back(); // on an empty list: nothing
}

TEST(DAGQCircuitTest, CopiesAndMovesLeaveGraphsIndependent)
{
    std::mt19937_64 rng(3);
    const std::vector<QGate> gates = random_program(rng, 6, 50, true);
    QProg prog;
    // The program's measurement is recorded in source.measure_gates, which the copy does not take.
    prog << h_gate(0) << QMeasure(0, 2);
    DAGQCircuit source;
    source.build_from_prog(prog, false);
    source.add_gate_vertices(gates);
    source.build();
    source.qubit_mapping = {{0, 1}, {1, 0}};
    source.layout_found = true;
    const EdgePicture original = picture(source);

    DAGQCircuit copy(source);
    EXPECT_EQ(picture(copy), original);
    EXPECT_EQ(copy.next_vertex_id, source.next_vertex_id);
    EXPECT_EQ(copy.qubit_mapping, source.qubit_mapping);
    EXPECT_TRUE(copy.measure_gates.empty());
    EXPECT_FALSE(copy.layout_found);
    // Every successor pointer resolves through the copy's own index, so the copy's edges join its
    // own vertices and none of the source's.
    for (const DagVertex &v : copy.vertices())
        for (const DagVertex *s : v.successors)
            EXPECT_EQ(copy.vertex_index[s->id], s) << "edges point into the copy";

    // Edits of every kind on the copy, including a rebuild and a gate overwrite, leave the
    // source's picture unchanged.
    copy.remove_vertex(qsize_t{5});
    copy.insert({{0, {h_gate(3)}}});
    copy.remove_vertexs_need_build({7, 8});
    copy.build();
    copy.vertex_index[0]->gate = pauli_z_gate(0);
    EXPECT_EQ(picture(source), original);

    // Move assignment takes the vertices, the index and the mapping; the target's own
    // recorded measurements and layout flag stay.
    DAGQCircuit target;
    target.measure_gates = {measure(4, 4)};
    target.layout_found = false;
    // A further copy is moved, so source stays intact for the comparisons below.
    DAGQCircuit moved_from(source);
    target = std::move(moved_from);
    EXPECT_EQ(picture(target), original);
    EXPECT_EQ(target.qubit_mapping, source.qubit_mapping);
    EXPECT_EQ(target.next_vertex_id, source.next_vertex_id);
    EXPECT_EQ(target.measure_gates.size(), 1u);
    EXPECT_FALSE(target.layout_found);
    EXPECT_TRUE(moved_from.empty());
    EXPECT_TRUE(moved_from.vertex_index.empty());
    EXPECT_TRUE(moved_from.qubit_mapping.empty());
    // Removing a vertex from the target must not touch the source it was copied from.
    target.remove_vertex(qsize_t{3});
    EXPECT_EQ(picture(source), original);

    // Move construction takes everything; the emptied graph is still usable.
    DAGQCircuit taken(std::move(target));
    // One fewer vertex than the original, because of the removal from target above.
    EXPECT_EQ(taken.size(), original.gates.size() - 1);
    EXPECT_EQ(taken.measure_gates.size(), 1u);
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(target.next_vertex_id, 0u);
    // append_gate returns the graph itself, so build can be chained. The emptied graph numbers
    // from id 0 again.
    target.append_gate(h_gate(0)).build();
    EXPECT_EQ(target.vertex_index.at(0)->id, 0u);
    EXPECT_EQ(picture(source), original);
}

TEST(DAGQCircuitTest, ProgramsRoundTripWithoutKrausNodes)
{
    QCircuit inner;
    inner << h_gate(1) << cnot_gate(1, 2);
    QProg nested;
    nested << pauli_x_gate(2) << QMeasure(2, 5);
    QProg prog;
    prog << rx_gate(0, 0.25) << QMeasure(0, 1) << inner;
    prog.append_karus(QKarus({0}, {}));
    prog.append_prog(nested);
    prog << pauli_z_gate(0).control(1);

    DAGQCircuit dag;
    dag.build_from_prog(prog, false);
    // The Kraus node is dropped, the inner circuit and nested program are flattened in order, and
    // the control stays on Z.
    EXPECT_EQ(describe(dag.gates()), "RX(0) Measure(0) H(1) CNOT(1,2) X(2) Measure(2) Z(0)@1");
    ASSERT_EQ(dag.measure_gates.size(), 2u);
    // The classical bit 5 of the nested measurement is kept as the gate's parameter.
    EXPECT_EQ(dag.measure_gates[1].parameters(), std::vector<double>{5.0});

    const QProg back = dag.to_prog();
    const std::vector<QProgNode> nodes = back.nodes();
    ASSERT_EQ(nodes.size(), 7u);
    std::string kinds;
    for (const auto &node : nodes)
        kinds += std::to_string(node.index());
    // Each digit is the node's variant index: 0 for a gate, 3 for a measurement, so the
    // measurements sit at positions 1 and 5.
    EXPECT_EQ(kinds, "0300030");
    // to_prog turns the bit parameter back into the measurement's classical bit.
    EXPECT_EQ(std::get<QProgNode::MEASURE>(nodes[1]).qubit(), 0u);
    EXPECT_EQ(std::get<QProgNode::MEASURE>(nodes[1]).cbit().index, 1u);
    EXPECT_EQ(std::get<QProgNode::MEASURE>(nodes[5]).qubit(), 2u);
    EXPECT_EQ(std::get<QProgNode::MEASURE>(nodes[5]).cbit().index, 5u);
    EXPECT_EQ(describe(std::get<QProgNode::GATE>(nodes[6])), "Z(0)@1");
    EXPECT_EQ(std::get<QProgNode::GATE>(nodes[0]).parameters(), std::vector<double>{0.25});

    QProg wide;
    // Six controls exceed the limit that the true flag enforces.
    wide << pauli_x_gate(6).control({0, 1, 2, 3, 4, 5});
    expect_failure<std::runtime_error>([&] { dag.build_from_prog(wide, true); },
                                       "Your circuit contains control gates with more than 5 qubits.");
    dag.build_from_prog(wide, false);
    // The rebuild replaced the previous vertices, leaving only the wide X.
    EXPECT_EQ(dag.size(), 1u);
    EXPECT_EQ(dag.measure_gates.size(), 2u) << "recorded measurements are kept";
}

TEST(DAGQCircuitTest, RunsFollowSingleSuccessorsOfTheGivenTypes)
{
    // CNOT chains: a measurement or a barrier ends a run, as does a second successor.
    const std::vector<QGate> gates = {cnot_gate(0, 1), cnot_gate(0, 1), cnot_gate(1, 0), h_gate(2),
                                      cnot_gate(0, 1), measure(0, 0),   cnot_gate(0, 1), barrier({0, 1}),
                                      cnot_gate(0, 1), cnot_gate(0, 1)};
    const DAGQCircuit dag = graph_of(gates);
    // Trace: CNOTs 0, 1, 2 chain on qubits 0 and 1, and H(2) at position 3 sits apart. CNOT 4 has
    // two successors, the measurement and CNOT 6, so its run ends. CNOT 6 alone precedes the
    // barrier, and 8 and 9 follow it.
    EXPECT_EQ(dag.collect_runs({CNOT_GATE}), (std::vector<std::vector<int>>{{0, 1, 2, 4}, {6}, {8, 9}}));
    // Adding H keeps the three CNOT runs and makes H(2) a fourth run of its own.
    EXPECT_EQ(dag.collect_runs({CNOT_GATE, HADAMARD_GATE}).size(), 4u);
    EXPECT_EQ(dag.collect_runs({MEASURE_GATE, BARRIER_GATE}).size(), 0u) << "barrier-like vertices never run";

    const DAGQCircuit empty;
    EXPECT_TRUE(empty.collect_runs({CNOT_GATE}).empty());
    EXPECT_TRUE(empty.collect_2q_blocks().empty());
}

TEST(DAGQCircuitTest, GatesShareQubitCollectsTheCommonQubits)
{
    // The set starts with 9 to show that gates_share_qubit adds to it without clearing.
    std::set<int> shared = {9};
    // CNOT(0,3) and X(5) under controls 3 and 0 share qubits 0 and 3, which are added beside the
    // 9.
    EXPECT_TRUE(gates_share_qubit(cnot_gate(0, 3), pauli_x_gate(5).control({3, 0}), shared));
    EXPECT_EQ(shared, (std::set<int>{0, 3, 9}));
    // With no common qubit the result is false and the set is left as it was.
    EXPECT_FALSE(gates_share_qubit(h_gate(1), h_gate(2), shared));
    EXPECT_EQ(shared.size(), 3u);
}

} // namespace
