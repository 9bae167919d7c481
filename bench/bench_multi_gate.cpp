// Dense 3- and 5-qubit gates (QStateCPU::apply_multi_gate) on 20, 24 and 26 qubits,
// on the AVX2/FMA kernels and on the plain ones, with one thread and with all of them,
// beside a streaming pass over the same state (every amplitude times a constant, all
// threads) as the memory-bandwidth yardstick. Every benchmark reports the state bytes
// read and written per second, so a gate's figure divided by the stream's is the
// fraction of the bandwidth it reaches.
//
// Arguments of BM_MultiGate: targets k, qubits n, first target f (the targets are
// f .. f + k - 1), threads (0 = the OpenMP default), vector kernels (1) or plain (0).

#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include <Eigen/Dense>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

using namespace Hexlume;

namespace {

/// One state per qubit count, shared by all benchmarks of that size (26 qubits are 1 GiB).
QStateCPU<double> &shared_state(std::uint64_t n)
{
    static std::map<std::uint64_t, QStateCPU<double>> states;
    auto [it, inserted] = states.try_emplace(n);
    if (inserted) {
        it->second.qubits_num = n;
        it->second.amplitudes.resize(std::size_t{1} << n);
        std::mt19937_64 rng(n);
        std::normal_distribution<double> gauss;
        const double scale = 1.0 / std::sqrt(2.0 * static_cast<double>(std::uint64_t{1} << n));
        for (auto &a : it->second.amplitudes)
            a = {gauss(rng) * scale, gauss(rng) * scale};
    }
    return it->second;
}

/// A Haar-random unitary, so repeated application keeps the state's scale.
FlatMatrix random_unitary(std::size_t k)
{
    const Eigen::Index dim = Eigen::Index{1} << k;
    std::mt19937_64 rng(k);
    std::normal_distribution<double> gauss;
    Eigen::MatrixXcd g(dim, dim);
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            g(r, c) = {gauss(rng), gauss(rng)};
    const Eigen::MatrixXcd q = Eigen::HouseholderQR<Eigen::MatrixXcd>(g).householderQ();
    FlatMatrix flat;
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            flat.push_back(q(r, c));
    return flat;
}

class ThreadLimit {
public:
    explicit ThreadLimit(int threads) : saved_(omp_get_max_threads())
    {
        if (threads > 0)
            omp_set_num_threads(threads);
    }
    ~ThreadLimit() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

void report_traffic(benchmark::State &state, std::uint64_t n)
{
    const auto bytes = static_cast<std::int64_t>(2 * sizeof(std::complex<double>) << n); // read + write
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

void BM_MultiGate(benchmark::State &state)
{
    const auto k = static_cast<std::size_t>(state.range(0));
    const auto n = static_cast<std::uint64_t>(state.range(1));
    const auto first = static_cast<std::uint64_t>(state.range(2));
    const auto threads = static_cast<int>(state.range(3));
    const bool vector = state.range(4) != 0;

    QStateCPU<double> &qs = shared_state(n);
    StateQubits targets;
    for (std::size_t i = 0; i < k; ++i)
        targets.push_back(first + i);
    const FlatMatrix matrix = random_unitary(k);
    ThreadLimit limit(threads);
    set_vector_kernels_enabled(vector);
    for (auto _ : state) {
        qs.apply_multi_gate(targets, matrix, false);
        benchmark::ClobberMemory();
    }
    set_vector_kernels_enabled(true);
    report_traffic(state, n);
    state.counters["threads"] = omp_get_max_threads();
    state.counters["vector"] = vector && cpu_supports_avx2_fma();
}

/// Every amplitude times a unit complex constant, in place, on all threads.
void BM_Stream(benchmark::State &state)
{
    const auto n = static_cast<std::uint64_t>(state.range(0));
    QStateCPU<double> &qs = shared_state(n);
    std::complex<double> *a = qs.amplitudes.data();
    const auto size = static_cast<std::int64_t>(qs.amplitudes.size());
    const std::complex<double> c = std::polar(1.0, 0.1);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < size; ++i)
            a[i] = {a[i].real() * c.real() - a[i].imag() * c.imag(), a[i].real() * c.imag() + a[i].imag() * c.real()};
        benchmark::ClobberMemory();
    }
    report_traffic(state, n);
    state.counters["threads"] = omp_get_max_threads();
}

void multi_gate_args(benchmark::internal::Benchmark *b)
{
    for (int k : {3, 5}) {
        for (int n : {20, 24, 26}) {
            std::vector<int> firsts = {0, n - k};
            if (n == 26 && k == 3)
                firsts.push_back(21);
            for (int f : firsts)
                for (int threads : {1, 0})
                    for (int vector : {1, 0})
                        b->Args({k, n, f, threads, vector});
        }
    }
}

} // namespace

BENCHMARK(BM_Stream)->Arg(20)->Arg(24)->Arg(26)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiGate)
    ->Apply(multi_gate_args)
    ->ArgNames({"k", "n", "first", "threads", "vector"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
