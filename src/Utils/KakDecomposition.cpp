/*
 * Splits a two-qubit unitary into local factors K1l, K1r, K2l, K2r, coordinates a, b, c and a
 * global phase. kak_decompose first runs weyl_chamber_decompose, which scales the determinant to 1
 * and diagonalizes in the magic basis. That step then orders the coordinates and folds them into
 * the chamber, moving compensating factors into the locals. specialize then tries the special
 * cases in order and corrects the phase for any move.
 */
#include "Utils/KakDecomposition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "Utils/SimultaneousDiagonalization.h"

namespace Hexlume {

namespace {

constexpr double kPi = M_PI;
const qcomplex_t kI(0, 1);

double arg(qcomplex_t z) { return std::atan2(z.imag(), z.real()); }

// Unnormalized: the columns are orthogonal with squared norm 2, which the inverse below relies on.
QMatrix4cd build_magic_basis()
{
    QMatrix4cd b;
    b << 1, kI, 0, 0,
         0, 0, kI, 1,
         0, 0, kI, -1,
         1, -kI, 0, 0;
    return b;
}

QMatrix2cd make_2x2(qcomplex_t m00, qcomplex_t m01, qcomplex_t m10, qcomplex_t m11)
{
    QMatrix2cd m;
    m << m00, m01, m10, m11;
    return m;
}

} // namespace

const QMatrix4cd &magic_basis_matrix()
{
    static const QMatrix4cd basis = build_magic_basis();
    return basis;
}

const QMatrix4cd &magic_basis_inverse_matrix()
{
    // Since b^H b = 2I, half the adjoint is the exact inverse, with no matrix solve.
    static const QMatrix4cd inverse = 0.5 * magic_basis_matrix().adjoint();
    return inverse;
}

// These are i times X, Y and Z; i_pauli_y's entries are real because iY = [[0,1],[-1,0]].
const QMatrix2cd &i_pauli_x()
{
    static const QMatrix2cd m = make_2x2(0, kI, kI, 0);
    return m;
}

const QMatrix2cd &i_pauli_y()
{
    static const QMatrix2cd m = make_2x2(0, 1, -1, 0);
    return m;
}

const QMatrix2cd &i_pauli_z()
{
    static const QMatrix2cd m = make_2x2(kI, 0, 0, -kI);
    return m;
}

QMatrix4cd magic_basis_change(const QMatrix4cd &m, bool to_magic)
{
    const QMatrix4cd &b = magic_basis_matrix();
    const QMatrix4cd &b_inverse = magic_basis_inverse_matrix();
    if (to_magic)
        return b_inverse * m * b;
    return b * m * b_inverse;
}

// The result lies in [0, m) for positive m: positive_fmod(-1, 2*pi) gives 2*pi - 1, about 5.283.
double positive_fmod(double x, double m)
{
    const double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

KakDecomposition::KakDecomposition()
    : magic_basis(magic_basis_matrix()), magic_basis_inverse(magic_basis_inverse_matrix())
{
}

KakDecomposition::KakDecomposition(const QMatrixXcd &target, double tolerance) : KakDecomposition()
{
    kak_decompose(target, tolerance);
}

KakDecomposition::~KakDecomposition() = default;

// The tolerance is not read. specialize must come second because it reads the a, b and c that the
// chamber step sets.
void KakDecomposition::kak_decompose(const QMatrixXcd &target, double /*tolerance*/)
{
    weyl_chamber_decompose(target);
    specialize();
}

void KakDecomposition::weyl_chamber_decompose(const QMatrixXcd &target)
{
    QMatrix4cd u = target;
    const qcomplex_t det = u.determinant();
    // Principal fourth root, so that det U becomes 1.
    u *= std::pow(std::abs(det), -0.25) * std::exp(-kI * (arg(det) / 4));
    // Dividing by the fourth root scales det by its inverse; for det = -1 the factor is exp(-i
    // pi/4) and global_phase starts at pi/4.
    global_phase = arg(det) / 4;

    const QMatrix4cd up = magic_basis_change(u, true);
    // U^T U is symmetric; its eigenvalues D give the coordinates and P the change of basis.
    const QMatrix4cd m2 = up.transpose() * up;
    SimultaneousDiagonalization diagonal = simultaneous_diagonalize(m2);
    // Going on with an unchecked candidate would return wrong factors silently.
    if (!diagonal.success)
        throw std::runtime_error("Eigen decomposition failed!");
    QMatrix4cd p = diagonal.P;

    std::array<double, 4> h{};
    // Only three eigenvalues are read; the fourth half angle is fixed by the unit determinant so
    // that the four sum to zero.
    for (int j = 0; j < 3; ++j)
        h[j] = -arg(diagonal.D(j)) / 2;
    h[3] = -(h[0] + h[1] + h[2]);
    std::array<double, 3> w{};
    // Each coordinate averages two half angles and is wrapped into [0, 2 pi).
    for (int j = 0; j < 3; ++j)
        w[j] = positive_fmod((h[j] + h[3]) / 2, 2 * kPi);

    // Order by the distance to the nearest multiple of pi/2.
    std::array<double, 3> t{};
    // t is the distance to the nearest multiple of pi/2: w = 1.5 gives fmod 1.5, then pi/2 - 1.5,
    // about 0.071.
    for (int j = 0; j < 3; ++j) {
        t[j] = std::fmod(w[j], kPi / 2);
        if (t[j] > kPi / 2 - t[j])
            t[j] = kPi / 2 - t[j];
    }
    std::array<int, 3> sorted{0, 1, 2};
    std::stable_sort(sorted.begin(), sorted.end(), [&](int x, int y) { return t[x] < t[y]; });
    // The coordinate nearest a multiple of pi/2 moves to slot 2 and becomes c. The farthest goes
    // to slot 1 and becomes a, and the middle one becomes b.
    const std::array<int, 3> order{sorted[1], sorted[2], sorted[0]};

    const std::array<double, 3> w_old = w;
    const std::array<double, 4> h_old = h;
    const QMatrix4cd p_old = p;
    for (int j = 0; j < 3; ++j) {
        w[j] = w_old[order[j]];
        h[j] = h_old[order[j]];
        p.col(j) = p_old.col(order[j]);
    }
    // Column 3 is never reordered; negating it flips the sign of det p when its real part is
    // negative.
    if (p.determinant().real() < 0)
        p.col(3) = -p.col(3);

    Eigen::Vector4cd phases;
    for (int j = 0; j < 4; ++j)
        phases(j) = std::exp(kI * h[j]);
    // k1 and k2 both return to the ordinary basis before each is split into one-qubit factors,
    // whose phases join global_phase.
    const QMatrix4cd k1 = magic_basis_change(up * p * phases.asDiagonal(), false);
    const QMatrix4cd k2 = magic_basis_change(p.transpose(), false);
    const ProductGateFactors left = decompose_two_qubit_product_gate(k1);
    const ProductGateFactors right = decompose_two_qubit_product_gate(k2);
    K1l = left.L;
    K1r = left.R;
    K2l = right.L;
    K2r = right.R;
    global_phase += left.phase + right.phase;

    // Chamber step: bring the coordinates into pi/4 >= a >= b >= |c|.
    const QMatrix2cd &ix = i_pauli_x();
    const QMatrix2cd &iy = i_pauli_y();
    const QMatrix2cd &iz = i_pauli_z();
    // A shift by -3 pi/2 is paid for by iP on both K1 factors and pi/2 of phase. For example, w[0]
    // = 2.0 goes to about -2.712, and the last loop brings it to about 0.429.
    if (w[0] > kPi / 2) {
        w[0] -= 3 * kPi / 2;
        K1l = K1l * iy;
        K1r = K1r * iy;
        global_phase += kPi / 2;
    }
    if (w[1] > kPi / 2) {
        w[1] -= 3 * kPi / 2;
        K1l = K1l * ix;
        K1r = K1r * ix;
        global_phase += kPi / 2;
    }
    // Counts reflections w -> pi/2 - w, each taken by an iP after K1l and before K2r. When the
    // count is exactly one, c is reflected too and a further pi of phase is charged.
    int conjugations = 0;
    if (w[0] > kPi / 4) {
        w[0] = kPi / 2 - w[0];
        K1l = K1l * iy;
        K2r = iy * K2r;
        ++conjugations;
        global_phase -= kPi / 2;
    }
    if (w[1] > kPi / 4) {
        w[1] = kPi / 2 - w[1];
        K1l = K1l * ix;
        K2r = ix * K2r;
        ++conjugations;
        global_phase += kPi / 2;
        if (conjugations == 1)
            global_phase -= kPi;
    }
    if (w[2] > kPi / 2) {
        w[2] -= 3 * kPi / 2;
        K1l = K1l * iz;
        K1r = K1r * iz;
        global_phase += kPi / 2;
        if (conjugations == 1)
            global_phase -= kPi;
    }
    if (conjugations == 1) {
        w[2] = kPi / 2 - w[2];
        K1l = K1l * iz;
        K2r = iz * K2r;
        global_phase += kPi / 2;
    }
    // c is only shifted here, so it may end negative: c = 1.0 becomes about -0.571.
    if (w[2] > kPi / 4) {
        w[2] -= kPi / 2;
        K1l = K1l * iz;
        K1r = K1r * iz;
        global_phase -= kPi / 2;
    }
    // A coordinate that rounding leaves just above pi/2 (two eigenvalues at -1 on
    // either side of the branch cut of arg) takes the rows meant for values near
    // 2 pi and ends near -pi, or near pi after a reflection, instead of near 0.
    // Shifting one coordinate by pi multiplies Ud by exactly -1: the phase takes
    // the sign and the coordinate comes back into the chamber.
    for (double &coordinate : w) {
        if (coordinate < -kPi / 2) {
            coordinate += kPi;
            global_phase += kPi;
        } else if (coordinate > kPi / 2) {
            coordinate -= kPi;
            global_phase += kPi;
        }
    }
    a = w[1];
    b = w[0];
    c = w[2];
}

void KakDecomposition::specialize()
{
    const double a0 = a;
    const double b0 = b;
    const double c0 = c;
    const double pi4 = kPi / 4;
    // A non-zero result counts as a match and the first match wins, so the identity is preferred
    // over swap and over every later, more general shape.
    if (weyl_params_close(*this, 0, 0, 0) != 0.0) {
        specialize_identity();
    } else if (weyl_params_close(*this, pi4, pi4, pi4) != 0.0 || weyl_params_close(*this, pi4, pi4, -pi4) != 0.0) {
        specialize_swap();
    } else if (const double p = partial_swap_projection(a, b, c); weyl_params_close(*this, p, p, p) != 0.0) {
        specialize_partial_swap();
    } else if (const double q = partial_swap_projection(a, b, -c); weyl_params_close(*this, q, q, -q) != 0.0) {
        specialize_partial_swap_flip();
    } else if (weyl_params_close(*this, a, 0, 0) != 0.0) {
        specialize_controlled();
    } else if (weyl_params_close(*this, pi4, pi4, c) != 0.0) {
        specialize_mirror_controlled();
    } else if (weyl_params_close(*this, (a + b) / 2, (a + b) / 2, c) != 0.0) {
        specialize_aab();
    } else if (weyl_params_close(*this, a, (b + c) / 2, (b + c) / 2) != 0.0) {
        specialize_abb();
    } else if (weyl_params_close(*this, a, (b - c) / 2, (c - b) / 2) != 0.0) {
        specialize_ab_minus_b();
    }

    // The trace of Ud(moved)^H Ud(original) carries the phase the move lost.
    const double da = flipped ? (kPi / 2 - a0) - a : a0 - a;
    const double db = b0 - b;
    const double dc = flipped ? -c0 - c : c0 - c;
    // The added phase is the angle of cos da cos db cos dc + i sin da sin db sin dc. When no case
    // moved the point and flipped is unset, atan2(0, 4) adds 0.
    global_phase += std::atan2(4 * std::sin(da) * std::sin(db) * std::sin(dc),
                               4 * std::cos(da) * std::cos(db) * std::cos(dc));
}

} // namespace Hexlume
