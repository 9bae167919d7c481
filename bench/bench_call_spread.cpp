// Run-to-run spread of one whole exact expectation call: a hardware-efficient
// ansatz (RY and RZ on every qubit, then a CNOT ladder; 4 layers) and a Hamiltonian
// of ZZ neighbours and X terms, through expval_pauli_operator_on_prog with
// used_threads = the OpenMP maximum. Each repetition times one call; reported are
// the median, the minimum and their ratio (spread) over the repetitions.
//
// Cases: spread/q<qubits>.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

QCircuit ansatz(std::uint64_t qubits, int layers)
{
    QCircuit c;
    for (int l = 0; l < layers; ++l) {
        for (std::uint64_t q = 0; q < qubits; ++q)
            c << ry_gate(q, 0.1 + 0.01 * static_cast<double>(q + l)) << rz_gate(q, 0.2 - 0.01 * static_cast<double>(q));
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            c << cnot_gate(q, q + 1);
    }
    return c;
}

PauliOperator hamiltonian(std::uint64_t qubits)
{
    std::vector<std::pair<std::string, std::complex<double>>> terms;
    for (std::uint64_t q = 0; q + 1 < qubits; ++q)
        terms.push_back({"Z" + std::to_string(q) + " Z" + std::to_string(q + 1), 0.5});
    for (std::uint64_t q = 0; q < qubits; ++q)
        terms.push_back({"X" + std::to_string(q), -0.3});
    return PauliOperator::from_terms(terms);
}

void run_case(benchmark::State &bm, std::uint64_t qubits)
{
    const QProg prog(ansatz(qubits, 4));
    const PauliOperator op = hamiltonian(qubits);
    const auto threads = static_cast<std::uint64_t>(omp_get_max_threads());
    double sink = 0;
    for (auto _ : bm)
        sink += expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), threads, "CPU");
    benchmark::DoNotOptimize(sink);
}

double median_of(const std::vector<double> &v)
{
    std::vector<double> s = v;
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), s.end());
    return s[s.size() / 2];
}

double min_of(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

const bool registered = [] {
    for (std::uint64_t qubits : {16, 20, 24}) {
        const std::string label = "spread/q" + std::to_string(qubits);
        benchmark::RegisterBenchmark(label.c_str(), [qubits](benchmark::State &bm) { run_case(bm, qubits); })
            ->Iterations(1)
            ->Repetitions(15)
            ->ComputeStatistics("min", min_of)
            ->ComputeStatistics("med", median_of)
            ->ComputeStatistics("spread", [](const std::vector<double> &v) { return median_of(v) / min_of(v); },
                                benchmark::StatisticUnit::kPercentage)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
