// The unitarity test of an ORACLE's matrix takes or refuses exactly the matrices
// that the column test, written out pair by pair below, takes or refuses: on
// matrices it tests in tiles of M^H M, on one thread and on a team, and at the
// tolerance itself, where rounding decides.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/OracleUnitarity.h"
#include "Support/RandomUnitary.h"

namespace {

using namespace Hexlume;

/// The column test of an ORACLE's matrix, pair by pair: every column of squared
/// norm within a relative 1e-6 of 1, every two columns' product within 1e-6 of 0.
bool reference_unitary(const QMatrixXcd &m)
{
    if (m.rows() != m.cols())
        return false;
    for (Eigen::Index i = 0; i < m.cols(); ++i) {
        const double s = m.col(i).squaredNorm();
        if (!(std::abs(s - 1) <= 1e-6 * std::min(std::abs(s), 1.0)))
            return false;
        for (Eigen::Index j = 0; j < i; ++j)
            if (!(std::abs(m.col(j).dot(m.col(i))) <= 1e-6))
                return false;
    }
    return true;
}

/// The unitary Fourier matrix of size n.
QMatrixXcd fourier(Eigen::Index n)
{
    QMatrixXcd f(n, n);
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index c = 0; c < n; ++c)
            f(r, c) = std::polar(1 / std::sqrt(double(n)), -2 * M_PI * double(r * c % n) / double(n));
    return f;
}

/// `u` with column i moved towards column j by `t`: their product becomes t.
QMatrixXcd leaning(QMatrixXcd u, Eigen::Index j, Eigen::Index i, double t)
{
    u.col(i) += t * u.col(j);
    return u;
}

/// `u` with column i's squared norm multiplied by `factor`.
QMatrixXcd stretched(QMatrixXcd u, Eigen::Index i, double factor)
{
    u.col(i) *= std::sqrt(factor);
    return u;
}

QMatrixXcd with_entry(QMatrixXcd u, Eigen::Index r, Eigen::Index c, qcomplex_t value)
{
    u(r, c) = value;
    return u;
}

/// Runs `check` on one OpenMP thread and then on the default team.
template <class Check>
void on_one_thread_and_on_a_team(Check check)
{
    struct RestoreThreads {
        int team = omp_get_max_threads();
        ~RestoreThreads() { omp_set_num_threads(team); }
    } restore;
    for (int threads : {1, restore.team}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        omp_set_num_threads(threads);
        check();
    }
}

TEST(OracleUnitarity, TakesAndRefusesWhatTheColumnTestDoes)
{
    std::mt19937_64 rng(7);
    // 300 columns: tiles cut short at the edge; 512: whole tiles; 1024: tiles
    // shared by a team.
    const QMatrixXcd haar = TestSupport::haar_unitary(300, rng);
    const QMatrixXcd f = fourier(512);
    const QMatrixXcd wide = fourier(1024);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        QMatrixXcd matrix;
        bool unitary;
    };
    const std::vector<Case> cases = {
        {"Haar 300", haar, true},
        {"Fourier 512", f, true},
        {"Fourier 1024", wide, true},
        {"Fourier 256, pair by pair", fourier(256), true},
        {"identity 1", QMatrixXcd::Identity(1, 1), true},
        {"empty", QMatrixXcd(0, 0), true},
        {"a long column", stretched(f, 400, 1 + 2e-6), false},
        {"a short column", stretched(f, 7, 1 - 2e-6), false},
        {"a column long within the tolerance", stretched(f, 400, 1 + 0.5e-6), true},
        {"two columns in far tiles not orthogonal", leaning(f, 3, 500, 2e-6), false},
        {"two columns in one tile not orthogonal", leaning(f, 130, 131, -2e-6), false},
        {"two columns nearly orthogonal", leaning(f, 3, 500, 0.9e-6), true},
        {"leaning columns of a Haar unitary", leaning(haar, 299, 0, 1.5e-6), false},
        {"leaning columns of a wide unitary", leaning(wide, 1000, 900, 1.5e-6), false},
        {"NaN in the last column", with_entry(f, 3, 511, {0, nan}), false},
        {"an infinite entry", with_entry(f, 511, 200, inf), false},
        {"zero", QMatrixXcd::Zero(512, 512), false},
        {"not square", QMatrixXcd::Identity(512, 1024), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reference_unitary(c.matrix), c.unitary);
        on_one_thread_and_on_a_team([&] { EXPECT_EQ(is_oracle_unitary(c.matrix), c.unitary); });
    }
}

// Two columns whose product sweeps across the tolerance in steps below the
// rounding of a sum of 300 products: a tile of M^H M and the dot product of the
// two columns round differently, and at each step the verdict is the column test's.
TEST(OracleUnitarity, AtTheToleranceTheColumnTestDecides)
{
    std::mt19937_64 rng(11);
    QMatrixXcd m = TestSupport::haar_unitary(300, rng);
    // Columns 5 and 200 meet in a tile off the diagonal.
    const Eigen::VectorXcd column = m.col(200);
    auto lean = [&](double t) { m.col(200) = column + t * m.col(5); };
    // Where the column test's verdict turns, to within a step.
    double taken = 0.9e-6, refused = 1.1e-6;
    for (int halving = 0; halving < 80; ++halving) {
        const double t = (taken + refused) / 2;
        lean(t);
        (reference_unitary(m) ? taken : refused) = t;
    }
    int taken_steps = 0, steps = 0;
    for (int step = -30; step <= 30; ++step, ++steps) {
        lean(taken + step * 2e-18);
        const bool expected = reference_unitary(m);
        taken_steps += expected ? 1 : 0;
        ASSERT_EQ(is_oracle_unitary(m), expected) << "step " << step;
    }
    // The sweep crossed the tolerance.
    EXPECT_GT(taken_steps, 0);
    EXPECT_LT(taken_steps, steps);
}

} // namespace
