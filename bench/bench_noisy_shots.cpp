// Noisy shots: what one shot of one measured basis costs.
//
// expval/<model>: a 4-qubit ansatz (4 layers of RY and RZ on every qubit and a
// CNOT ladder) and 7 Pauli terms, 4,000 shots per term, through the noisy
// expectation entry point on one thread. Models: depolarising (a Pauli error
// after every RY, RZ and CNOT, p = 0.01) and readout (a readout error on every
// measured qubit, nothing else). per_shot_term is the time per shot and per
// term (each term is estimated from its own shots).
//
// depolarising_one_shot is the same with one shot per term: the cost of a term
// besides its shots (program, compilation, the states kept for the shots).
//
// run/readout/q20: 200 shots of the same ansatz on 20 qubits measured at the
// end, readout error only; exact/q20 is the exact value of one term on the same
// program, for scale.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

QProg ansatz(std::uint64_t qubits, bool measured)
{
    QProg prog;
    for (int layer = 0; layer < 4; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q) {
            prog.append_gate(ry_gate(q, 0.3 + 0.1 * static_cast<double>(layer * 7 + q)));
            prog.append_gate(rz_gate(q, 0.2 + 0.05 * static_cast<double>(layer * 5 + q)));
        }
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            prog.append_gate(cnot_gate(q, q + 1));
    }
    if (measured)
        for (std::uint64_t q = 0; q < qubits; ++q)
            prog.append_measure(QMeasure(q, q));
    return prog;
}

NoiseModel depolarising(double p)
{
    NoiseModel model;
    const PauliErrorMap one{{"I", 1 - 3 * p / 4}, {"X", p / 4}, {"Y", p / 4}, {"Z", p / 4}};
    PauliErrorMap two;
    for (char a : {'I', 'X', 'Y', 'Z'})
        for (char b : {'I', 'X', 'Y', 'Z'})
            two[std::string{a, b}] = p / 16;
    two["II"] = 1 - 15 * p / 16;
    model.add_single_qubit_error(RY_GATE, {QuantumError::pauli(one)});
    model.add_single_qubit_error(RZ_GATE, {QuantumError::pauli(one)});
    model.add_double_qubit_error(CNOT_GATE, {QuantumError::pauli(two)});
    return model;
}

NoiseModel readout_only()
{
    NoiseModel model;
    model.set_readout_error(-1, {{0.97, 0.03}, {0.05, 0.95}});
    return model;
}

PauliOperator seven_terms()
{
    return PauliOperator::from_terms({{"Z0", 0.1},
                                      {"Z1 Z2", 0.2},
                                      {"X0 X1", 0.3},
                                      {"Y2 Y3", 0.4},
                                      {"Z0 Z3", 0.5},
                                      {"X1 Z2 X3", 0.6},
                                      {"Y0 Z1", 0.7}});
}

void expval_case(benchmark::State &bm, bool readout, std::uint64_t shots)
{
    const QProg prog = ansatz(4, true);
    const NoiseModel noise = readout ? readout_only() : depolarising(0.01);
    const PauliOperator op = seven_terms();
    double sink = 0;
    for (auto _ : bm)
        sink += expval_pauli_operator_on_prog(prog, op, shots, noise, 1, "CPU");
    benchmark::DoNotOptimize(sink);
    // Seconds per shot and term, shown with an SI prefix (u = microseconds).
    bm.counters["per_shot_term"] = benchmark::Counter(static_cast<double>(shots * op.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void run_readout_q20(benchmark::State &bm)
{
    const QProg prog = ansatz(20, true);
    const NoiseModel noise = readout_only();
    CPUQVM<double> machine;
    machine.copy_final_state = false;
    for (auto _ : bm) {
        machine.run_program(prog, 200, noise);
        benchmark::DoNotOptimize(machine.result.shots);
    }
}

void exact_q20(benchmark::State &bm)
{
    const QProg prog = ansatz(20, false);
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z1", 1.0}});
    double sink = 0;
    for (auto _ : bm)
        sink += expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 1, "CPU");
    benchmark::DoNotOptimize(sink);
}

BENCHMARK_CAPTURE(expval_case, depolarising, false, 4000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(expval_case, readout, true, 4000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// One shot per term: what a term costs besides its shots.
BENCHMARK_CAPTURE(expval_case, depolarising_one_shot, false, 1)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(run_readout_q20)->Name("run/readout/q20")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(exact_q20)->Name("exact/q20")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
