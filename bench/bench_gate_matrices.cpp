// Cost of building gate matrices: the fixed and one-angle lookups every
// simulated gate pays, the dense expansion that gate fusion relies on, and an
// ORACLE built from a dense unitary.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <string>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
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

// An ORACLE built from a dense 2^n x 2^n unitary (its unitarity test is most of
// the cost), each size right after the one Eigen product M^H M of that size, so
// that the ratio of the two holds whatever the load.
static QMatrixXcd fourier_unitary(int qubits)
{
    const Eigen::Index n = Eigen::Index{1} << qubits;
    QMatrixXcd f(n, n);
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index c = 0; c < n; ++c)
            f(r, c) = std::polar(1 / std::sqrt(double(n)), -2 * M_PI * double(r * c % n) / double(n));
    return f;
}

static void oracle_from_dense_unitary(benchmark::State &state, int qubits)
{
    const QMatrixXcd u = fourier_unitary(qubits);
    Qubits targets;
    for (int q = 0; q < qubits; ++q)
        targets.push_back(static_cast<qsize_t>(q));
    for (auto _ : state)
        benchmark::DoNotOptimize(Oracle(targets, u));
}

static void eigen_product(benchmark::State &state, int qubits)
{
    const QMatrixXcd u = fourier_unitary(qubits);
    for (auto _ : state) {
        const QMatrixXcd product = u.adjoint() * u;
        benchmark::DoNotOptimize(product.data());
    }
}

[[maybe_unused]] static const bool oracle_cases_registered = [] {
    for (int qubits = 8; qubits <= 12; ++qubits) {
        const std::string size = "/" + std::to_string(qubits);
        benchmark::RegisterBenchmark(("BM_EigenProductMHM" + size).c_str(), eigen_product, qubits)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_OracleFromDenseUnitary" + size).c_str(), oracle_from_dense_unitary, qubits)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();
