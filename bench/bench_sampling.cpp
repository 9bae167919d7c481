// Sampling shots from a final state (sample_from_state), the step behind every
// run measured at the end, noiseless or with readout errors only.
//
// sample/<qubits>/<shots>: a random state of `qubits` qubits, all measured,
// sampled `shots` times; shots_per_second is the rate. One qubit and 10 qubits
// place each draw by bisection; 16 qubits sort each batch of draws and sweep
// it against the cumulative probabilities. Shot counts above one batch
// (2^20 draws) are drawn batch by batch and summed per outcome.

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

using namespace Hexlume;

void sample(benchmark::State &state)
{
    const auto qubits = static_cast<std::uint64_t>(state.range(0));
    const auto shots = static_cast<std::uint64_t>(state.range(1));
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::vector<std::complex<double>> amplitudes(std::size_t{1} << qubits);
    double norm = 0.0;
    for (auto &a : amplitudes) {
        a = {normal(rng), normal(rng)};
        norm += std::norm(a);
    }
    for (auto &a : amplitudes)
        a /= std::sqrt(norm);
    std::vector<std::uint64_t> measured(qubits);
    for (std::uint64_t q = 0; q < qubits; ++q)
        measured[q] = q;
    random_engine().seed(11);
    for (auto _ : state) {
        QResult result;
        result.set_state(amplitudes);
        sample_from_state(result, measured, measured, shots);
        benchmark::DoNotOptimize(result.shots);
    }
    state.counters["shots_per_second"] =
        benchmark::Counter(static_cast<double>(shots), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(sample)
    ->ArgNames({"qubits", "shots"})
    ->Args({1, 1000})
    ->Args({1, 1 << 20})
    ->Args({1, 1 << 24})
    ->Args({10, 1000})
    ->Args({10, 1 << 24})
    ->Args({16, 1 << 16})
    ->Args({16, 1 << 24})
    ->Unit(benchmark::kMillisecond);
