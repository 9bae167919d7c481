// Time of the state loops by state size and thread budget: the measurements behind
// the loop rule (kernel_thread_count). Each case runs one operation on a persistent
// state inside ThreadBudgetScope(budget); the OpenMP maximum is the machine's.
//
// Cases: <operation>/q<qubits>/budget:<threads>. Operations: H0 and Hhigh (Hadamard
// on qubit 0 and on the highest qubit), RX0, CNOT (control n-2, target n-1), Z-sum
// (expval_pauli_term of Z0 Z1) and X-sum (of X0 X(n-1)). A loop at or below the
// serial length runs on one thread whatever the budget, so below it the columns of
// one size agree. Reported: median time per operation over the repetitions.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <string>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Utilities/ThreadBudget.h"

#include "BenchSupport.h"

namespace {

using namespace Hexlume;

QStateCPU<double> &state_of(std::uint64_t qubits) { return persistent_state(qubits); }

enum class Op { h_low, h_high, rx_low, cnot_high, z_sum, x_sum };

void run_case(benchmark::State &bm, Op op, std::uint64_t qubits, unsigned budget)
{
    const ThreadBudgetScope scope(budget);
    QStateCPU<double> &state = state_of(qubits);
    const FlatMatrix h = flat(HADAMARD_GATE, {}), rx = flat(RX_GATE, {0.3}), cnot = flat(CNOT_GATE, {});
    const PauliTerm zz = PauliTerm::parse("Z0 Z1", 1.0);
    const PauliTerm xx = PauliTerm::parse("X0 X" + std::to_string(qubits - 1), 1.0);
    const std::uint64_t high = qubits - 1;
    double sink = 0;
    auto apply = [&] {
        switch (op) {
        case Op::h_low: state.apply_single_gate(0, h, false, HADAMARD_GATE); break;
        case Op::h_high: state.apply_single_gate(high, h, false, HADAMARD_GATE); break;
        case Op::rx_low: state.apply_single_gate(0, rx, false, RX_GATE); break;
        case Op::cnot_high: state.apply_double_gate(high - 1, high, cnot, false, CNOT_GATE); break;
        case Op::z_sum: sink += expval_pauli_term(state.amplitudes, zz, budget); break;
        case Op::x_sum: sink += expval_pauli_term(state.amplitudes, xx, budget); break;
        }
    };
    apply(); // warm the team and the caches
    for (auto _ : bm)
        apply();
    benchmark::DoNotOptimize(sink);
    bm.counters["threads"] = kernel_thread_count(std::uint64_t{1} << (qubits - 1));
}

const bool registered = [] {
    const std::pair<Op, const char *> ops[] = {{Op::h_low, "H0"},       {Op::h_high, "Hhigh"},
                                               {Op::rx_low, "RX0"},     {Op::cnot_high, "CNOT"},
                                               {Op::z_sum, "Z-sum"},    {Op::x_sum, "X-sum"}};
    const int most = omp_get_max_threads();
    for (std::uint64_t qubits = 8; qubits <= 26; qubits += 2)
        for (const auto &[op, name] : ops)
            for (unsigned budget : {1u, 2u, 4u, 8u}) {
                if (static_cast<int>(budget) > most)
                    continue;
                const std::string label =
                    std::string(name) + "/q" + std::to_string(qubits) + "/budget:" + std::to_string(budget);
                benchmark::RegisterBenchmark(label.c_str(), [op = op, qubits, budget](benchmark::State &bm) {
                    run_case(bm, op, qubits, budget);
                })
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true)
                    ->MinTime(qubits >= 22 ? 0.2 : 0.05)
                    ->Unit(benchmark::kMicrosecond);
            }
    return true;
}();

} // namespace
