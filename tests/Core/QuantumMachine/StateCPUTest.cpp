// QStateCPU's own operations: sizing and the saved initial state, measurement of one
// qubit, the Kraus weight ||M psi||^2, the shared random engines and their draws.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

using namespace Hexlume;
using Amplitudes = std::vector<std::complex<double>>;

Amplitudes random_amplitudes(std::uint64_t qubits, std::mt19937_64 &rng, double norm = 1.0)
{
    std::normal_distribution<double> gauss;
    Amplitudes v(std::uint64_t{1} << qubits);
    double total = 0;
    for (auto &a : v) {
        a = {gauss(rng), gauss(rng)};
        total += std::norm(a);
    }
    for (auto &a : v)
        a *= norm / std::sqrt(total);
    return v;
}

Amplitudes basis(std::uint64_t qubits, std::uint64_t index)
{
    Amplitudes v(std::uint64_t{1} << qubits);
    v[index] = 1;
    return v;
}

bool bitwise_equal(const Amplitudes &a, const Amplitudes &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

double squared_norm(const Amplitudes &v)
{
    double total = 0;
    for (const auto &a : v)
        total += std::norm(a);
    return total;
}

/// Sets the OpenMP maximum for one scope.
class ThreadScope {
public:
    explicit ThreadScope(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadScope() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

template <class Call>
std::string error_of(Call call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no exception";
}

// ---- Sizing and the initial state --------------------------------------------------

TEST(StateInit, ZeroStateOrTheSavedOne)
{
    QStateCPU<double> s;
    EXPECT_EQ(s.qubits_num, 0u);
    EXPECT_FALSE(s.has_init_state);
    EXPECT_TRUE(s.amplitudes.empty());

    s.qubits_num = 3;
    s.init_state();
    EXPECT_EQ(s.amplitudes, basis(3, 0));

    // A saved state comes back exactly after gates.
    std::mt19937_64 rng(1);
    const Amplitudes saved = random_amplitudes(2, rng);
    s.set_init_state(2, saved);
    EXPECT_EQ(s.qubits_num, 2u);
    EXPECT_TRUE(s.has_init_state);
    EXPECT_EQ(s.amplitudes, saved);
    s.apply_single_gate(1, {}, false, HADAMARD_GATE);
    s.init_state();
    EXPECT_TRUE(bitwise_equal(s.amplitudes, saved));

    // A saved state larger than qubits_num wins; a smaller one is refused.
    const Amplitudes eight = random_amplitudes(3, rng);
    s.set_init_state(3, eight);
    s.qubits_num = 2;
    s.init_state();
    EXPECT_EQ(s.qubits_num, 3u);
    EXPECT_TRUE(bitwise_equal(s.amplitudes, eight));
    s.qubits_num = 4;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { s.init_state(); }), "init_state qubits num error.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "QStateCPU 217 Hexlume::QStateCPU<double>::init_state init_state qubits num error.\n");
    EXPECT_TRUE(bitwise_equal(s.amplitudes, eight));

    // An empty vector forgets the saved state but keeps its copy.
    s.set_init_state(3, {});
    EXPECT_FALSE(s.has_init_state);
    EXPECT_EQ(s.amplitudes, basis(3, 0));
    EXPECT_TRUE(bitwise_equal(s.init_amplitudes, eight));
}

TEST(StateInit, WrongSizeChangesNothing)
{
    std::mt19937_64 rng(2);
    QStateCPU<double> s;
    const Amplitudes saved = random_amplitudes(2, rng);
    s.set_init_state(2, saved);
    s.apply_single_gate(0, {}, false, PAULI_X_GATE);
    const QStateCPU<double> before = s;

    for (const auto &[n, size] : {std::pair<std::uint64_t, std::size_t>{1, 3}, {3, 4}, {2, 5}}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " size " << size);
        EXPECT_EQ(error_of([&, n = n, size = size] { s.set_init_state(n, Amplitudes(size, 0.5)); }),
                  "Error: init_state size.");
        EXPECT_EQ(s.qubits_num, before.qubits_num);
        EXPECT_EQ(s.has_init_state, before.has_init_state);
        EXPECT_TRUE(bitwise_equal(s.amplitudes, before.amplitudes));
        EXPECT_TRUE(bitwise_equal(s.init_amplitudes, before.init_amplitudes));
    }
}

TEST(StateInit, RefusesStatesThatCannotBeAllocated)
{
    // 2^40 amplitudes need 16 TiB; 64 qubits cannot even be counted.
    for (std::uint64_t n : {40u, 63u, 64u, 200u}) {
        SCOPED_TRACE(n);
        QStateCPU<double> s;
        s.set_init_state(2, {});
        const std::string sized = error_of([&] { s.set_init_state(n, {}); });
        EXPECT_NE(sized.find("a state of " + std::to_string(n) + " qubits"), std::string::npos) << sized;
        EXPECT_EQ(s.qubits_num, 2u);
        EXPECT_EQ(s.amplitudes, basis(2, 0));

        s.qubits_num = n;
        // The same refusal; the memory available may have moved in between.
        const auto without_figure = [](const std::string &text) { return text.substr(0, text.find(", but only")); };
        EXPECT_EQ(without_figure(error_of([&] { s.init_state(); })), without_figure(sized));
        EXPECT_EQ(s.amplitudes, basis(2, 0));
    }
}

// ---- Measurement --------------------------------------------------------------------

TEST(StateMeasure, CertainOutcomesLeaveTheStateAlone)
{
    QStateCPU<double> s;
    s.set_init_state(3, basis(3, 5)); // qubits 0 and 2 set
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(s.measure_qubit(0));
        EXPECT_FALSE(s.measure_qubit(1));
        EXPECT_TRUE(s.measure_qubit(2));
    }
    EXPECT_EQ(s.amplitudes, basis(3, 5));
}

TEST(StateMeasure, DrawsWithTheBornProbabilitiesAndCollapses)
{
    // |psi> = sqrt(0.7) |0> + sqrt(0.3) e^(i 0.4) |1> on qubit 1 of two qubits.
    const std::complex<double> one_phase = std::polar(std::sqrt(0.3), 0.4);
    const Amplitudes psi = {0, std::sqrt(0.7), 0, one_phase}; // qubit 0 is 1 throughout
    const int draws = 4000;
    int ones = 0;
    QStateCPU<double> s;
    for (int i = 0; i < draws; ++i) {
        s.set_init_state(2, psi);
        const bool outcome = s.measure_qubit(1);
        ones += outcome;
        // The kept amplitude has modulus 1 and its phase; the other is zero.
        const Amplitudes expected = outcome ? Amplitudes{0, 0, 0, std::polar(1.0, 0.4)} : Amplitudes{0, 1, 0, 0};
        for (std::size_t k = 0; k < 4; ++k)
            ASSERT_NEAR(std::abs(s.amplitudes[k] - expected[k]), 0.0, 1e-15) << i;
    }
    // 0.3 +- 5 standard deviations (0.0072).
    EXPECT_NEAR(ones / double(draws), 0.3, 0.037);
}

TEST(StateMeasure, ZeroProbabilitiesAndZeroNorm)
{
    // An unnormalised state whose qubit 2 is certainly 1: the kept half is scaled by
    // its own weight, so the result has norm 1 and outcome 0 never happens.
    std::mt19937_64 rng(3);
    Amplitudes psi = random_amplitudes(4, rng, 3.0);
    for (std::size_t i = 0; i < psi.size(); ++i)
        if (!((i >> 2) & 1))
            psi[i] = 0;
    QStateCPU<double> s;
    for (int i = 0; i < 50; ++i) {
        s.set_init_state(4, psi);
        EXPECT_TRUE(s.measure_qubit(2));
        EXPECT_NEAR(squared_norm(s.amplitudes), 1.0, 1e-14);
    }
    s.set_init_state(4, basis(4, 0));
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(s.measure_qubit(3));
    // Qubit 1 certainly 0 in a state of norm 0.4: outcome 1 has no weight at all, even
    // though a draw often exceeds p0 = 0.16.
    Amplitudes short_state = random_amplitudes(4, rng, 0.4);
    for (std::size_t i = 0; i < short_state.size(); ++i)
        if ((i >> 1) & 1)
            short_state[i] = 0;
    for (int i = 0; i < 50; ++i) {
        s.set_init_state(4, short_state);
        EXPECT_FALSE(s.measure_qubit(1));
        EXPECT_NEAR(squared_norm(s.amplitudes), 1.0, 1e-14);
    }

    s.set_init_state(2, Amplitudes(4, 0.0));
    EXPECT_EQ(error_of([&] { s.measure_qubit(0); }), "measure_qubit: the state has zero norm.");
    EXPECT_EQ(error_of([&] { s.measure_qubit(2); }), "qubit 2 is out of range for a state of 2 qubits.");
}

TEST(StateMeasure, CollapseDoesNotDependOnTheThreadCount)
{
    // Qubit q is 1 with certainty, so only the reduction order could make the
    // renormalised states differ. 13 qubits: 4096 pairs, a parallel sum.
    std::mt19937_64 rng(4);
    for (std::uint64_t q : {0u, 5u, 12u}) {
        Amplitudes psi = random_amplitudes(13, rng, 1.7);
        for (std::size_t i = 0; i < psi.size(); ++i)
            if (!((i >> q) & 1))
                psi[i] = 0;
        std::vector<Amplitudes> results;
        for (int threads : {1, 2, 6, 8}) {
            const ThreadScope scope(threads);
            QStateCPU<double> s;
            s.set_init_state(13, psi);
            EXPECT_TRUE(s.measure_qubit(q));
            results.push_back(s.amplitudes);
        }
        EXPECT_NEAR(squared_norm(results[0]), 1.0, 1e-13);
        for (std::size_t i = 1; i < results.size(); ++i)
            EXPECT_TRUE(bitwise_equal(results[0], results[i])) << q;
    }
}

// ---- ||M psi||^2 ---------------------------------------------------------------------

/// ||M psi||^2 with M Kronecker-embedded: index bit j of M on qubits[j], the identity
/// on every other qubit.
double reference_weight(const Amplitudes &psi, const Eigen::MatrixXcd &m, const StateQubits &qubits)
{
    const auto n = static_cast<std::uint64_t>(std::log2(static_cast<double>(psi.size())));
    StateQubits order = qubits;
    for (std::uint64_t q = 0; q < n; ++q)
        if (std::find(order.begin(), order.end(), q) == order.end())
            order.push_back(q);
    // Full operator: kron over the reordered qubits, then conjugated by the reordering.
    const Eigen::Index dim = static_cast<Eigen::Index>(psi.size());
    const Eigen::MatrixXcd identity = Eigen::MatrixXcd::Identity(dim / m.rows(), dim / m.rows());
    Eigen::MatrixXcd full(dim, dim);
    for (Eigen::Index i = 0; i < identity.rows(); ++i)
        for (Eigen::Index j = 0; j < identity.cols(); ++j)
            full.block(i * m.rows(), j * m.cols(), m.rows(), m.cols()) = identity(i, j) * m;
    Eigen::VectorXcd moved(dim);
    for (Eigen::Index x = 0; x < dim; ++x) {
        Eigen::Index y = 0;
        for (std::size_t k = 0; k < order.size(); ++k)
            y |= ((x >> order[k]) & 1) << k;
        moved[y] = psi[static_cast<std::size_t>(x)];
    }
    return (full * moved).squaredNorm();
}

std::vector<std::complex<double>> row_major(const Eigen::MatrixXcd &m)
{
    std::vector<std::complex<double>> flat;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            flat.push_back(m(r, c));
    return flat;
}

TEST(StateExpectation, SquaredNormOfTheOperatorAppliedToTheState)
{
    std::mt19937_64 rng(5);
    std::normal_distribution<double> gauss;
    const std::uint64_t n = 6;
    const Amplitudes psi = random_amplitudes(n, rng);
    QStateCPU<double> s;
    s.set_init_state(n, psi);

    // The identity gives the norm; the projector onto 1 the probability of 1.
    EXPECT_NEAR(s.get_expectation_value({3}, {1, 0, 0, 1}), 1.0, 1e-14);
    double p1 = 0, p10 = 0;
    for (std::size_t i = 0; i < psi.size(); ++i) {
        if ((i >> 3) & 1)
            p1 += std::norm(psi[i]);
        if (((i >> 2) & 1) && !((i >> 4) & 1))
            p10 += std::norm(psi[i]);
    }
    EXPECT_NEAR(s.get_expectation_value({3}, {0, 0, 0, 1}), p1, 1e-14);
    // Two qubits: index bit 0 on the first listed (2), bit 1 on the second (4).
    FlatMatrix projector(16, 0.0);
    projector[1 * 4 + 1] = 1;
    EXPECT_NEAR(s.get_expectation_value({2, 4}, projector), p10, 1e-14);

    // Arbitrary (non-unitary) operators, both qubit orders.
    for (const StateQubits &qubits : {StateQubits{0}, StateQubits{5}, StateQubits{1, 4}, StateQubits{4, 1},
                                      StateQubits{5, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(qubits));
        const Eigen::Index d = Eigen::Index{1} << qubits.size();
        Eigen::MatrixXcd m(d, d);
        for (Eigen::Index i = 0; i < d * d; ++i)
            m.data()[i] = {gauss(rng), gauss(rng)};
        EXPECT_NEAR(s.get_expectation_value(qubits, row_major(m)), reference_weight(psi, m, qubits), 1e-12);
    }
    EXPECT_TRUE(bitwise_equal(s.amplitudes, psi));
}

TEST(StateExpectation, RefusalsAndThreadIndependence)
{
    std::mt19937_64 rng(6);
    QStateCPU<double> s;
    s.set_init_state(3, random_amplitudes(3, rng));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { s.get_expectation_value({0, 1, 2}, FlatMatrix(64, 0.0)); }),
              "get_expectation_value error");
    EXPECT_EQ(error_of([&] { s.get_expectation_value({}, {1}); }), "get_expectation_value error");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "QStateCPU 1793 Hexlume::QStateCPU<double>::get_expectation_value get_expectation_value error\n"
              "QStateCPU 1793 Hexlume::QStateCPU<double>::get_expectation_value get_expectation_value error\n");
    EXPECT_EQ(error_of([&] { s.get_expectation_value({3}, {1, 0, 0, 1}); }),
              "qubit 3 is out of range for a state of 3 qubits.");
    EXPECT_EQ(error_of([&] { s.get_expectation_value({1, 1}, FlatMatrix(16, 0.0)); }),
              "Repeated qubit positions found.");
    EXPECT_EQ(error_of([&] { s.get_expectation_value({1}, FlatMatrix(16, 0.0)); }),
              "QStateCPU: a gate on 1 qubits needs a matrix of 4^1 entries, not 16.");

    // 12 qubits: 1024 groups of two targets, a parallel sum in fixed slices.
    QStateCPU<double> big;
    big.set_init_state(12, random_amplitudes(12, rng));
    FlatMatrix m(16);
    std::normal_distribution<double> gauss;
    for (auto &e : m)
        e = {gauss(rng), gauss(rng)};
    std::vector<double> weights;
    for (int threads : {1, 2, 6, 8}) {
        const ThreadScope scope(threads);
        weights.push_back(big.get_expectation_value({7, 2}, m));
        weights.push_back(big.get_expectation_value({11}, {m[0], m[1], m[2], m[3]}));
    }
    for (std::size_t i = 2; i < weights.size(); ++i)
        EXPECT_EQ(weights[i], weights[i % 2]) << i;
}

// ---- Random engines ------------------------------------------------------------------

TEST(RandomEngines, ProcessWideEnginesAndTheirDraws)
{
    // Four distinct engines, each the same object on every call.
    EXPECT_EQ(&random_engine(), &random_engine());
    const std::vector<const DrawEngine *> engines = {&random_engine(), &readout_engine_cpu(), &readout_engine_gpu(),
                                                     &pauli_error_engine()};
    for (std::size_t i = 0; i < engines.size(); ++i)
        for (std::size_t j = i + 1; j < engines.size(); ++j)
            EXPECT_NE(engines[i], engines[j]);

    // A canonical draw is one 64-bit output times 2^-64.
    DrawEngine engine(42), copy(42);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(canonical_draw(engine), static_cast<double>(copy()) * 0x1p-64);

    // The discrete draw: the first index whose cumulative share reaches one canonical draw.
    const std::vector<double> weights = {0.5, 0.0, 2.0, 1.5};
    std::vector<int> seen(weights.size());
    for (int i = 0; i < 2000; ++i) {
        const double u = canonical_draw(copy);
        std::size_t expected = 0;
        double partial = weights[0];
        while (expected + 1 < weights.size() && partial / 4.0 < u)
            partial += weights[++expected];
        const std::size_t drawn = discrete_draw(engine, weights);
        ASSERT_EQ(drawn, expected) << i;
        ++seen[drawn];
    }
    EXPECT_EQ(seen[1], 0);
    EXPECT_GT(seen[3], 0);
    EXPECT_EQ(discrete_draw(engine, {0.0, 3.0}), 1u);
    EXPECT_THROW(discrete_draw(engine, {}), std::invalid_argument);
    EXPECT_THROW(discrete_draw(engine, {0.0, 0.0}), std::invalid_argument);

    // uniform_random draws from the shared engine into [a, b).
    for (int i = 0; i < 1000; ++i) {
        const double r = uniform_random(-2.0, 3.0);
        ASSERT_GE(r, -2.0);
        ASSERT_LT(r, 3.0);
    }
}

} // namespace
