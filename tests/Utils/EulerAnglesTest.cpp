/*
 * Checks that zyz_angles and conjugated_zyz_angles return angles which, multiplied back as e^{i
 * phase} RZ(phi) RY(theta) RZ(lambda) or the same with RX, give the matrix again with its phase.
 * The cases are a thousand Haar unitaries, the identity, a diagonal matrix, and a matrix built so
 * that its Z-Y-Z phi falls below -2 pi. The first test also asserts the ranges of the returned
 * angles.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/DenseReference.h"
#include "Support/RandomUnitary.h"
#include "Utils/EulerAngles.h"

namespace Hexlume {
namespace {

using dense_reference::kI;
using dense_reference::kPi;
using dense_reference::rx;
using dense_reference::ry;
using dense_reference::rz;

QMatrixXcd zyz_product(const EulerAngles &e)
{
    // RZ(phi) is leftmost, so it acts last on a state.
    return std::polar(1.0, e.phase) * rz(e.phi) * ry(e.theta) * rz(e.lambda);
}

QMatrixXcd xyx_product(const EulerAngles &e)
{
    return std::polar(1.0, e.phase) * rx(e.phi) * ry(e.theta) * rx(e.lambda);
}

// The largest entry-wise difference, with no phase removed.
double largest_deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

TEST(EulerAngles, BothProductsReproduceRandomUnitariesWithTheirPhase)
{
    std::mt19937_64 rng(1301);
    double worst_zyz = 0;
    double worst_xyx = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const QMatrixXcd u = TestSupport::haar_unitary(2, rng);
        const EulerAngles zyz = zyz_angles(u);
        const EulerAngles xyx = conjugated_zyz_angles(u);
        worst_zyz = std::max(worst_zyz, largest_deviation(zyz_product(zyz), u));
        worst_xyx = std::max(worst_xyx, largest_deviation(xyx_product(xyx), u));
        // theta lies in [0, pi], the X-Y-X lambda in [-pi, pi), and its phi in (-2 pi, pi).
        ASSERT_GE(zyz.theta, 0.0);
        ASSERT_LE(zyz.theta, kPi);
        ASSERT_GE(xyx.lambda, -kPi);
        ASSERT_LT(xyx.lambda, kPi);
        ASSERT_GT(xyx.phi, -2 * kPi);
        ASSERT_LT(xyx.phi, kPi);
    }
    EXPECT_LT(worst_zyz, 1e-14);
    EXPECT_LT(worst_xyx, 1e-14);
}

TEST(EulerAngles, IdentityGivesZeroAngles)
{
    const EulerAngles e = zyz_angles(QMatrix2cd::Identity());
    EXPECT_EQ(e.theta, 0.0);
    EXPECT_EQ(e.phi, 0.0);
    EXPECT_EQ(e.lambda, 0.0);
    EXPECT_EQ(e.phase, 0.0);
}

TEST(EulerAngles, DiagonalUnitaryKeepsOnlyTheSumOfItsZAngles)
{
    QMatrix2cd u = QMatrix2cd::Zero();
    u(0, 0) = std::polar(1.0, 0.4);
    u(1, 1) = std::polar(1.0, -1.3);
    const EulerAngles e = zyz_angles(u);
    EXPECT_EQ(e.theta, 0.0);
    // Only the difference of the diagonal phases is fixed: 2(-1.3) - (0.4 - 1.3) = -1.7, which is
    // -1.3 - 0.4.
    EXPECT_NEAR(e.phi + e.lambda, 2 * -1.3 - (0.4 - 1.3), 1e-15);
    EXPECT_LT(largest_deviation(zyz_product(e), u), 1e-15);
    EXPECT_LT(largest_deviation(xyx_product(conjugated_zyz_angles(u)), u), 1e-15);
}

TEST(EulerAngles, ConjugatedAnglesKeepAPhiBelowMinusTwoPiUnwrapped)
{
    // H U H = e^{i p} RZ(phi) RY(theta) RZ(lambda) with a Z-Y-Z phi below -2 pi:
    // arg w11 + arg w10 - arg det = -3.1 - 3.0 - pi/2.
    const QMatrixXcd h = (QMatrixXcd(2, 2) << 1, 1, 1, -1).finished() / std::sqrt(2.0);
    QMatrixXcd w(2, 2);
    const double c = std::cos(0.3);
    const double s = std::sin(0.3);
    const qcomplex_t a = std::polar(1.0, -3.0);
    const qcomplex_t b = std::polar(1.0, -3.1);
    w << c * std::conj(b) * kI, -s * std::conj(a) * kI, s * a, c * b;
    // H is its own inverse, so h*u*h is w again. Its Z-Y-Z phi is below -2 pi, yet the X-Y-X phi
    // for u must land in (-2 pi, -pi) and still rebuild u.
    const QMatrixXcd u = h * w * h;
    const EulerAngles zyz = zyz_angles(h * u * h);
    ASSERT_LT(zyz.phi, -2 * kPi);
    const EulerAngles xyx = conjugated_zyz_angles(u);
    EXPECT_GT(xyx.phi, -2 * kPi);
    EXPECT_LT(xyx.phi, -kPi);
    EXPECT_LT(largest_deviation(xyx_product(xyx), u), 1e-14);
}

} // namespace
} // namespace Hexlume
