// The default pass list and the transpile driver on the road without a chip
// topology, an initial mapping or basic gates.

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/DefaultTranspilationPasses.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/Transpile.h"

namespace {

using namespace Hexlume;

std::string error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(DefaultTranspilationPasses, SameFiveObjectsInPipelineOrder)
{
    const TranspilationPassList first = DefaultTranspilationPasses().default_passes();
    const TranspilationPassList second = make_default_pass_list();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first, second);
    EXPECT_NE(dynamic_cast<InitPass *>(first[0]), nullptr);
    EXPECT_NE(dynamic_cast<OptimizationPass *>(first[1]), nullptr);
    EXPECT_NE(dynamic_cast<LayoutPass *>(first[2]), nullptr);
    EXPECT_NE(dynamic_cast<RoutingPass *>(first[3]), nullptr);
    EXPECT_NE(dynamic_cast<OptimizationPass *>(first[4]), nullptr);
    EXPECT_EQ(first[1]->name(), "pre");
    EXPECT_EQ(first[4]->name(), "post");
    for (const TranspilationPass *pass : first)
        EXPECT_EQ(pass->flag(), 1);
}

TEST(Transpile, MeasurementsComeBackAndKrausNodesAreDropped)
{
    QProg prog;
    prog << h_gate(0) << pauli_x_gate(3).control({0, 1, 2}) << QMeasure(3, 5);
    prog.append_karus(QKarus({1}, {}));
    prog << cnot_gate(3, 2) << QMeasure(2, 0);
    const QProg out = transpile(make_default_pass_list(), prog, {}, {}, 2, {});
    std::vector<std::pair<qsize_t, std::uint64_t>> measures;
    bool measured_three = false;
    for (const QProgNode &node : out.nodes()) {
        ASSERT_NE(node.index(), QProgNode::KARUS);
        if (node.index() == QProgNode::MEASURE) {
            const QMeasure &m = std::get<QMeasure>(node);
            measures.emplace_back(m.qubit(), m.cbit().index);
            measured_three = measured_three || m.qubit() == 3;
        } else if (node.index() == QProgNode::GATE) {
            const QGate &g = std::get<QProgNode::GATE>(node);
            EXPECT_LE(g.all_qubits_num(), 2u);
            // Nothing on qubit 3 after its measurement but the CNOT's remains.
            if (measured_three && g.gate_type() != CNOT_GATE) {
                const Qubits q = g.all_qubits();
                EXPECT_EQ(std::count(q.begin(), q.end(), 3u), 0);
            }
        }
    }
    EXPECT_EQ(measures, (std::vector<std::pair<qsize_t, std::uint64_t>>{{3, 5}, {2, 0}}));
}

TEST(Transpile, ArgumentsOfRoadsNotAvailableYet)
{
    const TranspilationPassList passes = make_default_pass_list();
    QProg prog;
    prog << cnot_gate(0, 1) << h_gate(2);
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {}, {}, 2, {"H", "NOPE"}); }),
              "NOPE not supported by the basic_gates");
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {}, {}, 2, {"RPhi"}); }),
              "transpile: the translation into basic gates is not available yet.");
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {}, {{0, 0}, {1, 1}}, 2, {}); }),
              "Error: init_mapping.size() != prog.qubits_num()");
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {}, {{0, 0}, {1, 1}, {2, 2}}, 2, {}); }),
              "transpile: initial qubit mappings are not available yet.");
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {{0, 1}, {1, 2}}, {}, 2, {}); }),
              "TranspilationParameter: chip topologies are not available yet.");
    EXPECT_EQ(error_of([&] { transpile(passes, prog, {}, {}, 3, {}); }), "optimization_level only supports 0,1,2");

    // The routing switch follows the topology argument on every call.
    auto *routing = dynamic_cast<RoutingPass *>(passes[3]);
    ASSERT_NE(routing, nullptr);
    routing->set_skip(false);
    const QProg same = transpile(passes, prog, {}, {}, 0, {});
    EXPECT_TRUE(routing->skip());
    EXPECT_EQ(same.gate_operations().size(), 2u);
}

TEST(Transpile, LayoutAndRoutingWithoutTopology)
{
    const TranspilationParameter none({}, "default", "default", "decay", "default", "default", "default", 2, {});
    QCircuit circuit;
    circuit << h_gate(0) << cnot_gate(0, 1) << t_gate(1);
    const LayoutPass layout("default", 1);
    const DAGQCircuit dag = layout.operate(circuit, none);
    ASSERT_EQ(dag.size(), 3u);
    EXPECT_EQ(dag.vertices().back().id, 2u);

    DAGQCircuit graph = layout.operate(circuit, none);
    layout.run(graph, none);
    EXPECT_EQ(graph.size(), 3u);

    RoutingPass routing("default", 1);
    EXPECT_FALSE(routing.skip());
    EXPECT_EQ(error_of([&] { routing.run(graph, none); }), "RoutingPass: routing on a chip topology is not available yet.");
    routing.set_skip(true);
    routing.run(graph, none);
    EXPECT_EQ(graph.size(), 3u);
    EXPECT_EQ(error_of([&] { routing.operate(circuit, none); }),
              "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this function is "
              "deprecated");
}

} // namespace
