// The simulator's road above 17 qubits: programs with multi-controlled gates,
// TOFFOLIs, wide ORACLEs and runs of two-qubit gates are transpiled and fused,
// and must end in the reference simulator's state up to a global phase; with
// measurements in the middle, counts must follow the reference probabilities.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Support/GateAction.h"
#include "Support/PinnedDiagonalizationSeed.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/ReferenceSimulator.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using Amplitudes = std::vector<std::complex<double>>;

Eigen::VectorXcd to_vector(const Amplitudes &a)
{
    return Eigen::Map<const Eigen::VectorXcd>(a.data(), static_cast<Eigen::Index>(a.size()));
}

::testing::AssertionResult states_equal_up_to_phase(const Eigen::VectorXcd &actual, const Eigen::VectorXcd &expected,
                                                    double tolerance)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
    const std::complex<double> overlap = expected.dot(actual); // <expected|actual>
    const std::complex<double> phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : 1.0;
    const double deviation = (actual - phase * expected).cwiseAbs().maxCoeff();
    if (deviation <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest deviation up to a global phase " << deviation;
}

/// Runs of neighbouring two-qubit gates with one-qubit gates between them, and
/// now and then a multi-controlled gate, a TOFFOLI or an ORACLE on 3-4 qubits.
QProg wide_random_program(qsize_t n, std::size_t count, std::mt19937_64 &rng)
{
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    QProg prog;
    for (std::size_t i = 0; i < count; ++i) {
        const qsize_t a = rng() % (n - 1);
        switch (i % 12) {
        case 3: {
            Qubits q = all;
            std::shuffle(q.begin(), q.end(), rng);
            prog << QGate(TOFFOLI_GATE, Qubits(q.begin(), q.begin() + 3), {});
            break;
        }
        case 6: {
            Qubits q = all;
            std::shuffle(q.begin(), q.end(), rng);
            const std::size_t width = 3 + rng() % 2;
            prog << QGate(TestSupport::haar_unitary(Eigen::Index{1} << width, rng),
                          Qubits(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(width)));
            break;
        }
        case 9:
            prog << TestSupport::random_gate(rng, all, 2, 3);
            break;
        default:
            prog << cnot_gate(a, a + 1) << ry_gate(a, 0.1 * static_cast<double>(i % 7)) << rz_gate(a + 1, 0.3)
                 << QGate(CZ_GATE, {a, a + 1}, {});
            break;
        }
    }
    return prog;
}

TEST(LargeProgramRoad, RandomWideProgramsEndInTheReferenceState)
{
    std::mt19937_64 rng(1420);
    for (qsize_t n : {18u, 20u}) {
        QProg prog = wide_random_program(n, 48, rng);
        prog << h_gate(n - 1);
        ASSERT_EQ(prog.qubits_num(), n);
        const std::uint64_t prepared = large_program_fusion_count();
        CPUQVM<double> qvm;
        qvm.run_program(prog, 1, NoiseModel());
        EXPECT_EQ(large_program_fusion_count(), prepared + 1);

        TestSupport::ReferenceSimulator reference(n, 0);
        reference.run(prog);
        EXPECT_TRUE(states_equal_up_to_phase(to_vector(qvm.get_state()), reference.state(), 1e-10)) << n;
    }
}

/// Probability of every classical-bit string (highest bit first) of a program
/// whose measurements may stand between gates, by following both outcomes of
/// every measurement.
void outcome_probabilities(const std::vector<QProgNode> &nodes, std::size_t from, Eigen::VectorXcd state,
                           double weight, std::map<std::uint64_t, int> bits,
                           std::map<std::string, double> &distribution)
{
    for (std::size_t i = from; i < nodes.size(); ++i) {
        if (nodes[i].index() == QProgNode::GATE) {
            TestSupport::apply_action(TestSupport::gate_action(std::get<QProgNode::GATE>(nodes[i])), state);
            continue;
        }
        const QMeasure &m = std::get<QMeasure>(nodes[i]);
        for (int outcome = 0; outcome < 2; ++outcome) {
            Eigen::VectorXcd branch = state;
            for (Eigen::Index k = 0; k < branch.size(); ++k)
                if (static_cast<int>((k >> m.qubit()) & 1) != outcome)
                    branch(k) = 0;
            const double p = branch.squaredNorm();
            if (p < 1e-14)
                continue;
            auto next_bits = bits;
            next_bits[m.cbit().index] = outcome;
            outcome_probabilities(nodes, i + 1, branch / std::sqrt(p), weight * p, next_bits, distribution);
        }
        return;
    }
    std::string key;
    for (auto it = bits.rbegin(); it != bits.rend(); ++it)
        key += static_cast<char>('0' + it->second);
    distribution[key] += weight;
}

/// Seeds the process's draw engine while alive and then puts its state back:
/// the engine seeds itself from the clock, so unpinned counts would differ on
/// every run and a bound of 5 sigma over many keys fails now and then.
class PinnedDrawEngine {
public:
    explicit PinnedDrawEngine(std::uint64_t seed) : m_saved(random_engine()) { random_engine().seed(seed); }
    ~PinnedDrawEngine() { random_engine() = m_saved; }
    PinnedDrawEngine(const PinnedDrawEngine &) = delete;
    PinnedDrawEngine &operator=(const PinnedDrawEngine &) = delete;

private:
    DrawEngine m_saved;
};

TEST(LargeProgramRoad, MidCircuitMeasurementsFollowTheReferenceProbabilities)
{
    const PinnedDrawEngine pin(1431);
    // The same program at 17 and at 18 qubits: a qubit measured and then acted on.
    for (qsize_t top : {16u, 17u}) {
        QProg prog;
        prog << h_gate(0) << ry_gate(top, 1.1) << cnot_gate(0, 3) << QMeasure(top, 0)
             << QGate(TOFFOLI_GATE, {0, top, 5}, {}) << pauli_x_gate(top).control({0, 3}) << ry_gate(5, 0.4)
             << QMeasure(5, 1) << QMeasure(top, 2);
        const std::uint64_t prepared = large_program_fusion_count();
        constexpr std::uint64_t kShots = 60;
        CPUQVM<double> qvm;
        qvm.run_program(prog, kShots, NoiseModel());
        EXPECT_EQ(large_program_fusion_count(), prepared + (top == 17 ? 1 : 0));
        EXPECT_FALSE(qvm.get_sample_at_end());

        std::map<std::string, double> expected;
        Eigen::VectorXcd zero = Eigen::VectorXcd::Zero(Eigen::Index{1} << (top + 1));
        zero(0) = 1;
        outcome_probabilities(prog.operations(), 0, zero, 1.0, {}, expected);
        ASSERT_EQ(qvm.result.shots, kShots);
        std::uint64_t total = 0;
        for (const auto &[key, count] : qvm.result.counts) {
            EXPECT_TRUE(expected.count(key)) << "unexpected key " << key;
            total += count;
        }
        EXPECT_EQ(total, kShots);
        for (const auto &[key, p] : expected) {
            const auto it = qvm.result.counts.find(key);
            const double count = it == qvm.result.counts.end() ? 0.0 : static_cast<double>(it->second);
            const double sigma = std::sqrt(static_cast<double>(kShots) * p * (1 - p));
            EXPECT_LE(std::abs(count - static_cast<double>(kShots) * p), 5 * sigma + 1e-9)
                << top + 1 << " qubits, key " << key << " p = " << p;
        }
    }
}

TEST(LargeProgramRoad, ControlledBlockOfTheXYClassKeepsItsPhaseForEverySeed)
{
    // U is locally equivalent to exp(0.3i(XX + YY)); under a control, a sign its
    // synthesis lost would become a relative phase (the sign of <X0> flips). For
    // this U, 12 of these 40 diagonalisation seeds once took that path.
    std::mt19937_64 rng(1429);
    auto local = [&rng] { return TestSupport::random_local_unitary(rng); };
    QMatrixXcd xy = QMatrixXcd::Identity(4, 4);
    xy(1, 1) = xy(2, 2) = std::cos(0.6);
    xy(1, 2) = xy(2, 1) = std::complex<double>(0, std::sin(0.6));
    const QMatrixXcd right = local();
    const QMatrixXcd left = local();
    const double phase = std::uniform_real_distribution<double>(-M_PI, M_PI)(rng);
    const QMatrixXcd u = std::polar(1.0, phase) * left * xy * right;

    constexpr qsize_t n = 18;
    QProg prog;
    prog << h_gate(0) << h_gate(1) << h_gate(2) << QGate(u, {1, 2}).control({0}) << h_gate(n - 1);
    ASSERT_EQ(prog.qubits_num(), n);
    TestSupport::ReferenceSimulator reference(n, 0);
    reference.run(prog);

    TestSupport::PinnedDiagonalizationSeed pin(0);
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        pin.reseed(seed);
        const std::uint64_t prepared = large_program_fusion_count();
        CPUQVM<double> qvm;
        qvm.run_program(prog, 1, NoiseModel());
        ASSERT_EQ(large_program_fusion_count(), prepared + 1);
        EXPECT_TRUE(states_equal_up_to_phase(to_vector(qvm.get_state()), reference.state(), 1e-10)) << seed;
    }
}

TEST(LargeProgramRoad, WideCircuitsAppliedToAnyState)
{
    constexpr qsize_t n = 18;
    std::mt19937_64 rng(1421);
    QCircuit circuit;
    while (circuit.gate_operations().size() < 990)
        circuit << cnot_gate(3, 4) << rz_gate(4, 0.2) << cnot_gate(3, 4) << h_gate(rng() % n);
    circuit << QGate(TOFFOLI_GATE, {17, 2, 9}, {}) << pauli_z_gate(0).control({5, 6, 7})
            << QGate(TestSupport::haar_unitary(8, rng), {1, 8, 12});
    while (circuit.gate_operations().size() < 1001)
        circuit << t_gate(rng() % n);
    ASSERT_EQ(circuit.gate_operations().size(), 1001u);
    ASSERT_TRUE(circuit_needs_preparation(circuit));

    Eigen::VectorXcd start = Eigen::VectorXcd::Random(Eigen::Index{1} << n);
    start.normalize();
    TestSupport::ReferenceSimulator reference(n, 0);
    reference.set_state(start);
    for (const QGate &g : circuit.gate_operations())
        reference.apply(g);

    CPUQVM<double> qvm;
    qvm.set_init_state(Amplitudes(start.data(), start.data() + start.size()));
    const std::uint64_t prepared = large_program_fusion_count();
    qvm.apply_circuit(circuit);
    EXPECT_EQ(large_program_fusion_count(), prepared + 1);
    EXPECT_TRUE(states_equal_up_to_phase(to_vector(qvm.get_state()), reference.state(), 1e-10));
}

/// A gate the expansion cannot turn exactly into unitary one- and two-qubit
/// gates, or that the fusion into dense blocks cannot take.
struct Uncarried {
    std::string name;
    QGate gate;
    // Also tried in a circuit long enough to be prepared: its thousand gates then
    // run one by one, so only the fixture is.
    bool in_long_circuit;
};

std::vector<Uncarried> gates_the_road_cannot_carry()
{
    std::mt19937_64 rng(1422);
    QMatrixXcd drifted = TestSupport::haar_unitary(8, rng);
    drifted(0, 0) += 0.3;
    QMatrixXcd skewed = TestSupport::haar_unitary(4, rng);
    skewed(1, 2) *= 1.5;
    QMatrixXcd keep_zero = QMatrixXcd::Zero(2, 2); // diag(1, 0)
    keep_zero(0, 0) = 1;
    return {
        {"P1 on 0 controlled by 1 and 2", QGate(P1_GATE, {0}, {1, 2}, {}), true},
        {"daggered P0 under three controls", QGate(P0_GATE, {3}, {0, 1, 2}, {}).dagger(), false},
        {"P00 under one control", QGate(P00_GATE, {1, 0}, {2}, {}), false},
        {"P11 under two controls", QGate(P11_GATE, {3, 1}, {0, 2}, {}), false},
        {"non-unitary one-target ORACLE under two controls", matrix_gate({0}, keep_zero).control({1, 2}), false},
        {"non-unitary ORACLE alone on one qubit", matrix_gate({2}, keep_zero), false},
        {"non-unitary two-qubit ORACLE", matrix_gate({2, 0}, skewed), false},
        {"non-unitary three-qubit ORACLE", matrix_gate({2, 0, 3}, drifted), false},
    };
}

/// H on qubits 0-3, `gate`, RY on qubit 2, then I on the last qubit so that the
/// program has `n` qubits.
QProg program_around(const QGate &gate, qsize_t n)
{
    QProg prog;
    prog << h_gate(0) << h_gate(1) << h_gate(2) << h_gate(3) << gate << ry_gate(2, 0.7);
    prog << QGate(I_GATE, {n - 1}, {});
    return prog;
}

TEST(LargeProgramRoad, WhatTheExpansionCannotCarryRunsAt18AsAt17)
{
    for (const auto &[name, gate, in_long_circuit] : gates_the_road_cannot_carry()) {
        CPUQVM<double> small;
        small.run_program(program_around(gate, 17), 1, NoiseModel());
        const std::uint64_t prepared = large_program_fusion_count();
        CPUQVM<double> large;
        const QProg prog = program_around(gate, 18);
        ASSERT_NO_THROW(large.run_program(prog, 1, NoiseModel())) << name;
        EXPECT_EQ(large_program_fusion_count(), prepared) << name << ": prepared";

        // The 18-qubit state is the 17-qubit one with the last qubit at |0>.
        Eigen::VectorXcd expected = Eigen::VectorXcd::Zero(Eigen::Index{1} << 18);
        expected.head(Eigen::Index{1} << 17) = to_vector(small.get_state());
        EXPECT_LT((to_vector(large.get_state()) - expected).cwiseAbs().maxCoeff(), 1e-14) << name;
        TestSupport::ReferenceSimulator reference(18, 0);
        reference.run(prog);
        EXPECT_LT((to_vector(large.get_state()) - reference.state()).cwiseAbs().maxCoeff(), 1e-12) << name;
    }

    // The controlled projector removes the eighth of the norm where qubits 1 and
    // 2 are set and qubit 0 is not.
    CPUQVM<double> qvm;
    qvm.run_program(program_around(QGate(P1_GATE, {0}, {1, 2}, {}), 18), 1, NoiseModel());
    EXPECT_NEAR(to_vector(qvm.get_state()).squaredNorm(), 0.875, 1e-12);

    // Projectors on one and two qubits and unitary ORACLEs are still prepared.
    std::mt19937_64 rng(1424);
    for (const QGate &gate : {QGate(P0_GATE, {0}, {1}, {}), QGate(P11_GATE, {0, 2}, {}),
                              matrix_gate({3, 1, 0}, TestSupport::haar_unitary(8, rng))}) {
        const QProg prog = program_around(gate, 18);
        const std::uint64_t prepared = large_program_fusion_count();
        CPUQVM<double> large;
        large.run_program(prog, 1, NoiseModel());
        EXPECT_EQ(large_program_fusion_count(), prepared + 1) << gate.name();
        TestSupport::ReferenceSimulator reference(18, 0);
        reference.run(prog);
        EXPECT_TRUE(states_equal_up_to_phase(to_vector(large.get_state()), reference.state(), 1e-10)) << gate.name();
    }
}

TEST(LargeProgramRoad, WideCircuitsTheExpansionCannotCarryAreAppliedAsTheyStand)
{
    constexpr qsize_t n = 18;
    std::mt19937_64 rng(1423);
    const Amplitudes start = TestSupport::random_amplitudes(n, rng);
    for (const auto &[name, gate, in_long_circuit] : gates_the_road_cannot_carry()) {
        if (!in_long_circuit)
            continue;
        // H on every qubit and the gate, then pairs of X and CNOT that cancel
        // exactly, so that the circuit is long enough to be prepared.
        QCircuit circuit;
        for (qsize_t q = 0; q < n; ++q)
            circuit << h_gate(q);
        circuit << gate;
        TestSupport::ReferenceSimulator reference(n, 0);
        reference.set_state(to_vector(start));
        reference.apply(circuit.gate_operations());
        while (circuit.gate_operations().size() <= kFuseGateThreshold)
            circuit << pauli_x_gate(4) << pauli_x_gate(4) << cnot_gate(3, 17) << cnot_gate(3, 17);
        ASSERT_TRUE(circuit_needs_preparation(circuit));

        CPUQVM<double> qvm;
        qvm.set_init_state(start);
        const std::uint64_t prepared = large_program_fusion_count();
        ASSERT_NO_THROW(qvm.apply_circuit(circuit)) << name;
        EXPECT_EQ(large_program_fusion_count(), prepared) << name << ": prepared";
        EXPECT_LT((to_vector(qvm.get_state()) - reference.state()).cwiseAbs().maxCoeff(), 1e-12) << name;
    }
}

/// Runs `prog` from |0...0> and compares its state with the reference simulator's.
::testing::AssertionResult runs_to_the_reference_state(const QProg &prog, double tolerance)
{
    CPUQVM<double> qvm;
    qvm.run_program(prog, 1, NoiseModel());
    TestSupport::ReferenceSimulator reference(prog.qubits_num(), 0);
    reference.run(prog);
    return states_equal_up_to_phase(to_vector(qvm.get_state()), reference.state(), tolerance);
}

/// Gate for gate the same, matrix and angles to the bit.
bool same_gate(const QGate &a, const QGate &b)
{
    return a.gate_type() == b.gate_type() && a.qubits() == b.qubits() && a.control_qubits() == b.control_qubits() &&
           a.is_dagger() == b.is_dagger() && a.parameters() == b.parameters() && a.matrix(false) == b.matrix(false);
}

/// The qubits 0 .. n-2 in a random order, cut to `count`.
Qubits random_qubits(qsize_t n, std::size_t count, std::mt19937_64 &rng)
{
    Qubits q(n - 1);
    for (qsize_t i = 0; i + 1 < n; ++i)
        q[i] = i;
    std::shuffle(q.begin(), q.end(), rng);
    q.resize(count);
    return q;
}

TEST(LargeProgramRoad, GatesOnMoreThanTwoQubitsStandAsWrittenBetweenPreparedRuns)
{
    // Taken apart, each of these becomes more dense blocks than the one pass it
    // costs as written: 200 X gates under 11 controls took seconds to prepare
    // and apply at 18 qubits, milliseconds at 17.
    constexpr qsize_t n = 18;
    std::mt19937_64 rng(1432);
    auto on = [&](std::size_t count) { return random_qubits(n, count, rng); };
    auto split = [](const Qubits &q) { return Qubits(q.begin() + 1, q.end()); };
    const Qubits x11 = on(12), u12 = on(13), ry3 = on(4), c1 = on(3), swap2 = on(4);
    const std::vector<QGate> wide = {
        pauli_x_gate(x11[0]).control(split(x11)),
        QGate(TOFFOLI_GATE, on(3), {}),
        u3_gate(u12[0], 0.3, -1.1, 2.0).control(split(u12)),
        ry_gate(ry3[0], 0.7).control(split(ry3)).dagger(),
        QGate(TestSupport::haar_unitary(4, rng), {c1[0], c1[1]}).control({c1[2]}),
        QGate(TestSupport::haar_unitary(8, rng), on(3)),
        QGate(TestSupport::haar_unitary(16, rng), on(4)),
        QGate(SWAP_GATE, {swap2[0], swap2[1]}, {swap2[2], swap2[3]}, {}),
    };
    QProg prog;
    for (const QGate &gate : wide) {
        // A run to prepare before each: CNOT, RY and RZ on neighbours among four qubits.
        for (int i = 0; i < 12; ++i) {
            const qsize_t a = rng() % 3;
            prog << cnot_gate(a, a + 1) << ry_gate(a, 0.1 * i) << rz_gate(a + 1, 0.3);
        }
        prog << gate;
    }
    prog << h_gate(n - 1);

    const std::uint64_t prepared_before = large_program_fusion_count();
    const std::vector<QGate> prepared = prepare_large_program(prog).gate_operations();
    EXPECT_EQ(large_program_fusion_count(), prepared_before + 1);
    // Each wide gate once, in order and unchanged; between them, prepared runs
    // of a few blocks each.
    std::size_t next = 0;
    for (const QGate &gate : prepared) {
        if (next < wide.size() && same_gate(gate, wide[next]))
            ++next;
        else
            EXPECT_LE(gate.all_qubits_num(), static_cast<qsize_t>(kFusedBlockQubits)) << gate.name();
    }
    EXPECT_EQ(next, wide.size()) << "the first wide gate taken apart: " << wide[std::min(next, wide.size() - 1)].name();
    EXPECT_LT(prepared.size(), prog.gate_operations().size() / 2);
    EXPECT_TRUE(runs_to_the_reference_state(prog, 1e-12));
}

TEST(LargeProgramRoad, ARunIsFusedOnlyWhereItsBlocksCostLessThanItsGates)
{
    constexpr qsize_t n = 18;
    std::mt19937_64 rng(1433);
    std::uniform_real_distribution<double> angle(-3, 3);
    // One H per qubit: blocks of four qubits would apply 16 matrix entries per
    // amplitude where the four gates apply 8, and took about twice as long.
    QProg layer;
    for (qsize_t q = 0; q < n; ++q)
        layer << h_gate(q);
    layer << pauli_x_gate(0).control({1, 2, 3, 4, 5, 6, 7, 8});
    // Controlled phases cost half a one-qubit gate each: blocks of them cost two
    // to three times the gates. CP on every pair, after an H on each qubit or
    // not, and layers of RY with a CZ chain.
    QProg phases, qft_like, cz_chain;
    for (qsize_t q = 0; q < n; ++q)
        qft_like << h_gate(q);
    for (qsize_t a = 0; a < n; ++a)
        for (qsize_t b = a + 1; b < n; ++b) {
            const QGate cp(CP_GATE, {a, b}, {angle(rng)});
            phases << cp;
            qft_like << cp;
        }
    for (int l = 0; l < 10; ++l) {
        for (qsize_t q = 0; q < n; ++q)
            cz_chain << ry_gate(q, angle(rng));
        for (qsize_t q = 0; q + 1 < n; ++q)
            cz_chain << QGate(CZ_GATE, {q, q + 1}, {});
    }
    for (const auto &[name, prog] : {std::pair<const char *, const QProg &>{"H layer", layer},
                                     {"CP on every pair", phases},
                                     {"H layer, CP on every pair", qft_like},
                                     {"RY and CZ chain", cz_chain}}) {
        const std::vector<QGate> written = prog.gate_operations();
        const std::vector<QGate> kept = prepare_large_program(prog).gate_operations();
        ASSERT_EQ(kept.size(), written.size()) << name;
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_TRUE(same_gate(kept[i], written[i])) << name << ", " << i << ": " << kept[i].name();
    }

    // Ten layers of RY, RZ and a CNOT ladder: a few blocks apply what many gates do.
    QProg ansatz;
    for (int l = 0; l < 10; ++l) {
        for (qsize_t q = 0; q < n; ++q)
            ansatz << ry_gate(q, angle(rng)) << rz_gate(q, angle(rng));
        for (qsize_t q = 0; q + 1 < n; ++q)
            ansatz << cnot_gate(q, q + 1);
    }
    const QProg fused = prepare_large_program(ansatz);
    EXPECT_LT(fused.gate_operations().size(), ansatz.gate_operations().size() / 4);

    EXPECT_TRUE(runs_to_the_reference_state(layer, 1e-12));
    EXPECT_TRUE(runs_to_the_reference_state(cz_chain, 1e-12));
    EXPECT_TRUE(runs_to_the_reference_state(ansatz, 1e-12));
}

TEST(LargeProgramRoad, OraclesUnitaryOnlyToAFewE9RunAsWritten)
{
    // A one-qubit ORACLE 3e-9 off unitary between two CNOTs: the block is a
    // product, and its prepared factors would be unitary gates that drop the
    // 3e-9. Only ORACLEs unitary to rounding may be prepared.
    constexpr qsize_t n = 18;
    const double c = std::cos(0.35), s = std::sin(0.35);
    QMatrixXcd scaled_rx(2, 2);
    scaled_rx << c, std::complex<double>(0, -s), std::complex<double>(0, -s), c;
    scaled_rx *= 1 + 3e-9;
    QProg prog;
    prog << h_gate(0) << h_gate(1) << cnot_gate(0, 1) << QGate(scaled_rx, {1}) << cnot_gate(0, 1)
         << h_gate(n - 1);
    const std::uint64_t prepared = large_program_fusion_count();
    CPUQVM<double> qvm;
    qvm.run_program(prog, 1, NoiseModel());
    EXPECT_EQ(large_program_fusion_count(), prepared);
    TestSupport::ReferenceSimulator reference(n, 0);
    reference.run(prog);
    EXPECT_LT((to_vector(qvm.get_state()) - reference.state()).cwiseAbs().maxCoeff(), 1e-14);
}

} // namespace
