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
#include "Support/GateAction.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/DefaultTranspilationPasses.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/LayoutSearch.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"
#include "RoutingTestUtils.h"
#include "Transpiler/Transpile.h"

namespace {

using namespace Hexlume;

// Runs call and returns the message of the std::runtime_error it throws, or "(no exception)" when
// it returns, so an exact string comparison also reports a missing throw. Other exception types
// are not caught.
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
    // Both entry points must hand out the same five pass pointers. EXPECT_EQ compares the pointer
    // lists, so equal lists mean the same objects, in the order init, pre-optimization, layout,
    // routing, post-optimization, each with flag 1.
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
    // QMeasure takes the qubit and then the classical bit, as qubit() and cbit().index read back
    // below, so this measures qubit 3 into bit 5. The X on qubit 3 has three controls.
    prog << h_gate(0) << pauli_x_gate(3).control({0, 1, 2}) << QMeasure(3, 5);
    prog.append_karus(QKarus({1}, {}));
    prog << cnot_gate(3, 2) << QMeasure(2, 0);
    // Runs with no chip edges, no initial mapping, level 2 and an empty basis. The Kraus node
    // appended between the gates must not reach the output.
    const QProg out = transpile(make_default_pass_list(), prog, {}, {}, 2, {});
    std::vector<std::pair<qsize_t, std::uint64_t>> measures;
    bool measured_three = false;
    for (const QProgNode &node : out.nodes()) {
        ASSERT_NE(node.index(), QProgNode::KARUS);
        if (node.index() == QProgNode::MEASURE) {
            const QMeasure &m = std::get<QMeasure>(node);
            measures.emplace_back(m.qubit(), m.cbit().index);
            // Once qubit 3's measurement has been seen, the flag stays set for the rest of the
            // scan.
            measured_three = measured_three || m.qubit() == 3;
        } else if (node.index() == QProgNode::GATE) {
            const QGate &g = std::get<QProgNode::GATE>(node);
            // The three-control X must come back expanded, since no output gate may touch more
            // than two qubits.
            EXPECT_LE(g.all_qubits_num(), 2u);
            // Nothing on qubit 3 after its measurement but the CNOT's remains.
            if (measured_three && g.gate_type() != CNOT_GATE) {
                const Qubits q = g.all_qubits();
                EXPECT_EQ(std::count(q.begin(), q.end(), 3u), 0);
            }
        }
    }
    // Both measurements survive in program order and keep their qubit and bit pairs.
    EXPECT_EQ(measures, (std::vector<std::pair<qsize_t, std::uint64_t>>{{3, 5}, {2, 0}}));
}

TEST(Transpile, ArgumentErrors)
{
    const TranspilationPassList passes = make_default_pass_list();
    QProg prog;
    prog << cnot_gate(0, 1) << h_gate(2);
    QProg one_qubit;
    one_qubit << h_gate(0);
    const std::vector<std::vector<int>> line = {{0, 1}, {1, 2}};
    struct Case {
        const char *what;
        std::function<void()> call;
        std::string message;
    };
    // Each case must throw a std::runtime_error whose message matches exactly. prog uses qubits 0
    // to 2, so a two-entry mapping has the wrong size, and level 3 is past the accepted 0, 1 and
    // 2.
    const std::vector<Case> cases = {
        {"unknown basic gate", [&] { transpile(passes, prog, {}, {}, 2, {"H", "NOPE"}); },
         "NOPE not supported by the basic_gates"},
        {"mapping of the wrong size", [&] { transpile(passes, prog, line, {{0, 0}, {1, 1}}, 2, {}); },
         "Error: init_mapping.size() != prog.qubits_num()"},
        {"mapping without a chip", [&] { transpile(passes, one_qubit, {}, {{0, 0}}, 2, {}); },
         "The physical qubit 0 in init_mapping  are not in the chip_topology"},
        // A third entry of an edge is no qubit of the chip's graph.
        {"physical qubit only as a third entry", [&] { transpile(passes, one_qubit, {{0, 1, 7}}, {{0, 7}}, 2, {}); },
         "The physical qubit 7 in init_mapping  are not in the chip_topology"},
        {"logical qubit outside the program", [&] { transpile(passes, one_qubit, line, {{4, 1}}, 2, {}); },
         "The logic qubit 4 in init_mapping are not in the prog"},
        {"level out of range", [&] { transpile(passes, prog, {}, {}, 3, {}); },
         "optimization_level only supports 0,1,2"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(error_of(c.call), c.message) << c.what;
    // Logic qubits 0 and 1 both map to physical qubit 1. Only part of this message is checked.
    const std::string twice = error_of([&] { transpile(passes, prog, line, {{0, 1}, {1, 1}, {2, 2}}, 2, {}); });
    EXPECT_NE(twice.find("more than one logic qubit"), std::string::npos) << twice;

    // The routing switch follows the topology argument on every call.
    auto *routing = dynamic_cast<RoutingPass *>(passes[3]);
    ASSERT_NE(routing, nullptr);
    // The list holds pointers to shared pass objects, so the switch the driver sets stays visible
    // here. An empty topology turns skipping on and the line topology turns it off, whatever it
    // was before.
    routing->set_skip(false);
    const QProg same = transpile(passes, prog, {}, {}, 0, {});
    EXPECT_TRUE(routing->skip());
    // At level 0, with no basis and routing skipped, the CNOT and the H come back as two gates.
    EXPECT_EQ(same.gate_operations().size(), 2u);
    transpile(passes, prog, line, {}, 0, {});
    EXPECT_FALSE(routing->skip());
}

/// Records the method names each run receives.
class RecordingPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;
    // Builds the graph with dag_from_circuit and ignores the parameter.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &) const override
    {
        return dag_from_circuit(circuit);
    }
    // Copies the method names of each run. seen is mutable because run is const, and the caller
    // clears it between calls.
    void run(DAGQCircuit &, const TranspilationParameter &param) const override
    {
        seen.emplace_back(param.method_names.begin(), param.method_names.end());
    }
    mutable std::vector<std::vector<std::string>> seen;
};

TEST(Transpile, MethodNamesPerLevel)
{
    RecordingPass recorder("record", 1);
    QProg prog;
    prog << cnot_gate(0, 1);
    const std::vector<std::string> plain(6, "default");
    std::vector<std::string> decay = plain;
    decay[2] = "decay";
    // Levels 0 and 1 get six "default" names. Level 2, and the out-of-range -1 and 7 alike, get
    // "decay" as the third name. With only the recorder in the list, these levels run without an
    // error.
    for (const auto &[level, names] : std::vector<std::pair<int, std::vector<std::string>>>{
             {0, plain}, {1, plain}, {2, decay}, {-1, decay}, {7, decay}}) {
        recorder.seen.clear();
        transpile({&recorder}, prog, {}, {}, level, {});
        // There is exactly one run per transpile call, since the list holds a single pass.
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0], names) << "level " << level;
    }
}

TEST(Transpile, ProgramsOnAChipUseOnlyItsEdges)
{
    using namespace routing_test;
    const TranspilationPassList passes = make_default_pass_list();
    // A fixed seed keeps the random circuits the same on every run. Each chip from small_couplings
    // is tried at levels 0 and 2 with 5 qubits and 40 gates, barriers left out.
    std::mt19937_64 rng(41);
    for (const NamedCoupling &coupling : small_couplings()) {
        for (int level : {0, 2}) {
            QProg prog;
            for (const QGate &gate : random_circuit(rng, 5, 40))
                if (gate.gate_type() != BARRIER_GATE)
                    prog << gate;
            prog << pauli_x_gate(0).control({1, 2}); // expanded first, then routed
            const QProg out = transpile(passes, prog, coupling.edges, {}, level, {});
            // Checks the output gates against the chip's edges.
            expect_coupled(out.gate_operations(), coupling.edges);
        }
    }
}

// After the driver's passes the graph holds the final mapping: the routed gates
// act as the original ones once the qubits are moved by the given and the final
// mappings.
TEST(Transpile, RoutedProgramsKeepTheirStateUnderTheMappings)
{
    using namespace routing_test;
    std::mt19937_64 rng(43);
    // Six physical qubits on a line serve five logical ones, so one physical qubit stays spare.
    // given sends logic 0 to physical 5, 1 to 3, 2 to 0, 3 to 1 and 4 to 2.
    const Edges chip = line_edges(6);
    const std::unordered_map<int, int> given = {{0, 5}, {1, 3}, {2, 0}, {3, 1}, {4, 2}};
    for (int repeat = 0; repeat < 4; ++repeat) {
        const qsize_t n = 5;
        std::vector<QGate> gates = random_circuit(rng, n, 30);
        gates.erase(std::remove_if(gates.begin(), gates.end(),
                                   [](const QGate &g) { return g.gate_type() == BARRIER_GATE; }),
                    gates.end());
        QProg prog;
        for (const QGate &gate : gates)
            prog << gate;
        DAGQCircuit dag;
        dag.build_from_prog(prog, false);
        // The mapping is set before the passes run. The layout pass keeps a mapping the caller
        // gives, as LayoutPassRun shows, so routing starts from this placement.
        dag.set_qubit_mapping(given);
        const TranspilationPassList passes = make_default_pass_list();
        // run_passes is called directly, so the routing switch that transpile sets from the
        // topology is turned on by hand here. The passes get level 0 but "decay" as the third
        // method name.
        dynamic_cast<RoutingPass *>(passes[3])->set_skip(false);
        run_passes(passes, dag, chip, "default", "default", "decay", "default", "default", "default", 0, {});
        const std::vector<QGate> routed = dag.gates();
        expect_coupled(routed, chip);
        // The five-qubit original and the six-qubit routed list are applied to the same random
        // state, which leaves the sixth physical qubit as the spare.
        expect_same_state(gates, n, routed, 6, given, dag.qubit_mapping, random_state(rng, n));
    }
}

TEST(Transpile, LayoutAndRoutingWithoutTopology)
{
    // No edges, level 2 and no basis, so layout and routing have no chip to work on.
    const TranspilationParameter none({}, "default", "default", "decay", "default", "default", "default", 2, {});
    QCircuit circuit;
    circuit << h_gate(0) << cnot_gate(0, 1) << t_gate(1);
    const LayoutPass layout("default", 1);
    const DAGQCircuit dag = layout.operate(circuit, none);
    ASSERT_EQ(dag.size(), 3u);
    // operate numbers the three gates 0, 1 and 2, so the last vertex has id 2.
    EXPECT_EQ(dag.vertices().back().id, 2u);

    DAGQCircuit graph = layout.operate(circuit, none);
    layout.run(graph, none);
    EXPECT_EQ(graph.size(), 3u);

    RoutingPass routing("default", 1);
    // A new RoutingPass starts with skipping off. With skipping on, run leaves all three vertices,
    // and operate throws the deprecation message.
    EXPECT_FALSE(routing.skip());
    routing.set_skip(true);
    routing.run(graph, none);
    EXPECT_EQ(graph.size(), 3u);
    EXPECT_EQ(error_of([&] { routing.operate(circuit, none); }),
              "RoutingPass::operate(const QCircuit& circuit, const TranspilationParameter& param): this function is "
              "deprecated");
}

} // namespace

namespace {

TEST(LayoutPassRun, PlacesExactlyOrLeavesTheGraphAlone)
{
    using namespace Hexlume;
    // A frozen clock: the budget cannot run out however busy the machine is.
    const ScopedLayoutClock frozen([] { return std::int64_t{0}; });
    const TranspilationParameter chip({{0, 1}, {1, 2}, {2, 3}}, "default", "default", "decay", "default", "default",
                                      "default", 2, {});
    QCircuit circuit;
    // The interacting pairs (2,0) and (0,1) form the path 2-0-1, which fits on the line. So an
    // exact placement exists and puts each pair on neighbouring physical qubits, as the distance-1
    // check below asserts.
    circuit << cnot_gate(2, 0) << cnot_gate(0, 1) << h_gate(1);
    const LayoutPass layout("default", 1);

    DAGQCircuit placed = layout.operate(circuit, chip);
    layout.run(placed, chip);
    EXPECT_TRUE(placed.layout_found);
    ASSERT_EQ(placed.qubit_mapping.size(), 3u);
    for (const auto &[a, b] : std::vector<std::pair<int, int>>{{2, 0}, {0, 1}})
        EXPECT_EQ(std::abs(placed.qubit_mapping.at(a) - placed.qubit_mapping.at(b)), 1) << a << "," << b;

    // A mapping given by the caller stands.
    DAGQCircuit given = layout.operate(circuit, chip);
    // With a mapping already set, run does not set layout_found, and the mapping stays as given.
    given.set_qubit_mapping({{0, 3}, {1, 0}, {2, 1}});
    layout.run(given, chip);
    EXPECT_FALSE(given.layout_found);
    EXPECT_EQ(given.qubit_mapping, (std::unordered_map<int, int>{{0, 3}, {1, 0}, {2, 1}}));

    // A triangle of interactions has no place on a line.
    QCircuit triangle;
    // No exact placement exists, so run leaves the mapping empty and layout_found false rather
    // than placing the qubits some other way.
    triangle << cnot_gate(0, 1) << cnot_gate(1, 2) << cnot_gate(2, 0);
    DAGQCircuit none = layout.operate(triangle, chip);
    layout.run(none, chip);
    EXPECT_FALSE(none.layout_found);
    EXPECT_TRUE(none.qubit_mapping.empty());
}

} // namespace

namespace {

using namespace Hexlume;

/// Probabilities of the classical bits 0 .. bits-1 when every gate of `prog` runs
/// from |0...0> and its measurements come last.
std::vector<double> classical_distribution(const QProg &prog, qsize_t qubits, qsize_t bits)
{
    // Applies the gates in order to a dense state and only collects the measurements, so each
    // measurement counts as if it came last.
    TestSupport::ReferenceSimulator sim(qubits, 1);
    std::vector<std::pair<qsize_t, std::uint64_t>> measures;
    for (const QProgNode &node : prog.nodes()) {
        if (node.index() == QProgNode::GATE)
            sim.apply(std::get<QProgNode::GATE>(node));
        else if (node.index() == QProgNode::MEASURE)
            measures.emplace_back(std::get<QMeasure>(node).qubit(), std::get<QMeasure>(node).cbit().index);
    }
    // The number of measurements is checked against bits. out has 2^bits entries, for example 32
    // for five bits.
    EXPECT_EQ(measures.size(), bits);
    const std::vector<double> p = sim.probabilities();
    std::vector<double> out(std::size_t{1} << bits, 0.0);
    // Each basis index i becomes a classical word by copying bit `qubit` of i to position `bit`.
    // With measures {(2,0)}, i = 4 (binary 100) gives word 1, so p[4] adds to out[1]. Qubits that
    // are not measured are summed over.
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::size_t word = 0;
        for (const auto &[qubit, bit] : measures)
            word |= ((i >> qubit) & 1u) << bit;
        out[word] += p[i];
    }
    return out;
}

TEST(Transpile, BasicGatesNamesAndOutput)
{
    const TranspilationPassList passes = make_default_pass_list();
    QProg prog;
    // An H and a controlled RZ, followed by measuring qubit 1 into bit 0.
    prog << h_gate(0) << rz_gate(1, 0.3).control({0}) << QMeasure(1, 0);
    // "RPhi" names type 17; an empty basis gives the graph's program.
    EXPECT_NO_THROW(transpile(passes, prog, {}, {}, 1, {"RPhi", "CZ", "RZ"}));
    // Without a basis at level 0, the H and the controlled RZ stay two gates, and the measurement
    // stays the last node.
    const QProg plain = transpile(passes, prog, {}, {}, 0, {});
    EXPECT_EQ(plain.gate_operations().size(), 2u);
    ASSERT_EQ(plain.nodes().back().index(), QProgNode::MEASURE);

    // Every output gate must be CZ, RZ or X1, and the measurement on qubit 1 stays last.
    const QProg cz = transpile(passes, prog, {}, {}, 0, {"CZ", "RZ", "X1"});
    for (const QGate &gate : cz.gate_operations())
        EXPECT_TRUE(gate.gate_type() == CZ_GATE || gate.gate_type() == RZ_GATE || gate.gate_type() == X_HALF_PI)
            << gate.name();
    ASSERT_EQ(cz.nodes().back().index(), QProgNode::MEASURE);
    EXPECT_EQ(std::get<QMeasure>(cz.nodes().back()).qubit(), 1u);
}

/// Random gates on n qubits, a third of them projectors or ORACLEs whose matrix
/// is not unitary (on one or two qubits), the rest unitary and at most once controlled.
std::vector<QGate> random_gates_with_non_unitary(std::mt19937_64 &rng, qsize_t n, std::size_t count)
{
    // all lists 0 .. n-1. Each pick shuffles a copy, so q[0] and q[1] are two distinct random
    // qubits.
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    std::normal_distribution<double> normal;
    // Scaling sets the Frobenius norm to sqrt(dim), so the squared singular values sum to dim and
    // average 1. For dim 4 the norm becomes 2.
    auto random_matrix = [&](Eigen::Index dim) {
        QMatrixXcd m(dim, dim);
        for (Eigen::Index i = 0; i < m.size(); ++i)
            m(i) = {normal(rng), normal(rng)};
        // Singular values around 1, so that products neither vanish nor grow.
        return QMatrixXcd(m * (std::sqrt(static_cast<double>(dim)) / m.norm()));
    };
    std::vector<QGate> gates;
    while (gates.size() < count) {
        Qubits q = all;
        std::shuffle(q.begin(), q.end(), rng);
        // Values 0 to 2 of rng() % 6 give a projector P0 or P1, a random one-qubit matrix or a
        // random two-qubit matrix. Values 3 to 5 give a random gate from TestSupport.
        switch (rng() % 6) {
        case 0: gates.push_back(QGate(rng() % 2 == 0 ? P0_GATE : P1_GATE, {q[0]}, {})); break;
        case 1: gates.push_back(matrix_gate({q[0]}, random_matrix(2))); break;
        case 2: gates.push_back(matrix_gate({q[0], q[1]}, random_matrix(4))); break;
        default: gates.push_back(TestSupport::random_gate(rng, all, 2, 1, true)); break;
        }
    }
    return gates;
}

TEST(Transpile, ProjectorsAndNonUnitaryOraclesAreNeverFusedIntoUnitaryGates)
{
    const TranspilationPassList passes = make_default_pass_list();
    // H then P0 into {U3, P0}: with fusion one U3 for H, then P0 itself.
    QProg fixture;
    fixture << h_gate(0) << QGate(P0_GATE, {0}, {});
    const QMatrixXcd expected = TestSupport::dense_unitary(fixture.gate_operations(), 1);
    for (int level : {0, 1, 2}) {
        // Level 0 only has to end with P0 and keep the operator. Levels 1 and 2 must fuse the H
        // into a single U3 placed before the P0.
        const std::vector<QGate> out = transpile(passes, fixture, {}, {}, level, {"U3", "P0"}).gate_operations();
        ASSERT_FALSE(out.empty()) << level;
        if (level != 0) {
            ASSERT_EQ(out.size(), 2u) << level;
            EXPECT_EQ(out[0].gate_type(), U3_GATE) << level;
        }
        EXPECT_EQ(out.back().gate_type(), P0_GATE) << level;
        EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out, 1), expected, 1e-12)) << level;
    }
    // H then a one-qubit ORACLE holding diag(1, 0), without a basis.
    QMatrixXcd keep_zero = QMatrixXcd::Zero(2, 2);
    // diag(1, 0) projects onto |0>, so it is not unitary and must stay an ORACLE as the last gate
    // at each level.
    keep_zero(0, 0) = 1;
    QProg oracle;
    oracle << h_gate(0) << matrix_gate({0}, keep_zero);
    for (int level : {0, 1, 2}) {
        const std::vector<QGate> out = transpile(passes, oracle, {}, {}, level, {}).gate_operations();
        ASSERT_FALSE(out.empty()) << level;
        EXPECT_EQ(out.back().gate_type(), ORACLE_GATE) << level;
        EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out, 1),
                                                   TestSupport::dense_unitary(oracle.gate_operations(), 1), 1e-12))
            << level;
    }

    // Random lists through every level, without a basis and into bases that hold
    // the projectors and ORACLE: the operator is kept, up to a global phase.
    const std::vector<std::vector<std::string>> bases = {{},
                                                         {"U3", "CNOT", "P0", "P1", "ORACLE"},
                                                         {"RX", "RZ", "CZ", "P0", "P1", "ORACLE"},
                                                         {"U4", "CNOT", "P0", "P1", "ORACLE"}};
    // Six trials of 30 gates on four qubits, each run through three levels and four bases, give 72
    // checked transpile calls.
    std::mt19937_64 rng(1416);
    constexpr qsize_t n = 4;
    for (int trial = 0; trial < 6; ++trial) {
        QProg prog;
        for (const QGate &gate : random_gates_with_non_unitary(rng, n, 30))
            prog << gate;
        const QMatrixXcd operator_of_prog = TestSupport::dense_unitary(prog.gate_operations(), n);
        for (int level : {0, 1, 2}) {
            for (std::size_t b = 0; b < bases.size(); ++b) {
                const std::vector<QGate> out = transpile(passes, prog, {}, {}, level, bases[b]).gate_operations();
                const std::string what =
                    "trial " + std::to_string(trial) + ", level " + std::to_string(level) + ", basis " + std::to_string(b);
                for (const QGate &g : out) {
                    // Gate names are checked only when a basis is given; the empty basis allows
                    // any gate.
                    if (!bases[b].empty()) {
                        EXPECT_NE(std::find(bases[b].begin(), bases[b].end(), g.name()), bases[b].end())
                            << what << ": " << g.name();
                    }
                }
                const QMatrixXcd actual = TestSupport::dense_unitary(out, n);
                // Products of non-unitary gates can have entries above 1. The deviation is divided
                // by the largest entry magnitude when that exceeds 1, which makes 1e-9 a relative
                // bound.
                const double scale = std::max(1.0, operator_of_prog.cwiseAbs().maxCoeff());
                EXPECT_LT(TestSupport::deviation_up_to_phase(actual, operator_of_prog) / scale, 1e-9) << what;
            }
        }
    }
}

// A chip, a basis and the whole pipeline: only basis gates, only chip edges, and
// the classical bits keep their distribution (measurements follow the qubits).
TEST(Transpile, ChipAndBasisEndToEnd)
{
    using namespace routing_test;
    const TranspilationPassList passes = make_default_pass_list();
    // A ring of six physical qubits serves five logical ones, with basis CNOT and U3, at each
    // level from 0 to 2.
    const Edges chip = ring_edges(6);
    std::mt19937_64 rng(47);
    for (int level : {0, 1, 2}) {
        const qsize_t n = 5;
        QProg prog;
        for (const QGate &gate : random_circuit(rng, n, 30))
            if (gate.gate_type() != BARRIER_GATE)
                prog << gate;
        prog << pauli_x_gate(4).control({0, 2});
        // Measuring qubit q into bit q gives five classical bits that follow their qubits through
        // the mapping.
        for (qsize_t q = 0; q < n; ++q)
            prog << QMeasure(q, q);
        const QProg out = transpile(passes, prog, chip, {}, level, {"CNOT", "U3"});
        const std::vector<QGate> gates = out.gate_operations();
        for (const QGate &gate : gates)
            EXPECT_TRUE(gate.gate_type() == CNOT_GATE || gate.gate_type() == U3_GATE) << gate.name();
        expect_coupled(gates, chip);
        const std::vector<double> expected = classical_distribution(prog, n, n);
        // The output is simulated on all six ring qubits because its gates and measurements name
        // physical qubits. The distribution over the five bits must match to 1e-10.
        const std::vector<double> actual = classical_distribution(out, 6, n);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(actual[i], expected[i], 1e-10) << "level " << level << " outcome " << i;
    }
}

} // namespace

namespace {

using namespace Hexlume;

TEST(Transpile, OneQubitOraclesUnitaryToTheConstructorsToleranceAreTranslated)
{
    // A matrix from single-precision data is unitary to about 1e-7: what the
    // ORACLE constructor takes, translation takes too, at every level; a matrix
    // that is not unitary is refused with a message that names the gate.
    for (const double deviation : {0.0, 1.1e-8, 2e-7, 1e-3}) {
        // m = diag(i, 1 + deviation), which is unitary when deviation is 0. 1.1e-8 and 2e-7 are
        // below the 1e-6 bound named in the message and must translate, while 1e-3 is above it and
        // must be refused.
        QMatrixXcd m = QMatrixXcd::Zero(2, 2);
        m(0, 0) = std::complex<double>(0, 1);
        m(1, 1) = 1 + deviation;
        QProg prog;
        prog << h_gate(0) << QGate(m, {0}) << cnot_gate(0, 1);
        for (int level : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << "deviation " << deviation << ", level " << level);
            // Builds a fresh default pass list on every run, with basis U3 and CNOT.
            auto run = [&] { return transpile(make_default_pass_list(), prog, {}, {}, level, {"U3", "CNOT"}); };
            if (deviation > 1e-6) {
                EXPECT_EQ(TestSupport::runtime_error_of([&] { run(); }),
                          "translate_oracle_to_cx_u4: the ORACLE on qubits 0 is not unitary (to 1e-06) and cannot "
                          "be translated into unitary gates.");
                continue;
            }
            const QProg out = run();
            for (const QGate &gate : out.gate_operations(false))
                EXPECT_TRUE(gate.gate_type() == U3_GATE || gate.gate_type() == CNOT_GATE) << gate.name();
            // The tolerance is 1e-6 rather than 1e-12, since the input matrix itself may be up to
            // 2e-7 away from unitary.
            EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out.gate_operations(false), 2),
                                                       TestSupport::dense_unitary(prog.gate_operations(false), 2),
                                                       1e-6));
        }
    }
}

} // namespace
