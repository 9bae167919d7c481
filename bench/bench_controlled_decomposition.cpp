// Controlled gates: the ancilla-free construction from controlled roots
// (exponential in the number of controls) beside the linear multi-controlled
// constructions, gate counts and construction times for 2 to 8 controls; and the
// angle transform of the uniformly controlled rotations on one thread and on all.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/MultiControlledDecomposition.h"
#include "Utils/ControlledGateDecomposition.h"
#include "Utils/UniformlyControlledGates.h"

using namespace Hexlume;

namespace {

Qubits controls_of(std::int64_t k)
{
    Qubits controls;
    for (std::int64_t i = 0; i < k; ++i)
        controls.push_back(static_cast<qsize_t>(i));
    return controls;
}

// X, or a general one-qubit unitary, on qubit k controlled by qubits 0 .. k-1.
QGate controlled_gate(bool general, std::int64_t k)
{
    const auto target = static_cast<qsize_t>(k);
    const QGate base = general ? u3_gate(target, 0.7, -1.1, 2.3) : pauli_x_gate(target);
    return base.control(controls_of(k));
}

void report(benchmark::State &state, std::size_t gates)
{
    state.counters["gates"] = static_cast<double>(gates);
    state.counters["controls"] = static_cast<double>(state.range(0));
}

/// Times one construction and reports how many gates it emits.
template <class Build>
void time_construction(benchmark::State &state, Build build)
{
    std::size_t gates = 0;
    for (auto _ : state) {
        const auto result = build();
        gates = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    report(state, gates);
}

} // namespace

static void BM_ControlledRoots_X(benchmark::State &state)
{
    const QGate gate = controlled_gate(false, state.range(0));
    time_construction(state, [&] { return decompose_controlled_gate(gate); });
}
BENCHMARK(BM_ControlledRoots_X)->DenseRange(2, 8)->Unit(benchmark::kMicrosecond);

static void BM_LinearMcx_X(benchmark::State &state)
{
    const QGate gate = controlled_gate(false, state.range(0));
    const Qubits controls = controls_of(state.range(0));
    const auto target = static_cast<qsize_t>(state.range(0));
    time_construction(state, [&] { return decompose_mcx_gates(gate, controls, target); });
}
BENCHMARK(BM_LinearMcx_X)->DenseRange(2, 8)->Unit(benchmark::kMicrosecond);

static void BM_ControlledRoots_U3(benchmark::State &state)
{
    const QGate gate = controlled_gate(true, state.range(0));
    time_construction(state, [&] { return decompose_controlled_gate(gate); });
}
BENCHMARK(BM_ControlledRoots_U3)->DenseRange(2, 8)->Unit(benchmark::kMicrosecond);

static void BM_LinearMcu_U3(benchmark::State &state)
{
    const QGate gate = controlled_gate(true, state.range(0));
    const Qubits controls = controls_of(state.range(0));
    const auto target = static_cast<qsize_t>(state.range(0));
    time_construction(state, [&] { return decompose_mcu_gates(gate, controls, target); });
}
BENCHMARK(BM_LinearMcu_U3)->DenseRange(2, 8)->Unit(benchmark::kMicrosecond);

// Arguments: log2 of the angle count; threads (0 for all of them).
static void BM_UcAngleTransform(benchmark::State &state)
{
    const int all = omp_get_max_threads();
    const int threads = state.range(1) == 0 ? all : static_cast<int>(state.range(1));
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> angle(-3, 3);
    std::vector<double> angles(std::size_t{1} << state.range(0));
    for (auto &a : angles)
        a = angle(rng);
    omp_set_num_threads(threads);
    for (auto _ : state)
        benchmark::DoNotOptimize(uc_angle_transform(angles).data());
    omp_set_num_threads(all);
    state.counters["threads"] = threads;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(angles.size()));
}
BENCHMARK(BM_UcAngleTransform)
    ->Args({12, 1})
    ->Args({12, 0})
    ->Args({14, 1})
    ->Args({14, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
