// The basic translation pass: normalisation of controlled gates, the graph form
// (`run`) and the gate-list form with one-qubit fusion, chunked translation, and
// random circuits checked against the reference simulator.

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/ReferenceSimulator.h"
#include "Support/TestSupport.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/DagTestUtils.h"
#include "Transpiler/TranslationTestUtils.h"
#include "Utils/SynthesisPrecision.h"
#include "Utils/TwoQubitDecomposer.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::translation_test;
using Hexlume::dag_test::barrier;
using Hexlume::dag_test::measure;
using TestSupport::expect_failure;

TranspilationParameter parameter_with(std::vector<int> basis, int level = 0)
{
    return TranspilationParameter({}, "default", "default", "default", "default", "default", "default", level,
                                  std::move(basis));
}

/// The program's nodes as gates; a measure node becomes a Measure gate.
std::vector<QGate> gates_of(const QProg &program)
{
    std::vector<QGate> gates;
    for (const QProgNode &node : program.nodes()) {
        if (node.index() == QProgNode::GATE) {
            gates.push_back(std::get<QProgNode::GATE>(node));
        } else if (node.index() == QProgNode::MEASURE) {
            const QMeasure &m = std::get<QProgNode::MEASURE>(node);
            gates.push_back(measure(m.qubit(), m.cbit().index));
        } else {
            ADD_FAILURE() << "node kind " << node.index();
        }
    }
    return gates;
}

/// What the driver does before translating a gate list: normalise, collect, count.
struct PreparedList {
    std::vector<QGate> gates;
    GateTypeSet sources;
    qsize_t max_qubit = 0;
    qsize_t wide = 0;
};

PreparedList prepare(std::vector<QGate> gates)
{
    PreparedList list;
    for (QGate &g : gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        list.sources.insert(g.gate_type());
        if (g.gate_type() >= CU_GATE)
            ++list.wide;
        for (qsize_t q : g.all_qubits())
            list.max_qubit = std::max(list.max_qubit, q);
    }
    list.gates = std::move(gates);
    return list;
}

std::vector<QGate> translate_list(const BasicTranslationPass &pass, const std::vector<QGate> &gates,
                                  const std::vector<int> &basis, int level)
{
    PreparedList list = prepare(gates);
    QProg program;
    pass.translate_gate_list(list.gates, program, list.sources, list.max_qubit, list.wide, level, basis);
    return gates_of(program);
}

std::vector<QGate> translate_graph(const BasicTranslationPass &pass, const std::vector<QGate> &gates,
                                   const std::vector<int> &basis)
{
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    pass.run(dag, parameter_with(basis));
    return dag.gates();
}

const BasicTranslationPass &pass() { return default_basic_translation_pass(); }

TEST(BasicTranslationPassTest, NormalisationTable)
{
    struct Row {
        QGate gate;
        int type;
        bool rebuilt; // a new two-qubit gate with targets (control, target)
    };
    const double a = 0.3;
    const std::vector<Row> rows = {
        {pauli_x_gate(4), CNOT_GATE, true},
        {pauli_y_gate(4), 38, false},
        {pauli_z_gate(4), CZ_GATE, true},
        {x1_gate(4), 39, false},
        {QGate(Y_HALF_PI, {4}, {}), 40, false},
        {QGate(Z_HALF_PI, {4}, {}), 41, false},
        {h_gate(4), 42, false},
        {t_gate(4), 43, false},
        {s_gate(4), 44, false},
        {p_gate(4, a), CP_GATE, true},
        {rx_gate(4, a), 46, false},
        {ry_gate(4, a), 47, false},
        {rz_gate(4, a), 48, false},
        {rphi_gate(4, a, 2 * a), 49, false},
        {u1_gate(4, a), 50, false},
        {QGate(U2_GATE, {4}, {a, 2 * a}), 51, false},
        {u3_gate(4, a, 2 * a, 3 * a), 52, false},
        {QGate(U4_GATE, {4}, {a, 2 * a, 3 * a, 4 * a}), CU_GATE, true},
        {QGate(I_GATE, {4}, {}), I_GATE, false},
    };
    for (const Row &row : rows) {
        for (bool dagger : {false, true}) {
            QGate gate = row.gate.control(1);
            gate.set_dagger(dagger);
            const QGate before = gate;
            BasicTranslationPass::normalize_controlled_gate(gate);
            SCOPED_TRACE(spell({before}));
            EXPECT_EQ(gate.gate_type(), row.type);
            EXPECT_EQ(gate.is_dagger(), dagger);
            EXPECT_EQ(gate.all_qubits(), (Qubits{1, 4}));
            EXPECT_EQ(gate.parameters(), row.gate.parameters());
            if (row.rebuilt) {
                EXPECT_TRUE(gate.control_qubits().empty());
                EXPECT_EQ(gate.name(), gate_type_to_name.at(row.type));
                EXPECT_TRUE(circuit_test::matrices_near(TestSupport::dense_unitary({gate}, 5),
                                                        TestSupport::dense_unitary({before}, 5), 1e-14));
            } else {
                EXPECT_EQ(gate.control_qubits(), (Qubits{1}));
                EXPECT_EQ(gate.name(), before.name());
            }
        }
    }
    // Gates without controls are left alone, whatever their size.
    QGate toffoli(TOFFOLI_GATE, {0, 1, 2}, {});
    BasicTranslationPass::normalize_controlled_gate(toffoli);
    EXPECT_EQ(toffoli.gate_type(), TOFFOLI_GATE);
    for (QGate too_wide : {pauli_x_gate(0).control({1, 2}), cnot_gate(0, 1).control(2)})
        expect_failure<std::runtime_error>([&] { BasicTranslationPass::normalize_controlled_gate(too_wide); },
                                           "BasicTranslationPass only supports one and two qubit gates.");
}

TEST(BasicTranslationPassTest, ProcessWidePassAndOperate)
{
    EXPECT_EQ(pass().name(), "default");
    EXPECT_EQ(pass().flag(), 1);
    EXPECT_EQ(pass().rules().size(), 45u);
    QCircuit circuit;
    circuit << h_gate(0);
    expect_failure<std::runtime_error>([&] { pass().operate(circuit, parameter_with({U3_GATE})); },
                                       "DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

/// |a> equals |b> up to a global phase within the tolerance.
::testing::AssertionResult states_equal_up_to_phase(const Eigen::VectorXcd &a, const Eigen::VectorXcd &b,
                                                    double tolerance)
{
    const std::complex<double> overlap = a.dot(b); // <a|b>
    const std::complex<double> phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : 1.0;
    const double deviation = (b - phase * a).cwiseAbs().maxCoeff();
    if (deviation <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state deviation up to a phase " << deviation;
}

/// Random one- and two-qubit gates on n qubits, some controlled, some two-qubit ORACLEs.
std::vector<QGate> random_circuit(std::mt19937_64 &rng, qsize_t n, std::size_t count)
{
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    std::vector<QGate> gates;
    while (gates.size() < count) {
        QGate gate = TestSupport::random_gate(rng, all, 2, 1, true);
        const bool one_qubit_oracle = gate.gate_type() == ORACLE_GATE && gate.all_qubits_num() != 2;
        const bool controlled_oracle = gate.gate_type() == ORACLE_GATE && !gate.control_ref().empty();
        if (gate.all_qubits_num() <= 2 && !one_qubit_oracle && !controlled_oracle)
            gates.push_back(gate);
    }
    return gates;
}

TEST(BasicTranslationPassTest, RandomCircuitsKeepTheirStateInEveryBasis)
{
    const std::vector<std::vector<int>> bases = {{CZ_GATE, RZ_GATE, X_HALF_PI},
                                                 {CNOT_GATE, U3_GATE},
                                                 {CNOT_GATE, RX_GATE, RZ_GATE},
                                                 {CZ_GATE, U4_GATE},
                                                 {CP_GATE, U3_GATE, HADAMARD_GATE}};
    std::mt19937_64 rng(61);
    for (std::size_t b = 0; b < bases.size(); ++b) {
        const std::vector<int> &basis = bases[b];
        const qsize_t n = 6 + b % 5;
        const std::vector<QGate> gates = random_circuit(rng, n, 40);
        const std::vector<QGate> graph_out = translate_graph(pass(), gates, basis);
        const std::vector<QGate> list_out = translate_list(pass(), gates, basis, 0);
        const std::vector<QGate> fused_out = translate_list(pass(), gates, basis, 2);

        const auto amplitudes = TestSupport::random_amplitudes(n, rng);
        const Eigen::VectorXcd start = Eigen::Map<const Eigen::VectorXcd>(amplitudes.data(), amplitudes.size());
        TestSupport::ReferenceSimulator original(n, 1);
        original.set_state(start);
        original.apply(gates);
        for (const auto *out : {&graph_out, &list_out, &fused_out}) {
            SCOPED_TRACE("basis " + std::to_string(b) + ", form " + std::to_string(out - &graph_out));
            for (const QGate &g : *out)
                EXPECT_NE(std::find(basis.begin(), basis.end(), g.gate_type()), basis.end()) << spell({g});
            TestSupport::ReferenceSimulator translated(n, 1);
            translated.set_state(start);
            translated.apply(*out);
            EXPECT_TRUE(states_equal_up_to_phase(original.state(), translated.state(), 1e-10));
        }
        // Fusion leaves at most one one-qubit gate between two-qubit gates on a qubit...
        // at least it never makes the output longer here.
        EXPECT_LE(fused_out.size(), list_out.size());
    }
}

TEST(BasicTranslationPassTest, GraphFormKeepsMarkersAndBasisGatesAndRenumbers)
{
    DAGQCircuit dag;
    dag.add_gate_vertices({h_gate(0), cnot_gate(0, 1).dagger(), measure(1, 2), barrier({0, 1}), pauli_x_gate(1)});
    dag.build();
    dag.qubit_mapping = {{0, 1}, {1, 0}};
    pass().run(dag, parameter_with({CNOT_GATE, U3_GATE}));
    // H takes its first rule, H -> {RZ, X1}, then RZ -> U1 -> U3 and X1 -> RX -> U3.
    EXPECT_EQ(spell(dag.gates()), "U3(0;0;0;1.5708) U3(0;1.5708;-1.5708;1.5708) U3(0;0;0;1.5708) CNOT'(0,1) "
                                  "Measure(1;2) BARRIER(0,1) U3(1;3.14159;0;3.14159)");
    std::vector<qsize_t> ids;
    for (const DagVertex &v : dag.vertices()) {
        ids.push_back(v.id);
        EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
    }
    EXPECT_EQ(ids, (std::vector<qsize_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(dag.next_vertex_id, 7u);
    EXPECT_EQ(dag.qubit_mapping, (std::unordered_map<int, int>{{0, 1}, {1, 0}}));

    // An empty basis changes nothing, edges included.
    DAGQCircuit untouched = dag_test::graph_of({h_gate(0), cnot_gate(0, 1)});
    const auto before = dag_test::picture(untouched);
    pass().run(untouched, parameter_with({}));
    EXPECT_EQ(dag_test::picture(untouched), before);

    // ECHO and IDLE are not in the graph form's basis; the gate-list form passes them.
    DAGQCircuit echo;
    echo.add_gate_vertices({h_gate(0), QGate(ECHO_GATE, {0}, {})});
    expect_failure<std::runtime_error>([&] { pass().run(echo, parameter_with({U3_GATE})); },
                                       "gate typeECHO cannot convert to the current basic gates");
    EXPECT_EQ(echo.size(), 2u); // the plan fails before the graph changes
    EXPECT_EQ(spell(translate_list(pass(), {QGate(ECHO_GATE, {0}, {}), QGate(IDLE_GATE, {1}, {})}, {U3_GATE}, 1)),
              "ECHO(0) IDLE(1)");
}

TEST(BasicTranslationPassTest, DaggeredGatesGetTheInverseSequence)
{
    const QGate cp = QGate(CP_GATE, {0, 1}, {0.8}).dagger();
    const std::string expected = "P'(1;0.4) CNOT'(0,1) P'(1;-0.4) CNOT'(0,1) P'(0;0.4)";
    EXPECT_EQ(spell(translate_graph(pass(), {cp}, {CNOT_GATE, P_GATE})), expected);
    EXPECT_EQ(spell(translate_list(pass(), {cp}, {CNOT_GATE, P_GATE}, 0)), expected);
    // A daggered basis gate stays as it is in both forms.
    EXPECT_EQ(spell(translate_graph(pass(), {t_gate(2).dagger()}, {T_GATE})), "T'(2)");
    EXPECT_EQ(spell(translate_list(pass(), {t_gate(2).dagger()}, {T_GATE}, 0)), "T'(2)");
}

TEST(BasicTranslationPassTest, FusionMergesOneQubitRuns)
{
    const std::vector<int> u3 = {U3_GATE};
    // H H is the identity: nothing at all.
    EXPECT_EQ(translate_list(pass(), {h_gate(0), h_gate(0)}, u3, 1).size(), 0u);
    // One gate: its U4 form, translated by the U4 entry.
    const std::vector<QGate> one = translate_list(pass(), {pauli_y_gate(1)}, u3, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].gate_type(), U3_GATE);
    EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(one, 2),
                                               TestSupport::dense_unitary({pauli_y_gate(1)}, 2), 1e-12));

    // Flushed runs come right before the gate that ends them (in its qubit order),
    // the rest after the last gate in ascending qubit order.
    const std::vector<QGate> gates = {h_gate(1), t_gate(0), cnot_gate(0, 1), s_gate(2), pauli_x_gate(0),
                                      measure(2, 5), rx_gate(2, 0.4)};
    const std::vector<QGate> out = translate_list(pass(), gates, {CNOT_GATE, U4_GATE}, 1);
    std::vector<std::string> shape;
    for (const QGate &g : out)
        shape.push_back(g.name() + circuit_test::join(g.all_qubits()));
    EXPECT_EQ(shape, (std::vector<std::string>{"U40", "U41", "CNOT0,1", "U42", "Measure2", "U40", "U42"}));
    TestSupport::ReferenceSimulator expected(3, 9), actual(3, 9);
    expected.apply(std::vector<QGate>(gates.begin(), gates.begin() + 4));
    actual.apply(std::vector<QGate>(out.begin(), out.begin() + 4));
    EXPECT_TRUE(states_equal_up_to_phase(expected.state(), actual.state(), 1e-12));

    // A one-qubit type without a path still fails the plan, fused or not.
    expect_failure<std::runtime_error>([&] { translate_list(pass(), {QGate(P0_GATE, {0}, {})}, u3, 1); },
                                       "gate typeP0 cannot convert to the current basic gates");
}

TEST(BasicTranslationPassTest, FusionLeavesNonUnitaryGatesOut)
{
    QMatrixXcd keep_zero = QMatrixXcd::Zero(2, 2); // diag(1, 0)
    keep_zero(0, 0) = 1;
    struct Case {
        std::string what;
        std::vector<QGate> gates;
        std::vector<int> basis;
        std::string shape; // names and qubits of the output
    };
    const std::vector<Case> cases = {
        {"H then P0", {h_gate(0), QGate(P0_GATE, {0}, {})}, {U3_GATE, P0_GATE}, "U3(0) P0(0)"},
        {"P1 between two runs", {pauli_x_gate(1), t_gate(1), QGate(P1_GATE, {1}, {}), h_gate(1)},
         {U3_GATE, P1_GATE}, "U3(1) P1(1) U3(1)"},
        {"H then a non-unitary ORACLE", {h_gate(0), matrix_gate({0}, keep_zero)}, {U3_GATE, ORACLE_GATE},
         "U3(0) ORACLE(0)"},
        {"a non-unitary ORACLE between runs on two qubits",
         {h_gate(0), s_gate(1), matrix_gate({1}, keep_zero), cnot_gate(0, 1), h_gate(1)},
         {U3_GATE, CNOT_GATE, ORACLE_GATE}, "U3(1) ORACLE(1) U3(0) CNOT(0,1) U3(1)"},
    };
    for (const Case &c : cases) {
        for (int level : {1, 2}) {
            const std::vector<QGate> out = translate_list(pass(), c.gates, c.basis, level);
            std::string shape;
            for (const QGate &g : out)
                shape += (shape.empty() ? "" : " ") + g.name() + "(" + circuit_test::join(g.all_qubits()) + ")";
            EXPECT_EQ(shape, c.shape) << c.what << ", level " << level;
            EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out, 2),
                                                       TestSupport::dense_unitary(c.gates, 2), 1e-12))
                << c.what << ", level " << level;
        }
    }
}

TEST(BasicTranslationPassTest, ChunkSizes)
{
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    Ranges graph;
    for (std::size_t i = 0; i < 9; ++i)
        graph.emplace_back(201 * i, 201 * (i + 1));
    graph.emplace_back(1809, 2001);
    EXPECT_EQ(BasicTranslationPass::chunk_ranges(2001, 10), graph);
    EXPECT_EQ(BasicTranslationPass::chunk_ranges(20001, 4),
              (Ranges{{0, 5001}, {5001, 10002}, {10002, 15003}, {15003, 20001}}));
}

/// Gates on few qubits, mostly one-qubit, so that fused runs cross every chunk boundary.
std::vector<QGate> long_list(std::mt19937_64 &rng, std::size_t count)
{
    std::vector<QGate> gates;
    gates.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const qsize_t q = rng() % 3;
        switch (rng() % 7) {
        case 5: gates.push_back(measure(q, i)); break;
        case 0: gates.push_back(cnot_gate(q, (q + 1) % 3)); break;
        case 1: gates.push_back(rz_gate(q, 0.1 * static_cast<double>(rng() % 60))); break;
        case 2: gates.push_back(h_gate(q).dagger()); break;
        case 3: gates.push_back(make_cz_gate(q, (q + 2) % 3)); break;
        default: gates.push_back(t_gate(q)); break;
        }
    }
    return gates;
}

TEST(BasicTranslationPassTest, ChunkedOutputKeepsTheInputOrder)
{
    std::mt19937_64 rng(101);
    const std::vector<int> basis = {CZ_GATE, RZ_GATE, X_HALF_PI};

    // Graph form: 2001 gates go in ten chunks; the output equals the gate-list form's
    // unchunked translation of the same gates.
    const std::vector<QGate> graph_input = long_list(rng, 2001);
    EXPECT_EQ(spell(translate_graph(pass(), graph_input, basis)), spell(translate_list(pass(), graph_input, basis, 0)));

    // Gate-list form: 20001 gates go in four chunks of 5001, 5001, 5001 and 4998. With
    // fusion, runs are cut at the chunk boundaries exactly as if each chunk were
    // translated on its own.
    const std::vector<QGate> list_input = long_list(rng, 20001);
    for (int level : {0, 1}) {
        std::vector<QGate> pieces;
        for (auto [begin, end] : BasicTranslationPass::chunk_ranges(20001, 4)) {
            const std::vector<QGate> piece(list_input.begin() + static_cast<std::ptrdiff_t>(begin),
                                           list_input.begin() + static_cast<std::ptrdiff_t>(end));
            const std::vector<QGate> out = translate_list(pass(), piece, basis, level);
            pieces.insert(pieces.end(), out.begin(), out.end());
        }
        EXPECT_EQ(spell(translate_list(pass(), list_input, basis, level)), spell(pieces)) << "level " << level;
    }
    // Measure gates come back as measure nodes on their qubit and bit.
    PreparedList prepared = prepare(list_input);
    QProg program;
    pass().translate_gate_list(prepared.gates, program, prepared.sources, prepared.max_qubit, prepared.wide, 1,
                               basis);
    std::size_t measures = 0, measure_nodes = 0;
    for (std::size_t i = 0; i < list_input.size(); ++i)
        measures += list_input[i].gate_type() == MEASURE_GATE;
    for (const QProgNode &node : program.nodes())
        if (node.index() == QProgNode::MEASURE) {
            const QMeasure &m = std::get<QProgNode::MEASURE>(node);
            ASSERT_LT(m.cbit().index, list_input.size());
            EXPECT_EQ(list_input[m.cbit().index].gate_type(), MEASURE_GATE);
            EXPECT_EQ(list_input[m.cbit().index].qubits(), Qubits{m.qubit()});
            ++measure_nodes;
        }
    EXPECT_EQ(measure_nodes, measures);

    // Had the cut been elsewhere, the fused output would differ.
    std::vector<QGate> shifted;
    for (std::size_t begin : {0, 5000}) {
        const std::vector<QGate> piece(list_input.begin() + static_cast<std::ptrdiff_t>(begin),
                                       list_input.begin() + static_cast<std::ptrdiff_t>(begin == 0 ? 5000 : 20001));
        const std::vector<QGate> out = translate_list(pass(), piece, basis, 1);
        shifted.insert(shifted.end(), out.begin(), out.end());
    }
    EXPECT_NE(spell(translate_list(pass(), list_input, basis, 1)), spell(shifted));
}

TEST(BasicTranslationPassTest, ChunksAreTranslatedAtTheCallersPrecision)
{
    // exp(i a XX) with a 1e-9 short of pi/4, between random one-qubit gates: a
    // chip takes it for one CZ, an exact synthesis keeps the two it needs. 2001
    // ORACLEs are translated in chunks, on threads of their own.
    std::mt19937_64 rng(1435);
    const double a = kPi / 4 - 1e-9;
    QMatrixXcd xx = QMatrixXcd::Zero(4, 4);
    for (int i = 0; i < 4; ++i) {
        xx(i, i) = std::cos(a);
        xx(i, 3 - i) = std::complex<double>(0, std::sin(a));
    }
    std::vector<QGate> gates;
    for (int i = 0; i < 2001; ++i)
        gates.push_back(QGate(TestSupport::random_local_unitary(rng) * xx * TestSupport::random_local_unitary(rng),
                              {0, 1}));
    const std::vector<int> basis = {CZ_GATE, U4_GATE};
    auto cz_count = [](const std::vector<QGate> &out) {
        return static_cast<std::size_t>(
            std::count_if(out.begin(), out.end(), [](const QGate &g) { return g.gate_type() == CZ_GATE; }));
    };
    for (const bool exact : {false, true}) {
        const SynthesisPrecisionScope precision(exact ? SynthesisPrecision::exact : SynthesisPrecision::chip);
        const std::size_t expected = (exact ? 2 : 1) * gates.size();
        EXPECT_EQ(cz_count(translate_graph(pass(), gates, basis)), expected) << (exact ? "exact" : "chip");
        EXPECT_EQ(cz_count(translate_list(pass(), gates, basis, 0)), expected) << (exact ? "exact" : "chip");
    }
}

TEST(BasicTranslationPassTest, ChunkExceptionsArriveInChunkOrder)
{
    std::mt19937_64 rng(7);
    // Both fail in the ORACLE rule: three qubits, and a 2x2 matrix the decomposer refuses.
    const QGate three(TestSupport::haar_unitary(8, rng), {0, 1, 2});
    const QGate one(TestSupport::haar_unitary(2, rng), {1});
    const std::vector<int> basis = {CNOT_GATE, U3_GATE};
    const std::string three_message = "translate_oracle_to_cx_u4 only support two qubits oracle";

    // Graph form, 2001 gates: the later chunk fails at its first gate, chunk 2 only at
    // its last; chunk 2's error is the one reported and nothing is added.
    std::vector<QGate> gates(2001, h_gate(0));
    gates[1809] = one;
    gates[602] = three;
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    EXPECT_THROW(
        {
            try {
                pass().run(dag, parameter_with(basis));
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()), three_message);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(dag.size(), 0u);

    // Without chunks the graph keeps what was translated before the failure.
    std::vector<QGate> small(2000, h_gate(0));
    small[10] = three;
    DAGQCircuit partial;
    partial.add_gate_vertices(small);
    EXPECT_THROW(pass().run(partial, parameter_with(basis)), std::runtime_error);
    EXPECT_EQ(partial.size(), 30u); // ten H gates, three U3 gates each

    // Gate-list form, 20001 gates in four chunks.
    std::vector<QGate> list(20001, h_gate(0));
    list[15003] = one;
    list[10001] = three;
    PreparedList prepared = prepare(list);
    QProg program;
    EXPECT_THROW(
        {
            try {
                pass().translate_gate_list(prepared.gates, program, prepared.sources, prepared.max_qubit,
                                           prepared.wide, 0, basis);
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()), three_message);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_TRUE(program.nodes().empty());
}

} // namespace
