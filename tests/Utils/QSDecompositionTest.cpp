/*
 * Checks the quantum Shannon decomposition behind QSDecomposition::decompose in its qsd and csd
 * modes, along with its internal steps. These are the cosine-sine split of a unitary around a
 * middle rotation, the demultiplexing of block-diagonal pairs, and the entry checks with their
 * error messages. Most checks decompose a seeded Haar-random target onto a qubit list and simulate
 * the circuit with unitary_by_application. They compare the result entrywise, exactly in qsd mode
 * and up to a global phase where csd mode is used. Structure checks walk the nested QCircuit
 * operations and count CNOT, RY, RZ and U4 gates.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Utils/GateApplication.h"
#include "Utils/QSDecomposition.h"

namespace Hexlume {
namespace {

using gate_application::unitary_by_application;
using TestSupport::expect_failure;
using TestSupport::haar_unitary;

double largest_deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

// Qubits 0..n-1 in order. With keep_qubit_order true, bit i of the matrix index then goes to qubit
// i.
Qubits first_qubits(qsize_t n)
{
    Qubits q(n);
    for (qsize_t i = 0; i < n; ++i)
        q[i] = i;
    return q;
}

// Counts what gate_operations(true) returns, which is compared below with the Shannon CNOT count.
int two_qubit_gates(const QCircuit &circuit) { return static_cast<int>(circuit.gate_operations(true).size()); }

// Counts the gate operations of circuit whose type equals type. true adds 1 and false adds 0.
int count_type(const QCircuit &circuit, int type)
{
    int count = 0;
    for (const auto &gate : circuit.gate_operations())
        count += gate.gate_type() == type;
    return count;
}

// The operation at index must be a nested QCircuit. at() throws on a bad index and std::get throws
// when it holds something else.
const QCircuit &nested(const QCircuit &circuit, std::size_t index)
{
    return std::get<QCircuit>(circuit.operations().at(index));
}

TEST(QSDecomposition, HaarRandomUnitariesAreReproducedWithTheirPhaseAndTheShannonGateCount)
{
    std::mt19937_64 rng(1341);
    for (qsize_t n = 1; n <= 6; ++n) {
        // Fewer repeats for five and six qubits, where one decomposition of a 32x32 or 64x64
        // matrix costs far more.
        const int repeats = n <= 4 ? 3 : 1;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            const QMatrixXcd u = haar_unitary(Eigen::Index{1} << n, rng);
            QSDecomposition qsd;
            const QCircuit circuit = qsd.decompose(u, first_qubits(n), DecompositionMode::qsd, true);
            EXPECT_LT(largest_deviation(unitary_by_application(circuit, n), u), 1e-9) << n;
            const double four = std::pow(4.0, static_cast<double>(n));
            const double two = std::pow(2.0, static_cast<double>(n));
            // 9/16 4^n - 3/2 2^n two-qubit gates. For n = 3 that is 36 - 12 = 24, for n = 4 it is
            // 144 - 24 = 120; one and two qubits are special cases.
            const int expected = n == 1 ? 0 : n == 2 ? 3 : static_cast<int>(9.0 / 16 * four - 1.5 * two);
            EXPECT_EQ(two_qubit_gates(circuit), expected) << n;
        }
    }
}

TEST(QSDecomposition, ThreeQubitStructure)
{
    std::mt19937_64 rng(1342);
    QSDecomposition qsd;
    const QCircuit circuit = qsd.decompose(haar_unitary(8, rng), {0, 1, 2}, DecompositionMode::qsd, true);
    EXPECT_EQ(two_qubit_gates(circuit), 24);
    // Three parts at the top level: a demultiplexing, the multiplexed RY from the cosine-sine
    // step, then another demultiplexing.
    ASSERT_EQ(circuit.operations().size(), 3u);
    for (std::size_t part : {0u, 2u}) {
        // Demultiplexing: a block, a uniformly controlled RZ on the last qubit, a block.
        const QCircuit &demultiplexed = nested(circuit, part);
        ASSERT_EQ(demultiplexed.operations().size(), 3u);
        const auto rz = nested(demultiplexed, 1).gate_operations();
        // The uniformly controlled RZ on two controls uses 4 CNOTs, and each of its gates has
        // qubit 2 as its last qubit.
        EXPECT_EQ(count_type(nested(demultiplexed, 1), CNOT_GATE), 4);
        for (const auto &gate : rz)
            EXPECT_EQ(gate.qubits().back(), 2u);
        EXPECT_EQ(count_type(nested(demultiplexed, 0), RY_GATE) + count_type(nested(demultiplexed, 0), CNOT_GATE), 0);
    }
    const QCircuit &ry = nested(circuit, 1);
    EXPECT_EQ(count_type(ry, CNOT_GATE), 4);
    // The middle part holds nothing but RY and CNOT gates.
    EXPECT_EQ(count_type(ry, RY_GATE) + count_type(ry, CNOT_GATE), static_cast<int>(ry.gate_operations().size()));
}

TEST(QSDecomposition, SmallAndBlockDiagonalShortcuts)
{
    std::mt19937_64 rng(1343);
    QSDecomposition qsd;
    // A 2x2 identity yields no gates. A 4x4 identity yields no operations at all, not even a
    // nested circuit.
    EXPECT_TRUE(qsd.decompose(QMatrixXcd::Identity(2, 2), {4}, DecompositionMode::qsd, true).gate_operations().empty());
    EXPECT_TRUE(qsd.decompose(QMatrixXcd::Identity(4, 4), {4, 1}, DecompositionMode::qsd, true).operations().empty());
    const auto one = qsd.decompose(haar_unitary(2, rng), {4}, DecompositionMode::qsd, true).gate_operations();
    ASSERT_EQ(one.size(), 1u);
    // A single qubit gives one U4 on the qubit named in the list.
    EXPECT_EQ(one[0].gate_type(), U4_GATE);
    EXPECT_EQ(one[0].qubits(), Qubits{4});
    const QMatrixXcd two = haar_unitary(4, rng);
    const QCircuit two_circuit = qsd.decompose(two, {0, 1}, DecompositionMode::qsd, true);
    ASSERT_EQ(two_circuit.operations().size(), 1u);
    // Two qubits are handed to the two-qubit decomposer, which appears as one nested circuit.
    EXPECT_TRUE(std::holds_alternative<QCircuit>(two_circuit.operations()[0]));

    // Block diagonal within 1e-8: no RY rotation anywhere, and the blocks' phases kept.
    QMatrixXcd block = QMatrixXcd::Zero(8, 8);
    block.topLeftCorner(4, 4) = haar_unitary(4, rng);
    block.bottomRightCorner(4, 4) = haar_unitary(4, rng);
    const QCircuit shortcut = qsd.decompose(block, {0, 1, 2}, DecompositionMode::qsd, true);
    EXPECT_EQ(count_type(shortcut, RY_GATE), 0);
    EXPECT_EQ(shortcut.operations().size(), 3u);
    EXPECT_LT(largest_deviation(unitary_by_application(shortcut, 3), block), 1e-9);

    // A phase times the identity is kept, not lost with the dropped factors.
    const QMatrixXcd phase = std::polar(1.0, 0.3) * QMatrixXcd::Identity(8, 8);
    EXPECT_LT(largest_deviation(
                  unitary_by_application(qsd.decompose(phase, {0, 1, 2}, DecompositionMode::qsd, true), 3), phase),
              1e-12);
}

// The checks run in a fixed order: mode, repeated qubits, dimension against qubit count, power of
// two, then unitarity. Each case is invalid in two ways and only the earlier message may appear.
// Modes 1 and 4 are rejected, while 2 and 3 pass on to the later checks.
TEST(QSDecomposition, EntryChecksInTheirOrder)
{
    std::mt19937_64 rng(1344);
    const QMatrixXcd u4 = haar_unitary(4, rng);
    QMatrixXcd not_unitary = u4;
    // A 1e-3 change to one entry is enough to fail the unitarity check.
    not_unitary(0, 0) += 1e-3;
    struct Case {
        const char *what;
        QMatrixXcd matrix;
        Qubits qubits;
        int mode;
        const char *message;
    };
    const Case cases[] = {
        {"mode 1 with a bad matrix too", QMatrixXcd::Zero(6, 6), {0, 0}, 1, "supports qsd or csd"},
        {"mode 4", u4, {0, 1}, 4, "supports qsd or csd"},
        {"repeated qubit before bad size", QMatrixXcd::Zero(6, 6), {0, 1, 1}, 2, "input repeated qubits, need check"},
        {"8x8 on two qubits", haar_unitary(8, rng), {0, 1}, 2, "matrix dim not matching qubits size"},
        {"6x6 on two qubits", QMatrixXcd::Identity(6, 6), {0, 1}, 2, "matrix dim need 2**qnum"},
        {"empty matrix", QMatrixXcd(), {}, 2, "matrix dim need 2**qnum"},
        {"4x8 on two qubits", QMatrixXcd::Identity(4, 8), {0, 1}, 2, "is not a unitary matrix"},
        {"not unitary", not_unitary, {0, 1}, 3, "is not a unitary matrix"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QSDecomposition qsd;
        expect_failure<std::runtime_error>(
            [&] { qsd.decompose(c.matrix, c.qubits, static_cast<DecompositionMode>(c.mode), true); }, c.message);
    }
    // Unitary within 1e-6 passes and is decomposed to within its own error.
    for (Eigen::Index dim : {4, 8, 16}) {
        // A 1e-8 change passes the unitarity check, and the circuit must still match the perturbed
        // matrix within 1e-7.
        QMatrixXcd almost = haar_unitary(dim, rng);
        almost(0, 1) += 1e-8;
        QSDecomposition qsd;
        const auto n = static_cast<qsize_t>(std::log2(dim));
        const QCircuit circuit = qsd.decompose(almost, first_qubits(n), DecompositionMode::qsd, true);
        EXPECT_LT(largest_deviation(unitary_by_application(circuit, n), almost), 1e-7) << dim;
    }
}

// Kronecker product where high(i, j) scales block (i, j), so high acts on the more significant
// index bits.
QMatrixXcd kron(const QMatrixXcd &high, const QMatrixXcd &low)
{
    QMatrixXcd k(high.rows() * low.rows(), high.cols() * low.cols());
    for (Eigen::Index i = 0; i < high.rows(); ++i)
        for (Eigen::Index j = 0; j < high.cols(); ++j)
            k.block(i * low.rows(), j * low.cols(), low.rows(), low.cols()) = high(i, j) * low;
    return k;
}

/// The closest unitary: what a product of unitaries with rounding noise is.
QMatrixXcd closest_unitary(const QMatrixXcd &m)
{
    // With M = U S V^dagger, U V^dagger is the unitary nearest to M in Frobenius norm.
    const Eigen::JacobiSVD<QMatrixXcd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    return svd.matrixU() * svd.matrixV().adjoint();
}

TEST(QSDecomposition, ProductsWithADiagonalOrIdentityFactorAreRebuiltToRounding)
{
    // A diagonal factor makes blocks of the two-qubit leaves land next to the
    // special Weyl families; a decomposition that snapped them missed U by up to
    // 2e-5 in mode qsd. Both modes must give U to rounding (qsd with its phase).
    std::mt19937_64 rng(1377);
    std::normal_distribution<double> normal;
    // diag(e^{-0.35i}, e^{0.35i}), an RZ rotation.
    QMatrixXcd rz = QMatrixXcd::Zero(2, 2);
    rz(0, 0) = std::polar(1.0, -0.35);
    rz(1, 1) = std::polar(1.0, 0.35);
    const QMatrixXcd identity = QMatrixXcd::Identity(2, 2);
    // Adds complex Gaussian noise of scale 1e-16 to each entry, then returns the nearest unitary,
    // so the input is unitary but not exactly a product.
    auto noisy = [&](const QMatrixXcd &m) {
        QMatrixXcd n = m;
        for (Eigen::Index i = 0; i < n.size(); ++i)
            n(i) += std::complex<double>(1e-16 * normal(rng), 1e-16 * normal(rng));
        return closest_unitary(n);
    };
    struct Shape {
        const char *what;
        int repeats;
        std::function<QMatrixXcd()> make;
    };
    // kron(A, rz) puts rz on the least significant bit, which first_qubits maps to qubit 0.
    const Shape shapes[] = {
        {"A (x) RZ, RZ on the first qubit", 100, [&] { return kron(haar_unitary(8, rng), rz); }},
        {"RZ (x) A, RZ on the last qubit", 20, [&] { return kron(rz, haar_unitary(8, rng)); }},
        {"A (x) I with rounding noise", 20, [&] { return noisy(kron(haar_unitary(8, rng), identity)); }},
        {"A (x) diag on the two first qubits", 20, [&] { return kron(haar_unitary(4, rng), kron(rz, rz.adjoint())); }},
        {"Haar 16x16 (x) RZ", 5, [&] { return kron(haar_unitary(16, rng), rz); }},
    };
    for (const Shape &shape : shapes) {
        SCOPED_TRACE(shape.what);
        for (int repeat = 0; repeat < shape.repeats; ++repeat) {
            const QMatrixXcd u = shape.make();
            const auto n = static_cast<qsize_t>(std::log2(static_cast<double>(u.rows())));
            QSDecomposition qsd;
            const QCircuit shannon = qsd.decompose(u, first_qubits(n), DecompositionMode::qsd, true);
            // qsd mode must reproduce the phase; csd mode only up to a global phase.
            EXPECT_LT(largest_deviation(unitary_by_application(shannon, n), u), 1e-12) << repeat;
            const QCircuit cosine_sine = qsd.decompose(u, first_qubits(n), DecompositionMode::csd, true);
            EXPECT_LT(TestSupport::deviation_up_to_phase(unitary_by_application(cosine_sine, n), u), 1e-12) << repeat;
        }
    }
}

TEST(QSDecomposition, NearTheIdentityNothingIsDropped)
{
    // exp(-i eps H) for a random Hermitian H: the identity test and the
    // block-diagonal shortcut may only take what is equal to rounding.
    std::mt19937_64 rng(1378);
    for (const double eps : {1e-12, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6}) {
        for (qsize_t n : {3u, 4u}) {
            const auto dim = Eigen::Index{1} << n;
            const QMatrixXcd a = haar_unitary(dim, rng);
            // The Hermitian part of a random unitary serves as a random Hermitian H.
            const QMatrixXcd hermitian = (a + a.adjoint()) / 2.0;
            const Eigen::SelfAdjointEigenSolver<QMatrixXcd> solver(hermitian);
            const Eigen::VectorXcd phases =
                (solver.eigenvalues() * -eps).unaryExpr([](double x) { return std::polar(1.0, x); });
            const QMatrixXcd u = solver.eigenvectors() * phases.asDiagonal() * solver.eigenvectors().adjoint();
            for (auto mode : {DecompositionMode::qsd, DecompositionMode::csd}) {
                QSDecomposition qsd;
                const QCircuit circuit = qsd.decompose(u, first_qubits(n), mode, true);
                // The 1e-13 bound means no small part of u may be dropped as if it were the
                // identity or block diagonal.
                EXPECT_LT(TestSupport::deviation_up_to_phase(unitary_by_application(circuit, n), u), 1e-13)
                    << "eps " << eps << ", " << n << " qubits, mode " << mode;
            }
        }
    }
}

TEST(QSDecomposition, UnorderedQubitListIsReversed)
{
    std::mt19937_64 rng(1345);
    const QMatrixXcd u = haar_unitary(8, rng);
    QSDecomposition qsd;
    const QCircuit circuit = qsd.decompose(u, {0, 1, 2}, DecompositionMode::qsd, false);
    // Passing false leaves keep_qubit_order false on the object after the call.
    EXPECT_FALSE(qsd.keep_qubit_order);
    // Qubit 0 now carries the most significant bit of U's index.
    QMatrixXcd reversal = QMatrixXcd::Zero(8, 8);
    for (int i = 0; i < 8; ++i)
        reversal(((i & 1) << 2) | (i & 2) | ((i >> 2) & 1), i) = 1;
    // The reversal is its own inverse, so the circuit must equal reversal * u * reversal.
    EXPECT_LT(largest_deviation(unitary_by_application(circuit, 3), reversal * u * reversal), 1e-9);
}

TEST(QSDecomposition, CosineSineStepOnRandomUnitaries)
{
    std::mt19937_64 rng(1346);
    QSDecomposition qsd;
    for (Eigen::Index dim : {2, 4, 8, 16, 32}) {
        for (int trial = 0; trial < 3; ++trial) {
            const QMatrixXcd u = haar_unitary(dim, rng);
            QMatrixXcd u1, u2, v1, v2;
            std::vector<double> theta;
            // Splits u into block factors u1, u2 (left) and v1, v2 (right) around one angle per
            // row of a half block.
            qsd._cosine_sine_decomposition(u, u1, u2, theta, v1, v2);
            const Eigen::Index h = dim / 2;
            ASSERT_EQ(theta.size(), static_cast<std::size_t>(h));
            for (const QMatrixXcd *m : {&u1, &u2, &v1, &v2})
                EXPECT_LT(largest_deviation(*m * m->adjoint(), QMatrixXcd::Identity(h, h)), 1e-12) << dim;
            // The middle factor read back from U itself.
            const QMatrixXcd cos_read = u1.adjoint() * u.topLeftCorner(h, h) * v1.adjoint();
            const QMatrixXcd sin_read = u2.adjoint() * u.bottomLeftCorner(h, h) * v1.adjoint();
            EXPECT_LT(largest_deviation(cos_read.adjoint() * cos_read + sin_read.adjoint() * sin_read,
                                        QMatrixXcd::Identity(h, h)),
                      1e-12);
            Eigen::VectorXcd c(h), s(h);
            for (Eigen::Index j = 0; j < h; ++j) {
                c(j) = std::cos(theta[static_cast<std::size_t>(j)]);
                s(j) = std::sin(theta[static_cast<std::size_t>(j)]);
                // Angles lie in [0, pi/2], so every cosine and sine is nonnegative.
                EXPECT_GE(theta[static_cast<std::size_t>(j)], 0.0);
                EXPECT_LE(theta[static_cast<std::size_t>(j)], M_PI / 2);
            }
            EXPECT_LT(largest_deviation(cos_read, QMatrixXcd(c.asDiagonal())), 1e-12) << dim;
            EXPECT_LT(largest_deviation(sin_read, QMatrixXcd(s.asDiagonal())), 1e-12) << dim;
            // u = [[u1 C v1, -u1 S v2], [u2 S v1, u2 C v2]].
            QMatrixXcd rebuilt(dim, dim);
            rebuilt.topLeftCorner(h, h) = u1 * c.asDiagonal() * v1;
            rebuilt.topRightCorner(h, h) = -u1 * s.asDiagonal() * v2;
            rebuilt.bottomLeftCorner(h, h) = u2 * s.asDiagonal() * v1;
            rebuilt.bottomRightCorner(h, h) = u2 * c.asDiagonal() * v2;
            EXPECT_LT(largest_deviation(rebuilt, u), 1e-12) << dim;
        }
    }
}

TEST(QSDecomposition, InternalFailuresWithTheirLogLines)
{
    std::mt19937_64 rng(1347);
    QSDecomposition qsd;
    // The demultiplexer needs exactly two blocks; one is rejected.
    expect_failure<std::runtime_error>([&] { qsd._qs_demultiplex({haar_unitary(2, rng)}, {0, 1}); },
                                       "um_vec size != 2 ");

    struct Case {
        std::function<void()> call;
        const char *message;
        const char *log;
    };
    std::normal_distribution<double> gauss;
    QMatrixXcd gaussian(4, 4);
    for (Eigen::Index i = 0; i < 16; ++i)
        gaussian(i) = {gauss(rng), gauss(rng)};
    const Case cases[] = {
        {[&] {
             QSDecomposition bad;
             // Mode 7 is no known mode, so _demultiplex throws.
             bad.mode = 7;
             bad._demultiplex({QMatrixXcd::Identity(2, 2), QMatrixXcd::Identity(2, 2)}, {0, 1});
         },
         "QSDecomposition DecompositionMode error.",
         "Decomposition 459 Hexlume::QSDecomposition::_demultiplex QSDecomposition DecompositionMode error.\n"},
        {[&] { qsd._qs_demultiplex({2.0 * QMatrixXcd::Identity(2, 2), QMatrixXcd::Identity(2, 2)}, {0, 1}); },
         "Demultiplexing of unitary not correct!",
         "Decomposition 560 Hexlume::QSDecomposition::_qs_demultiplex Demultiplexing of unitary not correct!\n"},
        {[&] {
             QMatrixXcd u1, u2, v1, v2;
             std::vector<double> theta;
             qsd._cosine_sine_decomposition(gaussian, u1, u2, theta, v1, v2);
         },
         "csd fail!", "Decomposition 433 Hexlume::QSDecomposition::_cosine_sine_decomposition csd fail!\n"},
    };
    for (const auto &c : cases) {
        // Each failure also writes a line to stderr naming the function and the message, which is
        // captured and compared exactly.
        testing::internal::CaptureStderr();
        try {
            c.call();
            // Reached only when the call does not throw.
            ADD_FAILURE() << "no exception: " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    }
}

TEST(QSDecomposition, CosineSineModeReproducesHaarRandomUnitariesUpToAPhase)
{
    std::mt19937_64 rng(1348);
    for (qsize_t n = 3; n <= 5; ++n) {
        const QMatrixXcd u = haar_unitary(Eigen::Index{1} << n, rng);
        // A scrambled qubit list: bit i of the matrix index belongs to qubits[i].
        Qubits qubits = first_qubits(n);
        std::shuffle(qubits.begin(), qubits.end(), rng);
        QMatrixXcd placed(u.rows(), u.cols());
        // Moves bit b of an index to bit qubits[b]. With qubits {2, 0, 1}, index 1 (bit 0) becomes
        // 1 << 2 = 4.
        const auto spread = [&](Eigen::Index i) {
            Eigen::Index out = 0;
            for (qsize_t b = 0; b < n; ++b)
                out |= ((i >> b) & 1) << qubits[b];
            return out;
        };
        for (Eigen::Index r = 0; r < u.rows(); ++r)
            for (Eigen::Index c = 0; c < u.cols(); ++c)
                placed(spread(r), spread(c)) = u(r, c);

        QSDecomposition qsd;
        const QCircuit circuit = qsd.decompose(u, qubits, DecompositionMode::csd, true);
        // decompose leaves the requested mode stored on the object.
        EXPECT_EQ(qsd.mode, DecompositionMode::csd);
        EXPECT_TRUE(TestSupport::equal_up_to_phase(unitary_by_application(circuit, n), placed, 1e-9)) << n;

        // No two-qubit blocks: only U4 and the rotations and CNOTs of the uniformly controlled gates.
        for (const auto &gate : circuit.gate_operations()) {
            const int type = gate.gate_type();
            EXPECT_TRUE(type == U4_GATE || type == CNOT_GATE || type == RY_GATE || type == RZ_GATE) << gate.name();
        }
        // The innermost block is a uniformly controlled one-qubit gate on the first qubit:
        // 2^(n-1) U4 gates, 2^(n-1) - 1 CNOTs and its diagonal.
        const QCircuit *inner = &circuit;
        // Follows the first operation down while it is a nested circuit, to reach the innermost
        // block.
        while (!inner->operations().empty() && std::holds_alternative<QCircuit>(inner->operations()[0]))
            inner = &nested(*inner, 0);
        int u4 = 0, cnot = 0, circuits = 0;
        for (const auto &node : inner->operations()) {
            if (const auto *gate = std::get_if<QGate>(&node)) {
                u4 += gate->gate_type() == U4_GATE;
                cnot += gate->gate_type() == CNOT_GATE;
                EXPECT_EQ(gate->qubits().back(), qubits[0]);
            } else {
                ++circuits;
            }
        }
        // For n = 3 the innermost block holds 4 U4 gates, 3 CNOTs and one nested circuit for its
        // diagonal.
        EXPECT_EQ(u4, 1 << (n - 1)) << n;
        EXPECT_EQ(cnot, (1 << (n - 1)) - 1) << n;
        EXPECT_EQ(circuits, 1) << n;
    }
}

TEST(QSDecomposition, CosineSineModeSmallAndBlockDiagonal)
{
    std::mt19937_64 rng(1349);
    QSDecomposition qsd;
    // One qubit needs no demultiplexing; two go to the two-qubit decomposer as in mode 2.
    EXPECT_EQ(qsd.decompose(haar_unitary(2, rng), {0}, DecompositionMode::csd, true).gate_operations().size(), 1u);
    const QMatrixXcd two = haar_unitary(4, rng);
    EXPECT_LT(largest_deviation(unitary_by_application(qsd.decompose(two, {0, 1}, DecompositionMode::csd, true), 2),
                                two),
              1e-9);
    QMatrixXcd block = QMatrixXcd::Zero(8, 8);
    block.topLeftCorner(4, 4) = haar_unitary(4, rng);
    block.bottomRightCorner(4, 4) = haar_unitary(4, rng);
    const QCircuit shortcut = qsd.decompose(block, {0, 1, 2}, DecompositionMode::csd, true);
    EXPECT_TRUE(TestSupport::equal_up_to_phase(unitary_by_application(shortcut, 3), block, 1e-9));
    // An empty block list produces an empty circuit.
    EXPECT_TRUE(qsd._csd_demultiplex({}, {0, 1}).operations().empty());
}

} // namespace
} // namespace Hexlume
