// Cost of building gate matrices: the fixed and one-angle lookups every
// simulated gate pays, and the dense expansion that gate fusion relies on.
#include <benchmark/benchmark.h>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

using namespace Hexlume;

static void BM_UnitaryFixed(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(get_unitary_matrix(HADAMARD_GATE, {}));
}
BENCHMARK(BM_UnitaryFixed);

static void BM_UnitaryOneAngle(benchmark::State &state)
{
    double theta = 0.3;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_unitary_matrix(RX_GATE, {theta}));
        theta += 1e-3;
    }
}
BENCHMARK(BM_UnitaryOneAngle);

static void BM_ExpandedControlledGate(benchmark::State &state)
{
    Qubits controls;
    for (int i = 0; i < state.range(0); ++i)
        controls.push_back(static_cast<qsize_t>(i + 1));
    QGate gate = rx_gate(0, 0.7).control(controls);
    for (auto _ : state)
        benchmark::DoNotOptimize(gate.matrix(true));
}
BENCHMARK(BM_ExpandedControlledGate)->DenseRange(0, 3);
