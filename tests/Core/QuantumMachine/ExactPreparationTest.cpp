// Programs of 18 qubits are prepared (runs merged and fused, wider gates left as
// they stand) before they run; the prepared program must give the state of the
// program as written, to rounding, and so must the exact expansion of each wider
// gate into one- and two-qubit gates, which an exact synthesis may still ask
// for. The cases sit where a rewrite that rounds would show: small rotations
// inside two-qubit blocks, blocks next to the special Weyl families, wide
// ORACLEs next to the identity or to a product, multi-controlled gates with tiny
// angles.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Support/GateAction.h"
#include "Support/PinnedDiagonalizationSeed.h"
#include "Support/RandomUnitary.h"
#include "Support/ReferenceSimulator.h"
#include "Transpiler/InitPass.h"
#include "Utils/SynthesisPrecision.h"

namespace {

using namespace Hexlume;

constexpr qsize_t kQubits = 18;
constexpr double kRounding = 1e-12;

/// Random one-qubit gates on the used qubits, so that no amplitude is special.
void spread(QProg &prog, qsize_t used, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> angle(-3, 3);
    for (qsize_t q = 0; q < used; ++q)
        prog << u3_gate(q, angle(rng), angle(rng), angle(rng));
}

/// The largest deviation, up to a global phase, of the exact expansion of each
/// gate on three or four qubits from the gate.
double expansion_deviation(const QProg &prog)
{
    const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
    double worst = 0;
    for (const QGate &gate : prog.gate_operations()) {
        const qsize_t width = gate.all_qubits_num();
        if (width <= 2 || width > static_cast<qsize_t>(kFusedBlockQubits))
            continue;
        qsize_t span = 0;
        for (qsize_t q : gate.all_qubits())
            span = std::max(span, q + 1);
        worst = std::max(worst, TestSupport::deviation_up_to_phase(
                                    TestSupport::dense_unitary(expand_to_two_qubit_gates(gate), span),
                                    TestSupport::dense_unitary({gate}, span)));
    }
    return worst;
}

/// The largest deviation of the run's state from the reference state, up to a
/// global phase, and of expansion_deviation; fails when the run was prepared or
/// not against `prepared_run`.
double prepared_deviation(const QProg &prog, bool prepared_run = true)
{
    EXPECT_TRUE(program_needs_preparation(prog));
    const std::uint64_t prepared = large_program_fusion_count();
    CPUQVM<double> qvm;
    qvm.run_program(prog, 1, NoiseModel());
    EXPECT_EQ(large_program_fusion_count(), prepared + (prepared_run ? 1 : 0));
    const std::vector<std::complex<double>> &amplitudes = qvm.get_state();
    const Eigen::Map<const Eigen::VectorXcd> actual(amplitudes.data(), static_cast<Eigen::Index>(amplitudes.size()));

    TestSupport::ReferenceSimulator reference(kQubits, 0);
    reference.run(prog);
    const Eigen::VectorXcd &expected = reference.state();
    const std::complex<double> overlap = expected.dot(actual);
    const std::complex<double> phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : 1.0;
    return std::max((actual - phase * expected).cwiseAbs().maxCoeff(), expansion_deviation(prog));
}

/// `body` after random one-qubit gates on qubits 0..used-1, widened to 18 qubits.
QProg widened(qsize_t used, const std::vector<QGate> &body, std::mt19937_64 &rng)
{
    QProg prog;
    spread(prog, used, rng);
    for (const QGate &gate : body)
        prog << gate;
    prog << h_gate(kQubits - 1);
    return prog;
}

Qubits controls_of(int count, qsize_t first)
{
    Qubits c;
    for (int i = 0; i < count; ++i)
        c.push_back(first + static_cast<qsize_t>(i));
    return c;
}

const double kSmallAngles[] = {1e-12, 1e-9, 4e-7, 2e-6, 1e-4};

TEST(ExactPreparation, SmallRotationsBetweenTwoQubitGates)
{
    // G R(theta) G for every fixed two-qubit gate G and rotation R on either
    // qubit, the whole block under 0-2 controls.
    std::mt19937_64 rng(1501);
    const std::vector<std::function<QGate()>> pairs = {
        [] { return cnot_gate(0, 1); },
        [] { return cnot_gate(1, 0); },
        [] { return QGate(CZ_GATE, {0, 1}, {}); },
        [] { return QGate(SWAP_GATE, {0, 1}, {}); },
        [] { return QGate(ISWAP_GATE, {0, 1}, {}); },
    };
    const std::vector<QGate (*)(qsize_t, double)> rotations = {&rx_gate, &ry_gate, &rz_gate};
    for (const double theta : kSmallAngles)
        for (std::size_t g = 0; g < pairs.size(); ++g)
            for (std::size_t r = 0; r < rotations.size(); ++r)
                for (int controls = 0; controls <= 2; ++controls) {
                    const qsize_t on = (g + r + static_cast<std::size_t>(controls)) % 2;
                    const Qubits c = controls_of(controls, 2);
                    const std::vector<QGate> block = {pairs[g]().control(c), rotations[r](on, theta).control(c),
                                                      pairs[g]().control(c), rz_gate(0, theta)};
                    EXPECT_LT(prepared_deviation(widened(2 + controls, block, rng)), kRounding)
                        << "theta " << theta << ", pair " << g << ", rotation " << r << " on " << on << ", "
                        << controls << " controls";
                }
}

/// K1 exp(i(a XX + b YY + c ZZ)) K2 with random one-qubit factors.
QMatrixXcd weyl_block(double a, double b, double c, std::mt19937_64 &rng)
{
    QMatrix4cd h = QMatrix4cd::Zero();
    const std::complex<double> i(0, 1);
    // XX, YY and ZZ in the computational basis.
    h(0, 3) = h(3, 0) = a - b;
    h(1, 2) = h(2, 1) = a + b;
    h(0, 0) = h(3, 3) = c;
    h(1, 1) = h(2, 2) = -c;
    const Eigen::SelfAdjointEigenSolver<QMatrix4cd> solver(h);
    const Eigen::Vector4cd phases = (solver.eigenvalues().cast<std::complex<double>>() * i).array().exp();
    const QMatrix4cd ud = solver.eigenvectors() * phases.asDiagonal() * solver.eigenvectors().adjoint();
    const QMatrixXcd left = TestSupport::random_local_unitary(rng);
    return left * ud * TestSupport::random_local_unitary(rng);
}

TEST(ExactPreparation, TwoQubitBlocksNextToEverySpecialFamily)
{
    // A point of each family, moved off it by eps in a random direction: as an
    // ORACLE under a control (expanded through the two-qubit synthesis) and as a
    // run of gates with the same operator (merged by the block synthesis).
    std::mt19937_64 rng(1502);
    const double q = M_PI / 4;
    const double points[][3] = {{0, 0, 0},          {q, 0, 0},          {q, q, 0},        {q, q, q},
                                {q, q, -q},         {0.3, 0.3, 0.3},    {0.3, 0.3, -0.3}, {0.4, 0, 0},
                                {q, q, 0.2},        {0.5, 0.5, 0.1},    {0.6, 0.2, 0.2},  {0.6, 0.2, -0.2}};
    std::normal_distribution<double> normal;
    TestSupport::PinnedDiagonalizationSeed pin(0);
    std::uint32_t seed = 0;
    for (const auto &p : points)
        for (const double eps : {0.0, 1e-12, 1e-9, 1e-6, 1e-4}) {
            double d[3] = {normal(rng), normal(rng), normal(rng)};
            const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const QMatrixXcd u = weyl_block(p[0] + eps * d[0] / norm, p[1] + eps * d[1] / norm,
                                            p[2] + eps * d[2] / norm, rng);
            pin.reseed(seed++);
            const QProg controlled = widened(3, {QGate(u, {0, 1}).control({2})}, rng);
            EXPECT_LT(prepared_deviation(controlled), kRounding)
                << "controlled, point (" << p[0] << ", " << p[1] << ", " << p[2] << "), eps " << eps;
            // The same operator as CNOT U CNOT: a block of the optimisation.
            const QProg merged = widened(2, {cnot_gate(0, 1), QGate(u, {0, 1}), cnot_gate(0, 1)}, rng);
            EXPECT_LT(prepared_deviation(merged), kRounding)
                << "merged, point (" << p[0] << ", " << p[1] << ", " << p[2] << "), eps " << eps;
        }
}

TEST(ExactPreparation, WideOraclesNextToTheIdentityAndToProducts)
{
    // Up to four qubits the program is prepared around the ORACLE, and the
    // ORACLE's exact expansion is checked; a program with a wider one runs as it
    // stands.
    std::mt19937_64 rng(1503);
    TestSupport::PinnedDiagonalizationSeed pin(0);
    std::uint32_t seed = 100;
    for (qsize_t width = 3; width <= 6; ++width) {
        const auto dim = Eigen::Index{1} << width;
        for (const double eps : {1e-12, 1e-9, 1e-6, 1e-4}) {
            // exp(-i eps H) for a random Hermitian H.
            const QMatrixXcd a = TestSupport::haar_unitary(dim, rng);
            const Eigen::SelfAdjointEigenSolver<QMatrixXcd> solver((a + a.adjoint()) / 2.0);
            const Eigen::VectorXcd phases =
                (solver.eigenvalues() * -eps).unaryExpr([](double x) { return std::polar(1.0, x); });
            const QMatrixXcd near_identity = solver.eigenvectors() * phases.asDiagonal() * solver.eigenvectors().adjoint();
            // A (x) RZ, moved off the product by the same small exponential.
            QMatrixXcd product(dim, dim);
            const QMatrixXcd high = TestSupport::haar_unitary(dim / 2, rng);
            for (Eigen::Index i = 0; i < dim / 2; ++i)
                for (Eigen::Index j = 0; j < dim / 2; ++j) {
                    product.block(2 * i, 2 * j, 2, 2).setZero();
                    product(2 * i, 2 * j) = high(i, j) * std::polar(1.0, -0.35);
                    product(2 * i + 1, 2 * j + 1) = high(i, j) * std::polar(1.0, 0.35);
                }
            Qubits qubits;
            for (qsize_t k = 0; k < width; ++k)
                qubits.push_back(k);
            for (const QMatrixXcd &u : {near_identity, QMatrixXcd(product * near_identity)}) {
                pin.reseed(seed++);
                EXPECT_LT(prepared_deviation(widened(width, {QGate(u, qubits)}, rng), width <= 4), kRounding)
                    << width << " qubits, eps " << eps;
            }
        }
    }
}

TEST(ExactPreparation, MultiControlledGatesWithTinyAngles)
{
    std::mt19937_64 rng(1504);
    const std::vector<std::function<QGate(double)>> gates = {
        [](double t) { return rx_gate(0, t); },
        [](double t) { return ry_gate(0, t); },
        [](double t) { return rz_gate(0, t); },
        [](double t) { return p_gate(0, t); },
        [](double t) { return u3_gate(0, t, 1, 2); },
    };
    for (const double theta : kSmallAngles)
        for (std::size_t g = 0; g < gates.size(); ++g)
            for (int controls = 1; controls <= 3; ++controls) {
                const QGate gate = gates[g](theta).control(controls_of(controls, 1));
                EXPECT_LT(prepared_deviation(widened(1 + controls, {gate}, rng)), kRounding)
                    << "theta " << theta << ", gate " << g << ", " << controls << " controls";
            }
}

/// <Y0 Z1> in `state`, or <Y0> without `z1`; qubit 0 on the lowest index bit.
double y0_z1(const std::vector<std::complex<double>> &state, bool z1)
{
    const std::complex<double> i(0, 1);
    std::complex<double> sum = 0;
    for (std::size_t k = 0; k < state.size(); ++k) {
        // Y|0> = i|1>, Y|1> = -i|0>; Z on qubit 1 gives the sign.
        const std::complex<double> y = (k & 1) ? i * state[k ^ 1] : -i * state[k ^ 1];
        sum += std::conj(state[k]) * (z1 && (k & 2) ? -y : y);
    }
    return sum.real();
}

TEST(ExactPreparation, TinyRotationsInManySeparatedBlocksAddUp)
{
    // H H, then copies of CNOT RZ(e) CNOT with a separator between copies, so
    // that each copy is a block of its own. With RZ on the target the block is a
    // ZZ rotation by e and <Y0 Z1> is sin(copies * e); with RZ on the control it
    // is RZ(e) on qubit 0, which the block's exact split keeps as a factor, and
    // <Y0> is sin(copies * e). A block that drops its rotation as rounding loses
    // copies * e in all (the value came out 1e-13 for 1e-9).
    // The sanitized build prepares a hundred times slower: a tenth of the copies
    // there still leaves a dropped rotation a thousand times above rounding.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kCopies = 1000;
#else
    constexpr int kCopies = 10000;
#endif
    const std::vector<std::pair<const char *, std::vector<QGate>>> separators = {
        {"TOFFOLI", {QGate(TOFFOLI_GATE, {2, 3, 4}, {})}},
        {"CZ CZ", {QGate(CZ_GATE, {1, 2}, {}), QGate(CZ_GATE, {1, 2}, {})}},
        {"RZZ", {QGate(RZZ_GATE, {1, 2}, {0.7})}},
    };
    for (const double e : {1e-13, -3e-15})
        for (const qsize_t on : {1, 0})
            for (const auto &[name, separator] : separators) {
                QProg prog;
                prog << h_gate(0) << h_gate(1);
                for (int c = 0; c < kCopies; ++c) {
                    if (c > 0)
                        for (const QGate &gate : separator)
                            prog << gate;
                    prog << cnot_gate(0, 1) << rz_gate(on, e) << cnot_gate(0, 1);
                }
                // A wide gate that stands as written on qubits in |0>: 18 qubits, the
                // same state on qubits 0-4.
                const QGate widening(TOFFOLI_GATE, {kQubits - 3, kQubits - 2, kQubits - 1}, {});
                prog << widening;
                ASSERT_TRUE(program_needs_preparation(prog));
                // The prepared program without it, on the five qubits the copies use.
                QProg used;
                for (const QGate &gate : prepare_large_program(prog).gate_operations())
                    if (gate.all_qubits() != widening.all_qubits())
                        used << gate;
                ASSERT_FALSE(program_needs_preparation(used));
                CPUQVM<double> qvm;
                qvm.run_program(used, 1, NoiseModel());
                EXPECT_NEAR(y0_z1(qvm.get_state(), on == 1), std::sin(kCopies * e), 1e-13)
                    << name << ", e " << e << ", RZ on " << on;
            }
}

} // namespace
