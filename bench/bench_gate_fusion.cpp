// Cost of fusing a program's gates into dense blocks of at most four qubits, the
// step a simulator takes before running a large program. The time per gate
// should stay flat from 10^4 to 10^6 gates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>

#include <omp.h>

#include "Core/QuantumCircuit/GateFusion.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

using namespace Hexlume;

namespace {

constexpr qsize_t kQubits = 24;

/// Random one- and two-qubit gates on kQubits qubits, built once per size.
const QProg &random_program(std::int64_t gates)
{
    static std::map<std::int64_t, QProg> cache;
    auto found = cache.find(gates);
    if (found != cache.end())
        return found->second;
    std::mt19937_64 rng(static_cast<std::uint64_t>(gates));
    std::uniform_int_distribution<qsize_t> pick_qubit(0, kQubits - 1);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    QProg prog;
    for (std::int64_t i = 0; i < gates; ++i) {
        const qsize_t a = pick_qubit(rng);
        qsize_t b = pick_qubit(rng);
        while (b == a)
            b = pick_qubit(rng);
        switch (rng() % 6) {
        case 0: prog << h_gate(a); break;
        case 1: prog << rz_gate(a, pick_angle(rng)); break;
        case 2: prog << u3_gate(a, pick_angle(rng), pick_angle(rng), pick_angle(rng)); break;
        case 3: prog << cnot_gate(a, b); break;
        case 4: prog << gate_implementation.implement(RZZ_GATE, {a, b}, {}, {pick_angle(rng)}); break;
        default: prog << gate_implementation.implement(CZ_GATE, {a, b}, {}, {}); break;
        }
    }
    return cache.emplace(gates, std::move(prog)).first->second;
}

void BM_CollectBlocks(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    const QProg &prog = random_program(gates);
    const int previous = omp_get_max_threads();
    if (threads > 0)
        omp_set_num_threads(threads);
    std::size_t blocks = 0;
    for (auto _ : state) {
        QProg fused = QProg::collect_nq_blocks(prog, 4);
        blocks = fused.nodes().size();
        benchmark::DoNotOptimize(fused);
    }
    omp_set_num_threads(previous);
    state.SetItemsProcessed(state.iterations() * gates);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["ns_per_gate"] = benchmark::Counter(static_cast<double>(gates) * 1e-9,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// The copy of the node list that fusion starts from, for comparison.
void BM_FlattenOnly(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    const QProg &prog = random_program(gates);
    for (auto _ : state)
        benchmark::DoNotOptimize(prog.operations());
    state.SetItemsProcessed(state.iterations() * gates);
}

void BM_GateLayers(benchmark::State &state)
{
    const std::int64_t gates = state.range(0);
    std::vector<Qubits> qubits;
    qubits.reserve(static_cast<std::size_t>(gates));
    for (const QGate &gate : random_program(gates).gate_operations())
        qubits.push_back(gate.all_qubits());
    for (auto _ : state)
        benchmark::DoNotOptimize(compute_gate_layers(qubits));
    state.SetItemsProcessed(state.iterations() * gates);
}

// Second argument: OpenMP threads (0 = the default team).
void fusion_sizes(benchmark::internal::Benchmark *b)
{
    for (int threads : {0, 1}) {
        b->Args({10000, threads});
        b->Args({100000, threads});
        b->Args({1000000, threads});
    }
}

} // namespace

// Wall time: the block matrices are built by an OpenMP team.
BENCHMARK(BM_CollectBlocks)->Apply(fusion_sizes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FlattenOnly)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GateLayers)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);
