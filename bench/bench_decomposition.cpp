// Unitary decomposition: two-qubit decompositions in the CZ basis against one
// 4x4 complex eigen-decomposition, their throughput on several threads, and the
// Shannon decomposition's growth with the number of qubits.
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "Utils/QSDecomposition.h"
#include "Utils/TwoQubitDecomposer.h"

using namespace Hexlume;

namespace {

// Draws a Haar-random unitary: QR of a matrix of complex Gaussian entries, with each column's
// phase corrected so the distribution does not depend on the QR's phase convention.
QMatrixXcd haar_unitary(Eigen::Index dim, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    QMatrixXcd z(dim, dim);
    for (Eigen::Index i = 0; i < z.size(); ++i)
        z(i) = {gauss(rng), gauss(rng)};
    Eigen::HouseholderQR<QMatrixXcd> qr(z);
    QMatrixXcd q = qr.householderQ();
    for (Eigen::Index c = 0; c < dim; ++c) {
        const qcomplex_t d = qr.matrixQR()(c, c);
        // Multiplies column c by the phase of R's diagonal entry; without it Q alone is not
        // Haar-distributed.
        q.col(c) *= d / std::abs(d);
    }
    return q;
}

std::vector<QMatrixXcd> random_targets(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<QMatrixXcd> targets;
    for (std::size_t i = 0; i < count; ++i)
        targets.push_back(haar_unitary(4, rng));
    return targets;
}

} // namespace

static void BM_TwoQubitDecomposition(benchmark::State &state)
{
    // Seeding by thread index gives each thread its own 64 targets while keeping runs repeatable.
    const std::vector<QMatrixXcd> targets = random_targets(64, 7 + static_cast<std::uint64_t>(state.thread_index()));
    const TwoQubitDecomposer &decomposer = get_two_qubit_decomposer();
    std::size_t i = 0;
    for (auto _ : state) {
        // Cycles through the 64 targets, so each iteration decomposes a different matrix from the
        // last.
        benchmark::DoNotOptimize(decomposer.decompose(targets[i % targets.size()], {0, 1}));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TwoQubitDecomposition)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

static void BM_ComplexEigenSolver4x4(benchmark::State &state)
{
    const std::vector<QMatrixXcd> targets = random_targets(64, 7);
    std::size_t i = 0;
    for (auto _ : state) {
        // The true argument also computes eigenvectors, so the baseline does the full
        // eigen-decomposition.
        Eigen::ComplexEigenSolver<QMatrixXcd> solver(targets[i % targets.size()], true);
        benchmark::DoNotOptimize(solver.eigenvalues());
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ComplexEigenSolver4x4);

static void BM_ShannonDecomposition(benchmark::State &state)
{
    const auto n = static_cast<qsize_t>(state.range(0));
    std::mt19937_64 rng(11);
    // The matrix has dimension 2^n, e.g. 256 x 256 for n = 8.
    const QMatrixXcd u = haar_unitary(Eigen::Index{1} << n, rng);
    Qubits qubits(n);
    for (qsize_t q = 0; q < n; ++q)
        qubits[q] = q;
    // Called once before the loop, so any work of the first call stays out of the timed
    // iterations.
    get_two_qubit_decomposer();
    for (auto _ : state) {
        // A fresh decomposer per iteration, so no state carries over between timings.
        QSDecomposition qsd;
        benchmark::DoNotOptimize(qsd.decompose(u, qubits, DecompositionMode::qsd, true));
    }
}
BENCHMARK(BM_ShannonDecomposition)->DenseRange(5, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
