// Two-qubit block synthesis and the level-2 optimisation: the documented block
// cases, the linear algebra of the product test, and random programs with
// measurements and barriers whose optimised form must compute the same thing
// (dense unitary up to a global phase; with measurements, the same outcomes from
// the reference simulator under the same draws and the same final state).

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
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
#include "Support/ReferenceSimulator.h"
#include "Transpiler/DagTestUtils.h"
#include "Transpiler/DefaultTranspilationPasses.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/Transpile.h"
#include "Utils/SynthesisPrecision.h"

namespace {

using namespace Hexlume;
using TestSupport::dense_unitary;
using TestSupport::equal_up_to_phase;

TranspilationParameter level(int optimization_level)
{
    return TranspilationParameter({}, "default", "default", "decay", "default", "default", "default",
                                  optimization_level, {});
}

/// The synthesis of the one block of `gates` (the first block found).
struct Synthesis {
    std::vector<QGate> gates;
    bool flagged;
};

Synthesis synthesize_first_block(const std::vector<QGate> &gates)
{
    const DAGQCircuit dag = dag_test::graph_of(gates);
    const std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
    EXPECT_FALSE(blocks.empty());
    std::vector<QCircuit> results(blocks.size());
    BlockFlags flags(blocks.size(), 0);
    unitary_synthesis(dag, blocks.front(), 0, results, flags);
    return {results[0].gate_operations(false), flags[0] != 0};
}

std::size_t two_qubit_count(const DAGQCircuit &dag)
{
    std::size_t count = 0;
    for (const DagVertex &v : dag.vertices())
        if (!is_barrier_like(v.gate) && v.gate.all_qubits_num() == 2)
            ++count;
    return count;
}

QMatrix2cd matrix_of(const QGate &gate) { return gate.matrix(true); }

TEST(TwoQubitBlockSynthesis, DocumentedBlocks)
{
    const QGate c01 = cnot_gate(0, 1), c10 = cnot_gate(1, 0);
    {
        const Synthesis s = synthesize_first_block({c01, c01});
        EXPECT_TRUE(s.flagged);
        EXPECT_TRUE(s.gates.empty());
    }
    {
        const Synthesis s = synthesize_first_block({h_gate(0), c01, c01, h_gate(0)});
        EXPECT_TRUE(s.flagged);
        EXPECT_TRUE(s.gates.empty());
    }
    {
        const Synthesis s = synthesize_first_block({c01, pauli_x_gate(1), c01});
        EXPECT_TRUE(s.flagged);
        ASSERT_EQ(s.gates.size(), 1u);
        EXPECT_EQ(s.gates[0].gate_type(), U4_GATE);
        EXPECT_EQ(s.gates[0].qubits(), Qubits{1});
        EXPECT_TRUE(equal_up_to_phase(QMatrixXcd(s.gates[0].matrix(true)), pauli_x_gate(0).matrix(true), 1e-12));
    }
    {
        const Synthesis s = synthesize_first_block({c01, c10, c01});
        EXPECT_TRUE(s.flagged);
        ASSERT_EQ(s.gates.size(), 1u);
        EXPECT_EQ(s.gates[0].gate_type(), ORACLE_GATE);
        EXPECT_EQ(s.gates[0].qubits(), (Qubits{0, 1}));
        EXPECT_LT((s.gates[0].oracle_matrix() - QGate(SWAP_GATE, {0, 1}, {}).matrix(true)).cwiseAbs().maxCoeff(),
                  1e-14);
    }
    const QGate cz25 = QGate(CZ_GATE, {2, 5}, {});
    EXPECT_FALSE(synthesize_first_block({cz25}).flagged);
    EXPECT_FALSE(synthesize_first_block({h_gate(2), cz25, t_gate(5)}).flagged);
}

TEST(TwoQubitBlockSynthesis, BlocksWithStopsOrProjectorsAreSkipped)
{
    const QGate c01 = cnot_gate(0, 1);
    // A block whose ids name a measurement (collect_2q_blocks never builds one).
    DAGQCircuit dag = dag_test::graph_of({c01, dag_test::measure(0, 0), c01});
    std::vector<QCircuit> results(1);
    BlockFlags flags(1, 0);
    unitary_synthesis(dag, TwoQubitBlock{{0, 1}, {0, 1, 2}}, 0, results, flags);
    EXPECT_FALSE(flags[0]);

    // A projector would end inside a unitary: never merged.
    for (int type : {P0_GATE, P1_GATE}) {
        const Synthesis s = synthesize_first_block({c01, QGate(type, {1}, {}), c01});
        EXPECT_FALSE(s.flagged) << type;
    }
    for (int type : {P00_GATE, P11_GATE}) {
        const Synthesis s = synthesize_first_block({c01, QGate(type, {0, 1}, {}), c01});
        EXPECT_FALSE(s.flagged) << type;
    }
    // An ORACLE that is not unitary, likewise.
    const Synthesis s = synthesize_first_block({c01, QGate(QMatrixXcd::Ones(4, 4), {0, 1})});
    EXPECT_FALSE(s.flagged);
}

TEST(TwoQubitBlockSynthesis, ProductAlgebra)
{
    const QMatrix2cd x = matrix_of(pauli_x_gate(0)), t = matrix_of(t_gate(0)), h = matrix_of(h_gate(0));
    const QMatrix2cd id = QMatrix2cd::Identity();
    // kron_2x2(I, X) acts on the low bit, kron_2x2(X, I) on the high bit.
    const QMatrix4cd low = kron_2x2(id, x), high = kron_2x2(x, id);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(low(i ^ 1, i), qcomplex_t(1, 0));
        EXPECT_EQ(high(i ^ 2, i), qcomplex_t(1, 0));
    }
    EXPECT_FALSE(is_product_unitary(QGate(CNOT_GATE, {0, 1}, {}).matrix(true)));
    EXPECT_TRUE(is_product_unitary(kron_2x2(h, t)));

    // X (x) T: the first row of the upper-left block is zero, the split uses the other block.
    std::mt19937_64 rng(1410);
    std::vector<QMatrix4cd> products = {kron_2x2(x, t), kron_2x2(h, t)};
    for (int i = 0; i < 5; ++i)
        products.push_back(kron_2x2(TestSupport::haar_unitary(2, rng), TestSupport::haar_unitary(2, rng)));
    for (const QMatrix4cd &u : products) {
        ASSERT_TRUE(is_product_unitary(u));
        QMatrix2cd a, b;
        split_product_unitary(u, a, b);
        EXPECT_LT((kron_2x2(a, b) - u).cwiseAbs().maxCoeff(), 1e-12);
    }
}

/// The 4x4 unitary of a gate list on qubits 0 and 1 (qubit 0 on the low bit).
QMatrixXcd block_unitary(const std::vector<QGate> &gates) { return dense_unitary(gates, 2); }

TEST(TwoQubitBlockSynthesis, BlocksNearAProductKeepTheirOperator)
{
    // CNOT, a small rotation, CNOT between random one-qubit gates: a block whose
    // entangling part is far below 1e-6. The chip may take it for a product, but
    // its factors must carry the signs of the block (they once came out with a Z
    // on one qubit); an exact synthesis keeps the rotation itself.
    std::mt19937_64 rng(1381);
    std::uniform_real_distribution<double> angle(-3, 3);
    auto u3 = [&](qsize_t q) { return u3_gate(q, angle(rng), angle(rng), angle(rng)); };
    const std::vector<std::function<std::vector<QGate>(double)>> shapes = {
        [](double t) { return std::vector<QGate>{cnot_gate(0, 1), ry_gate(1, t), cnot_gate(0, 1), rz_gate(0, t)}; },
        [](double t) { return std::vector<QGate>{cnot_gate(0, 1), rz_gate(1, t), cnot_gate(0, 1)}; },
        [](double t) { return std::vector<QGate>{cnot_gate(0, 1), rx_gate(0, t), cnot_gate(0, 1)}; },
        [](double t) { return std::vector<QGate>{QGate(CZ_GATE, {0, 1}, {}), rx_gate(1, t), QGate(CZ_GATE, {0, 1}, {})}; },
        [](double t) { return std::vector<QGate>{cnot_gate(1, 0), ry_gate(0, t), cnot_gate(1, 0)}; },
    };
    for (const double theta : {0.0, 1e-12, 1e-9, 1e-8, 4e-7, 1e-6, 3e-6, 1e-3}) {
        for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
            std::vector<QGate> gates = {u3(0), u3(1)};
            for (const QGate &g : shapes[shape](theta))
                gates.push_back(g);
            gates.push_back(u3(0));
            const QMatrixXcd expected = block_unitary(gates);
            for (const bool exact : {false, true}) {
                const SynthesisPrecisionScope precision(exact ? SynthesisPrecision::exact : SynthesisPrecision::chip);
                const Synthesis s = synthesize_first_block(gates);
                ASSERT_TRUE(s.flagged);
                const double deviation = TestSupport::deviation_up_to_phase(block_unitary(s.gates), expected);
                EXPECT_LT(deviation, exact ? 1e-13 : 1e-5)
                    << "theta " << theta << ", shape " << shape << (exact ? ", exact" : ", chip");
            }
        }
    }
}

TEST(OptimizationPassLevels, LevelsAndStages)
{
    const std::vector<QGate> gates = {cnot_gate(0, 1), cnot_gate(1, 0), cnot_gate(0, 1), h_gate(2)};
    const OptimizationPass pre("pre", 1), post("post", 1);
    EXPECT_TRUE(pre.is_pre());
    EXPECT_FALSE(post.is_pre());

    DAGQCircuit dag = dag_test::graph_of(gates);
    const dag_test::EdgePicture before = dag_test::picture(dag);
    pre.run(dag, level(0));
    EXPECT_EQ(dag_test::picture(dag), before);
    for (int bad : {3, -1}) {
        try {
            pre.run(dag, level(bad));
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "optimization_level only supports 0,1,2");
        }
    }
    EXPECT_EQ(dag_test::picture(dag), before);
    try {
        pre.operate(QCircuit(), level(2));
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "OptimizationPass::operate(const QCircuit& circuit, const "
                                         "TranspilationParameter& param) is an unimplemented function");
    }

    // Three alternating CNOTs become one ORACLE; two equal ones disappear.
    pre.run(dag, level(2));
    ASSERT_EQ(dag.size(), 2u);
    EXPECT_EQ(dag.gates()[0].gate_type(), ORACLE_GATE);
    EXPECT_EQ(dag.gates()[0].qubits(), (Qubits{0, 1}));
    DAGQCircuit pair = dag_test::graph_of({cnot_gate(0, 1), cnot_gate(0, 1)});
    pre.run(pair, level(2));
    EXPECT_TRUE(pair.empty());

    // "post" rebuilds the edges it may be handed without; with a layout found
    // and no mapping it leaves the graph alone.
    DAGQCircuit unbuilt;
    unbuilt.add_gate_vertices({cnot_gate(0, 1), cnot_gate(0, 1), h_gate(3)});
    post.run(unbuilt, level(2));
    EXPECT_EQ(unbuilt.size(), 1u);
    DAGQCircuit laid_out;
    laid_out.add_gate_vertices({cnot_gate(0, 1), cnot_gate(0, 1)});
    laid_out.layout_found = true;
    post.run(laid_out, level(2));
    EXPECT_EQ(laid_out.size(), 2u);
}

/// Random programs of one- and two-qubit gates (some controlled) with wide
/// gates, measurements and barriers on subsets of the qubits.
QProg random_program(std::mt19937_64 &rng, qsize_t n, std::size_t count, bool measurements)
{
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    QProg prog;
    std::vector<QGate> narrow = dag_test::random_program(rng, n, count, true);
    for (std::size_t i = 0; i < narrow.size(); ++i) {
        const QGate &g = narrow[i];
        if (g.gate_type() == MEASURE_GATE) {
            if (measurements)
                prog << QMeasure(g.target_ref()[0], static_cast<std::uint64_t>(g.parameter_ref()[0]));
            continue;
        }
        prog << g;
        if (i % 40 == 7)
            prog << TestSupport::random_gate(rng, all, 3, 1, true);
    }
    return prog;
}

TEST(OptimizationPassLevels, RandomProgramsKeepTheirOperation)
{
    std::mt19937_64 rng(1411);
    for (int trial = 0; trial < 4; ++trial) {
        const qsize_t n = 6 + static_cast<qsize_t>(trial);
        const std::size_t count = 300 + 60 * static_cast<std::size_t>(trial);
        for (bool measurements : {false, true}) {
            const QProg prog = random_program(rng, n, count, measurements);
            const QProg optimised = transpile(make_default_pass_list(), prog, {}, {}, 2, {});
            for (const QGate &g : optimised.gate_operations()) {
                if (!is_barrier_like(g)) {
                    EXPECT_LE(g.all_qubits_num(), 2u);
                }
            }
            if (!measurements) {
                EXPECT_TRUE(equal_up_to_phase(dense_unitary(optimised.gate_operations(), n),
                                              dense_unitary(prog.gate_operations(), n), 1e-9))
                    << n << " qubits";
                continue;
            }
            // The measurements keep their order, so the same draws give the same
            // outcomes, and the final states agree up to a phase.
            for (std::uint64_t seed = 0; seed < 3; ++seed) {
                TestSupport::ReferenceSimulator original(n, seed), rewritten(n, seed);
                original.run(prog);
                rewritten.run(optimised);
                EXPECT_EQ(original.cbits(), rewritten.cbits()) << n << " qubits, seed " << seed;
                EXPECT_TRUE(equal_up_to_phase(QMatrixXcd(rewritten.state()), QMatrixXcd(original.state()), 1e-9));
            }
        }
    }
}

TEST(OptimizationPassLevels, EveryChangingIterationLowersTheTwoQubitCount)
{
    std::mt19937_64 rng(1412);
    const std::vector<QGate> gates = dag_test::random_program(rng, 5, 400, true);
    DAGQCircuit dag = dag_test::graph_of(gates);
    int iterations = 0;
    std::size_t count = two_qubit_count(dag);
    while (OptimizationPass::optimize_two_qubit_blocks(dag)) {
        const std::size_t now = two_qubit_count(dag);
        EXPECT_LT(now, count) << "iteration " << iterations;
        count = now;
        ++iterations;
        EXPECT_EQ(dag_test::picture(dag), dag_test::picture(dag_test::graph_of(dag.gates())));
    }
    EXPECT_GE(iterations, 1);
}

TEST(OptimizationPassLevels, NothingMergesAcrossAMeasurementOrABarrier)
{
    // X(0), CNOT(0,1), H(0), CNOT(1,2), then a stop on qubit 2, then CNOT(0,1):
    // qubit 2 holds 1 before the stop, whatever comes after.
    auto program = [](bool barrier) {
        QProg p;
        p << pauli_x_gate(0) << cnot_gate(0, 1) << h_gate(0) << cnot_gate(1, 2);
        if (barrier)
            p << QGate(BARRIER_GATE, {2}, {});
        else
            p << QMeasure(2, 0);
        p << cnot_gate(0, 1);
        return p;
    };
    const QProg measured = transpile(make_default_pass_list(), program(false), {}, {}, 2, {});
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        TestSupport::ReferenceSimulator sim(3, seed);
        sim.run(measured);
        EXPECT_EQ(sim.cbits().at(0), 1) << seed;
    }
    const QProg barrier = program(true);
    const QProg kept = transpile(make_default_pass_list(), barrier, {}, {}, 2, {});
    TestSupport::ReferenceSimulator expected(3, 0), actual(3, 0);
    expected.run(barrier);
    actual.run(kept);
    EXPECT_TRUE(equal_up_to_phase(QMatrixXcd(actual.state()), QMatrixXcd(expected.state()), 1e-12));
}

/// The graph's vertices in list order: ids 0, 1, 2, ... and no edges.
void expect_fresh_list_without_edges(const DAGQCircuit &dag, const std::string &what)
{
    qsize_t id = 0;
    for (const DagVertex &v : dag.vertices()) {
        EXPECT_EQ(v.id, id++) << what;
        EXPECT_TRUE(v.predecessors.empty() && v.successors.empty()) << what;
    }
    // An empty list is left as the cancellation left it.
    if (!dag.empty()) {
        EXPECT_EQ(dag.next_vertex_id, dag.size()) << what;
    }
}

TEST(OptimizationPassLevelOne, DocumentedCases)
{
    const QGate c01 = cnot_gate(0, 1), c10 = cnot_gate(1, 0);
    QGate s_dagger = s_gate(0);
    s_dagger.set_dagger(true);
    const QGate barrier0 = dag_test::barrier({0});
    const QGate measure0 = dag_test::measure(0, 0);
    struct Case {
        std::string what;
        std::vector<QGate> gates;
        std::vector<QGate> expected; // U4 gates stand for the product on their qubit
    };
    const QGate u0 = QGate(U4_GATE, {0}, {0, 0, 0, 0}), u1 = QGate(U4_GATE, {1}, {0, 0, 0, 0});
    QMatrixXcd keep_zero = QMatrixXcd::Zero(2, 2); // diag(1, 0), a projector as an ORACLE
    keep_zero(0, 0) = 1;
    const QGate oracle = matrix_gate({0}, keep_zero);
    const std::vector<Case> cases = {
        {"three CNOTs keep the first", {c01, c01, c01}, {c01}},
        {"four CNOTs cancel", {c01, c01, c01, c01}, {}},
        {"alternating CNOTs stay", {c01, c10, c01}, {c01, c10, c01}},
        {"H H is dropped, X fused at the end", {h_gate(0), h_gate(0), pauli_x_gate(1)}, {u1}},
        {"S then S dagger vanish", {s_gate(0), s_dagger}, {}},
        {"T around a CNOT", {t_gate(0), c01, t_gate(0)}, {u0, c01, u0}},
        {"H before a measurement", {h_gate(0), measure0}, {u0, measure0}},
        {"H on both sides of a barrier", {h_gate(0), barrier0, h_gate(0)}, {u0, barrier0, u0}},
        {"a measurement splits a CNOT pair", {c01, dag_test::measure(1, 0), c01}, {c01, dag_test::measure(1, 0), c01}},
        {"a barrier splits a CNOT pair", {c01, dag_test::barrier({0, 1}), c01}, {c01, dag_test::barrier({0, 1}), c01}},
        {"a gate between splits a CNOT pair", {c01, h_gate(1), c01}, {c01, u1, c01}},
        {"a group ends where the qubits change", {c01, c01, c01, c10, c10, cnot_gate(0, 2)},
         {c01, cnot_gate(0, 2)}},
        // A projector is not unitary: never fused into a U4.
        {"a projector stops the fusion", {h_gate(0), QGate(P0_GATE, {0}, {}), h_gate(0)},
         {u0, QGate(P0_GATE, {0}, {}), u0}},
        // Nor is an ORACLE built from a matrix that is not unitary.
        {"a non-unitary ORACLE ends the run", {h_gate(0), oracle}, {u0, oracle}},
        {"a non-unitary ORACLE stops the fusion", {h_gate(0), oracle, h_gate(0)}, {u0, oracle, u0}},
    };
    const OptimizationPass pre("pre", 1), post("post", 1);
    for (const Case &c : cases) {
        for (const OptimizationPass *pass : {&pre, &post}) {
            DAGQCircuit dag = dag_test::graph_of(c.gates);
            dag.qubit_mapping = {{0, 1}};
            pass->run(dag, level(1));
            const std::string what = c.what + " (" + pass->name() + ")";
            EXPECT_EQ(circuit_test::describe(dag.gates()), circuit_test::describe(c.expected)) << what;
            expect_fresh_list_without_edges(dag, what);
            EXPECT_EQ(dag.qubit_mapping, (std::unordered_map<int, int>{{0, 1}})) << what;
            // Each U4 is the product it replaces, global phase included.
            const std::vector<QGate> after = dag.gates();
            for (std::size_t i = 0; i < after.size(); ++i) {
                if (after[i].gate_type() != U4_GATE)
                    continue;
                QMatrixXcd product = QMatrixXcd::Identity(2, 2);
                const qsize_t q = after[i].target_ref()[0];
                // The one-qubit gates on q of the input between the same two stops.
                std::size_t before_stops = 0;
                // Every ORACLE of the cases is the non-unitary one.
                const auto is_stop = [](const QGate &g) {
                    return g.all_qubits_num() > 1 || is_barrier_like(g) || g.gate_type() == P0_GATE ||
                           g.gate_type() == ORACLE_GATE;
                };
                for (std::size_t j = 0; j < i; ++j)
                    before_stops += is_stop(after[j]);
                std::size_t stops = 0;
                for (const QGate &g : c.gates) {
                    const bool stop = is_stop(g);
                    if (stop)
                        ++stops;
                    else if (stops == before_stops && g.target_ref()[0] == q)
                        product = g.matrix(true) * product;
                }
                EXPECT_LT((QMatrixXcd(after[i].matrix(true)) - product).cwiseAbs().maxCoeff(), 1e-12) << what;
            }
        }
    }
    DAGQCircuit empty;
    OptimizationPass::fuse_single_qubit_runs(empty);
    EXPECT_TRUE(empty.empty());
}

/// Each measurement, barrier, ECHO or IDLE replaced by its own Haar-random
/// unitary on its qubits: any gate moved across one changes the product.
std::vector<QGate> stops_as_random_unitaries(const std::vector<QGate> &gates, std::mt19937_64 seeded)
{
    std::vector<QGate> out;
    for (const QGate &g : gates) {
        if (!is_barrier_like(g)) {
            out.push_back(g);
            continue;
        }
        const Qubits qubits = g.all_qubits();
        out.push_back(QGate(TestSupport::haar_unitary(Eigen::Index{1} << qubits.size(), seeded), qubits));
    }
    return out;
}

std::vector<QGate> stops_of(const std::vector<QGate> &gates)
{
    std::vector<QGate> stops;
    for (const QGate &g : gates)
        if (is_barrier_like(g))
            stops.push_back(g);
    return stops;
}

TEST(OptimizationPassLevelOne, RandomProgramsKeepTheirUnitaryBetweenStops)
{
    std::mt19937_64 rng(1414);
    std::size_t cancelled = 0;
    for (int trial = 0; trial < 12; ++trial) {
        const qsize_t n = 3 + static_cast<qsize_t>(trial % 3);
        // Random programs with every CNOT repeated up to three times, so that runs form.
        std::vector<QGate> gates;
        for (const QGate &g : dag_test::random_program(rng, n, 50, true)) {
            gates.push_back(g);
            if (g.gate_type() == CNOT_GATE)
                gates.insert(gates.end(), std::uniform_int_distribution<int>(0, 3)(rng), g);
        }
        DAGQCircuit dag = dag_test::graph_of(gates);
        OptimizationPass("pre", 1).run(dag, level(1));
        const std::vector<QGate> after = dag.gates();
        const std::string what = "trial " + std::to_string(trial);
        expect_fresh_list_without_edges(dag, what);

        // The stops stay, in their order; every other gate acts on two qubits or is
        // a U4, and no U4 follows another on its qubit without a stop or a
        // two-qubit gate between.
        EXPECT_EQ(circuit_test::describe(stops_of(after)), circuit_test::describe(stops_of(gates))) << what;
        std::vector<int> last_u4(n, 0);
        for (const QGate &g : after) {
            if (is_barrier_like(g) || g.all_qubits_num() != 1) {
                for (qsize_t q : g.all_qubits())
                    last_u4[q] = 0;
                continue;
            }
            EXPECT_EQ(g.gate_type(), U4_GATE) << what;
            EXPECT_EQ(last_u4[g.target_ref()[0]]++, 0) << what << ": two U4 in a row";
        }
        auto cnots = [](const std::vector<QGate> &list) {
            return std::count_if(list.begin(), list.end(), [](const QGate &g) { return g.gate_type() == CNOT_GATE; });
        };
        EXPECT_LE(cnots(after), cnots(gates));
        cancelled += static_cast<std::size_t>(cnots(gates) - cnots(after));

        const std::mt19937_64 stop_seed(static_cast<std::uint64_t>(trial));
        EXPECT_TRUE(equal_up_to_phase(dense_unitary(stops_as_random_unitaries(after, stop_seed), n),
                                      dense_unitary(stops_as_random_unitaries(gates, stop_seed), n), 1e-9))
            << what;

        // With the measurements simulated: the same outcomes under the same draws.
        for (std::uint64_t seed = 0; seed < 2; ++seed) {
            TestSupport::ReferenceSimulator original(n, seed), rewritten(n, seed);
            original.apply(gates);
            rewritten.apply(after);
            EXPECT_EQ(original.cbits(), rewritten.cbits()) << what;
            EXPECT_TRUE(equal_up_to_phase(QMatrixXcd(rewritten.state()), QMatrixXcd(original.state()), 1e-9))
                << what;
        }
    }
    EXPECT_GT(cancelled, 10u);
}

TEST(OptimizationPassLevelOne, TheDefaultListAtLevelOneKeepsWhatTheProgramComputes)
{
    std::mt19937_64 rng(1415);
    constexpr qsize_t n = 5;
    const QProg prog = random_program(rng, n, 120, true);
    const QProg optimised = transpile(make_default_pass_list(), prog, {}, {}, 1, {});
    for (const QGate &g : optimised.gate_operations()) {
        if (!is_barrier_like(g)) {
            EXPECT_LE(g.all_qubits_num(), 2u);
        }
    }
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
        TestSupport::ReferenceSimulator original(n, seed), rewritten(n, seed);
        original.run(prog);
        rewritten.run(optimised);
        EXPECT_EQ(original.cbits(), rewritten.cbits()) << seed;
        EXPECT_TRUE(equal_up_to_phase(QMatrixXcd(rewritten.state()), QMatrixXcd(original.state()), 1e-9)) << seed;
    }
}

TEST(OptimizationPassWorkers, PartitionAndThreshold)
{
    EXPECT_EQ(kSynthesisThreadThreshold, 1000u); // 999 blocks stay on the calling thread
    for (std::size_t n : {std::size_t{1000}, std::size_t{1003}, std::size_t{999}}) {
        const auto parts = partition_synthesis_blocks(n);
        ASSERT_EQ(parts.size(), 4u);
        std::vector<int> seen;
        const int share = static_cast<int>(n / 4);
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < share; ++i)
                EXPECT_EQ(parts[t][static_cast<std::size_t>(i)], t * share + i);
            const bool extra = static_cast<std::size_t>(4 * share + t) < n;
            ASSERT_EQ(parts[t].size(), static_cast<std::size_t>(share + (extra ? 1 : 0)));
            if (extra) {
                EXPECT_EQ(parts[t].back(), 4 * share + t);
            }
            seen.insert(seen.end(), parts[t].begin(), parts[t].end());
        }
        std::sort(seen.begin(), seen.end());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_EQ(seen[i], static_cast<int>(i));
    }
    const auto parts = partition_synthesis_blocks(1003);
    EXPECT_EQ(parts[0].back(), 1000);
    EXPECT_EQ(parts[1].back(), 1001);
    EXPECT_EQ(parts[2].back(), 1002);
    EXPECT_EQ(parts[3].size(), 250u);
}

TEST(OptimizationPassWorkers, WorkersSynthesiseAtTheCallersPrecision)
{
    // From 1000 blocks on the synthesis runs on worker threads. Each block is a
    // CNOT, RY(4e-7), CNOT between random one-qubit gates, which a chip takes for
    // a product: inside an exact synthesis every worker must keep the rotation.
    std::mt19937_64 rng(1436);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::vector<QGate> gates;
    for (qsize_t b = 0; b < 1200; ++b) {
        const qsize_t lo = b % 2, hi = lo + 1; // (0, 1) and (1, 2) in turn: a new block each time
        for (qsize_t q : {lo, hi})
            gates.push_back(u3_gate(q, angle(rng), angle(rng), angle(rng)));
        gates.push_back(cnot_gate(lo, hi));
        gates.push_back(ry_gate(hi, 4e-7));
        gates.push_back(cnot_gate(lo, hi));
    }
    const DAGQCircuit dag = dag_test::graph_of(gates);
    const std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
    ASSERT_GE(blocks.size(), kSynthesisThreadThreshold);

    const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
    std::vector<QCircuit> results(blocks.size());
    BlockFlags flags(blocks.size(), 0);
    synthesize_blocks(dag, blocks, results, flags, true);
    double worst = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_TRUE(flags[i]) << "block " << i;
        std::vector<QGate> block;
        for (qsize_t id : blocks[i].ids)
            block.push_back(dag.vertex_index[id]->gate);
        worst = std::max(worst, TestSupport::deviation_up_to_phase(dense_unitary(results[i].gate_operations(false), 3),
                                                                   dense_unitary(block, 3)));
    }
    EXPECT_LT(worst, 1e-13);
}

TEST(OptimizationPassWorkers, WorkersGiveTheCallingThreadsResultAndPassErrorsBack)
{
    std::mt19937_64 rng(1413);
    std::vector<QGate> gates = dag_test::random_program(rng, 16, 6000, false);
    const DAGQCircuit dag = dag_test::graph_of(gates);
    std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
    ASSERT_GE(blocks.size(), 1000u);

    std::vector<QCircuit> alone(blocks.size()), together(blocks.size());
    BlockFlags alone_flags(blocks.size(), 0), together_flags(blocks.size(), 0);
    synthesize_blocks(dag, blocks, alone, alone_flags, false);
    synthesize_blocks(dag, blocks, together, together_flags, true);
    EXPECT_EQ(alone_flags, together_flags);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto a = alone[i].gate_operations(false), b = together[i].gate_operations(false);
        ASSERT_EQ(a.size(), b.size()) << "block " << i;
        for (std::size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(circuit_test::describe(a[k]), circuit_test::describe(b[k]));
            EXPECT_EQ(a[k].matrix(true), b[k].matrix(true));
        }
    }

    // A block that names a gate off its qubits fails inside a worker; the error
    // reaches this thread after every worker has ended.
    TwoQubitBlock &bad = blocks[blocks.size() - 2];
    for (const DagVertex &v : dag.vertices()) {
        if (v.gate.all_qubits_num() == 1 &&
            std::find(bad.qubits.begin(), bad.qubits.end(), v.gate.target_ref()[0]) == bad.qubits.end()) {
            bad.ids.push_back(v.id);
            break;
        }
    }
    bad.ids.insert(bad.ids.begin(), bad.ids.front()); // two two-qubit gates at least
    std::vector<QCircuit> results(blocks.size());
    BlockFlags flags(blocks.size(), 0);
    try {
        synthesize_blocks(dag, blocks, results, flags, true);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "unitary_synthesis error");
    }
}

} // namespace
