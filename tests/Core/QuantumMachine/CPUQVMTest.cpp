// Whole runs on the processor machine: sampled and per-shot runs, noisy runs,
// circuits applied to the current state, the preparation of large programs, and
// the graphics-card machine without a card. Count statistics are checked within
// 5 sigma of probabilities computed here from dense state vectors or density
// matrices.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/QuantumState.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dense_reference;
using Amplitudes = std::vector<std::complex<double>>;
using Counts = std::map<std::string, double>; // key -> probability

using TestSupport::random_amplitudes;

/// The full operator on `n` qubits of `u` (index bit j on u_qubits[j]), where
/// every control is 1.
QMatrixXcd full_operator(const QMatrixXcd &u, const Qubits &u_qubits, const Qubits &controls, std::uint64_t n)
{
    // The operator is 2^n by 2^n, so n = 3 gives an 8x8 matrix.
    const Eigen::Index dim = Eigen::Index{1} << n;
    QMatrixXcd m = QMatrixXcd::Zero(dim, dim);
    for (Eigen::Index i = 0; i < dim; ++i) {
        // A basis index is active only when all control bits are 1, and an empty control list
        // leaves every index active. Inactive columns are identity columns.
        const bool active = std::all_of(controls.begin(), controls.end(), [i](qsize_t c) { return (i >> c) & 1; });
        if (!active) {
            m(i, i) = 1;
            continue;
        }
        // col gathers the bits of i that sit on u_qubits into u's column index, with bit j taken
        // from qubit u_qubits[j]. rest keeps the other bits. Example: n = 2, u_qubits = {1}, i = 3
        // gives col = 1 and rest = 1.
        Eigen::Index col = 0, rest = i;
        for (std::size_t j = 0; j < u_qubits.size(); ++j) {
            col |= ((i >> u_qubits[j]) & 1) << j;
            rest &= ~(Eigen::Index{1} << u_qubits[j]);
        }
        // Each row r of u is scattered back onto u_qubits over rest. Continuing the example, r = 0
        // gives row 1, so m(1, 3) = u(0, 1), and r = 1 gives m(3, 3) = u(1, 1).
        for (Eigen::Index r = 0; r < u.rows(); ++r) {
            Eigen::Index row = rest;
            for (std::size_t j = 0; j < u_qubits.size(); ++j)
                row |= ((r >> j) & 1) << u_qubits[j];
            m(row, i) = u(r, col);
        }
    }
    return m;
}

/// The reference operator of a gate with its own controls and dagger.
QMatrixXcd gate_operator(const QGate &gate, std::uint64_t n)
{
    // ORACLE gates carry their own matrix; every other type takes the reference matrix built from
    // its parameters.
    QMatrixXcd u = gate.gate_type() == ORACLE_GATE ? gate.oracle_matrix()
                                                   : reference_matrix(gate.gate_type(), gate.parameters());
    // Only the gate's own matrix is adjointed; the control qubits are then added unchanged.
    if (gate.is_dagger())
        u.adjointInPlace();
    // native_bit_order lines the gate's qubits up with the bits of the reference matrix.
    // full_operator then reads index bit j from the j-th qubit it is given.
    return full_operator(u, native_bit_order(gate.gate_type(), gate.qubits()), gate.control_qubits(), n);
}

Eigen::VectorXcd to_vector(const Amplitudes &a)
{
    // Map views the vector's data without copying; the returned VectorXcd is a copy.
    return Eigen::Map<const Eigen::VectorXcd>(a.data(), static_cast<Eigen::Index>(a.size()));
}

double max_deviation(const Amplitudes &a, const Amplitudes &b)
{
    // Different lengths give infinity, so every EXPECT_LT on the result fails.
    if (a.size() != b.size())
        return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

/// Largest deviation after b is turned by the global phase that best matches a:
/// the prepared runs hold up to a global phase.
double phase_deviation(const Amplitudes &a, const Amplitudes &b)
{
    if (a.size() != b.size())
        return INFINITY;
    // overlap is <b|a>, and overlap/|overlap| is the unit phase that best turns b onto a. Example:
    // b = -a gives overlap -|a|^2, phase -1 and deviation 0. A zero overlap leaves the phase at 1.
    std::complex<double> overlap = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        overlap += std::conj(b[i]) * a[i];
    const std::complex<double> phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : 1.0;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - phase * b[i]));
    return worst;
}

// Returns what() of a thrown std::exception, or "(no exception)". Comparing two results therefore
// also checks that both calls succeed.
std::string error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

std::uint64_t total_count(const QResult &result)
{
    std::uint64_t total = 0;
    for (const auto &[key, count] : result.counts)
        total += count;
    return total;
}

/// Every key of `result` is expected, and each count lies within 5 sigma of
/// shots * p (binomial sigma).
void expect_counts_near(const QResult &result, const Counts &expected, std::uint64_t shots, const std::string &what)
{
    // The recorded shot count and the sum of the counts must both equal the requested shots.
    EXPECT_EQ(result.shots, shots) << what;
    EXPECT_EQ(total_count(result), shots) << what;
    for (const auto &[key, count] : result.counts)
        EXPECT_TRUE(expected.count(key)) << what << ": unexpected key \"" << key << "\"";
    for (const auto &[key, p] : expected) {
        const auto it = result.counts.find(key);
        // An expected key that never came up counts as 0 occurrences.
        const double count = it == result.counts.end() ? 0.0 : static_cast<double>(it->second);
        // Binomial sigma, with 1e-9 added to the band so that p = 0 or 1 (sigma 0) still demands
        // an exact count. Example: 4000 shots at p = 0.5 give sigma about 31.6 and a band of about
        // ±158.
        const double sigma = std::sqrt(static_cast<double>(shots) * p * (1 - p));
        EXPECT_LE(std::abs(count - static_cast<double>(shots) * p), 5 * sigma + 1e-9)
            << what << ": key \"" << key << "\" counted " << count << " times, p = " << p;
    }
}

/// The final state of walking `prog` gate by gate, without any preparation.
Amplitudes walk_gate_by_gate(const QProg &prog, std::uint64_t n)
{
    // A fresh state of n qubits in |0...0>, driven by the program's top-level node list.
    QuantumState<QStateCPU<double>> reference;
    reference.state.qubits_num = n;
    reference.state.init_state();
    reference.process_operations(prog.operations(), false);
    return reference.state.amplitudes;
}

/// A random one- or two-qubit gate, daggered one time in three. Its two qubits
/// lie at most `reach` apart (any two when `reach` is 0), as in circuits of
/// neighbouring qubits, whose fused blocks then hold several gates each.
QGate random_gate(std::uint64_t n, std::mt19937_64 &rng, std::uint64_t reach = 0)
{
    static const int one[] = {HADAMARD_GATE, T_GATE, S_GATE, X_HALF_PI, RX_GATE, RY_GATE, RZ_GATE, U3_GATE, U4_GATE};
    static const int two[] = {CNOT_GATE, CZ_GATE, CP_GATE, CU_GATE, RXX_GATE, RYY_GATE, RZZ_GATE, RZX_GATE,
                              SWAP_GATE, ISWAP_GATE, SQISWAP_GATE};
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    // Two distinct qubits are drawn even for one-qubit gates; the second becomes the control when
    // pick is 4.
    Qubits q = random_distinct_qubits(2, n, rng);
    // step lies in [1, reach]. q[1] sits step above q[0] when that fits below n, otherwise step
    // below. Example: n = 18, q[0] = 17 and step 2 give 19, which is not below 18, so q[1] = 15.
    if (reach > 0) {
        const std::uint64_t step = 1 + rng() % reach;
        q[1] = q[0] + step < n ? q[0] + step : q[0] - step;
    }
    // Picks 0 to 4 give a one-qubit gate, with pick 4 adding a control; picks 5 to 9 give a
    // two-qubit gate.
    const int pick = static_cast<int>(rng() % 10);
    QGate gate;
    if (pick < 5) {
        const int type = one[rng() % std::size(one)];
        // Each angle is drawn in [-pi, pi), one for each parameter the type takes; H, T and S take
        // none.
        std::vector<double> p(gate_parameter_count(type));
        for (auto &x : p)
            x = angle(rng);
        gate = QGate(type, {q[0]}, p);
        if (pick == 4)
            gate.set_control({q[1]}); // a controlled one-qubit gate is two qubits wide
    } else {
        const int type = two[rng() % std::size(two)];
        std::vector<double> p(gate_parameter_count(type));
        for (auto &x : p)
            x = angle(rng);
        gate = QGate(type, {q[0], q[1]}, p);
    }
    // rng() % 3 == 0 holds for one value in three, hence the dagger one time in three.
    gate.set_dagger(rng() % 3 == 0);
    return gate;
}

// ---------------------------------------------------------------------------
// Runs without noise

TEST(CPUQVMRun, BellStateCountsAreSampledFromOneFinalState)
{
    QProg prog;
    // Both measurements come last, so the state is walked once and every shot is sampled from it.
    prog << h_gate(0) << cnot_gate(0, 1) << QMeasure(0, 0) << QMeasure(1, 1);
    constexpr std::uint64_t kShots = 4000;
    CPUQVM<double> qvm;
    qvm.run_program(prog, kShots, NoiseModel());
    EXPECT_TRUE(qvm.get_sample_at_end());
    expect_counts_near(qvm.result, {{"00", 0.5}, {"11", 0.5}}, kShots, "Bell state");
    const double h = 1 / std::sqrt(2.0);
    // The stored state is the pre-measurement Bell state, because sampling does not collapse it.
    EXPECT_LT(max_deviation(qvm.result.state, {h, 0, 0, h}), 1e-14); // measurements deferred
    EXPECT_EQ(qvm.result.qubits, (std::vector<std::uint64_t>{0, 1}));
}

TEST(CPUQVMRun, CertainOutcomesGiveOneKey)
{
    struct Case {
        std::string name;
        QProg prog;
        std::string key;
        bool sampled; // one walk, shots sampled
    };
    // Only GATE and MEASURE nodes are expected; any other node would be read as a measure.
    auto make = [](std::vector<QProgNode> nodes) {
        QProg p;
        for (auto &node : nodes) {
            if (node.index() == QProgNode::GATE)
                p << std::get<QProgNode::GATE>(node);
            else
                p << std::get<QProgNode::MEASURE>(node);
        }
        return p;
    };
    QProg nested_dynamic;
    nested_dynamic << pauli_x_gate(1);
    // The nested program is dynamic, so it does not execute: qubit 1 stays 0 and the key is "01".
    // That means bit 1 is 0 and bit 0 is 1, with the highest bit written first.
    nested_dynamic.set_dynamic(true);
    QProg with_dynamic;
    with_dynamic << pauli_x_gate(0);
    with_dynamic.append_prog(nested_dynamic);
    with_dynamic << QMeasure(0, 0) << QMeasure(1, 1);

    // sampled is false exactly where a measured qubit is acted on again or used as a control. Each
    // case must then be walked once per shot.
    const std::vector<Case> cases = {
        {"qubit 1 of |010> into bit 0", make({pauli_x_gate(1), QMeasure(1, 0)}), "1", true},
        {"bits 0 and 2 written: two characters, bit 2 first",
         make({pauli_x_gate(0), QMeasure(0, 2), QMeasure(1, 0)}), "10", true},
        {"a later measurement into the same bit takes it over",
         make({pauli_x_gate(1), QMeasure(0, 0), QMeasure(1, 0)}), "1", true},
        {"measure, X, measure, X, measure on one qubit",
         make({pauli_x_gate(0), QMeasure(0, 0), pauli_x_gate(0), QMeasure(0, 1), pauli_x_gate(0), QMeasure(0, 2)}),
         "101", false},
        {"a gate controlled by a measured qubit runs per shot",
         make({pauli_x_gate(0), QMeasure(0, 0), QGate(PAULI_X_GATE, {1}, {0}, {}), QMeasure(1, 1)}), "11", false},
        {"a dynamic nested program runs nothing", with_dynamic, "01", true},
    };
    constexpr std::uint64_t kShots = 50;
    for (const auto &c : cases) {
        CPUQVM<double> qvm;
        qvm.run_program(c.prog, kShots, NoiseModel());
        EXPECT_EQ(qvm.get_sample_at_end(), c.sampled) << c.name;
        EXPECT_EQ(qvm.result.shots, kShots) << c.name;
        // A certain outcome gives one key that holds every shot.
        ASSERT_EQ(qvm.result.counts.size(), 1u) << c.name;
        EXPECT_EQ(qvm.result.counts.begin()->first, c.key) << c.name;
        EXPECT_EQ(qvm.result.counts.begin()->second, kShots) << c.name;
    }
}

TEST(CPUQVMRun, GateAfterMeasurementRunsOncePerShot)
{
    // RY(theta), measure into bit 0, RY(phi) on the same qubit, measure into bit 1:
    // P(a) from RY(theta)|0>, then from the collapsed |a>, P(b | a) from RY(phi)|a>.
    struct Case {
        double theta, phi;
    };
    constexpr std::uint64_t kShots = 3000;
    // With both angles pi/2, each RY gives 50/50 from |0> or |1>, so each of the four keys expects
    // p = 0.25.
    for (const auto &c : {Case{1.1, 0.7}, Case{kPi / 2, kPi / 2}}) {
        QProg prog;
        prog << ry_gate(0, c.theta) << QMeasure(0, 0) << ry_gate(0, c.phi) << QMeasure(0, 1);
        CPUQVM<double> qvm;
        qvm.run_program(prog, kShots, NoiseModel());
        EXPECT_FALSE(qvm.get_sample_at_end());

        Counts expected;
        const Eigen::VectorXcd start = ry(c.theta) * Eigen::Vector2cd(1, 0);
        for (int a = 0; a < 2; ++a) {
            // pa is the probability of reading a from the first RY. The state then restarts from
            // the basis state |a>.
            const double pa = std::norm(start(a));
            const Eigen::VectorXcd after = ry(c.phi) * (a ? Eigen::Vector2cd(0, 1) : Eigen::Vector2cd(1, 0));
            for (int b = 0; b < 2; ++b)
                expected[std::to_string(b) + std::to_string(a)] = pa * std::norm(after(b));
        }
        expect_counts_near(qvm.result, expected, kShots, "theta " + std::to_string(c.theta));
        // The final state is that of the last shot: |b> of its last measurement.
        ASSERT_EQ(qvm.result.state.size(), 2u);
        EXPECT_NEAR(std::norm(qvm.result.state[0]) + std::norm(qvm.result.state[1]), 1.0, 1e-12);
        // One amplitude is exactly zero because the last measurement collapsed the qubit.
        EXPECT_TRUE(std::norm(qvm.result.state[0]) == 0 || std::norm(qvm.result.state[1]) == 0);
    }
}

TEST(CPUQVMRun, RunsWithoutCountsAndWithZeroShots)
{
    const double h = 1 / std::sqrt(2.0);
    const Amplitudes bell = {h, 0, 0, h};
    QProg bell_prog;
    bell_prog << h_gate(0) << cnot_gate(0, 1);

    // No measurements: nothing counted, the final state kept.
    CPUQVM<double> qvm;
    // Without measurements, 1000 requested shots record 0 shots and no counts, but the final state
    // is kept.
    qvm.run_program(bell_prog, 1000, NoiseModel());
    EXPECT_EQ(qvm.result.shots, 0u);
    EXPECT_TRUE(qvm.result.counts.empty());
    EXPECT_LT(max_deviation(qvm.result.state, bell), 1e-14);

    // No shots on the sampled path: the program still runs once.
    QProg measured = bell_prog;
    measured << QMeasure(0, 0);
    // With 0 shots on the sampled path, the single walk still runs, so the state is the Bell state
    // of the new program.
    qvm.run_program(measured, 0, NoiseModel());
    EXPECT_EQ(qvm.result.shots, 0u);
    EXPECT_TRUE(qvm.result.counts.empty());
    EXPECT_LT(max_deviation(qvm.get_state(), bell), 1e-14);

    // No shots on the per-shot path: no walk; the state keeps its contents, the
    // qubit list is rewritten.
    QProg per_shot;
    per_shot << pauli_x_gate(0) << QMeasure(0, 0) << pauli_x_gate(0) << pauli_x_gate(2);
    // X(2) makes the program three qubits wide, which the qubit list reflects. The state is still
    // the two-qubit Bell state of the earlier run.
    qvm.run_program(per_shot, 0, NoiseModel());
    EXPECT_FALSE(qvm.get_sample_at_end());
    EXPECT_EQ(qvm.result.shots, 0u);
    EXPECT_TRUE(qvm.result.counts.empty());
    EXPECT_EQ(qvm.result.qubits, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_LT(max_deviation(qvm.get_state(), bell), 1e-14);
}

TEST(CPUQVMRun, StartsFromAFreshWalkAndRefusesImpossibleStates)
{
    // Leftovers of an earlier walk must not leak into the next run.
    CPUQVM<double> qvm;
    // Stale walk fields are set directly on the machine; run_program must reset each of them
    // before walking.
    qvm.dagger = true;
    qvm.controls = {1};
    qvm.sample_at_end = false;
    qvm.measure_qubits = {3};
    qvm.measure_cbits = {3};
    qvm.result.set_cbit(3, true);
    QProg prog;
    prog << s_gate(0) << h_gate(0) << QMeasure(0, 0);
    qvm.run_program(prog, 20, NoiseModel());
    EXPECT_FALSE(qvm.dagger);
    EXPECT_TRUE(qvm.controls.empty());
    EXPECT_TRUE(qvm.get_sample_at_end());
    EXPECT_EQ(qvm.measure_qubits, (Qubits{0}));
    EXPECT_EQ(qvm.result.shots, 20u);
    for (const auto &[key, count] : qvm.result.counts)
        EXPECT_EQ(key.size(), 1u) << "a classical bit of an earlier run survived";
    const double h = 1 / std::sqrt(2.0);
    EXPECT_LT(max_deviation(qvm.get_state(), {h, h}), 1e-14); // H S|0> = |+>, S not daggered

    // 64 qubits and more are refused before anything is allocated.
    for (qsize_t q : {qsize_t{63}, qsize_t{64}, qsize_t{1} << 40}) {
        QProg wide;
        wide << pauli_x_gate(q) << QMeasure(0, 0);
        EXPECT_THROW(qvm.run_program(wide, 1, NoiseModel()), std::runtime_error) << q;
    }
}

// ---------------------------------------------------------------------------
// Runs under noise

NoiseModel readout_only(ReadoutMatrix readout)
{
    NoiseModel model;
    model.set_readout_error(-1, std::move(readout));
    return model;
}

TEST(CPUQVMNoise, EveryShotIsWalkedAndRecordedEvenWithoutMeasurements)
{
    // Even an identity readout enables the model, which sends the run down the per-shot path.
    const NoiseModel model = readout_only({{1, 0}, {0, 1}});
    ASSERT_TRUE(model.is_enabled());
    QProg prog;
    prog << h_gate(0) << cnot_gate(0, 1);
    CPUQVM<double> qvm;
    qvm.run_program(prog, 1000, model);
    EXPECT_EQ(qvm.result.shots, 1000u);
    ASSERT_EQ(qvm.result.counts.size(), 1u);
    // No bits are written, so each shot records the empty key.
    EXPECT_EQ(qvm.result.counts.at(""), 1000u);
    // The empty key cannot be parsed as a number, so get_prob_list fails with the message of
    // std::stoull.
    EXPECT_EQ(error_of([&] { qvm.result.get_prob_list({}); }), "invalid stoull argument");

    // No shots: no walk at all, the state stays, the qubits are rewritten.
    const Amplitudes before = qvm.get_state();
    QProg three;
    three << pauli_x_gate(2) << QMeasure(2, 0);
    qvm.run_program(three, 0, model);
    // With zero shots there is no walk, so the state equals the earlier Bell state exactly even
    // though the new program uses qubit 2.
    EXPECT_EQ(qvm.get_state(), before);
    EXPECT_EQ(qvm.result.qubits, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(qvm.result.shots, 0u);
}

TEST(CPUQVMNoise, CountsFollowTheDensityMatrix)
{
    // RY(theta) on 0 followed by amplitude damping, CNOT(0, 1) followed by a
    // random two-qubit channel (bit 0 of its operators on the CNOT's first qubit),
    // then a readout error on qubit 1. The reference evolves the density matrix.
    constexpr std::uint64_t kShots = 3000;
    const double theta = 2.0, gamma = 0.3;
    std::mt19937_64 rng(41);
    // Amplitude damping, row-major: K0 = diag(1, sqrt(1 - gamma)) and K1 = [[0, sqrt(gamma)], [0,
    // 0]], so K0†K0 + K1†K1 = I.
    const std::vector<FlatMatrix> damping = {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
    const QMatrixXcd iso = random_unitary(8, rng);
    // The first four columns of an 8x8 unitary, split into two 4-row blocks, give K0 and K1 with
    // K0†K0 + K1†K1 = I. The channel is therefore trace preserving for any seed.
    std::vector<FlatMatrix> pair_channel(2);
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                pair_channel[static_cast<std::size_t>(k)].push_back(iso(4 * k + r, c));
    // The row is the true value and the column the reported one, as read below through
    // readout[q1][r1].
    const ReadoutMatrix readout = {{0.9, 0.1}, {0.25, 0.75}};

    NoiseModel model;
    model.add_single_qubit_error(RY_GATE, {QuantumError::kraus(damping)});
    model.add_double_qubit_error(CNOT_GATE, {QuantumError::kraus(pair_channel)});
    // Only qubit 1 has a readout error, so qubit 0 is read exactly.
    model.set_readout_error(1, readout);

    QProg prog;
    prog << ry_gate(0, theta) << cnot_gate(0, 1) << QMeasure(0, 0) << QMeasure(1, 1);
    CPUQVM<double> qvm;
    qvm.run_program(prog, kShots, model);

    // Rebuilds a d by d matrix from row-major storage.
    auto as_matrix = [](const FlatMatrix &flat, Eigen::Index d) {
        QMatrixXcd m(d, d);
        for (Eigen::Index r = 0; r < d; ++r)
            for (Eigen::Index c = 0; c < d; ++c)
                m(r, c) = flat[static_cast<std::size_t>(r * d + c)];
        return m;
    };
    // Sums K rho K† over the operators, each expanded onto the given qubits with bit j on
    // qubits[j].
    auto channel = [&](const QMatrixXcd &rho, const std::vector<FlatMatrix> &ops, const Qubits &qubits) {
        QMatrixXcd out = QMatrixXcd::Zero(rho.rows(), rho.cols());
        const auto d = Eigen::Index{1} << qubits.size();
        for (const auto &op : ops) {
            const QMatrixXcd k = full_operator(as_matrix(op, d), qubits, {}, 2);
            out += k * rho * k.adjoint();
        }
        return out;
    };
    QMatrixXcd rho = QMatrixXcd::Zero(4, 4);
    rho(0, 0) = 1;
    // The density matrix gets each gate's unitary first and that gate's channel after it, in
    // program order.
    const QMatrixXcd u_ry = full_operator(ry(theta), {0}, {}, 2);
    rho = channel(u_ry * rho * u_ry.adjoint(), damping, {0});
    const QMatrixXcd u_cnot = full_operator(pauli_x(), {1}, {0}, 2);
    rho = channel(u_cnot * rho * u_cnot.adjoint(), pair_channel, {0, 1});

    Counts expected;
    for (int b0 = 0; b0 < 2; ++b0)
        for (int b1 = 0; b1 < 2; ++b1)
            expected[std::to_string(b1) + std::to_string(b0)] = 0;
    // The true q0 is written as is, and the true q1 is reported as r1 with probability
    // readout[q1][r1]. Example: i = 2 (q0 = 0, q1 = 1) adds 0.25 * rho(2,2) to "00" and 0.75 *
    // rho(2,2) to "10".
    for (int i = 0; i < 4; ++i) {
        const int q0 = i & 1, q1 = i >> 1;
        for (int r1 = 0; r1 < 2; ++r1)
            expected[std::to_string(r1) + std::to_string(q0)] += rho(i, i).real() * readout[q1][r1];
    }
    expect_counts_near(qvm.result, expected, kShots, "noisy run");
}

TEST(CPUQVMNoise, LargeProgramsRunTheirOwnGatesUnderNoise)
{
    // Above 17 qubits the noise still follows the program's gates: no fusion.
    QProg prog;
    // Qubit 17 makes the program 18 qubits wide, above the point where programs are fused.
    prog << pauli_x_gate(0) << cnot_gate(0, 17) << QMeasure(0, 0) << QMeasure(17, 1);
    NoiseModel model = readout_only({{1, 0}, {0, 1}});
    // An X error after every X: the program's X(0) is undone, so nothing else fires.
    QuantumError flip = QuantumError::pauli({{"X", 1.0}});
    model.add_single_qubit_error(PAULI_X_GATE, {flip});
    // The fusion counter is global, so each check compares against its value before the run.
    const std::uint64_t fused_before = large_program_fusion_count();
    CPUQVM<double> qvm;
    qvm.run_program(prog, 4, model);
    // An unchanged count shows the noisy run applied the program's own gates without fusion.
    EXPECT_EQ(large_program_fusion_count(), fused_before);
    // X(0) is undone by its error, so CNOT does nothing and both bits read 0 on every shot.
    EXPECT_EQ(qvm.result.counts, (std::unordered_map<std::string, std::uint64_t>{{"00", 4}}));

    // The same program without noise is fused and gives "11".
    qvm.run_program(prog, 4, NoiseModel());
    EXPECT_EQ(large_program_fusion_count(), fused_before + 1);
    EXPECT_EQ(qvm.result.counts, (std::unordered_map<std::string, std::uint64_t>{{"11", 4}}));
}

// ---------------------------------------------------------------------------
// Circuits on the current state

TEST(CPUQVMCircuit, SetInitStateThenApplyCircuits)
{
    std::mt19937_64 rng(51);
    constexpr std::uint64_t n = 3;
    const Amplitudes start = random_amplitudes(n, rng);
    CPUQVM<double> qvm;

    // Setting an 8-amplitude state also sets the qubit count to 3.
    qvm.set_init_state(start);
    EXPECT_EQ(qvm.state.qubits_num, n);
    EXPECT_EQ(qvm.get_state(), start);
    qvm.set_init_state({std::complex<double>(0.6, 0.8)}); // one amplitude: nothing happens
    qvm.set_init_state({});
    EXPECT_EQ(qvm.get_state(), start);
    // A length of 3 is not a power of two and is refused with this message.
    EXPECT_EQ(error_of([&] { qvm.set_init_state(Amplitudes(3)); }), "Error: init_state size.");

    QCircuit first, second;
    for (int i = 0; i < 12; ++i)
        first << random_gate(n, rng);
    for (int i = 0; i < 12; ++i)
        second << random_gate(n, rng);
    // Each later gate multiplies from the left, because it acts after the earlier ones.
    QMatrixXcd u_first = QMatrixXcd::Identity(8, 8), u_second = QMatrixXcd::Identity(8, 8);
    for (const auto &g : first.gate_operations())
        u_first = gate_operator(g, n) * u_first;
    for (const auto &g : second.gate_operations())
        u_second = gate_operator(g, n) * u_second;

    // apply_circuit continues from the current state and returns the state itself.
    Amplitudes &after_first = qvm.apply_circuit(first);
    EXPECT_EQ(&after_first, &qvm.get_state());
    const Eigen::VectorXcd expected_first = u_first * to_vector(start);
    EXPECT_LT((to_vector(after_first) - expected_first).cwiseAbs().maxCoeff(), 1e-12);
    qvm.apply_circuit(second);
    EXPECT_LT((to_vector(qvm.get_state()) - u_second * expected_first).cwiseAbs().maxCoeff(), 1e-12);

    // From a given state of the same length, including the state's own vector.
    const Amplitudes other = random_amplitudes(n, rng);
    qvm.apply_circuit_from_state(second, other);
    EXPECT_LT((to_vector(qvm.get_state()) - u_second * to_vector(other)).cwiseAbs().maxCoeff(), 1e-12);
    const Eigen::VectorXcd own = to_vector(qvm.get_state());
    // The source here is the machine's own vector, and the result still equals u_first times its
    // former contents.
    qvm.apply_circuit_from_state(first, qvm.get_state());
    EXPECT_LT((to_vector(qvm.get_state()) - u_first * own).cwiseAbs().maxCoeff(), 1e-12);

    // A length that differs from the state's is refused; the state stays.
    const Amplitudes kept = qvm.get_state();
    // Lengths 4, 16 and 0 all differ from the 8 amplitudes held, and each leaves the state
    // untouched.
    for (std::size_t length : {std::size_t{4}, std::size_t{16}, std::size_t{0}}) {
        const std::string message = error_of([&] { qvm.apply_circuit_from_state(first, Amplitudes(length)); });
        EXPECT_EQ(message, "CPUQVM::apply_circuit_from_state: " + std::to_string(length) +
                               " amplitudes given for a state of 8.");
        EXPECT_EQ(qvm.get_state(), kept);
    }
}

// ---------------------------------------------------------------------------
// Large programs and circuits

TEST(CPUQVMLarge, FusedRunsMatchGateByGateApplication)
{
    std::mt19937_64 rng(61);
    for (std::uint64_t n : {18u, 19u, 20u}) {
        QProg prog;
        for (int i = 0; i < 200; ++i)
            prog << random_gate(n, rng, 3);
        // X(n - 1) guarantees the program is n qubits wide whatever qubits the random gates drew.
        prog << pauli_x_gate(n - 1); // the highest qubit in use sets the size

        const std::uint64_t fused_before = large_program_fusion_count();
        CPUQVM<double> qvm;
        qvm.run_program(prog, 10, NoiseModel());
        // Each run of a program this large fuses exactly once.
        EXPECT_EQ(large_program_fusion_count(), fused_before + 1) << n;
        EXPECT_EQ(qvm.result.qubits.size(), n);
        // Fused blocks may differ from the gate-by-gate walk by a global phase only.
        EXPECT_LT(phase_deviation(qvm.get_state(), walk_gate_by_gate(prog, n)), 1e-10) << n << " qubits";
    }
}

TEST(CPUQVMLarge, MeasurementsKeepTheirPlaceAmongTheBlocks)
{
    // A measurement followed by a gate on its qubit still runs per shot after fusion.
    QProg prog;
    // H gives a 50/50 outcome a, the X flips it, and the second read is 1 - a, so the keys "01"
    // and "10" each expect 0.5.
    prog << h_gate(0) << QMeasure(0, 0) << pauli_x_gate(0) << pauli_x_gate(17) << QMeasure(0, 1);
    constexpr std::uint64_t kShots = 64;
    const std::uint64_t fused_before = large_program_fusion_count();
    CPUQVM<double> qvm;
    qvm.run_program(prog, kShots, NoiseModel());
    EXPECT_EQ(large_program_fusion_count(), fused_before + 1);
    EXPECT_FALSE(qvm.get_sample_at_end());
    expect_counts_near(qvm.result, {{"01", 0.5}, {"10", 0.5}}, kShots, "measure, X, measure");
}

TEST(CPUQVMLarge, StaticProgramsAreTranspiledAndFused)
{
    std::mt19937_64 rng(62);
    const QMatrixXcd u8 = random_unitary(8, rng);
    // Every case contains cnot_gate(0, 17), which makes it 18 qubits wide and so in need of
    // preparation.
    auto base = [&] {
        QProg p;
        p << h_gate(0) << cnot_gate(0, 17) << rz_gate(3, 0.4);
        return p;
    };
    struct Case {
        std::string name;
        QProg prog;
        bool fused;
    };
    std::vector<Case> cases;
    cases.push_back({"one- and two-qubit gates", base(), true});
    {
        QProg p = base();
        p << QGate(BARRIER_GATE, {0, 1, 2, 3, 17}, {}) << QGate(P0_GATE, {2}, {}) << QMeasure(2, 0);
        cases.push_back({"wide BARRIER, projector and measurement", p, true});
    }
    {
        QProg p = base();
        p << QGate(TOFFOLI_GATE, {0, 3, 17}, {});
        cases.push_back({"TOFFOLI", p, true});
    }
    {
        QProg p = base();
        p << QGate(PAULI_X_GATE, {5}, {0, 1}, {});
        cases.push_back({"X with two controls", p, true});
    }
    {
        QCircuit c;
        c << cnot_gate(4, 5);
        c.add_controls({6});
        QProg p = base();
        p << c;
        cases.push_back({"CNOT under a circuit control", p, true});
    }
    {
        QProg p = base();
        p << QGate(u8, {1, 2, 4});
        cases.push_back({"three-qubit ORACLE", p, true});
    }
    {
        QProg dynamic;
        dynamic << pauli_x_gate(2);
        dynamic.set_dynamic(true);
        QProg p = base();
        p.append_prog(dynamic);
        cases.push_back({"dynamic nested program", p, false});
    }
    for (const auto &c : cases) {
        EXPECT_TRUE(program_needs_preparation(c.prog)) << c.name;
        EXPECT_EQ(can_prepare(c.prog), c.fused) << c.name;
        const std::uint64_t fused_before = large_program_fusion_count();
        const QProg prepared = prepare_large_program(c.prog);
        EXPECT_EQ(large_program_fusion_count(), fused_before + (c.fused ? 1 : 0)) << c.name;
        // A program that cannot be fused comes back unchanged, recognised by its unchanged name.
        if (!c.fused) {
            EXPECT_EQ(prepared.name(), c.prog.name()) << c.name << ": returned as it is";
        }
        // Either way the run is exact up to a global phase.
        CPUQVM<double> qvm;
        qvm.run_program(c.prog, 1, NoiseModel());
        // Fused or not, the machine's state must match the plain 18-qubit walk up to a global
        // phase.
        EXPECT_LT(phase_deviation(qvm.get_state(), walk_gate_by_gate(c.prog, 18)), 1e-10) << c.name;
    }

    // Kraus nodes would be dropped by the transpiler: such a program runs as it
    // would below 18 qubits, with the same result or the same error.
    {
        QProg kraus = base();
        // A Kraus node with no operators, on qubit 2.
        kraus.append_karus(QKarus({2}, {}));
        EXPECT_FALSE(can_prepare(kraus));
        const std::uint64_t fused_before = large_program_fusion_count();
        CPUQVM<double> qvm;
        const std::string large = error_of([&] { qvm.run_program(kraus, 1, NoiseModel()); });
        EXPECT_EQ(large_program_fusion_count(), fused_before);
        QProg small_kraus;
        small_kraus << h_gate(0) << cnot_gate(0, 16);
        small_kraus.append_karus(QKarus({2}, {}));
        // The 17-qubit copy must behave the same, whether both runs succeed or both throw the same
        // message.
        EXPECT_EQ(large, error_of([&] { qvm.run_program(small_kraus, 1, NoiseModel()); }));
    }

    QProg small;
    small << cnot_gate(0, 16);
    // The highest qubit 16 means 17 qubits, below the threshold for preparation.
    EXPECT_FALSE(program_needs_preparation(small));
}

TEST(CPUQVMLarge, CircuitsAreFusedAboveOneThousandGatesOnEighteenQubits)
{
    // Cycles H over used_qubits consecutive qubits starting at first_qubit.
    auto circuit = [](std::uint64_t used_qubits, std::size_t gates, qsize_t first_qubit = 0) {
        QCircuit c;
        for (std::size_t i = 0; i < gates; ++i)
            c << h_gate(first_qubit + i % used_qubits);
        return c;
    };
    // Preparation needs more than 1000 gates and at least 18 used qubits. Qubits 40 and 41 count
    // as 2 used qubits, not 42.
    EXPECT_FALSE(circuit_needs_preparation(circuit(17, 1001)));
    EXPECT_FALSE(circuit_needs_preparation(circuit(18, 1000)));
    EXPECT_TRUE(circuit_needs_preparation(circuit(18, 1001)));
    EXPECT_FALSE(circuit_needs_preparation(circuit(2, 5000, 40))); // used qubits, not the highest index

    // Exactly 1000 gates: applied as they are; 1001: fused. Both exact.
    constexpr std::uint64_t n = 18;
    std::mt19937_64 rng(63);
    QCircuit thousand;
    // H on every qubit first makes all 18 qubits used; random gates then fill the circuit up to
    // 1000.
    for (qsize_t q = 0; q < n; ++q)
        thousand << h_gate(q);
    for (std::size_t i = n; i < 1000; ++i)
        thousand << random_gate(n, rng, 3);
    ASSERT_EQ(thousand.gate_operations().size(), 1000u);
    QCircuit thousand_and_one = thousand;
    const QGate last = random_gate(n, rng, 3);
    thousand_and_one << last;

    // The reference applies the circuit and then the extra gate one by one, recording the state
    // after each step.
    CPUQVM<double> reference;
    reference.state.qubits_num = n;
    reference.state.init_state();
    reference.process_circuit(thousand);
    const Amplitudes after_thousand = reference.get_state();
    reference.process_gate(last);
    const Amplitudes after_thousand_and_one = reference.get_state();

    CPUQVM<double> qvm;
    qvm.state.qubits_num = n;
    qvm.state.init_state();
    std::uint64_t fused_before = large_program_fusion_count();
    qvm.apply_circuit(thousand);
    EXPECT_EQ(large_program_fusion_count(), fused_before);
    // Exact equality holds because an unfused circuit runs the same kernels in the same order.
    EXPECT_EQ(qvm.get_state(), after_thousand); // the same kernels in the same order

    qvm.state.init_state();
    fused_before = large_program_fusion_count();
    qvm.apply_circuit(thousand_and_one);
    EXPECT_EQ(large_program_fusion_count(), fused_before + 1);
    // The fused circuit is only checked up to a global phase.
    EXPECT_LT(phase_deviation(qvm.get_state(), after_thousand_and_one), 1e-10);
}

// ---------------------------------------------------------------------------
// The graphics-card machine

TEST(GPUQVMRun, FailsWithoutACard)
{
    QProg sampled;
    sampled << h_gate(0) << cnot_gate(0, 1) << QMeasure(0, 0) << QMeasure(1, 1);
    QProg per_shot;
    per_shot << h_gate(0) << QMeasure(0, 0) << pauli_x_gate(0) << QMeasure(0, 1);
    NoiseModel noisy;
    noisy.set_readout_error(-1, {{0.9, 0.1}, {0.1, 0.9}});

    GPUQVM qvm;
    // The sampled, per-shot and noisy paths all stop with the same message.
    EXPECT_EQ(error_of([&] { qvm.run_program(sampled, 100, NoiseModel()); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qvm.run_program(per_shot, 100, NoiseModel()); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qvm.run_program(sampled, 100, noisy); }), "can't find gpu.");
    // The failed runs leave the result with 0 shots and no counts.
    EXPECT_EQ(qvm.result.shots, 0u);
    EXPECT_TRUE(qvm.result.counts.empty());
}

} // namespace
