// QStateCPU::apply_multi_gate on each of its paths (AVX2/FMA kernels, plain kernels,
// general path), checked against operators on the whole register assembled basis state
// by basis state.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpuid.h>
#include <omp.h>

#include <Eigen/Dense>
#include <Eigen/Sparse>
#include <gtest/gtest.h>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

namespace {

using namespace Hexlume;

using Amplitude = std::complex<double>;
using State = std::vector<Amplitude>;
using Dense = Eigen::MatrixXcd;
using Sparse = Eigen::SparseMatrix<Amplitude>;

constexpr double kTolerance = 1e-11;

enum class Path { vector, plain, general };

const char *path_name(Path path)
{
    switch (path) {
    case Path::vector: return "AVX2/FMA kernels";
    case Path::plain: return "plain kernels";
    default: return "general path";
    }
}

/// The paths apply_multi_gate can take for k targets.
std::vector<Path> paths_for(std::size_t k)
{
    if (k >= 3 && k <= 5)
        return {Path::vector, Path::plain};
    return {Path::general};
}

/// Allows the vector kernels or forbids them for one scope; the default comes back after.
class KernelChoice {
public:
    explicit KernelChoice(Path path) { set_vector_kernels_enabled(path != Path::plain); }
    ~KernelChoice() { set_vector_kernels_enabled(true); }
    KernelChoice(const KernelChoice &) = delete;
    KernelChoice &operator=(const KernelChoice &) = delete;
};

/// Sets the OpenMP maximum for one scope.
class ThreadLimit {
public:
    explicit ThreadLimit(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadLimit() { omp_set_num_threads(saved_); }
    ThreadLimit(const ThreadLimit &) = delete;
    ThreadLimit &operator=(const ThreadLimit &) = delete;

private:
    int saved_;
};

State apply_on(Path path, const State &input, std::uint64_t n, const StateQubits &targets, const FlatMatrix &matrix,
               bool dagger)
{
    KernelChoice choice(path);
    QStateCPU<double> state;
    state.qubits_num = n;
    state.amplitudes = input;
    state.apply_multi_gate(targets, matrix, dagger);
    return state.amplitudes;
}

State random_state(std::uint64_t n, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    State s(std::size_t{1} << n);
    for (Amplitude &a : s)
        a = {gauss(rng), gauss(rng)};
    return s;
}

/// A complex Gaussian matrix: not unitary, so the conjugate transpose is the only
/// reading of the dagger flag that matches.
Dense random_matrix(Eigen::Index dim, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    Dense m(dim, dim);
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            m(r, c) = {gauss(rng), gauss(rng)};
    return m;
}

FlatMatrix row_major(const Dense &m)
{
    FlatMatrix flat;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            flat.push_back(m(r, c));
    return flat;
}

/// The operator on all n qubits that applies `u`, bit j of whose index belongs to
/// qubits[j], to those qubits. Built column by column: each basis state is split into
/// the values of `qubits` and the rest, and u's column for those values is placed.
Sparse embed(const Dense &u, const StateQubits &qubits, std::uint64_t n)
{
    const std::uint64_t dim = std::uint64_t{1} << n;
    std::vector<Eigen::Triplet<Amplitude>> entries;
    entries.reserve(dim * static_cast<std::uint64_t>(u.rows()));
    for (std::uint64_t col = 0; col < dim; ++col) {
        std::uint64_t u_col = 0, rest = col;
        for (std::size_t j = 0; j < qubits.size(); ++j) {
            u_col |= ((col >> qubits[j]) & 1) << j;
            rest &= ~(std::uint64_t{1} << qubits[j]);
        }
        for (Eigen::Index u_row = 0; u_row < u.rows(); ++u_row) {
            std::uint64_t row = rest;
            for (std::size_t j = 0; j < qubits.size(); ++j)
                row |= ((static_cast<std::uint64_t>(u_row) >> j) & 1) << qubits[j];
            entries.emplace_back(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(col),
                                 u(u_row, static_cast<Eigen::Index>(u_col)));
        }
    }
    Sparse e(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(dim));
    e.setFromTriplets(entries.begin(), entries.end());
    return e;
}

State reference_apply(const Dense &u, const StateQubits &qubits, std::uint64_t n, const State &input, bool dagger)
{
    const Sparse e = embed(u, qubits, n);
    const Eigen::Map<const Eigen::VectorXcd> psi(input.data(), static_cast<Eigen::Index>(input.size()));
    const Eigen::VectorXcd out = dagger ? Eigen::VectorXcd(e.adjoint() * psi) : Eigen::VectorXcd(e * psi);
    return State(out.data(), out.data() + out.size());
}

double max_deviation(const State &a, const State &b)
{
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

std::string describe(const StateQubits &targets, std::uint64_t n)
{
    std::ostringstream text;
    text << "targets (";
    for (std::size_t i = 0; i < targets.size(); ++i)
        text << (i ? ", " : "") << targets[i];
    text << ") of " << n << " qubits";
    return text.str();
}

struct TargetCase {
    std::uint64_t n;
    StateQubits targets; // as the caller lists them: bit i of the matrix index is targets[i]
};

/// For 3, 4 and 5 targets each of the four ways qubits 0 and 1 can be involved (both,
/// only 0, only 1, neither), in unsorted order, plus a register of exactly k qubits; the
/// general path on 1, 2 and 6 targets; then random lists.
std::vector<TargetCase> target_cases(std::mt19937_64 &rng)
{
    std::vector<TargetCase> cases = {
        {3, {2, 0, 1}},          {6, {4, 1, 0}},          {6, {5, 0, 2}},          {6, {3, 1, 4}},
        {6, {4, 2, 3}},          {4, {3, 1, 0, 2}},       {8, {1, 0, 6, 3}},       {8, {7, 0, 3, 5}},
        {8, {6, 1, 2, 4}},       {8, {5, 7, 2, 3}},       {5, {4, 2, 0, 3, 1}},    {9, {1, 8, 0, 4, 2}},
        {9, {0, 6, 3, 8, 5}},    {9, {3, 1, 7, 2, 5}},    {9, {8, 2, 6, 4, 3}},    {4, {2}},
        {4, {0}},                {4, {3, 1}},             {4, {0, 2}},             {6, {5, 3, 0, 1, 4, 2}},
        {9, {8, 0, 3, 1, 6, 4}}, {9, {2, 7, 5, 3, 8, 6}},
    };
    for (std::size_t k = 3; k <= 6; ++k) {
        for (int draw = 0; draw < 4; ++draw) {
            const std::uint64_t n = k + 4;
            StateQubits pool(n);
            std::iota(pool.begin(), pool.end(), std::uint64_t{0});
            std::shuffle(pool.begin(), pool.end(), rng);
            pool.resize(k);
            cases.push_back({n, pool});
        }
    }
    return cases;
}

TEST(MultiGate, EveryPathMatchesDenseReferenceForAnyTargetOrder)
{
    std::mt19937_64 rng(20240611);
    for (const TargetCase &c : target_cases(rng)) {
        const std::size_t k = c.targets.size();
        for (Path path : paths_for(k)) {
            for (bool dagger : {false, true}) {
                SCOPED_TRACE(describe(c.targets, c.n) + ", " + path_name(path) + (dagger ? ", dagger" : ""));
                const Dense u = random_matrix(Eigen::Index{1} << k, rng);
                const State input = random_state(c.n, rng);
                const StateQubits targets = c.targets;
                const State actual = apply_on(path, input, c.n, targets, row_major(u), dagger);
                EXPECT_LE(max_deviation(actual, reference_apply(u, c.targets, c.n, input, dagger)), kTolerance);
                EXPECT_EQ(targets, c.targets);
            }
        }
    }
}

// TOFFOLI's own matrix has its controls on index bits 2 and 1 and its target on bit 0,
// so with targets listed (t, c1, c0) it must flip t where c1 and c0 are both 1.
TEST(MultiGate, ToffoliMatrixFlipsFirstListedQubitForEveryOrder)
{
    const Dense toffoli = get_unitary_matrix(TOFFOLI_GATE, {});
    ASSERT_EQ(toffoli.rows(), 8);
    // The general path only takes other target counts: TOFFOLI there is I_8 (x) TOFFOLI
    // on six targets, the three extra ones on the high index bits.
    Dense padded = Dense::Zero(64, 64);
    for (Eigen::Index block = 0; block < 8; ++block)
        padded.block(8 * block, 8 * block, 8, 8) = toffoli;

    constexpr std::uint64_t n = 6;
    std::mt19937_64 rng(7);
    const State input = random_state(n, rng);
    // Qubits 0 and 1 both among them, only 0, only 1, neither.
    const std::vector<StateQubits> qubit_sets = {{0, 1, 3}, {0, 2, 4}, {1, 3, 4}, {2, 3, 5}};
    for (StateQubits order : qubit_sets) {
        do {
            const std::uint64_t t = order[0], c1 = order[1], c0 = order[2];
            State expected = input;
            for (std::uint64_t i = 0; i < expected.size(); ++i)
                if (((i >> c1) & 1) && ((i >> c0) & 1))
                    expected[i] = input[i ^ (std::uint64_t{1} << t)];

            StateQubits six = order;
            for (std::uint64_t q = 0; q < n; ++q)
                if (std::find(order.begin(), order.end(), q) == order.end())
                    six.push_back(q);

            for (Path path : {Path::vector, Path::plain, Path::general}) {
                SCOPED_TRACE(describe(order, n) + ", " + path_name(path));
                const State actual = path == Path::general
                                         ? apply_on(path, input, n, six, row_major(padded), false)
                                         : apply_on(path, input, n, order, row_major(toffoli), false);
                EXPECT_EQ(actual, expected);
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// Above 512 groups the loops run on several threads; the result must be the same to
// the bit whatever the OpenMP maximum, and that maximum must be left as it was.
TEST(MultiGate, ResultDoesNotDependOnThreadCount)
{
    const std::vector<TargetCase> cases = {
        {13, {1, 0, 7}},  {13, {12, 0, 5}},       {14, {6, 1, 11, 3}}, {15, {14, 2, 9, 3, 6}},
        {15, {3, 1, 12, 7, 9}}, {11, {7}},        {12, {11, 3}},       {16, {15, 1, 7, 0, 11, 4}},
    };
    std::mt19937_64 rng(99);
    for (const TargetCase &c : cases) {
        const std::size_t k = c.targets.size();
        const Dense u = random_matrix(Eigen::Index{1} << k, rng);
        const State input = random_state(c.n, rng);
        const State expected = reference_apply(u, c.targets, c.n, input, false);
        for (Path path : paths_for(k)) {
            SCOPED_TRACE(describe(c.targets, c.n) + ", " + path_name(path));
            State first;
            for (int threads : {1, 2, 8}) {
                SCOPED_TRACE("OpenMP maximum " + std::to_string(threads));
                ThreadLimit limit(threads);
                const State actual = apply_on(path, input, c.n, c.targets, row_major(u), false);
                EXPECT_EQ(omp_get_max_threads(), threads);
                if (first.empty()) {
                    EXPECT_LE(max_deviation(actual, expected), kTolerance);
                    first = actual;
                } else {
                    EXPECT_TRUE(actual == first);
                }
            }
        }
    }
}

TEST(MultiGate, RejectsBadArgumentsBeforeTouchingTheState)
{
    struct BadCase {
        const char *what;
        StateQubits targets;
        std::size_t matrix_entries;
        const char *message; // expected as a part of what()
    };
    const std::vector<BadCase> cases = {
        {"repeated target, 3 targets", {0, 2, 0}, 64, "Repeated qubit positions found."},
        {"repeated target, 6 targets", {1, 2, 3, 4, 5, 1}, 4096, "Repeated qubit positions found."},
        {"target beyond the register, 3 targets", {0, 6, 1}, 64, "qubit 6 is out of range for a state of 6 qubits"},
        {"target beyond the register, 1 target", {9}, 4, "qubit 9 is out of range for a state of 6 qubits"},
        {"matrix one entry short", {0, 1, 2}, 63, "needs a matrix of 4^3 entries, not 63"},
        {"matrix of three targets on four", {0, 1, 2, 3}, 64, "needs a matrix of 4^4 entries, not 64"},
        {"matrix of two targets on one", {3}, 16, "needs a matrix of 4^1 entries, not 16"},
        {"no targets", {}, 1, "no target qubits"},
    };
    constexpr std::uint64_t n = 6;
    std::mt19937_64 rng(5);
    const State input = random_state(n, rng);
    for (const BadCase &c : cases) {
        for (Path path : {Path::vector, Path::plain}) {
            SCOPED_TRACE(std::string(c.what) + ", " + path_name(path));
            KernelChoice choice(path);
            QStateCPU<double> state;
            state.qubits_num = n;
            state.amplitudes = input;
            try {
                state.apply_multi_gate(c.targets, FlatMatrix(c.matrix_entries, Amplitude(1, 0)), false);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error &e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
            EXPECT_TRUE(state.amplitudes == input);
        }
    }

    // 32 targets would need 4^32 entries, which wraps to 0 in 64 bits: an empty matrix
    // must not pass for the right size (the register is never allocated).
    QStateCPU<double> huge;
    huge.qubits_num = 63;
    StateQubits targets(32);
    std::iota(targets.begin(), targets.end(), std::uint64_t{0});
    try {
        huge.apply_multi_gate(targets, FlatMatrix{}, false);
        ADD_FAILURE() << "no exception for 32 targets";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("4^32 entries, not 0"), std::string::npos) << e.what();
    }
}

// The vector kernels need AVX2 and FMA and the registers saved by the operating system.
TEST(MultiGate, ProcessorTestAgreesWithCpuid)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool expected = false;
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid(1, &a, &b, &c, &d)) {
        const bool fma = (c >> 12) & 1, osxsave = (c >> 27) & 1;
        __get_cpuid_count(7, 0, &a, &b, &c, &d);
        const bool avx2 = (b >> 5) & 1;
        bool ymm_saved = false;
        if (osxsave) {
            unsigned lo = 0, hi = 0;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            ymm_saved = (lo & 6u) == 6u;
        }
        expected = fma && avx2 && ymm_saved;
    }
    EXPECT_EQ(cpu_supports_avx2_fma(), expected);
    EXPECT_EQ(cpu_supports_avx2_fma(), expected); // the cached answer
}

} // namespace
