#pragma once

// Linear-algebra helpers for tests that check unitaries: Haar-random unitaries,
// equality up to a global phase and the average gate fidelity.

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QMatrix.h"

namespace TestSupport {

/// A Haar-random unitary of size dim: QR of a complex Gaussian matrix with the
/// phases of R's diagonal moved into Q (Mezzadri's recipe).
inline Hexlume::QMatrixXcd haar_unitary(Eigen::Index dim, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    Hexlume::QMatrixXcd z(dim, dim);
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            z(r, c) = {gauss(rng), gauss(rng)};
    Eigen::HouseholderQR<Hexlume::QMatrixXcd> qr(z);
    Hexlume::QMatrixXcd q = qr.householderQ();
    const Hexlume::QMatrixXcd r = qr.matrixQR();
    for (Eigen::Index c = 0; c < dim; ++c) {
        const std::complex<double> d = r(c, c);
        q.col(c) *= d / std::abs(d);
    }
    return q;
}

/// L (x) R for two Haar-random one-qubit unitaries, L on the high bit: a random
/// local two-qubit unitary.
inline Hexlume::QMatrixXcd random_local_unitary(std::mt19937_64 &rng)
{
    const Hexlume::QMatrixXcd l = haar_unitary(2, rng);
    const Hexlume::QMatrixXcd r = haar_unitary(2, rng);
    Hexlume::QMatrixXcd m(4, 4);
    for (Eigen::Index i = 0; i < 2; ++i)
        for (Eigen::Index j = 0; j < 2; ++j)
            m.block(2 * i, 2 * j, 2, 2) = l(i, j) * r;
    return m;
}

/// The phase e^{i phi} that best maps `expected` onto `actual` (from their overlap).
inline std::complex<double> relative_phase(const Hexlume::QMatrixXcd &actual, const Hexlume::QMatrixXcd &expected)
{
    const std::complex<double> overlap = (expected.adjoint() * actual).trace();
    if (std::abs(overlap) == 0)
        return 1.0;
    return overlap / std::abs(overlap);
}

/// Largest entry of |actual - e^{i phi} expected| for the best phase.
inline double deviation_up_to_phase(const Hexlume::QMatrixXcd &actual, const Hexlume::QMatrixXcd &expected)
{
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols())
        return INFINITY;
    return (actual - relative_phase(actual, expected) * expected).cwiseAbs().maxCoeff();
}

inline ::testing::AssertionResult equal_up_to_phase(const Hexlume::QMatrixXcd &actual,
                                                    const Hexlume::QMatrixXcd &expected, double tolerance)
{
    const double deviation = deviation_up_to_phase(actual, expected);
    if (deviation <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest deviation up to a global phase " << deviation;
}

/// Average gate fidelity of u against v: (|tr(v^dagger u)|^2 / d + 1) / (d + 1).
inline double average_gate_fidelity(const Hexlume::QMatrixXcd &u, const Hexlume::QMatrixXcd &v)
{
    const double d = static_cast<double>(u.rows());
    const double overlap = std::norm((v.adjoint() * u).trace());
    return (overlap / d + 1.0) / (d + 1.0);
}

} // namespace TestSupport
