/*
 * Snaps a KAK decomposition's coordinates a, b, c onto special families and moves its one-qubit
 * factors to match. Each specialize_ method sets the coordinates, folds what it takes out of K2l
 * and K2r into K1l and K1r, and adds any Euler phases to global_phase. weyl_params_close reports
 * as 1.0 or 0.0 whether two coordinate triples are close enough. partial_swap_projection gives the
 * common value for the partial-swap families.
 */
#include <algorithm>
#include <cmath>

#include "Utils/EulerAngles.h"
#include "Utils/KakDecomposition.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

constexpr double kPi = M_PI;

// rx, ry and rz below are the usual exp(-i theta P / 2) rotations as 2x2 matrices.
QMatrix2cd rx(double theta)
{
    const double c = std::cos(theta / 2);
    const double s = std::sin(theta / 2);
    QMatrix2cd m;
    m << c, qcomplex_t(0, -s), qcomplex_t(0, -s), c;
    return m;
}

QMatrix2cd ry(double theta)
{
    const double c = std::cos(theta / 2);
    const double s = std::sin(theta / 2);
    QMatrix2cd m;
    m << c, -s, s, c;
    return m;
}

QMatrix2cd rz(double theta)
{
    QMatrix2cd m = QMatrix2cd::Zero();
    m(0, 0) = std::polar(1.0, -theta / 2);
    m(1, 1) = std::polar(1.0, theta / 2);
    return m;
}

// Converts a dynamic-size matrix to the fixed 2x2 type that the Euler-angle helpers take.
QMatrix2cd as2(const QMatrixXcd &m) { return m; }

} // namespace

double weyl_params_close(const KakDecomposition &record, double a2, double b2, double c2)
{
    const double da = record.a - a2;
    const double db = record.b - b2;
    const double dc = record.c - c2;
    // The fidelity below moves only quadratically: a move of 3e-5 in one
    // coordinate still passes. An exact synthesis moves by rounding only.
    if (exact_synthesis())
        return std::max({std::abs(da), std::abs(db), std::abs(dc)}) <= kExactSynthesisTolerance ? 1.0 : 0.0;
    // With d = 4 the fidelity below is (h^2 + d)/(d(d + 1)). Equal triples give x = 4, y = 0 and h
    // = 4, so the fidelity is 20/20 = 1.
    const double x = 4 * std::cos(db) * std::cos(da) * std::cos(dc);
    const double y = 4 * std::sin(db) * std::sin(da) * std::sin(dc);
    const double h = std::hypot(x, y);
    const double fidelity = (h * h + 4) / 20;
    return fidelity >= 0.999999999 ? 1.0 : 0.0;
}

double partial_swap_projection(double a, double b, double c)
{
    const double m = (a + b + c) / 3;
    // When a = b = c, all differences vanish and the result is that common value.
    return m + (a - m) * (b - m) * (c - m) * (6 + (a - b) * (a - b) + (b - c) * (b - c) * (c - a) * (c - a)) / 18;
}

void KakDecomposition::specialize_identity()
{
    // Zero coordinates leave nothing between the factors, so K2 is multiplied into K1 and reset to
    // identity.
    a = b = c = 0;
    K1l = K1l * K2l;
    K1r = K1r * K2r;
    K2l = QMatrix2cd::Identity();
    K2r = QMatrix2cd::Identity();
}

void KakDecomposition::specialize_swap()
{
    const QMatrix2cd &iz = i_pauli_z();
    // For c > 0 the K2 factors cross sides, K2r into K1l and K2l into K1r, since SWAP exchanges
    // the qubits.
    if (c > 0) {
        K1l = K1l * K2r;
        K1r = K1r * K2l;
    } else {
        // The mirrored point (pi/4, pi/4, -pi/4) differs from SWAP by iZ (x) iZ.
        K1l = K1l * iz * K2r;
        K1r = K1r * iz * K2l;
        global_phase += kPi / 2;
        flipped = true;
    }
    a = b = c = kPi / 4;
    K2l = QMatrix2cd::Identity();
    K2r = QMatrix2cd::Identity();
}

void KakDecomposition::specialize_partial_swap()
{
    // All three coordinates take one value. K2l is pushed into both K1 sides and undone on K2r,
    // which leaves K2l as identity.
    const double p = partial_swap_projection(a, b, c);
    a = b = c = p;
    const QMatrix2cd k2l = as2(K2l);
    K1l = K1l * k2l;
    K1r = K1r * k2l;
    K2r = k2l.adjoint() * K2r;
    K2l = QMatrix2cd::Identity();
}

void KakDecomposition::specialize_partial_swap_flip()
{
    // The flipped family has c = -q, and the right-hand factors are conjugated by iZ to match that
    // sign.
    const double q = partial_swap_projection(a, b, -c);
    a = b = q;
    c = -q;
    const QMatrix2cd &iz = i_pauli_z();
    const QMatrix2cd k2l = as2(K2l);
    K1l = K1l * k2l;
    K1r = K1r * iz * k2l * iz;
    K2r = iz * k2l.adjoint() * iz * K2r;
    K2l = QMatrix2cd::Identity();
}

void KakDecomposition::specialize_controlled()
{
    b = c = 0;
    // Only a remains. Each K2 factor is split by conjugated_zyz_angles, and its phi part moves
    // into K1 as an X rotation.
    const EulerAngles left = conjugated_zyz_angles(as2(K2l));
    const EulerAngles right = conjugated_zyz_angles(as2(K2r));
    global_phase += right.phase + left.phase;
    K1l = K1l * rx(left.phi);
    K1r = K1r * rx(right.phi);
    K2l = ry(left.theta) * rx(left.lambda);
    K2r = ry(right.theta) * rx(right.lambda);
}

// Sets a = b = pi/4 and keeps c. The K2 factors become ry times rz, and their rz(phi) parts move
// into K1.
void KakDecomposition::specialize_mirror_controlled()
{
    a = b = kPi / 4;
    const EulerAngles left = zyz_angles(as2(K2l));
    const EulerAngles right = zyz_angles(as2(K2r));
    global_phase += right.phase + left.phase;
    // The mirrored family swaps the qubits, so the angles cross over.
    K1l = K1l * rz(right.phi);
    K1r = K1r * rz(left.phi);
    K2l = ry(left.theta) * rz(left.lambda);
    K2r = ry(right.theta) * rz(right.lambda);
}

void KakDecomposition::specialize_aab()
{
    // a and b are averaged. The shared rz(phi) moves into both K1 sides and is undone on K2r by
    // rz(-phi).
    a = b = (a + b) / 2;
    const EulerAngles angles = zyz_angles(as2(K2l));
    global_phase += angles.phase;
    K1l = K1l * rz(angles.phi);
    K1r = K1r * rz(angles.phi);
    K2l = ry(angles.theta) * rz(angles.lambda);
    K2r = rz(-angles.phi) * K2r;
}

void KakDecomposition::specialize_abb()
{
    // b and c are averaged, and the factors move as in specialize_aab but with X rotations.
    b = c = (b + c) / 2;
    const EulerAngles angles = conjugated_zyz_angles(as2(K2l));
    global_phase += angles.phase;
    K1l = K1l * rx(angles.phi);
    K1r = K1r * rx(angles.phi);
    K2l = ry(angles.theta) * rx(angles.lambda);
    K2r = rx(-angles.phi) * K2r;
}

void KakDecomposition::specialize_ab_minus_b()
{
    // b - c is halved and c is set to -b. The factors move as in specialize_abb, but the right
    // side is conjugated by iZ.
    b = (b - c) / 2;
    c = -b;
    const EulerAngles angles = conjugated_zyz_angles(as2(K2l));
    const QMatrix2cd &iz = i_pauli_z();
    global_phase += angles.phase;
    K1l = K1l * rx(angles.phi);
    K1r = K1r * iz * rx(angles.phi) * iz;
    K2l = ry(angles.theta) * rx(angles.lambda);
    K2r = iz * rx(-angles.phi) * iz * K2r;
}

} // namespace Hexlume
