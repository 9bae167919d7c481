#pragma once

// Independent two-qubit references for the decomposition tests: the canonical
// gate Ud(a, b, c) from Pauli exponentials, Makhlin's local invariants and the
// Shende-Bullock-Markov CNOT count.

#include <array>
#include <cmath>
#include <random>

#include "Core/QuantumCircuit/DenseReference.h"
#include "Support/RandomUnitary.h"

namespace Hexlume::weyl_test {

using dense_reference::identity;
using dense_reference::kI;
using dense_reference::kPi;
using dense_reference::kron;
using dense_reference::pauli_x;
using dense_reference::pauli_y;
using dense_reference::pauli_z;

/// exp(i theta P) for a Pauli product P (P^2 = I).
inline QMatrixXcd pauli_exponential(const QMatrixXcd &p, double theta)
{
    return std::cos(theta) * identity(p.rows()) + kI * std::sin(theta) * p;
}

/// exp(i (a XX + b YY + c ZZ)); the three terms commute.
inline QMatrixXcd canonical_gate(double a, double b, double c)
{
    return pauli_exponential(kron(pauli_x(), pauli_x()), a) * pauli_exponential(kron(pauli_y(), pauli_y()), b) *
           pauli_exponential(kron(pauli_z(), pauli_z()), c);
}

inline QMatrixXcd cz_matrix() { return QMatrixXcd(Eigen::Vector4cd(1, 1, 1, -1).asDiagonal()); }

/// CNOT with the control on the high bit (q1) and the target on q0: I (+) X.
inline QMatrixXcd cnot_matrix()
{
    QMatrixXcd m = QMatrixXcd::Zero(4, 4);
    m(0, 0) = m(1, 1) = m(2, 3) = m(3, 2) = 1;
    return m;
}

inline QMatrixXcd swap_matrix()
{
    QMatrixXcd m = QMatrixXcd::Zero(4, 4);
    m(0, 0) = m(3, 3) = m(1, 2) = m(2, 1) = 1;
    return m;
}

inline QMatrixXcd iswap_matrix()
{
    QMatrixXcd m = QMatrixXcd::Zero(4, 4);
    m(0, 0) = m(3, 3) = 1;
    m(1, 2) = m(2, 1) = kI;
    return m;
}

/// A random L (x) R with Haar-random one-qubit factors. The draws are sequenced
/// (R first, the order g++ takes for the arguments of kron): the operands of one
/// call are evaluated in an unspecified order, which clang takes the other way,
/// so every compiler draws the same factors.
inline QMatrixXcd random_local(std::mt19937_64 &rng)
{
    const QMatrixXcd r = TestSupport::haar_unitary(2, rng);
    const QMatrixXcd l = TestSupport::haar_unitary(2, rng);
    return kron(l, r);
}

/// Makhlin's invariants (G1 complex, G2 real) of a two-qubit unitary; equal for
/// locally equivalent gates, whatever their global phases.
inline std::array<qcomplex_t, 2> makhlin_invariants(const QMatrixXcd &u)
{
    QMatrixXcd q(4, 4);
    q << 1, 0, 0, kI, 0, kI, 1, 0, 0, kI, -1, 0, 1, 0, 0, -kI;
    q /= std::sqrt(2.0);
    const QMatrixXcd ub = q.adjoint() * u * q;
    const QMatrixXcd m = ub.transpose() * ub;
    const qcomplex_t det = u.determinant();
    const qcomplex_t tr = m.trace();
    const qcomplex_t tr2 = (m * m).trace();
    return {tr * tr / (16.0 * det), (tr * tr - tr2) / (4.0 * det)};
}

/// Fewest CNOTs that realise u with one-qubit gates (Shende, Bullock, Markov),
/// from gamma(u) = u (Y (x) Y) u^T (Y (x) Y) with det u = 1.
inline int sbm_cnot_count(const QMatrixXcd &u, double tolerance = 1e-9)
{
    const qcomplex_t det = u.determinant();
    const QMatrixXcd v = u * std::pow(det, -0.25);
    const QMatrixXcd yy = kron(pauli_y(), pauli_y());
    const QMatrixXcd gamma = v * yy * v.transpose() * yy;
    const QMatrixXcd id = identity(4);
    if ((gamma - id).cwiseAbs().maxCoeff() < tolerance || (gamma + id).cwiseAbs().maxCoeff() < tolerance)
        return 0;
    const qcomplex_t trace = gamma.trace();
    if (std::abs(trace) < tolerance && (gamma * gamma + id).cwiseAbs().maxCoeff() < tolerance)
        return 1;
    if (std::abs(trace.imag()) < tolerance)
        return 2;
    return 3;
}

/// e^{i phase} (L (x) R) Ud(a, b, c) (L2 (x) R2) of a decomposition record.
template <class Record>
QMatrixXcd rebuild(const Record &k)
{
    return std::polar(1.0, k.global_phase) * kron(k.K1l, k.K1r) * canonical_gate(k.a, k.b, k.c) *
           kron(k.K2l, k.K2r);
}

} // namespace Hexlume::weyl_test
