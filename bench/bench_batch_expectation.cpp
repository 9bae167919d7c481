// Exact values of a batch of parameter sets of a hardware-efficient ansatz
// (4 layers of RY and RZ on every qubit, then a CNOT ladder) against an
// Ising-type Hamiltonian (Z_i Z_{i+1} on neighbours, 0.5 X_i on every qubit).
//
// Batch/<qubits>/<sets>/<threads>/<mode>: exact_batch_values on `threads`
// OpenMP threads (the maximum and used_threads both), mode 0 across the sets,
// 1 inside each state, 2 the automatic choice. The crossover of the automatic
// choice is read off this table.
// Call/<qubits>/<sets>/<threads>: the whole user call, the ansatz evaluated
// into circuits and expval_hamiltonian over all of them.
// Evaluate/<qubits>/<sets>: the ansatz evaluated into circuits alone.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/BatchExpectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;

constexpr std::uint64_t kLayers = 4;

std::vector<double> angles(std::uint64_t count, unsigned seed)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    std::vector<double> data(count);
    for (double &a : data)
        a = angle(engine);
    return data;
}

QCircuit ansatz_circuit(std::uint64_t qubits, const double *theta)
{
    QCircuit circuit;
    for (std::uint64_t layer = 0; layer < kLayers; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q) {
            circuit << ry_gate(q, *theta++);
            circuit << rz_gate(q, *theta++);
        }
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            circuit << cnot_gate(q, q + 1);
    }
    return circuit;
}

VariationalQuantumCircuit variational_ansatz(std::uint64_t qubits)
{
    VariationalQuantumCircuit c;
    c.set_Param({kLayers, qubits, 2});
    for (std::uint64_t layer = 0; layer < kLayers; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q) {
            c << make_variational_ry(q, c.Param({layer, q, 0}));
            c << make_variational_rz(q, c.Param({layer, q, 1}));
        }
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            c << cnot_gate(q, q + 1);
    }
    return c;
}

Hamiltonian ising(std::uint64_t qubits)
{
    std::vector<std::pair<std::string, double>> terms;
    for (std::uint64_t q = 0; q + 1 < qubits; ++q)
        terms.emplace_back("Z" + std::to_string(q) + " Z" + std::to_string(q + 1), 1.0);
    for (std::uint64_t q = 0; q < qubits; ++q)
        terms.emplace_back("X" + std::to_string(q), 0.5);
    return Hamiltonian::from_terms(terms);
}

/// Restores the OpenMP maximum after a case that set it.
class ThreadScope {
public:
    explicit ThreadScope(int threads) : m_saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadScope() { omp_set_num_threads(m_saved); }

private:
    int m_saved;
};

void Batch(benchmark::State &state)
{
    const auto qubits = static_cast<std::uint64_t>(state.range(0));
    const auto sets = static_cast<std::size_t>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
    const auto mode = static_cast<BatchThreads>(state.range(3) == 0   ? BatchThreads::across_programs
                                                : state.range(3) == 1 ? BatchThreads::inside_states
                                                                      : BatchThreads::automatic);
    const std::uint64_t per_set = kLayers * qubits * 2;
    const std::vector<double> data = angles(per_set * sets, 7);
    std::vector<QProg> programs;
    for (std::size_t k = 0; k < sets; ++k)
        programs.emplace_back(ansatz_circuit(qubits, data.data() + k * per_set));
    const Hamiltonian h = ising(qubits);
    ThreadScope scope(threads);
    for (auto _ : state)
        benchmark::DoNotOptimize(exact_batch_values(programs, h.pauli_operator(), threads, mode));
    state.counters["across"] =
        mode == BatchThreads::across_programs ||
        (mode == BatchThreads::automatic && batch_runs_across(qubits, sets, static_cast<std::uint64_t>(threads)));
}

void batch_cases(benchmark::internal::Benchmark *b)
{
    for (int qubits = 8; qubits <= 18; ++qubits)
        for (int sets : {8, 64})
            for (int threads : {2, 4, 8})
                for (int mode : {0, 1})
                    if (!(qubits >= 17 && sets == 64))
                        b->Args({qubits, sets, threads, mode});
    // Batches smaller than the team, where a state's own threads compete.
    for (int qubits : {14, 16, 18})
        for (int sets : {2, 4})
            for (int mode : {0, 1})
                b->Args({qubits, sets, 8, mode});
    // The target case on one thread, and the automatic choice.
    b->Args({12, 64, 1, 1});
    b->Args({12, 64, 8, 2});
}

void Call(benchmark::State &state)
{
    const auto qubits = static_cast<std::uint64_t>(state.range(0));
    const auto sets = static_cast<std::uint64_t>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
    VariationalQuantumCircuit ansatz = variational_ansatz(qubits);
    const std::vector<double> data = angles(kLayers * qubits * 2 * sets, 11);
    const Hamiltonian h = ising(qubits);
    ThreadScope scope(threads);
    for (auto _ : state) {
        BrantleResultOld result = ansatz(data.data(), {sets, kLayers, qubits, 2});
        benchmark::DoNotOptimize(
            result.expval_hamiltonian(h, 1, NoiseModel(), static_cast<std::uint64_t>(threads), "CPU"));
    }
}

void Evaluate(benchmark::State &state)
{
    const auto qubits = static_cast<std::uint64_t>(state.range(0));
    const auto sets = static_cast<std::uint64_t>(state.range(1));
    VariationalQuantumCircuit ansatz = variational_ansatz(qubits);
    const std::vector<double> data = angles(kLayers * qubits * 2 * sets, 11);
    for (auto _ : state)
        benchmark::DoNotOptimize(ansatz(data.data(), {sets, kLayers, qubits, 2}));
}

} // namespace

BENCHMARK(Batch)->Apply(batch_cases)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Call)->Args({12, 64, 1})->Args({12, 64, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Evaluate)->Args({12, 64})->Unit(benchmark::kMillisecond)->UseRealTime();
