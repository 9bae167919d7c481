// The expansion of gates on more than two qubits: every replacement is compared
// with the gate's true action as a dense unitary built here, global phase
// included; the graph after the pass is compared with a freshly built one.

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/DagTestUtils.h"
#include "Transpiler/InitPass.h"
#include "Transpiler/MultiControlledDecomposition.h"
#include "Utils/SimultaneousDiagonalization.h"
#include "Utils/SynthesisPrecision.h"

namespace {

using namespace Hexlume;
using TestSupport::dense_unitary;
using TestSupport::haar_unitary;

constexpr double kTolerance = 1e-10;

/// Largest entry of |a - b|: the global phase counts.
double exact_deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

/// The qubits 0 .. n-1 in a random order.
Qubits shuffled_qubits(qsize_t n, std::mt19937_64 &rng)
{
    Qubits q(n);
    for (qsize_t i = 0; i < n; ++i)
        q[i] = i;
    std::shuffle(q.begin(), q.end(), rng);
    return q;
}

/// A graph of the gates without edges: `build` refuses gates on more than two qubits.
DAGQCircuit unbuilt_graph(const std::vector<QGate> &gates)
{
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    return dag;
}

/// Checks that the replacement acts on at most two qubits per gate and equals the
/// gate's own action exactly.
void expect_exact_expansion(const QGate &gate, qsize_t n, const std::string &what)
{
    const std::vector<QGate> replacement = expand_to_two_qubit_gates(gate);
    for (const QGate &g : replacement)
        ASSERT_LE(g.all_qubits_num(), 2u) << what << ": " << circuit_test::describe(g);
    EXPECT_LT(exact_deviation(dense_unitary(replacement, n), dense_unitary({gate}, n)), kTolerance)
        << what << " " << circuit_test::describe(gate);
}

TEST(InitPassExpansion, EveryTypeUnderOneToThreeControlsIsExact)
{
    std::mt19937_64 rng(1401);
    std::uniform_real_distribution<double> angle(-3.14159265358979323846, 3.14159265358979323846);
    for (const auto &kind : TestSupport::unitary_gate_kinds()) {
        if (kind.type == TOFFOLI_GATE)
            continue; // its own test below
        for (std::size_t controls = 1; controls <= 3; ++controls) {
            if (kind.targets + controls <= 2)
                continue;
            const qsize_t n = kind.targets + controls;
            for (int repeat = 0; repeat < 20; ++repeat) {
                const Qubits q = shuffled_qubits(n, rng);
                std::vector<double> p(kind.parameters);
                for (auto &x : p)
                    x = angle(rng);
                QGate gate(kind.type, Qubits(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(kind.targets)), p);
                gate.set_control(Qubits(q.begin() + static_cast<std::ptrdiff_t>(kind.targets), q.end()));
                gate.set_dagger(repeat % 2 == 1);
                expect_exact_expansion(gate, n, gate_type_to_name.at(kind.type));
            }
        }
    }
}

TEST(InitPassExpansion, OraclesWithAndWithoutControls)
{
    std::mt19937_64 rng(1402);
    struct Case {
        std::size_t targets, controls;
    };
    // Without controls on three and four qubits; under controls with one target
    // (the controlled U construction) and with two or three (the Shannon pieces
    // placed under the controls).
    for (const Case c : {Case{3, 0}, Case{4, 0}, Case{1, 2}, Case{2, 1}, Case{2, 2}, Case{3, 1}, Case{3, 2}}) {
        const qsize_t n = c.targets + c.controls;
        for (int repeat = 0; repeat < 4; ++repeat) {
            const Qubits q = shuffled_qubits(n, rng);
            QGate gate(haar_unitary(Eigen::Index{1} << c.targets, rng),
                       Qubits(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(c.targets)));
            gate.set_control(Qubits(q.begin() + static_cast<std::ptrdiff_t>(c.targets), q.end()));
            gate.set_dagger(repeat % 2 == 1);
            expect_exact_expansion(gate, n,
                                   "ORACLE " + std::to_string(c.targets) + "+" + std::to_string(c.controls));
        }
    }
    // e^{0.3i} I on two targets under one control is P(0.3) on the control.
    const QMatrixXcd phase = std::exp(std::complex<double>(0, 0.3)) * QMatrixXcd::Identity(4, 4);
    const QGate global_phase = QGate(phase, {0, 2}).control({1});
    expect_exact_expansion(global_phase, 3, "phase oracle");
    const QMatrixXcd expected = dense_unitary({p_gate(1, 0.3)}, 3);
    EXPECT_LT(exact_deviation(dense_unitary(expand_to_two_qubit_gates(global_phase), 3), expected), kTolerance);
}

TEST(InitPassExpansion, AnExactExpansionKeepsTheTinyPhaseAControlMakesRelative)
{
    // e^{i phi} on an ORACLE's own qubits is a global phase; under a control it
    // is a controlled phase, and an exact expansion keeps it down to rounding.
    const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
    for (const double phi : {9e-13, -4e-13}) {
        const std::complex<double> phase = std::polar(1.0, phi);
        const QMatrixXcd two = phase * QMatrixXcd::Identity(4, 4);
        const QMatrixXcd three = phase * QMatrixXcd::Identity(8, 8);
        for (const QGate &gate : {QGate(two, {0, 1}).control({2}), QGate(two, {1, 3}).control({0, 2}),
                                  QGate(three, {0, 1, 2}).control({3})}) {
            const double deviation =
                exact_deviation(dense_unitary(expand_to_two_qubit_gates(gate), 4), dense_unitary({gate}, 4));
            EXPECT_LT(deviation, 1e-14) << circuit_test::describe(gate) << ", phi " << phi;
        }
    }
}

TEST(InitPassExpansion, AnExactExpansionGivesTheSameBitsOnEveryCall)
{
    // The two-qubit synthesis diagonalises random combinations of a matrix's
    // parts; inside an exact synthesis, as the simulator prepares a program, it
    // draws them from a fixed seed. The suite's pin is lifted here to see that.
    Hexlume::testing_hooks::override_diagonalization_seed(std::nullopt);
    const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
    std::mt19937_64 rng(1434);
    std::vector<QGate> gates;
    for (int i = 0; i < 12; ++i)
        gates.push_back(QGate(haar_unitary(4, rng), {0, 1}).control({2}));
    gates.push_back(QGate(haar_unitary(8, rng), {2, 0, 1}));
    auto expand_all = [&] {
        std::vector<QGate> all;
        for (const QGate &gate : gates)
            for (QGate &piece : expand_to_two_qubit_gates(gate))
                all.push_back(std::move(piece));
        return all;
    };
    const std::vector<QGate> first = expand_all();
    for (int call = 1; call < 4; ++call) {
        const std::vector<QGate> again = expand_all();
        ASSERT_EQ(again.size(), first.size()) << "call " << call;
        for (std::size_t i = 0; i < first.size(); ++i) {
            ASSERT_EQ(circuit_test::describe(again[i]), circuit_test::describe(first[i])) << "call " << call;
            ASSERT_EQ(again[i].parameters(), first[i].parameters()) << "call " << call << ", gate " << i;
            ASSERT_EQ(again[i].matrix(false), first[i].matrix(false)) << "call " << call << ", gate " << i;
        }
    }
}

TEST(InitPassExpansion, ToffoliInEveryQubitOrderWithAndWithoutControls)
{
    std::mt19937_64 rng(1403);
    Qubits order = {0, 1, 2};
    do {
        for (std::size_t controls = 0; controls <= 2; ++controls) {
            const qsize_t n = 3 + controls;
            Qubits ctl;
            for (qsize_t c = 3; c < n; ++c)
                ctl.push_back(c);
            QGate gate(TOFFOLI_GATE, order, {});
            gate.set_control(ctl);
            gate.set_dagger(controls == 1);
            expect_exact_expansion(gate, n, "TOFFOLI");
        }
    } while (std::next_permutation(order.begin(), order.end()));
    // Without controls: the Toffoli sequence, the first two listed qubits controlling the third.
    const std::vector<QGate> plain = expand_to_two_qubit_gates(QGate(TOFFOLI_GATE, {2, 0, 1}, {}));
    const std::vector<QGate> sequence = toffoli_sequence(2, 0, 1);
    ASSERT_EQ(plain.size(), sequence.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(circuit_test::describe(plain[i]), circuit_test::describe(sequence[i]));
}

TEST(InitPassExpansion, KnownConstructionsAndRefusals)
{
    EXPECT_EQ(expand_to_two_qubit_gates(pauli_x_gate(2).control({0, 1})).size(), 15u);
    EXPECT_EQ(expand_to_two_qubit_gates(pauli_x_gate(3).control({0, 1, 2})).size(), 31u);
    const std::vector<QGate> cnot = expand_to_two_qubit_gates(cnot_gate(0, 1).control({2}));
    const std::vector<QGate> sequence = toffoli_sequence(2, 0, 1);
    ASSERT_EQ(cnot.size(), sequence.size());
    for (std::size_t i = 0; i < cnot.size(); ++i)
        EXPECT_EQ(circuit_test::describe(cnot[i]), circuit_test::describe(sequence[i]));

    // Gates already on two qubits and barriers of any width come back alone.
    for (const QGate &gate : {cnot_gate(3, 1), h_gate(0).control({2}), QGate(BARRIER_GATE, {0, 1, 2, 3}, {})}) {
        const std::vector<QGate> same = expand_to_two_qubit_gates(gate);
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(circuit_test::describe(same[0]), circuit_test::describe(gate));
    }

    // A projector has no unitary expansion: a wide one is refused, never replaced.
    for (const QGate &gate : {QGate(P0_GATE, {0}, {1, 2}, {}), QGate(P11_GATE, {0, 1}, {2}, {})}) {
        try {
            expand_to_two_qubit_gates(gate);
            ADD_FAILURE() << "no error for " << circuit_test::describe(gate);
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "InitPass: the projector " + gate.name() +
                                                 " on 3 qubits has no exact expansion into unitary gates.");
        }
    }
}

TEST(InitPassExpansion, OraclesThatAreNotUnitaryAreRefusedInBothForms)
{
    // diag(1, 0) under two controls: the controlled-U construction would build a
    // unitary from it. Wider ORACLEs reach the Shannon decomposition's own test
    // later; all are refused with one message before any piece is built.
    QMatrixXcd keep_zero = QMatrixXcd::Zero(2, 2);
    keep_zero(0, 0) = 1;
    std::mt19937_64 rng(1407);
    QMatrixXcd drifted = haar_unitary(4, rng);
    drifted(2, 1) += 1e-4;
    for (const QGate &gate : {matrix_gate({0}, keep_zero).control({1, 2}), matrix_gate({1, 0}, drifted).control({2}),
                              matrix_gate({2, 0, 1}, QMatrixXcd::Ones(8, 8))}) {
        const std::string expected = "InitPass: the ORACLE on 3 qubits is not unitary and has no exact expansion "
                                     "into unitary gates.";
        QCircuit circuit;
        circuit << gate;
        EXPECT_EQ(TestSupport::runtime_error_of([&] { expand_to_two_qubit_gates(gate); }), expected)
            << circuit_test::describe(gate);
        EXPECT_EQ(TestSupport::runtime_error_of([&] { expand_multi_qubit_gates(circuit); }), expected)
            << circuit_test::describe(gate);
    }
    // Within the Shannon decomposition's tolerance an ORACLE is still expanded.
    QMatrixXcd close = haar_unitary(2, rng);
    close(0, 1) += 1e-9;
    const QGate nearly = matrix_gate({0}, close).control({1, 2});
    EXPECT_LT(exact_deviation(dense_unitary(expand_to_two_qubit_gates(nearly), 3), dense_unitary({nearly}, 3)), 1e-8);
}

TEST(InitPassRun, GraphHoldsOnlyNarrowGatesWithFreshIdsAndEdges)
{
    std::mt19937_64 rng(1404);
    constexpr qsize_t n = 6;
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<QGate> gates;
        for (int i = 0; i < 40; ++i) {
            gates.push_back(TestSupport::random_gate(rng, all, 3, 2, true));
            if (i % 9 == 4)
                gates.push_back(dag_test::barrier({0, 2, 3}));
        }
        DAGQCircuit dag = unbuilt_graph(gates);
        const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {});
        InitPass("default", 1).run(dag, param);

        const std::vector<QGate> after = dag.gates();
        qsize_t id = 0;
        for (const DagVertex &v : dag.vertices()) {
            EXPECT_EQ(v.id, id++);
            if (!is_barrier_like(v.gate)) {
                EXPECT_LE(v.gate.all_qubits_num(), 2u) << circuit_test::describe(v.gate);
            }
        }
        EXPECT_EQ(dag.next_vertex_id, after.size());
        EXPECT_EQ(dag_test::picture(dag), dag_test::picture(dag_test::graph_of(after)));
        EXPECT_LT(exact_deviation(dense_unitary(after, n), dense_unitary(gates, n)), kTolerance);
    }
}

TEST(InitPassRun, NarrowGraphsKeepTheirGatesAndAThrowLeavesTheGraphUnchanged)
{
    const std::vector<QGate> narrow = {h_gate(0), cnot_gate(0, 1), rz_gate(1, 0.2).control({2}), h_gate(2)};
    DAGQCircuit dag = dag_test::graph_of(narrow);
    dag.remove_vertex(qsize_t{0}); // ids no longer dense
    const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {});
    InitPass("default", 1).run(dag, param);
    EXPECT_EQ(dag_test::picture(dag), dag_test::picture(dag_test::graph_of(
                                          std::vector<QGate>(narrow.begin() + 1, narrow.end()))));
    EXPECT_EQ(dag.vertices().front().id, 0u);

    // A wide gate that has an expansion, then one that is refused: nothing changes.
    for (const QGate &refused : {QGate(P1_GATE, {3}, {0, 1}, {}),
                                 QGate(QMatrixXcd::Ones(8, 8), {0, 1, 2})}) { // not unitary
        DAGQCircuit graph = unbuilt_graph({pauli_x_gate(2).control({0, 1}), h_gate(3), refused});
        const dag_test::EdgePicture before = dag_test::picture(graph);
        EXPECT_THROW(InitPass("default", 1).run(graph, param), std::runtime_error);
        EXPECT_EQ(dag_test::picture(graph), before);
        EXPECT_EQ(graph.next_vertex_id, 3u);
    }
}

/// A circuit of random gates on `qubits` (ORACLEs, TOFFOLIs and controlled gates
/// among them), with a nested sub-circuit that is daggered and controlled itself.
QCircuit random_marked_circuit(std::mt19937_64 &rng, const Qubits &qubits, qsize_t extra_control)
{
    QCircuit inner;
    for (int i = 0; i < 4; ++i)
        inner << TestSupport::random_gate(rng, qubits, 3, 1, true);
    inner.toggle_dagger();
    inner.add_controls({extra_control});
    QCircuit circuit;
    for (int i = 0; i < 5; ++i)
        circuit << TestSupport::random_gate(rng, qubits, 3, 2, true);
    circuit << inner << QGate(TOFFOLI_GATE, {qubits[2], qubits[0], qubits[1]}, {})
            << QGate(TOFFOLI_GATE, {qubits[1], qubits[3], qubits[0]}, {}).control({qubits[2]});
    circuit << dag_test::barrier({qubits[0], qubits[1], qubits[3]});
    for (int i = 0; i < 3; ++i)
        circuit << TestSupport::random_gate(rng, qubits, 3, 2, true);
    return circuit;
}

TEST(InitPassOperate, CircuitsWithAndWithoutMarksExpandToTheSameUnitary)
{
    std::mt19937_64 rng(1405);
    const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {});
    const Qubits qubits = {0, 1, 2, 3};
    // Qubit 4 controls the nested circuit; qubit 5 the whole circuit when marked.
    constexpr qsize_t n = 6;
    for (int trial = 0; trial < 6; ++trial) {
        QCircuit circuit = random_marked_circuit(rng, qubits, 4);
        const bool dagger = trial % 2 == 1, controlled = trial % 3 != 0;
        if (dagger)
            circuit.toggle_dagger();
        if (controlled)
            circuit.add_controls({5});
        const std::string what = "trial " + std::to_string(trial);

        const QCircuit expanded = expand_multi_qubit_gates(circuit);
        EXPECT_TRUE(expanded.dagger_marks().empty()) << what;
        EXPECT_TRUE(expanded.control_marks().empty()) << what;
        const std::vector<QGate> gates = expanded.gate_operations(false);
        std::size_t barriers = 0;
        for (const QGate &g : gates) {
            if (g.gate_type() == BARRIER_GATE) {
                ++barriers;
                continue;
            }
            EXPECT_LE(g.all_qubits_num(), 2u) << what << ": " << circuit_test::describe(g);
        }
        EXPECT_EQ(barriers, 1u) << what;
        EXPECT_LT(exact_deviation(dense_unitary(expanded, n), dense_unitary(circuit, n)), 1e-9) << what;

        // operate: the expanded gates as vertices 0, 1, 2, ... without edges. The
        // two-qubit decomposer draws random combinations, so the gates of a second
        // expansion may differ: compare unitaries, not gate lists.
        const DAGQCircuit dag = InitPass("default", 1).operate(circuit, param);
        qsize_t id = 0;
        for (const DagVertex &v : dag.vertices()) {
            EXPECT_EQ(v.id, id++);
            EXPECT_TRUE(v.predecessors.empty() && v.successors.empty());
            if (!is_barrier_like(v.gate)) {
                EXPECT_LE(v.gate.all_qubits_num(), 2u);
            }
        }
        EXPECT_EQ(dag.next_vertex_id, dag.size());
        EXPECT_LT(exact_deviation(dense_unitary(dag.gates(), n), dense_unitary(circuit, n)), 1e-9) << what;
    }
}

TEST(InitPassOperate, ToffoliBarrierOracleAndProjectors)
{
    // A TOFFOLI without controls becomes the Toffoli sequence on its stored
    // order, the last qubit as target; a wide barrier stays in place.
    QCircuit circuit;
    circuit << h_gate(0) << QGate(TOFFOLI_GATE, {2, 0, 1}, {}) << dag_test::barrier({0, 1, 2}) << cnot_gate(1, 2);
    std::vector<QGate> expected = {h_gate(0)};
    const std::vector<QGate> sequence = toffoli_sequence(2, 0, 1);
    expected.insert(expected.end(), sequence.begin(), sequence.end());
    expected.push_back(dag_test::barrier({0, 1, 2}));
    expected.push_back(cnot_gate(1, 2));
    EXPECT_EQ(circuit_test::describe(expand_multi_qubit_gates(circuit).gate_operations(false)),
              circuit_test::describe(expected));

    // An ORACLE on unsorted qubits, daggered, with and without a control.
    std::mt19937_64 rng(1406);
    for (const Qubits &ctl : {Qubits{}, Qubits{1}}) {
        QGate oracle(haar_unitary(8, rng), {3, 0, 2});
        oracle.set_control(ctl);
        oracle.set_dagger(true);
        QCircuit c;
        c << oracle;
        const QCircuit expanded = expand_multi_qubit_gates(c);
        for (const QGate &g : expanded.gate_operations(false))
            EXPECT_LE(g.all_qubits_num(), 2u);
        EXPECT_LT(exact_deviation(dense_unitary(expanded, 4), dense_unitary({oracle}, 4)), 1e-9) << ctl.size();
    }

    // Projectors have no unitary expansion: refused, as in the graph form.
    for (const QGate &gate : {QGate(P1_GATE, {0}, {1, 2}, {}), QGate(P00_GATE, {0, 1}, {2}, {})}) {
        QCircuit c;
        c << gate;
        try {
            expand_multi_qubit_gates(c);
            ADD_FAILURE() << "no error for " << circuit_test::describe(gate);
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "InitPass: the projector " + gate.name() +
                                                 " on 3 qubits has no exact expansion into unitary gates.");
        }
    }
}

} // namespace
