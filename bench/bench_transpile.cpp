// Cost of the transpiler on the simulator's road: transpiling 1000 gates of a
// 20-qubit program against applying them one by one (target: ratio below 0.1);
// the whole preparation (transpilation and fusion) of such programs;
// a whole prepared run (transpile + fused run) against the gate-by-gate run for
// hardware-efficient circuits of 20 and 22 qubits (ratio below 1); level-2
// optimisation of 10^4 and 10^5 gates (time per gate flat); the block synthesis
// on four workers against the calling thread alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/Transpile.h"

using namespace Hexlume;

namespace {

/// Random gates on `qubits` qubits, neighbours mostly within reach 3: one-qubit
/// rotations, CNOT and CZ, and one gate in 50 a multi-controlled X or a TOFFOLI.
QProg random_program(qsize_t qubits, std::int64_t gates, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<qsize_t> pick_qubit(0, qubits - 1);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    QProg prog;
    for (std::int64_t i = 0; i < gates; ++i) {
        const qsize_t a = pick_qubit(rng);
        const qsize_t b = (a + 1 + rng() % 3) % qubits;
        const qsize_t c = (b + 1 + rng() % 3) % qubits;
        const bool distinct = c != a;
        switch (rng() % 50) {
        case 0:
            if (distinct) {
                prog << QGate(TOFFOLI_GATE, {a, b, c}, {});
                break;
            }
            [[fallthrough]];
        case 1:
            if (distinct) {
                prog << pauli_x_gate(c).control({a, b});
                break;
            }
            [[fallthrough]];
        default:
            switch (rng() % 4) {
            case 0: prog << h_gate(a); break;
            case 1: prog << rz_gate(a, pick_angle(rng)); break;
            case 2: prog << u3_gate(a, pick_angle(rng), pick_angle(rng), pick_angle(rng)); break;
            default: prog << cnot_gate(a, b); break;
            }
        }
    }
    return prog;
}

/// Layers of RY and RZ on every qubit followed by a CNOT ladder.
QProg hardware_efficient(qsize_t qubits, int layers)
{
    std::mt19937_64 rng(qubits);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    QProg prog;
    for (int l = 0; l < layers; ++l) {
        for (qsize_t q = 0; q < qubits; ++q)
            prog << ry_gate(q, pick_angle(rng)) << rz_gate(q, pick_angle(rng));
        for (qsize_t q = 0; q + 1 < qubits; ++q)
            prog << cnot_gate(q, q + 1);
    }
    return prog;
}

void walk_gate_by_gate(const QProg &prog, qsize_t qubits)
{
    QuantumState<QStateCPU<double>> machine;
    machine.state.qubits_num = qubits;
    machine.state.init_state();
    machine.process_operations(prog.operations(), false);
    benchmark::DoNotOptimize(machine.state.amplitudes.data());
}

void BM_TranspileThousandGates20(benchmark::State &state)
{
    const QProg prog = random_program(20, 1000, 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(transpile(make_default_pass_list(), prog, {}, {}, 2, {}));
}
BENCHMARK(BM_TranspileThousandGates20)->Unit(benchmark::kMillisecond);

/// The whole preparation of the simulator's road (transpilation, then fusion into
/// blocks of four qubits) of the random 1000-gate program and of a
/// hardware-efficient circuit of 20 qubits and 10 layers.
void BM_PrepareThousandGates20(benchmark::State &state)
{
    const QProg prog = random_program(20, 1000, 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(prepare_large_program(prog));
}
BENCHMARK(BM_PrepareThousandGates20)->Unit(benchmark::kMillisecond);

void BM_PrepareHardwareEfficient20(benchmark::State &state)
{
    const QProg prog = hardware_efficient(20, 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(prepare_large_program(prog));
}
BENCHMARK(BM_PrepareHardwareEfficient20)->Unit(benchmark::kMillisecond);

void BM_GateByGateThousandGates20(benchmark::State &state)
{
    const QProg prog = random_program(20, 1000, 7);
    for (auto _ : state)
        walk_gate_by_gate(prog, 20);
}
BENCHMARK(BM_GateByGateThousandGates20)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_PreparedRunHardwareEfficient(benchmark::State &state)
{
    const auto qubits = static_cast<qsize_t>(state.range(0));
    const QProg prog = hardware_efficient(qubits, static_cast<int>(state.range(1)));
    state.counters["gates"] = static_cast<double>(prog.gate_operations().size());
    for (auto _ : state) {
        CPUQVM<double> machine;
        machine.run_program(prog, 1, NoiseModel());
        benchmark::DoNotOptimize(machine.get_state().data());
    }
}
BENCHMARK(BM_PreparedRunHardwareEfficient)->Args({20, 10})->Args({22, 10})->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GateByGateHardwareEfficient(benchmark::State &state)
{
    const auto qubits = static_cast<qsize_t>(state.range(0));
    const QProg prog = hardware_efficient(qubits, static_cast<int>(state.range(1)));
    for (auto _ : state)
        walk_gate_by_gate(prog, qubits);
}
BENCHMARK(BM_GateByGateHardwareEfficient)->Args({20, 10})->Args({22, 10})->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Level2Optimisation20(benchmark::State &state)
{
    const QProg prog = random_program(20, state.range(0), 11);
    const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {});
    const auto passes = make_default_pass_list();
    DAGQCircuit expanded;
    expanded.build_from_prog(prog, false);
    passes[0]->run(expanded, param);
    const QProg expanded_prog = expanded.to_prog();
    for (auto _ : state) {
        state.PauseTiming();
        DAGQCircuit dag;
        dag.build_from_prog(expanded_prog, false);
        dag.build();
        state.ResumeTiming();
        passes[1]->run(dag, param);
    }
    state.counters["ns_per_gate"] = benchmark::Counter(
        static_cast<double>(state.range(0)) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Level2Optimisation20)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_BlockSynthesis(benchmark::State &state)
{
    const QProg prog = random_program(20, 20'000, 13);
    const TranspilationParameter param({}, "default", "default", "decay", "default", "default", "default", 2, {});
    DAGQCircuit dag;
    dag.build_from_prog(prog, false);
    make_default_pass_list()[0]->run(dag, param);
    const std::vector<TwoQubitBlock> blocks = dag.collect_2q_blocks();
    state.counters["blocks"] = static_cast<double>(blocks.size());
    const bool workers = state.range(0) != 0;
    for (auto _ : state) {
        std::vector<QCircuit> results(blocks.size(), QCircuit());
        BlockFlags flags(blocks.size(), 0);
        synthesize_blocks(dag, blocks, results, flags, workers);
        benchmark::DoNotOptimize(flags.data());
    }
}
BENCHMARK(BM_BlockSynthesis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
