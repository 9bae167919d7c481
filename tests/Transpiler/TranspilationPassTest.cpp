// The pass interface, the do-nothing scheduling pass, the graph-from-circuit
// helper, and the transpilation parameter with its topology record.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/TestSupport.h"
#include "Transpiler/DagTestUtils.h"
#include "Transpiler/SchedulingPass.h"
#include "Transpiler/TranspilationParameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dag_test;
using TestSupport::expect_failure;

// Builds a parameter with no chip edges and no basic gates. All six method names are "default"
// except the third, which becomes "decay" from level 2 up: level 1 gives six "default", and level
// 2 gives "decay" at index 2.
TranspilationParameter simulator_parameter(int level)
{
    return TranspilationParameter({}, "default", "default", level >= 2 ? "decay" : "default", "default", "default",
                                  "default", level, {});
}

TEST(TranspilationPassTest, SchedulingPassLeavesTheGraphAsItIs)
{
    const SchedulingPass pass("scheduling", 1);
    const TranspilationPass &base = pass;
    EXPECT_EQ(base.name(), "scheduling");
    EXPECT_EQ(base.flag(), 1);

    DAGQCircuit dag = graph_of({h_gate(0), cnot_gate(0, 1), measure(1, 0), pauli_x_gate(1)});
    dag.qubit_mapping = {{0, 3}, {1, 2}};
    dag.remove_vertex(qsize_t{1}); // ids with a gap stay as they are
    dag.layout_found = true;
    const EdgePicture before = picture(dag);
    // run must leave everything as it was built: the edge picture, the mapping to physical qubits,
    // the layout flag, next_vertex_id and the vertex ids. next_vertex_id stays 4 because removing
    // vertex 1 does not lower it.
    base.run(dag, simulator_parameter(2));
    EXPECT_EQ(picture(dag), before);
    EXPECT_EQ(dag.qubit_mapping, (std::unordered_map<int, int>{{0, 3}, {1, 2}}));
    EXPECT_TRUE(dag.layout_found);
    EXPECT_EQ(dag.next_vertex_id, 4u);
    std::vector<qsize_t> kept;
    for (const DagVertex &v : dag.vertices())
        kept.push_back(v.id);
    EXPECT_EQ(kept, (std::vector<qsize_t>{0, 2, 3}));

    // operate: the circuit's gates (flattened) as vertices 0, 1, 2 without edges.
    QCircuit inner;
    inner << cnot_gate(1, 2);
    QCircuit circuit;
    circuit << h_gate(0) << inner << pauli_x_gate(2);
    // operate flattens the nested circuit, so the CNOT from inner becomes vertex 1 between H and
    // X. No vertex gets an edge.
    const DAGQCircuit made = base.operate(circuit, simulator_parameter(0));
    std::vector<qsize_t> ids;
    for (const DagVertex &v : made.vertices()) {
        ids.push_back(v.id);
        EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
    }
    EXPECT_EQ(ids, (std::vector<qsize_t>{0, 1, 2}));
    EXPECT_EQ(circuit_test::describe(made.gates()), "H(0) CNOT(1,2) X(2)");
    // dag_from_circuit yields the same three gates in the same order as operate.
    EXPECT_EQ(circuit_test::describe(dag_from_circuit(circuit).gates()), "H(0) CNOT(1,2) X(2)");
}

TEST(TranspilationPassTest, ParameterCarriesItsSettings)
{
    const TranspilationParameter level1 = simulator_parameter(1);
    for (const auto &name : level1.method_names)
        EXPECT_EQ(name, "default");
    // method_names keeps the six strings in constructor order, so index 2 is the third argument
    // and index 5 the sixth. With no edges, every topology table is empty and search_start is 0.
    const TranspilationParameter level2 =
        TranspilationParameter({}, "a", "b", "decay", "d", "e", "f", 2, {HADAMARD_GATE, CZ_GATE});
    EXPECT_EQ(level2.method_names[2], "decay");
    EXPECT_EQ(level2.method_names[5], "f");
    EXPECT_EQ(level2.optimization_level, 2);
    EXPECT_EQ(level2.basic_gate_types, (std::vector<int>{HADAMARD_GATE, CZ_GATE}));
    EXPECT_TRUE(level2.topology.edges.empty());
    EXPECT_TRUE(level2.topology.qubits.empty());
    EXPECT_TRUE(level2.topology.adjacency.empty());
    EXPECT_TRUE(level2.topology.distances.empty());
    EXPECT_TRUE(level2.topology.main_component.empty());
    EXPECT_EQ(level2.topology.search_start, 0);

    const TranspilationParameter copy = level2;
    EXPECT_EQ(copy.method_names, level2.method_names);
}

TEST(TranspilationPassTest, TopologyStoresEdgesAndQubits)
{
    // Edges are stored as given, with duplicates and third entries kept, while qubits takes only
    // the first two entries of each edge. So {3,1},{1,2,5},{3,1} gives {1,2,3} without 5.
    // Adjacency and distances stay empty after construction.
    const TopologyGraph graph({{3, 1}, {1, 2, 5}, {3, 1}});
    EXPECT_EQ(graph.edges, (std::vector<std::vector<int>>{{3, 1}, {1, 2, 5}, {3, 1}}));
    EXPECT_EQ(graph.qubits, (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(graph.adjacency.empty());
    EXPECT_TRUE(graph.distances.empty());

    // The message names the index of the first bad edge: {{0,1},{2}} fails at edge 1, which has
    // one entry, and {{0,-1}} fails at edge 0, whose second entry is negative.
    for (const std::vector<std::vector<int>> &edges :
         {std::vector<std::vector<int>>{{0, 1}, {2}}, std::vector<std::vector<int>>{{0, -1}}})
        expect_failure<std::runtime_error>([&] { TopologyGraph{edges}; },
                                           edges.size() == 2
                                               ? "TopologyGraph: edge 1 needs two non-negative qubit numbers."
                                               : "TopologyGraph: edge 0 needs two non-negative qubit numbers.");
}

} // namespace
