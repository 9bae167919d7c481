/*
 * Tests route_circuit, which routes a DAGQCircuit onto a chip by running trials and keeping a
 * winner, together with the pieces it is built from: the prepared RoutingData, each trial's
 * starting mapping, one trial run alone, and the checks on a user's initial mapping. parameter()
 * builds a TranspilationParameter whose topology gives the qubits, main_component and edges used
 * below, and dag_of() turns a gate list into a DAG. ScopedRoutingTrialHooks installs two per-trial
 * callbacks for the lifetime of the object: in these tests the first runs inside a trial and the
 * second when that trial's thread is started. Throwing from them makes a trial fail or a thread be
 * refused, and the tests check what reaches the caller. Routed results go through the shared
 * checks: two-qubit gates on chip edges, and the input's state once placed by the mapping the
 * router leaves behind.
 */
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/TestSupport.h"
#include "Transpiler/RoutingTestUtils.h"
#include "Transpiler/RoutingTrials.h"
#include "Transpiler/TranspilationParameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::routing_test;
using TestSupport::expect_failure;

// Every option but the heuristic stays "default", so tests differ only in coupling and heuristic.
TranspilationParameter parameter(const Edges &edges, const std::string &heuristic = "decay")
{
    return TranspilationParameter(edges, "default", "default", heuristic, "default", "default", "default", 2, {});
}

QGate cnot(qsize_t a, qsize_t b) { return QGate(CNOT_GATE, {a, b}, {}); }

// build() is optional so that one test can start from a DAG whose vertices carry successor and
// predecessor links and see them cleared.
DAGQCircuit dag_of(const std::vector<QGate> &gates, bool with_edges = false)
{
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    if (with_edges)
        dag.build();
    return dag;
}

/// Counts thread starts; a given mapping must route without any.
struct ThreadCounter {
    std::atomic<int> starts{0};
    // The lambda captures this; std::atomic makes ThreadCounter non-copyable and non-movable, so
    // the captured pointer stays valid while the hooks are installed.
    ScopedRoutingTrialHooks hooks{{{}, [this](int) { ++starts; }}};
};

TEST(RoutingTrialsTest, LayoutFoundOnlyRelabels)
{
    // Built with edges so the vertex links exist before routing; the next line guards that they
    // really do.
    DAGQCircuit dag = dag_of({h_gate(0), QGate(BARRIER_GATE, {0, 1}, {}), cnot(0, 1), QGate(MEASURE_GATE, {1}, {0})}, true);
    ASSERT_FALSE(dag.vertices().front().successors.empty());
    // With layout_found set, route_circuit only renames qubits through the given mapping: BARRIER
    // and MEASURE survive, no SWAP is added, the flag and mapping are kept, and no trial thread
    // starts.
    dag.layout_found = true;
    dag.set_qubit_mapping({{0, 3}, {1, 4}});
    ThreadCounter counter;
    // 3 and 4 are not coupled: relabelling checks nothing.
    route_circuit(dag, parameter({{0, 1}, {1, 2}, {2, 3}, {4, 5}}));
    EXPECT_EQ(shape(dag.gates()), shape({h_gate(3), QGate(BARRIER_GATE, {3, 4}, {}), cnot(3, 4),
                                         QGate(MEASURE_GATE, {4}, {0})}));
    EXPECT_EQ(dag.qubit_mapping, (QubitMapping{{0, 3}, {1, 4}}));
    EXPECT_TRUE(dag.layout_found);
    // Relabelling drops the dependency links that build() made.
    for (const DagVertex &v : dag.vertices())
        EXPECT_TRUE(v.successors.empty() && v.predecessors.empty());
    EXPECT_EQ(counter.starts.load(), 0);
}

TEST(RoutingTrialsTest, GivenMappingIsOneRunWithoutThreads)
{
    std::mt19937_64 rng(6111);
    for (const auto &coupling : small_couplings()) {
        const TranspilationParameter param = parameter(coupling.edges);
        // The simulator needs a slot for every chip qubit number, taken as the last entry of
        // topology.qubits plus one.
        const qsize_t physical = static_cast<qsize_t>(*param.topology.qubits.rbegin()) + 1;
        const qsize_t n = 8;
        const std::vector<QGate> gates = random_circuit(rng, n, 30);
        QubitMapping initial;
        for (qsize_t q = 0; q < n; ++q)
            initial[static_cast<int>(q)] = static_cast<int>(param.topology.main_component[n - 1 - q]);
        DAGQCircuit dag = dag_of(gates);
        dag.set_qubit_mapping(initial);
        ThreadCounter counter;
        route_circuit(dag, param);
        SCOPED_TRACE(coupling.name);
        EXPECT_EQ(counter.starts.load(), 0);
        EXPECT_FALSE(dag.layout_found);
        // Every chip qubit holds a logical name now, ancillas included.
        EXPECT_EQ(dag.qubit_mapping.size(), param.topology.qubits.size());
        const std::vector<QGate> routed = dag.gates();
        expect_coupled(routed, coupling.edges);
        // The given mapping is the start placement and the mapping left in the DAG is the end
        // placement.
        expect_same_state(gates, n, routed, physical, initial, dag.qubit_mapping, random_state(rng, n));
    }
}

TEST(RoutingTrialsTest, TrialsStartFromBothEndsOfTheMainComponent)
{
    const TranspilationParameter param = parameter(line_edges(4));
    // cnot(3, 1) and cnot(0, 2) use every qubit of the 4-line, so circuit_qubits come out sorted
    // and nothing is spare.
    const RoutingData data = prepare_routing_data({cnot(3, 1), cnot(0, 2)}, param.topology, "decay");
    EXPECT_EQ(data.circuit_qubits, (std::vector<qsize_t>{0, 1, 2, 3}));
    EXPECT_TRUE(data.spare_qubits.empty());
    // Trial 0 lays the circuit qubits onto the main component in order; trial 1 lays them from its
    // other end, so logical 3 lands on physical 0.
    EXPECT_EQ(initial_trial_mapping(data, param.topology, 0), (QubitMapping{{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(initial_trial_mapping(data, param.topology, 1), (QubitMapping{{3, 0}, {2, 1}, {1, 2}, {0, 3}}));

    // Only qubits 1 and 5 are used on a 7-line, so the other five chip qubits become spare, in
    // ascending order.
    const RoutingData partial = prepare_routing_data({cnot(5, 1)}, parameter(line_edges(7)).topology, "default");
    EXPECT_EQ(partial.spare_qubits, (std::vector<qsize_t>{0, 2, 3, 4, 6}));
    EXPECT_EQ(partial.heuristic, "default");
}

TEST(RoutingTrialsTest, PreparedDataOfBothDirections)
{
    const std::vector<QGate> gates = {h_gate(2), cnot(0, 2), QGate(BARRIER_GATE, {0, 1, 2}, {}),
                                      QGate(PAULI_Z_GATE, {1}, {2}, {})};
    const RoutingData data = prepare_routing_data(gates, parameter(line_edges(3)).topology, "decay");
    // Per gate, the controls come before the target ({2, 1} for Z on 1 controlled by 2), a BARRIER
    // gets an empty list, and the reversed lists are the same lists in reverse gate order.
    EXPECT_EQ(data.gate_qubits, (std::vector<std::vector<qsize_t>>{{2}, {0, 2}, {}, {2, 1}}));
    EXPECT_EQ(data.reversed_gate_qubits, (std::vector<std::vector<qsize_t>>{{2, 1}, {}, {0, 2}, {2}}));
    // Holds the index of each one-qubit gate, here only h_gate(2) at index 0.
    EXPECT_EQ(data.single_qubit_gates, (std::set<qsize_t>{0}));
    // Triples are (qubit, qubit, gate index): gate 1 on 0 and 2, gate 3 on 2 and 1; in reverse,
    // index 3 - i, so gate 3 becomes 0 and gate 1 becomes 2.
    EXPECT_EQ(data.dependencies, build_gate_dependencies({{0, 2, 1}, {2, 1, 3}}));
    EXPECT_EQ(data.reversed_dependencies, build_gate_dependencies({{2, 1, 0}, {0, 2, 2}}));
}

TEST(RoutingTrialsTest, RefusesCircuitsItCannotRoute)
{
    const TranspilationParameter line4 = parameter(line_edges(4));
    struct Case {
        std::vector<QGate> gates;
        const char *message;
    };
    // h_gate(4) brings the circuit to 5 qubits on a 4-qubit chip; Toffoli and a doubly controlled
    // X each touch three qubits.
    const std::vector<Case> cases = {
        {{cnot(0, 1), cnot(2, 3), h_gate(4)}, "Your circuit contains 5 qubits that exceed the topology's range 4"},
        {{cnot(0, 1), QGate(TOFFOLI_GATE, {0, 1, 2}, {})},
         "You must send single/double quantum gates into this pass"},
        {{cnot(0, 1), QGate(PAULI_X_GATE, {2}, {0, 1}, {})},
         "You must send single/double quantum gates into this pass"},
    };
    for (const Case &c : cases) {
        DAGQCircuit dag = dag_of(c.gates);
        expect_failure<std::runtime_error>([&] { route_circuit(dag, line4); }, c.message);
        // A refused circuit leaves the DAG's gates as they were and sets no mapping.
        EXPECT_EQ(shape(dag.gates()), shape(c.gates));
        EXPECT_TRUE(dag.qubit_mapping.empty());
    }
    // The range counts the largest connected part only.
    DAGQCircuit dag = dag_of({cnot(0, 1), cnot(1, 2)});
    expect_failure<std::runtime_error>([&] { route_circuit(dag, parameter({{0, 1}, {2, 3}, {4, 5}})); },
                                       "Your circuit contains 3 qubits that exceed the topology's range 2");
}

TEST(RoutingTrialsTest, RaceStoresTheWinnersMapping)
{
    std::mt19937_64 rng(2111);
    for (const auto &coupling : small_couplings()) {
        // n is 3 .. 12, which each small coupling can hold; all three heuristics go through the
        // race.
        for (const std::string heuristic : {"default", "decay", "lookahead"}) {
            const TranspilationParameter param = parameter(coupling.edges, heuristic);
            const qsize_t physical = static_cast<qsize_t>(*param.topology.qubits.rbegin()) + 1;
            const qsize_t n = 3 + rng() % 10;
            const std::vector<QGate> gates = random_circuit(rng, n, 25);
            DAGQCircuit dag = dag_of(gates);
            route_circuit(dag, param);
            SCOPED_TRACE(coupling.name + " " + heuristic);
            const std::vector<QGate> routed = dag.gates();
            expect_coupled(routed, coupling.edges);
            // From |0...0> the start needs no placement: any one-to-one placement of it is |0...0>.
            expect_same_state(gates, n, routed, physical, QubitMapping{}, dag.qubit_mapping, zero_state(n));
            // The winner's mapping names every chip qubit, ancillas included.
            ASSERT_EQ(dag.qubit_mapping.size(), param.topology.qubits.size());
        }
    }
}

TEST(RoutingTrialsTest, SingleTrialMatchesTheRaceContract)
{
    const TranspilationParameter param = parameter(grid_edges(3, 4), "lookahead");
    std::mt19937_64 rng(3);
    const std::vector<QGate> gates = random_circuit(rng, 9, 30);
    const RoutingData data = prepare_routing_data(gates, param.topology, "lookahead");
    // Each trial index is routed alone from its own starting mapping; run_single_trial rewrites
    // mapping in place, so afterwards it is the final placement, and 12 is the qubit count of the
    // 3x4 grid.
    for (int t = 0; t < kRoutingTrials; ++t) {
        QubitMapping mapping = initial_trial_mapping(data, param.topology, t);
        const DAGQCircuit routed = run_single_trial(data, param.topology, mapping);
        expect_coupled(routed.gates(), param.topology.edges);
        expect_same_state(gates, 9, routed.gates(), 12, QubitMapping{}, mapping, zero_state(9));
    }
}

TEST(RoutingTrialsTest, FailedTrialLetsTheOtherWin)
{
    const TranspilationParameter param = parameter(ring_edges(6));
    std::mt19937_64 rng(4);
    const std::vector<QGate> gates = random_circuit(rng, 5, 20);
    // Each trial is made to fail in turn; the remaining trial alone must still give a coupled,
    // equivalent circuit.
    for (int failing = 0; failing < kRoutingTrials; ++failing) {
        ScopedRoutingTrialHooks hooks({[failing](int t) {
                                           if (t == failing)
                                               throw std::runtime_error("trial failed");
                                       },
                                       {}});
        DAGQCircuit dag = dag_of(gates);
        route_circuit(dag, param);
        expect_coupled(dag.gates(), param.topology.edges);
        expect_same_state(gates, 5, dag.gates(), 6, QubitMapping{}, dag.qubit_mapping, zero_state(5));
    }
}

TEST(RoutingTrialsTest, TrialErrorsReachTheCaller)
{
    const TranspilationParameter param = parameter(ring_edges(6));
    const std::vector<QGate> gates = {cnot(0, 3), cnot(1, 4)};
    {
        // Both trials fail: the first error is rethrown after both are joined.
        ScopedRoutingTrialHooks hooks({[](int t) { throw std::runtime_error("trial " + std::to_string(t)); }, {}});
        DAGQCircuit dag = dag_of(gates);
        try {
            route_circuit(dag, param);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            const std::string message = e.what();
            // Which trial's error comes first is not fixed, so either message is accepted.
            EXPECT_TRUE(message == "trial 0" || message == "trial 1") << message;
        }
        // The failed race leaves the input gates in place.
        EXPECT_EQ(shape(dag.gates()), shape(gates));
    }
    for (int refused = 0; refused < kRoutingTrials; ++refused) {
        // A thread that cannot be started: the running trial is stopped and joined first.
        ScopedRoutingTrialHooks hooks({{}, [refused](int t) {
                                           if (t == refused)
                                               throw std::system_error(
                                                   std::make_error_code(std::errc::resource_unavailable_try_again));
                                       }});
        DAGQCircuit dag = dag_of(gates);
        // The system_error from the refused thread reaches the caller, and the DAG and mapping
        // stay untouched.
        EXPECT_THROW(route_circuit(dag, param), std::system_error);
        EXPECT_EQ(shape(dag.gates()), shape(gates));
        EXPECT_TRUE(dag.qubit_mapping.empty());
    }
}

TEST(RoutingTrialsTest, InitialMappingChecks)
{
    const Qubits prog = {0, 1, 2};
    struct Case {
        Qubits prog_qubits;
        Edges edges;
        QubitMapping mapping;
        const char *message; // empty: accepted
    };
    const std::vector<Case> cases = {
        {prog, line_edges(3), {{0, 2}, {1, 1}, {2, 0}}, ""},
        {prog, line_edges(3), {{0, 0}, {1, 1}}, "Error: init_mapping.size() != prog.qubits_num()"},
        {{0}, {}, {{0, 0}}, "The physical qubit 0 in init_mapping  are not in the chip_topology"},
        // A third edge entry is no qubit of the chip.
        {{0}, {{0, 1, 7}}, {{0, 7}}, "The physical qubit 7 in init_mapping  are not in the chip_topology"},
        {{0}, {{0, 1, 7}}, {{0, 1}}, ""},
        {{0, 1}, line_edges(3), {{0, 0}, {5, 1}}, "The logic qubit 5 in init_mapping are not in the prog"},
        {{0, 1}, line_edges(3), {{0, 0}, {-1, 1}}, "The logic qubit -1 in init_mapping are not in the prog"},
        {{0, 1}, line_edges(6), {{0, 5}, {1, 5}},
         "The physical qubit 5 in init_mapping is given to more than one logic qubit"},
        {{0}, {{0, 1}, {2}}, {{0, 0}}, "TopologyGraph: edge 1 needs two non-negative qubit numbers."},
        {{0}, {{0, -1}}, {{0, 0}}, "TopologyGraph: edge 0 needs two non-negative qubit numbers."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // An empty message marks a mapping that must be accepted.
        if (std::string(c.message).empty())
            EXPECT_NO_THROW(check_initial_mapping(c.prog_qubits, c.edges, c.mapping));
        else
            expect_failure<std::runtime_error>([&] { check_initial_mapping(c.prog_qubits, c.edges, c.mapping); },
                                               c.message);
    }
}

} // namespace
