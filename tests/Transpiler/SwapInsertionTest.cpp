/*
 * Tests route_with_swaps, which walks a circuit's gates, emits them on physical qubits and inserts
 * SWAPs whenever a two-qubit gate sits on uncoupled qubits, plus the helpers it uses: per-qubit
 * dependency lists, pending one-qubit gates, shortest paths, decay weights, SWAP construction,
 * gate relabelling and the look-ahead score. route() prepares RoutingData the same way the routing
 * pass does, runs once with the stop flag clear, and returns both the output DAG and the mapping
 * that route_with_swaps rewrote in place. Tests where scores tie fix the random source with
 * ScopedRoutingSeed, so a given seed repeats its choice. The closing property test routes random
 * circuits on every small coupling and heuristic and checks coupling, the gates added, and the
 * final state.
 */
#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/TestSupport.h"
#include "Transpiler/RoutingTestUtils.h"
#include "Transpiler/RoutingTrials.h"
#include "Transpiler/SwapInsertion.h"
#include "Transpiler/TranspilationParameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::routing_test;
using TestSupport::expect_failure;

// Only the topology is kept; every option is "default".
TopologyGraph chip(const Edges &edges)
{
    return TranspilationParameter(edges, "default", "default", "default", "default", "default", "default", 1, {})
        .topology;
}

QGate cnot(qsize_t a, qsize_t b) { return QGate(CNOT_GATE, {a, b}, {}); }

/// One routing run over `gates`, with the inputs prepared as the routing pass does.
struct RoutedRun {
    DAGQCircuit out;
    QubitMapping mapping;
};

// mapping is taken by value and handed by reference to route_with_swaps, which moves it with each
// SWAP; run.mapping is therefore the final placement.
RoutedRun route(const std::vector<QGate> &gates, const Edges &edges, QubitMapping mapping, const std::string &heuristic,
          bool dry_run = false)
{
    const TopologyGraph topology = chip(edges);
    const RoutingData data = prepare_routing_data(gates, topology, heuristic);
    const std::atomic<bool> stop{false};
    RoutedRun run;
    run.out = route_with_swaps(data.gates, data.gate_qubits, data.circuit_qubits, data.spare_qubits,
                               data.dependencies, data.single_qubit_gates, topology, mapping, stop, heuristic,
                               dry_run);
    run.mapping = mapping;
    return run;
}

QubitMapping identity(int n)
{
    QubitMapping m;
    for (int q = 0; q < n; ++q)
        m[q] = q;
    return m;
}

TEST(SwapInsertionTest, HelperFunctions)
{
    // Dependencies: per qubit, (gate, partner) in circuit order.
    const DependencyLists deps = build_gate_dependencies({{0, 2, 1}, {2, 1, 3}});
    ASSERT_EQ(deps.size(), 3u);
    EXPECT_EQ(deps[0], (std::deque<GateDependency>{{1, 2}}));
    EXPECT_EQ(deps[1], (std::deque<GateDependency>{{3, 2}}));
    EXPECT_EQ(deps[2], (std::deque<GateDependency>{{1, 0}, {3, 1}}));

    // Pending one-qubit gates ride with the next two-qubit gate on their qubit.
    const auto pending = collect_pending_single_qubit_gates({{0}, {1}, {0}, {0, 1}, {}, {1}, {1, 2}, {0}});
    EXPECT_EQ(pending, (std::vector<std::vector<qsize_t>>{{}, {}, {}, {0, 2, 1}, {}, {}, {5}, {}}));

    // Line 0-1-2-3: the only shortest paths, and none across components.
    const TopologyGraph line = chip(line_edges(4));
    // On the line, each path starts at the source and ends at the target; from a qubit to itself
    // the path is just that qubit.
    EXPECT_EQ(shortest_path(line.distances, 0, 3), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(shortest_path(line.distances, 2, 0), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(shortest_path(line.distances, 1, 1), (std::vector<int>{1}));
    const TopologyGraph split = chip({{0, 1}, {2, 3}});
    EXPECT_TRUE(shortest_path(split.distances, 0, 3).empty());
    // Ring of 4: two shortest paths from 0 to 2; the lower-numbered neighbour reaches it first.
    EXPECT_EQ(shortest_path(chip(ring_edges(4)).distances, 0, 2), (std::vector<int>{0, 1, 2}));

    std::vector<double> decay = {1.2, 0.9, 1.0};
    // Every entry goes back to 1.0, whatever its earlier value.
    reset_decay(decay);
    EXPECT_EQ(decay, (std::vector<double>{1.0, 1.0, 1.0}));

    // Decay: 1.001 on both swapped qubits after one SWAP; the sixth SWAP resets.
    EXPECT_EQ(decay_step("decay"), 0.001);
    EXPECT_EQ(decay_step("lookahead"), 0.001);
    // Only "decay" and "lookahead" raise the weights; any other name gives a negative step.
    EXPECT_EQ(decay_step("default"), -0.001);
    EXPECT_EQ(decay_step("anything"), -0.001);
    int swaps = 0;
    update_decay(decay, 0, 2, decay_step("decay"), swaps);
    EXPECT_EQ(decay, (std::vector<double>{1.001, 1.0, 1.001}));
    EXPECT_EQ(swaps, 1);
    for (int k = 0; k < 4; ++k)
        update_decay(decay, 0, 1, decay_step("decay"), swaps);
    // 1.001 after the first call plus four more steps of 0.001 gives 1.005 on qubit 0.
    EXPECT_NEAR(decay[0], 1.005, 1e-12);
    EXPECT_EQ(swaps, 5);
    update_decay(decay, 0, 1, decay_step("decay"), swaps);
    EXPECT_EQ(decay, (std::vector<double>{1.0, 1.0, 1.0}));
    // The sixth call resets every weight and restarts the count at 1 instead of adding a step.
    EXPECT_EQ(swaps, 1);

    const QGate swap = make_swap_gate(4, 1);
    EXPECT_EQ(swap.gate_type(), SWAP_GATE);
    // The two qubits keep the order they were given in.
    EXPECT_EQ(swap.qubits(), (Qubits{4, 1}));
    EXPECT_TRUE(swap.control_qubits().empty());

    QGate gate = QGate(U3_GATE, {1}, {0.1, 0.2, 0.3}).control({0, 5});
    gate.set_dagger(true);
    // Old qubit k becomes entry k of the list: target 1 becomes 3 and control 0 becomes 7, while
    // control 5, past the end of the list, stays 5; parameters and dagger are kept.
    const QGate moved = relabel_gate(gate, {7, 3});
    EXPECT_EQ(moved.qubits(), (Qubits{3}));
    EXPECT_EQ(moved.control_qubits(), (Qubits{7, 5}));
    EXPECT_EQ(moved.parameters(), gate.parameters());
    EXPECT_TRUE(moved.is_dagger());
    // An oracle gate keeps its matrix and type; qubits {1, 0} become {3, 2}.
    const QGate oracle = relabel_gate(QGate(QMatrixXcd::Identity(4, 4), {1, 0}), {2, 3});
    EXPECT_EQ(oracle.gate_type(), ORACLE_GATE);
    EXPECT_EQ(oracle.qubits(), (Qubits{3, 2}));
    EXPECT_EQ(oracle.oracle_matrix(), QMatrixXcd::Identity(4, 4));
}

TEST(SwapInsertionTest, LookAheadScores)
{
    // Line 0-1-2-3-4; front gate on physical 0 and 2, next gate on logical 2 and 4.
    const TopologyGraph line = chip(line_edges(5));
    // Logical 2 and 4 share gate 7; partner pairs physical 0 and 2 on the front gate, and -1 marks
    // a qubit with no front gate.
    const DependencyLists deps = {{}, {}, {{7, 4}}, {}, {{7, 2}}};
    const std::vector<int> l2p = {0, 1, 2, 3, 4};
    std::vector<int> partner = {2, -1, 0, -1, -1};
    std::vector<std::vector<int>> extended(5);
    const auto [half, count] = build_extended_set(deps, l2p, partner, line.distances, extended, {0, 1, 2, 3, 4});
    // Only logical 2 sits on a front position, so the gate is taken once.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(half, 1);
    EXPECT_EQ(extended[2], (std::vector<int>{4}));
    EXPECT_EQ(extended[4], (std::vector<int>{2}));

    // SWAP(2,3): front distance 2 -> 3, look-ahead 2 -> 1.
    EXPECT_DOUBLE_EQ(swap_score(2, 3, 1, count, 2, half, line.distances, partner, extended), 3.0 + 0.1 * 0.0);
    // SWAP(1,2): front 2 -> 1, look-ahead 2 -> 3.
    EXPECT_DOUBLE_EQ(swap_score(1, 2, 1, count, 2, half, line.distances, partner, extended), 1.0 + 0.1 * 2.0);
}

TEST(SwapInsertionTest, AdjacentGatesNeedNoSwap)
{
    const std::vector<QGate> gates = {h_gate(0), cnot(0, 1), pauli_x_gate(2), QGate(BARRIER_GATE, {0, 2}, {}),
                                      cnot(1, 2), pauli_z_gate(0)};
    // Both CNOTs already sit on line edges, so nothing is inserted; the BARRIER is dropped and the
    // mapping stays the identity.
    const RoutedRun run = route(gates, line_edges(3), identity(3), "default");
    EXPECT_EQ(shape(run.out.gates()),
              shape({h_gate(0), cnot(0, 1), pauli_x_gate(2), cnot(1, 2), pauli_z_gate(0)}));
    EXPECT_EQ(run.mapping, identity(3));
    // Vertex ids in emission order.
    qsize_t id = 0;
    // Ids run from 0 up without gaps in emission order.
    for (const DagVertex &v : run.out.vertices())
        EXPECT_EQ(v.id, id++);
}

TEST(SwapInsertionTest, NoTwoQubitGateEmitsOneQubitGatesInOrder)
{
    const std::vector<QGate> gates = {h_gate(1), pauli_x_gate(0), QGate(BARRIER_GATE, {0, 1}, {}), t_gate(1)};
    // Logical 1 sits on physical 0 and logical 0 on physical 2, so the one-qubit gates come out
    // relabelled in their original order.
    const RoutedRun run = route(gates, line_edges(3), {{0, 2}, {1, 0}}, "lookahead");
    EXPECT_EQ(shape(run.out.gates()), shape({h_gate(0), pauli_x_gate(2), t_gate(0)}));
    // The spare chip qubit 2 names the free position 1.
    EXPECT_EQ(run.mapping, (QubitMapping{{0, 2}, {1, 0}, {2, 1}}));
}

TEST(SwapInsertionTest, TieOnALineIsBrokenAtRandom)
{
    // CNOT on logical 0 and 2 of the line 0-1-2: SWAP(2,1) and SWAP(0,1) score alike.
    for (const std::string heuristic : {"default", "decay"}) {
        std::set<std::pair<qsize_t, qsize_t>> chosen;
        for (std::uint32_t seed = 0; seed < 16; ++seed) {
            // Each seed fixes the tie-break, and the 16 seeds together must reach both tied SWAPs.
            ScopedRoutingSeed fixed([seed] { return seed; });
            const RoutedRun run = route({cnot(0, 2)}, line_edges(3), identity(3), heuristic);
            const std::vector<QGate> out = run.out.gates();
            // One SWAP makes logical 0 and 2 adjacent, then the CNOT follows.
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0].gate_type(), SWAP_GATE);
            chosen.emplace(out[0].qubits()[0], out[0].qubits()[1]);
            expect_coupled(out, line_edges(3));
            // The same seed makes the same choice.
            EXPECT_EQ(shape(route({cnot(0, 2)}, line_edges(3), identity(3), heuristic).out.gates()), shape(out));
        }
        EXPECT_EQ(chosen, (std::set<std::pair<qsize_t, qsize_t>>{{2, 1}, {0, 1}})) << heuristic;
    }
}

TEST(SwapInsertionTest, ReleaseValveWalksTheShortestPath)
{
    // Line 0-1-2-3 with logical 0 on 3 and logical 3 on 0: two fruitless SWAPs
    // (as many as circuit qubits) are undone, then the valve moves along [0, 1, 2, 3].
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        ScopedRoutingSeed fixed([seed] { return seed; });
        const RoutedRun run = route({cnot(0, 3)}, line_edges(4), {{0, 3}, {3, 0}}, "default");
        const std::vector<QGate> out = run.out.gates();
        EXPECT_EQ(shape(out), shape({make_swap_gate(0, 1), make_swap_gate(1, 2), make_swap_gate(3, 2), cnot(2, 3)}));
        EXPECT_EQ(run.mapping, (QubitMapping{{0, 2}, {3, 3}, {1, 0}, {2, 1}}));
        // The undone SWAPs' vertex ids are not reused.
        EXPECT_EQ(run.out.next_vertex_id, 6u);
        // The same moves on the mapping alone in a dry run, where the undone SWAPs stay.
        const RoutedRun dry = route({cnot(0, 3)}, line_edges(4), {{0, 3}, {3, 0}}, "default", true);
        EXPECT_TRUE(dry.out.empty());
    }
}

TEST(SwapInsertionTest, DryRunMovesOnlyTheMapping)
{
    std::mt19937_64 rng(112);
    const std::vector<QGate> gates = random_circuit(rng, 6, 30);
    for (const std::string heuristic : {"default", "decay", "lookahead"}) {
        // In a dry run no gate is emitted and no vertex id is used, yet the mapping is still
        // moved; it must remain six logical qubits on six distinct physical ones.
        const RoutedRun dry = route(gates, line_edges(6), identity(6), heuristic, true);
        EXPECT_TRUE(dry.out.empty());
        EXPECT_EQ(dry.out.next_vertex_id, 0u);
        ASSERT_EQ(dry.mapping.size(), 6u);
        std::set<int> physical;
        for (const auto &entry : dry.mapping)
            physical.insert(entry.second);
        EXPECT_EQ(physical.size(), 6u);
    }
}

TEST(SwapInsertionTest, StopFlagEndsTheRunWithoutWritingMoves)
{
    const TopologyGraph topology = chip(line_edges(4));
    const RoutingData data = prepare_routing_data({h_gate(0), cnot(0, 2)}, topology, "default");
    // The flag is set before the call, so the run stops before any gate is emitted.
    const std::atomic<bool> stop{true};
    QubitMapping mapping = {{0, 0}, {2, 2}};
    const DAGQCircuit out = route_with_swaps(data.gates, data.gate_qubits, data.circuit_qubits, data.spare_qubits,
                                             data.dependencies, data.single_qubit_gates, topology, mapping, stop,
                                             "default", false);
    EXPECT_TRUE(out.empty());
    // The setup's ancillas are there, the run's moves are not.
    EXPECT_EQ(mapping, (QubitMapping{{0, 0}, {2, 2}, {1, 1}, {3, 3}}));
}

TEST(SwapInsertionTest, EmptyMappingIsARandomPlacementOnTheMainComponent)
{
    // With no mapping given, the placement is random; the fixed seed keeps the test repeatable.
    ScopedRoutingSeed fixed([] { return 7u; });
    // The main component is 2-3-4; qubits 0-1 form a smaller one.
    const Edges edges = {{0, 1}, {2, 3}, {3, 4}};
    const RoutedRun run = route({cnot(0, 1), h_gate(1)}, edges, {}, "default");
    const std::set<int> main = {2, 3, 4};
    // Both circuit qubits must land on the larger component 2-3-4, never on 0-1.
    EXPECT_TRUE(main.count(run.mapping.at(0)));
    EXPECT_TRUE(main.count(run.mapping.at(1)));
    expect_coupled(run.out.gates(), edges);
}

TEST(SwapInsertionTest, RefusesGatesThatCannotBeRouted)
{
    // Logical 0 and 1 on two components: no SWAP can ever join them.
    expect_failure<std::runtime_error>(
        [] { route({cnot(0, 1)}, {{0, 1}, {2, 3}}, {{0, 0}, {1, 2}}, "default"); },
        "route_with_swaps: the gate on logical qubits 0 and 1 sits on physical qubits 0 and 2, which lie in "
        "different components of the chip topology.");
    // Mappings the tables cannot hold.
    expect_failure<std::runtime_error>(
        [] { route({cnot(0, 1)}, line_edges(3), {{0, 1}, {1, 1}}, "default"); },
        "route_with_swaps: physical qubit 1 holds more than one logical qubit.");
    expect_failure<std::runtime_error>(
        [] { route({cnot(0, 1)}, line_edges(3), {{0, 0}}, "default"); },
        "route_with_swaps: circuit qubit 1 has no physical qubit.");
    expect_failure<std::runtime_error>(
        [] { route({cnot(0, 1)}, line_edges(3), {{0, 0}, {1, 7}}, "default"); },
        "route_with_swaps: logical qubit 1 is mapped to 7, which is not a qubit of the chip.");
}

TEST(SwapInsertionTest, RoutedCircuitsAreCoupledAndEquivalent)
{
    std::mt19937_64 rng(6112);
    for (const auto &coupling : small_couplings()) {
        const TopologyGraph topology = chip(coupling.edges);
        const qsize_t physical = static_cast<qsize_t>(*topology.qubits.rbegin()) + 1;
        for (const std::string heuristic : {"default", "decay", "lookahead"}) {
            for (int trial = 0; trial < 2; ++trial) {
                // Each circuit has n qubits and 8 + 3n random gates on top of the one-qubit
                // openers.
                const qsize_t n = 2 + rng() % 11; // 2 .. 12 logical qubits
                const std::vector<QGate> gates = random_circuit(rng, n, 8 + 3 * n);
                SCOPED_TRACE(coupling.name + " " + heuristic + " n=" + std::to_string(n));
                // A random placement of the circuit qubits on the main component.
                std::vector<qsize_t> main = topology.main_component;
                std::shuffle(main.begin(), main.end(), rng);
                QubitMapping initial;
                for (qsize_t q = 0; q < n; ++q)
                    initial[static_cast<int>(q)] = static_cast<int>(main[q]);

                const RoutedRun run = route(gates, coupling.edges, initial, heuristic);
                const std::vector<QGate> routed = run.out.gates();
                expect_coupled(routed, coupling.edges);
                // Only the input's gates (barriers aside) and SWAPs.
                std::size_t swaps = 0;
                for (const QGate &g : routed)
                    swaps += g.gate_type() == SWAP_GATE;
                std::size_t kept = 0;
                for (const QGate &g : gates)
                    kept += g.gate_type() != BARRIER_GATE;
                EXPECT_GE(routed.size(), kept);
                // The routed gates exceed the input's non-BARRIER gates by at most the SWAP count,
                // so routing adds nothing but SWAPs and drops only barriers.
                EXPECT_LE(routed.size() - kept, swaps);
                // The shuffled start is used to place the random initial state, and the mapping
                // left by the run places the result.
                expect_same_state(gates, n, routed, physical, initial, run.mapping, random_state(rng, n));
            }
        }
    }
}

} // namespace
