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

// The column test of an ORACLE's matrix, pair by pair: every column of squared
// norm within a relative 1e-6 of 1, every two columns' product within 1e-6 of 0.
bool column_passes(const QMatrixXcd &m, Eigen::Index i)
{
    const double s = m.col(i).squaredNorm();
    return std::abs(s - 1) <= 1e-6 * std::min(std::abs(s), 1.0);
}

bool pair_passes(const QMatrixXcd &m, Eigen::Index j, Eigen::Index i)
{
    return std::abs(m.col(j).dot(m.col(i))) <= 1e-6;
}

bool reference_unitary(const QMatrixXcd &m)
{
    if (m.rows() != m.cols())
        return false;
    for (Eigen::Index i = 0; i < m.cols(); ++i) {
        if (!column_passes(m, i))
            return false;
        for (Eigen::Index j = 0; j < i; ++j)
            if (!pair_passes(m, j, i))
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
    // 260 columns: tiles on one thread, the last cut short; 512: tiles shared
    // by a team, tested on one thread as well.
    const QMatrixXcd haar = TestSupport::haar_unitary(260, rng);
    const QMatrixXcd f = fourier(260);
    const QMatrixXcd wide = fourier(512);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        QMatrixXcd matrix;
        bool unitary;
        bool on_a_team;
    };
    const std::vector<Case> cases = {
        {"Haar 260", haar, true, false},
        {"Fourier 260", f, true, false},
        {"Fourier 512", wide, true, true},
        {"Fourier 256, pair by pair", fourier(256), true, false},
        {"identity 1", QMatrixXcd::Identity(1, 1), true, false},
        {"empty", QMatrixXcd(0, 0), true, false},
        {"a long column", stretched(f, 250, 1 + 2e-6), false, false},
        {"a short column", stretched(f, 7, 1 - 2e-6), false, false},
        {"a column long within the tolerance", stretched(f, 250, 1 + 0.5e-6), true, false},
        {"two columns in far tiles not orthogonal", leaning(f, 3, 259, 2e-6), false, false},
        {"two columns in one tile not orthogonal", leaning(f, 130, 131, -2e-6), false, false},
        {"two columns nearly orthogonal", leaning(f, 3, 259, 0.9e-6), true, false},
        {"leaning columns of a Haar unitary", leaning(haar, 259, 0, 1.5e-6), false, false},
        {"leaning columns of a team's matrix", leaning(wide, 1, 2, 1.5e-6), false, true},
        {"NaN in the last column", with_entry(f, 3, 259, {0, nan}), false, false},
        {"an infinite entry", with_entry(f, 259, 200, inf), false, false},
        {"zero", QMatrixXcd::Zero(260, 260), false, false},
        {"not square", QMatrixXcd::Identity(260, 520), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(reference_unitary(c.matrix), c.unitary);
        if (c.on_a_team)
            on_one_thread_and_on_a_team([&] { EXPECT_EQ(is_oracle_unitary(c.matrix), c.unitary); });
        else
            EXPECT_EQ(is_oracle_unitary(c.matrix), c.unitary);
    }
}

// Two columns whose product sweeps across the tolerance in steps below the
// rounding of a sum of 260 products: a tile of M^H M and the dot product of the
// two columns round differently, and at each step the verdict is the column test's.
TEST(OracleUnitarity, AtTheToleranceTheColumnTestDecides)
{
    std::mt19937_64 rng(11);
    QMatrixXcd m = TestSupport::haar_unitary(260, rng);
    // Columns 5 and 200 meet in a tile off the diagonal.
    const Eigen::VectorXcd column = m.col(200);
    auto lean = [&](double t) { m.col(200) = column + t * m.col(5); };
    // Only the pair (5, 200) comes near the tolerance: every other pair and
    // column passes by far, as the whole test at the bracket's lower end shows
    // (across the bracket they move by less than 1e-21), so the column test's
    // verdict within it is that of column 200 and the pair.
    double taken = 1e-6 - 1e-13, refused = 1e-6 + 1e-13;
    lean(taken);
    ASSERT_TRUE(reference_unitary(m));
    lean(refused);
    ASSERT_FALSE(reference_unitary(m));
    auto reference = [&] { return column_passes(m, 200) && pair_passes(m, 5, 200); };
    // Where the verdict turns, to within a step.
    while (refused - taken > 1e-18) {
        const double t = (taken + refused) / 2;
        lean(t);
        (reference() ? taken : refused) = t;
    }
    int taken_steps = 0, steps = 0;
    for (int step = -15; step <= 15; ++step, ++steps) {
        lean(taken + step * 4e-18);
        const bool expected = reference();
        taken_steps += expected ? 1 : 0;
        ASSERT_EQ(is_oracle_unitary(m), expected) << "step " << step;
    }
    // The sweep crossed the tolerance.
    EXPECT_GT(taken_steps, 0);
    EXPECT_LT(taken_steps, steps);
}

} // namespace
