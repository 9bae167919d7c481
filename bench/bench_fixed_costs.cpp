// The cost of one whole exact call, the way a variational loop makes it: build
// the program, run it from |0...0>, take the expectation, return the value.
// Everything a call pays besides its gates shows here: sizing and zeroing the
// state, copies of it, pages the allocator hands back between calls.
//
// Cases: <circuit>/q<qubits>/t<threads>, threads being both the OpenMP maximum
// and the call's used_threads. ry_z is one RY and <Z> on the highest qubit;
// hea4 is four layers of RY and RZ on every qubit with a CNOT ladder after each
// layer, then <Z0>.
// Each case reports the median and the minimum over its repetitions.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

// On the highest qubit, so that the state spans the whole register.
QCircuit ry_circuit(std::uint64_t qubits)
{
    QCircuit circuit;
    circuit << ry_gate(qubits - 1, 0.3);
    return circuit;
}

QCircuit hea_circuit(std::uint64_t qubits, int layers)
{
    QCircuit circuit;
    for (int layer = 0; layer < layers; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q)
            circuit << ry_gate(q, 0.1 + 0.01 * static_cast<double>(q + qubits * layer))
                    << rz_gate(q, 0.2 + 0.02 * static_cast<double>(q));
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            circuit << cnot_gate(q, q + 1);
    }
    return circuit;
}

void run_case(benchmark::State &bench, const QCircuit &circuit, std::uint64_t z_qubit, int threads)
{
    const int previous = omp_get_max_threads();
    omp_set_num_threads(threads);
    PauliOperator op;
    op.add_term("Z" + std::to_string(z_qubit), 1.0);
    double sink = 0;
    for (auto _ : bench) {
        sink += expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), static_cast<std::uint64_t>(threads),
                                              "CPU");
        benchmark::DoNotOptimize(sink);
    }
    omp_set_num_threads(previous);
}

void BM_ry_z(benchmark::State &bench)
{
    const auto qubits = static_cast<std::uint64_t>(bench.range(0));
    run_case(bench, ry_circuit(qubits), qubits - 1, static_cast<int>(bench.range(1)));
}

void BM_hea4(benchmark::State &bench)
{
    run_case(bench, hea_circuit(static_cast<std::uint64_t>(bench.range(0)), 4), 0, static_cast<int>(bench.range(1)));
}

double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void settings(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"q", "t"})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(9)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", minimum);
}

} // namespace

BENCHMARK(BM_ry_z)->Args({20, 1})->Args({20, 8})->Args({24, 1})->Args({24, 8})->Apply(settings);
BENCHMARK(BM_hea4)->Args({20, 1})->Args({20, 8})->Apply(settings);
