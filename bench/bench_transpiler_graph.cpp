// Cost of the transpiler's ground work: filling the dependency graph from a
// program, building its edges and collecting two-qubit blocks (time per gate
// should stay flat from 10^4 to 10^6 gates), and the multi-controlled
// constructions for 4 to 20 controls (gate counts linear or quadratic in the
// controls, time per emitted gate flat).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/MultiControlledDecomposition.h"

using namespace Hexlume;

namespace {

constexpr qsize_t kQubits = 20;

/// Random one- and two-qubit gates on kQubits qubits with a measurement every
/// 1000 gates, built once per size.
const QProg &random_program(std::int64_t gates)
{
    // The cache is a function-local static, so each gate count is built once per process and
    // reused by every case of that size. The returned reference stays valid because std::map never
    // moves its elements when others are inserted.
    static std::map<std::int64_t, QProg> cache;
    auto found = cache.find(gates);
    if (found != cache.end())
        return found->second;
    // Seeding with the gate count makes each size's program the same on every run.
    std::mt19937_64 rng(static_cast<std::uint64_t>(gates));
    std::uniform_int_distribution<qsize_t> pick_qubit(0, kQubits - 1);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    QProg prog;
    for (std::int64_t i = 0; i < gates; ++i) {
        const qsize_t a = pick_qubit(rng);
        qsize_t b = pick_qubit(rng);
        // Redraws b until it differs from a, so CNOT and CZ always get two distinct qubits. b is
        // drawn on every step, including steps that end in a one-qubit gate or a measurement.
        while (b == a)
            b = pick_qubit(rng);
        // Every 1000th position (i = 999, 1999, ...) becomes a measurement of qubit a into
        // classical bit i / 1000. The 10^4-gate program thus holds 10 measurements, on bits 0 to
        // 9, and 9990 gates.
        if (i % 1000 == 999) {
            prog << QMeasure(a, static_cast<std::uint64_t>(i / 1000));
            continue;
        }
        switch (rng() % 5) {
        case 0: prog << h_gate(a); break;
        case 1: prog << rz_gate(a, pick_angle(rng)); break;
        case 2: prog << u3_gate(a, pick_angle(rng), pick_angle(rng), pick_angle(rng)); break;
        case 3: prog << cnot_gate(a, b); break;
        default: prog << gate_implementation.implement(CZ_GATE, {a, b}, {}, {}); break;
        }
    }
    return cache.emplace(gates, std::move(prog)).first->second;
}

// An iteration-invariant rate is multiplied by the iterations and divided by the elapsed seconds,
// and kInvert flips it, so the result is nanoseconds per item. For example, 10^4 gates, 3
// iterations and 0.03 s give 0.03 / (3e4 * 1e-9) = 1000 ns per gate.
benchmark::Counter per_item(double items)
{
    return benchmark::Counter(items * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole road: fill, edges, blocks.
void BM_GraphFillBuildBlocks(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    const QProg &prog = random_program(gates);
    std::size_t blocks = 0;
    for (auto _ : state) {
        DAGQCircuit dag;
        dag.build_from_prog(prog, false);
        dag.build();
        // Kept past the loop so the "blocks" counter reports the last iteration's count.
        blocks = dag.collect_2q_blocks().size();
        benchmark::DoNotOptimize(blocks);
    }
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["ns_per_gate"] = per_item(static_cast<double>(gates));
}

// The three steps one by one, on one graph.
void BM_GraphSteps(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    const int step = static_cast<int>(state.range(1));
    const QProg &prog = random_program(gates);
    // Filled and built once before timing, so steps 1 and 2 run on a graph that already has its
    // edges. Step 0 calls build_from_prog again on this same graph.
    DAGQCircuit dag;
    dag.build_from_prog(prog, false);
    dag.build();
    for (auto _ : state) {
        switch (step) {
        case 0: dag.build_from_prog(prog, false); break;
        case 1: dag.build(); break;
        default: benchmark::DoNotOptimize(dag.collect_2q_blocks()); break;
        }
    }
    state.SetLabel(step == 0 ? "build_from_prog" : step == 1 ? "build" : "collect_2q_blocks");
    state.counters["ns_per_gate"] = per_item(static_cast<double>(gates));
}

// A copy, as the routing trials make of their graph.
void BM_GraphCopy(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    DAGQCircuit dag;
    dag.build_from_prog(random_program(gates), false);
    dag.build();
    for (auto _ : state) {
        // Only the copy is timed; its source graph is built once outside the loop.
        DAGQCircuit copy(dag);
        benchmark::DoNotOptimize(copy);
    }
    state.counters["ns_per_gate"] = per_item(static_cast<double>(gates));
}

enum Construction { MCX_CIRCUIT, MCX, MCPHASE, MCSU2_RZ, MCU };

void BM_MultiControlled(benchmark::State &state)
{
    const auto kind = static_cast<Construction>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    // Controls take qubits 0 to k-1, the target is k, and the k-2 ancillas start at k+1. For
    // example, k = 4 gives controls 0-3, target 4 and ancillas 5 and 6.
    Qubits controls, ancillas;
    for (int i = 0; i < k; ++i)
        controls.push_back(static_cast<qsize_t>(i));
    for (int i = 0; i + 2 < k; ++i)
        ancillas.push_back(static_cast<qsize_t>(k + 1 + i));
    const qsize_t target = static_cast<qsize_t>(k);
    const QGate u4 = QGate(U4_GATE, {0}, {0.3, 1.1, 0.7, -0.4});
    std::size_t emitted = 0;
    for (auto _ : state) {
        switch (kind) {
        // Only the last iteration's count reaches the counters, and ns_per_gate divides the time
        // by this emitted gate count.
        case MCX_CIRCUIT: emitted = decompose_mcx_circuit(k, controls, ancillas, target).gate_operations().size(); break;
        case MCX: emitted = decompose_mcx_gates(pauli_x_gate(0), controls, target).size(); break;
        case MCPHASE: emitted = decompose_mcphase_gates(p_gate(0, 0.5), controls, target).size(); break;
        case MCSU2_RZ:
            emitted = decompose_mcsu2_real_diagonal(rz_gate(0, 0.5), k, controls, target).size();
            break;
        case MCU: emitted = decompose_mcu_gates(u4, controls, target).size(); break;
        }
        benchmark::DoNotOptimize(emitted);
    }
    // Indexed by Construction, so the order of these names must match the enum's order.
    static const char *const names[] = {"decompose_mcx_circuit", "decompose_mcx_gates", "decompose_mcphase_gates",
                                        "decompose_mcsu2_real_diagonal(RZ)", "decompose_mcu_gates(U4)"};
    state.SetLabel(names[kind]);
    state.counters["gates"] = static_cast<double>(emitted);
    state.counters["ns_per_gate"] = per_item(static_cast<double>(emitted));
}

void control_counts(benchmark::internal::Benchmark *b)
{
    // Registers 5 constructions times 5 control counts, 25 cases. The loop relies on MCX_CIRCUIT
    // through MCU being consecutive values.
    for (int kind = MCX_CIRCUIT; kind <= MCU; ++kind)
        for (int k : {4, 8, 12, 16, 20})
            b->Args({kind, k});
}

} // namespace

// Each case runs exactly three iterations rather than a count the library chooses.
BENCHMARK(BM_GraphFillBuildBlocks)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
// Gives 9 cases, each size with each step; range(1) selects the step in BM_GraphSteps.
BENCHMARK(BM_GraphSteps)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_GraphCopy)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MultiControlled)->Apply(control_counts)->Unit(benchmark::kMicrosecond);
