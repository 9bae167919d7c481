// U4 and U3 gates recovered from a 2x2 unitary (u4_gate_from_matrix, u3_gate_from_matrix).

#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "DenseReference.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dense_reference;

// Checks that u4_gate_from_matrix recovers a 2x2 unitary exactly, global phase included, and that
// u3_gate_from_matrix recovers it up to one unimodular factor. The tests use a thousand seeded
// random unitaries and a few matrices with known angles. rows2 builds a 2x2 matrix from its four
// entries in row order, and u3_gate_from_matrix must throw std::runtime_error on singular input.
QMatrix2cd rows2(qcomplex_t a, qcomplex_t b, qcomplex_t c, qcomplex_t d)
{
    QMatrix2cd m;
    m << a, b, c, d;
    return m;
}

// A fixed seed, so every call returns the same list and both random tests see the same matrices.
std::vector<QMatrix2cd> random_unitaries(std::size_t count)
{
    std::mt19937_64 rng(8675309);
    std::vector<QMatrix2cd> unitaries;
    for (std::size_t n = 0; n < count; ++n)
        unitaries.emplace_back(random_unitary(2, rng));
    return unitaries;
}

TEST(GateFromMatrix, U4ReproducesRandomUnitariesIncludingGlobalPhase)
{
    for (const QMatrix2cd &u : random_unitaries(1000)) {
        // Qubit 6 checks that the gate acts on the qubit passed in. The gate must then rebuild u
        // both through its own matrix and through the dense u4 of its four angles.
        const QGate gate = u4_gate_from_matrix(6, u);
        ASSERT_EQ(gate.gate_type(), U4_GATE);
        ASSERT_EQ(gate.qubits(), Qubits{6});
        ASSERT_EQ(gate.parameters().size(), 4u);
        const auto p = gate.parameters();
        EXPECT_TRUE(matrices_near(u4(p[0], p[1], p[2], p[3]), u));
        EXPECT_TRUE(matrices_near(gate.matrix(false), u));
    }
}

TEST(GateFromMatrix, U3ReproducesRandomUnitariesUpToOneGlobalPhase)
{
    for (const QMatrix2cd &u : random_unitaries(1000)) {
        const QGate gate = u3_gate_from_matrix(6, u);
        ASSERT_EQ(gate.gate_type(), U3_GATE);
        ASSERT_EQ(gate.qubits(), Qubits{6});
        ASSERT_EQ(gate.parameters().size(), 3u);
        const auto p = gate.parameters();
        const QMatrixXcd m = u3(p[0], p[1], p[2]);
        // M = c U for one unimodular c, read off as tr(U^dagger M) / 2.
        const qcomplex_t c = (u.adjoint() * m).trace() / 2.0;
        EXPECT_NEAR(std::abs(c), 1.0, kTolerance);
        EXPECT_TRUE(matrices_near(m, c * u));
        EXPECT_TRUE(matrices_near(gate.matrix(false), m));
    }
}

TEST(GateFromMatrix, AnglesOfSimpleMatrices)
{
    struct Case {
        const char *label;
        QMatrix2cd u;
        std::vector<double> u4_angles;
        std::vector<double> u3_angles;
    };
    // The angles are compared one by one within kTolerance, so these cases fix which angles each
    // function returns, not only the matrix they produce.
    const std::vector<Case> cases = {
        {"identity", rows2(1, 0, 0, 1), {0, 0, 0, 0}, {0, 0, 0}},
        {"X", rows2(0, 1, 1, 0), {kPi / 2, -kPi, kPi, 0}, {kPi, -kPi / 2, kPi / 2}},
        {"diag(1, i)", rows2(1, 0, 0, kI), {kPi / 4, 0, 0, kPi / 2}, {0, kPi / 4, kPi / 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto u4_angles = u4_gate_from_matrix(0, c.u).parameters();
        const auto u3_angles = u3_gate_from_matrix(0, c.u).parameters();
        ASSERT_EQ(u4_angles.size(), c.u4_angles.size());
        ASSERT_EQ(u3_angles.size(), c.u3_angles.size());
        for (std::size_t k = 0; k < u4_angles.size(); ++k)
            EXPECT_NEAR(u4_angles[k], c.u4_angles[k], kTolerance) << "U4 angle " << k;
        for (std::size_t k = 0; k < u3_angles.size(); ++k)
            EXPECT_NEAR(u3_angles[k], c.u3_angles[k], kTolerance) << "U3 angle " << k;
    }
}

TEST(GateFromMatrix, U3RefusesSingularMatrices)
{
    // All three have determinant zero: equal rows, the zero matrix, and a rank-one projector.
    for (const QMatrix2cd &singular : {rows2(1, 1, 1, 1), rows2(0, 0, 0, 0), rows2(1, 0, 0, 0)})
        EXPECT_THROW(u3_gate_from_matrix(0, singular), std::runtime_error) << singular;
}

} // namespace
