// Exact evaluation of a hardware-efficient ansatz (RY and RZ on every qubit, then a
// CNOT ladder; 4 layers) with the walk's gates applied in block runs (runs:1) or one
// pass per gate (runs:0), the same binary and inputs for both.
//
// Cases: forward/q<qubits>/runs:<0|1> runs the program on CPUQVM (state only);
// expval/q<qubits>/runs:<0|1> adds <sum of Z_q and Z_q Z_q+1> through
// expval_pauli_operator_on_prog on all OpenMP threads. Programs of 18 qubits and more
// are transpiled and fused by the machine first, inside the timed call, as in use.
// The thread count is OMP_NUM_THREADS; run with --benchmark_repetitions for medians.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <string>

#include "../src/Core/QuantumMachine/CPUQVM/GateRuns.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

constexpr int kLayers = 4;

QProg ansatz(qsize_t qubits)
{
    QProg prog;
    for (int layer = 0; layer < kLayers; ++layer) {
        for (qsize_t q = 0; q < qubits; ++q)
            prog << ry_gate(q, 0.1 + 0.013 * static_cast<double>(q + qubits * layer));
        for (qsize_t q = 0; q < qubits; ++q)
            prog << rz_gate(q, 0.2 + 0.007 * static_cast<double>(q + qubits * layer));
        for (qsize_t q = 0; q + 1 < qubits; ++q)
            prog << cnot_gate(q, q + 1);
    }
    return prog;
}

PauliOperator z_and_zz(qsize_t qubits)
{
    std::vector<std::pair<std::string, std::complex<double>>> terms;
    for (qsize_t q = 0; q < qubits; ++q) {
        terms.emplace_back("Z" + std::to_string(q), 0.5);
        if (q + 1 < qubits)
            terms.emplace_back("Z" + std::to_string(q) + " Z" + std::to_string(q + 1), 0.25);
    }
    return PauliOperator::from_terms(terms);
}

void forward(benchmark::State &st)
{
    const auto qubits = static_cast<qsize_t>(st.range(0));
    set_gate_runs_enabled(st.range(1) != 0);
    const QProg prog = ansatz(qubits);
    for (auto _ : st) {
        CPUQVM<double> qvm;
        qvm.copy_final_state = false;
        qvm.run_program(prog, 1, NoiseModel());
        benchmark::DoNotOptimize(qvm.state.amplitudes.data());
    }
    set_gate_runs_enabled(true);
    st.counters["threads"] = omp_get_max_threads();
}

void expval(benchmark::State &st)
{
    const auto qubits = static_cast<qsize_t>(st.range(0));
    set_gate_runs_enabled(st.range(1) != 0);
    const QProg prog = ansatz(qubits);
    const PauliOperator op = z_and_zz(qubits);
    double value = 0;
    for (auto _ : st) {
        value = expval_pauli_operator_on_prog(prog, op, 0, NoiseModel(),
                                              static_cast<std::uint64_t>(omp_get_max_threads()), "CPU");
        benchmark::DoNotOptimize(value);
    }
    set_gate_runs_enabled(true);
    st.counters["threads"] = omp_get_max_threads();
}

void sizes(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"q", "runs"});
    for (int q : {16, 20, 24})
        for (int runs : {0, 1})
            b->Args({q, runs});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
    });
}

BENCHMARK(forward)->Apply(sizes);
BENCHMARK(expval)->Apply(sizes);

} // namespace
