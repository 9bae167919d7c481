/*
 * Finds a real orthogonal basis that diagonalises a 4x4 complex matrix, and splits a two-qubit
 * unitary into a Kronecker product L ⊗ R of two 2x2 factors with determinant 1 plus a phase.
 * simultaneous_diagonalize tries up to 100 random real combinations of the matrix's real and
 * imaginary parts and keeps the first eigenbasis P for which P D P^T rebuilds the input. The seed
 * comes from a test override when one is set, from a fixed value under exact synthesis, and
 * otherwise from a per-thread random device.
 */
#include "Utils/SimultaneousDiagonalization.h"

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>

#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

// Set together with seed_override by the test hook; while it is true every call uses that seed.
std::atomic<bool> seed_overridden{false};
std::atomic<std::uint32_t> seed_override{0};
// Any seed serves; a fixed one gives an exact synthesis the same bits on every call.
constexpr std::uint32_t kExactSynthesisSeed = 20240611;

// Chooses the seed in priority order: the test override, then the fixed exact-synthesis seed, then
// a fresh random value.
std::uint32_t diagonalization_seed()
{
    if (seed_overridden.load(std::memory_order_acquire))
        return seed_override.load(std::memory_order_relaxed);
    if (exact_synthesis())
        return kExactSynthesisSeed;
    // Opening the device costs far more than the whole diagonalisation; each
    // thread keeps its own and still takes a fresh value per call.
    thread_local std::random_device device;
    return device();
}

double magnitude(qcomplex_t z) { return std::hypot(z.real(), z.imag()); }

qcomplex_t determinant(const QMatrix2cd &m) { return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0); }

} // namespace

namespace testing_hooks {
// Returns the override that was active before, or nothing, so a test can restore it; passing
// nothing turns the override off.
std::optional<std::uint32_t> override_diagonalization_seed(std::optional<std::uint32_t> seed)
{
    std::optional<std::uint32_t> previous;
    if (seed_overridden.load(std::memory_order_acquire))
        previous = seed_override.load(std::memory_order_relaxed);
    // The value is stored before the flag is released, so a reader whose acquire load sees the
    // flag also sees this value.
    seed_override.store(seed.value_or(0), std::memory_order_relaxed);
    seed_overridden.store(seed.has_value(), std::memory_order_release);
    return previous;
}
} // namespace testing_hooks

SimultaneousDiagonalization simultaneous_diagonalize(const QMatrix4cd &m2)
{
    std::mt19937 generator(diagonalization_seed());
    std::normal_distribution<double> normal(0.0, 1.0);
    const Eigen::Matrix4d real_part = m2.real();
    const Eigen::Matrix4d imag_part = m2.imag();

    SimultaneousDiagonalization result;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const double x = normal(generator);
        const double y = normal(generator);
        // A random combination separates eigenvectors that either part alone
        // leaves degenerate.
        const Eigen::Matrix4d s = x * real_part + y * imag_part;
        // s is real symmetric when both parts are, so its eigenvectors form a real orthogonal P
        // and P^T is its inverse.
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(s, Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success)
            throw std::runtime_error("Eigen decomposition failed!");
        result.P = solver.eigenvectors().cast<qcomplex_t>();
        const QMatrix4cd diagonal = result.P.transpose() * m2 * result.P;
        result.D = diagonal.diagonal();
        const QMatrix4cd rebuilt = result.P * result.D.asDiagonal() * result.P.transpose();
        // A combination that still leaves a degenerate eigenspace gives a P that fails this
        // rebuild, and the next random draw is tried.
        if (rebuilt.isApprox(m2, 1e-13)) {
            result.success = true;
            return result;
        }
    }
    // After 100 failed draws the last P and D are returned with success false, so callers must
    // check the flag.
    result.success = false;
    return result;
}

ProductGateFactors decompose_two_qubit_product_gate(const QMatrix4cd &u)
{
    QMatrix2cd r = u.block<2, 2>(0, 0);
    qcomplex_t det_r = determinant(r);
    // U's top-left block is l00 R and its bottom-left block is l10 R; since |l00|^2 + |l10|^2 = 1,
    // one of them has a determinant of size at least 0.5, e.g. |l00|^2 = 0.05 gives 0.05 and the
    // other block gives 0.95.
    if (magnitude(det_r) < 0.1) {
        r = u.block<2, 2>(2, 0);
        det_r = determinant(r);
    }
    if (magnitude(det_r) < 0.1)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    // Dividing by the square root of the determinant gives R determinant 1 and removes the unknown
    // entry of L that scaled it.
    r /= std::sqrt(det_r);

    // T = U (I (x) R^H): only the entries that make up L are needed.
    QMatrix4cd identity_r_adjoint = QMatrix4cd::Zero();
    identity_r_adjoint.block<2, 2>(0, 0) = r.adjoint();
    identity_r_adjoint.block<2, 2>(2, 2) = r.adjoint();
    const QMatrix4cd t = u * identity_r_adjoint;
    QMatrix2cd l;
    l << t(0, 0), t(0, 2), t(2, 0), t(2, 2);
    const qcomplex_t det_l = determinant(l);
    // For a unitary U the determinant of L has magnitude 1, so a value below 0.9 means U is not a
    // product of one-qubit gates.
    if (magnitude(det_l) < 0.9)
        throw std::runtime_error("decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    l /= std::sqrt(det_l);

    ProductGateFactors factors;
    factors.phase = std::atan2(det_l.imag(), det_l.real()) / 2;
    QMatrix4cd product;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            product.block<2, 2>(2 * i, 2 * j) = l(i, j) * r;
    // For an exact product, |tr(product^H U)| equals 4, the dimension; any other value measures
    // how far U is from L ⊗ R.
    const double deviation = std::abs(magnitude((product.adjoint() * u).trace()) - 4.0);
    if (deviation > 1e-8)
        throw std::runtime_error("decompose_two_qubit_product_gate: decomposition failed: deviation too large");
    factors.R = r;
    factors.L = l;
    return factors;
}

} // namespace Hexlume
