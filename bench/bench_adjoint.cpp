// Adjoint differentiation against one exact expectation value of the same circuit.
//
// Cases: <qubits>/<layers>/<all>. A hardware-efficient ansatz of `layers` layers,
// each RY and RZ on every qubit and a CNOT ladder; with all = 1 both rotations
// take a Parameter element (2 n L parameters), with all = 0 only RY does and RZ
// has a fixed angle (n L parameters, the same gates). H has a ZZ and an X term
// per qubit (2n terms).
//
// Every iteration times get_gradients_and_expectation (the reported time) and
// then the expectation value the way a user gets it without gradients: bind the
// values, evaluate the template into a circuit, and expval_hamiltonian_on_prog
// with the binding's default of 4 threads. Counters: ratio, the median gradient
// time over the median expectation time (the target is at most 3, flat when the
// parameter count doubles); adjoint_ms and expval_ms, those medians; params,
// gates and passes (state passes of the forward simulation).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"

namespace {

using namespace Hexlume;
using Clock = std::chrono::steady_clock;

struct Case {
    VariationalQuantumCircuit circuit;
    Hamiltonian hamiltonian;
    std::vector<double> values;
    std::size_t gates = 0;
};

Case &case_of(std::uint64_t n, std::uint64_t layers, bool all)
{
    static std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, std::unique_ptr<Case>> cases;
    auto &slot = cases[{n, layers, all}];
    if (slot)
        return *slot;
    slot = std::make_unique<Case>();
    Case &c = *slot;
    c.circuit.set_Param({layers, n, all ? 2u : 1u});
    for (std::uint64_t l = 0; l < layers; ++l) {
        for (std::uint64_t q = 0; q < n; ++q) {
            c.circuit << make_variational_ry(q, c.circuit.Param({l, q, 0}));
            if (all)
                c.circuit << make_variational_rz(q, c.circuit.Param({l, q, 1}));
            else
                c.circuit << rz_gate(q, 0.1 + 0.01 * static_cast<double>(q + l));
        }
        for (std::uint64_t q = 0; q + 1 < n; ++q)
            c.circuit << cnot_gate(q, q + 1);
    }
    c.gates = c.circuit.get_template()->size();
    PauliOperator op;
    for (std::uint64_t q = 0; q < n; ++q) {
        op.add_term("Z" + std::to_string(q) + " Z" + std::to_string((q + 1) % n), 0.5);
        op.add_term("X" + std::to_string(q), -0.3);
    }
    c.hamiltonian = Hamiltonian(op);
    c.values.resize(c.circuit.mutable_parameter_total());
    for (std::size_t i = 0; i < c.values.size(); ++i)
        c.values[i] = 0.05 + 0.37 * static_cast<double>(i % 17);
    return c;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_AdjointVsExpectation(benchmark::State &state)
{
    Case &c = case_of(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                      state.range(2) != 0);
    std::vector<double> adjoint, expval;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto result = c.circuit.get_gradients_and_expectation(c.values.data(), c.values.size(), c.hamiltonian);
        benchmark::DoNotOptimize(result);
        const auto t1 = Clock::now();
        c.circuit.parameter()->bind_data(c.values.data());
        QCircuit circuit;
        c.circuit.get_template()->to_circuit(circuit, false);
        double e = expval_hamiltonian_on_prog(QProg(circuit), c.hamiltonian, 1, NoiseModel(), 4, "CPU");
        benchmark::DoNotOptimize(e);
        const auto t2 = Clock::now();
        adjoint.push_back(seconds(t0, t1));
        expval.push_back(seconds(t1, t2));
        state.SetIterationTime(seconds(t0, t1));
    }
    const double a = median(adjoint), e = median(expval);
    state.counters["ratio"] = e > 0 ? a / e : 0.0;
    state.counters["adjoint_ms"] = 1e3 * a;
    state.counters["expval_ms"] = 1e3 * e;
    state.counters["params"] = static_cast<double>(c.values.size());
    state.counters["gates"] = static_cast<double>(c.gates);
    state.counters["passes"] = static_cast<double>(c.circuit.engine().pass_count());
}

// Small ansatzes, where the work outside the state passes (reading the template,
// building the blocks and the plan, reading the operator) weighs most: one call of
// get_gradients_and_expectation for `groups` parameter sets. Counter: us_per_set.
void BM_SmallAnsatz(benchmark::State &state)
{
    Case &c = case_of(static_cast<std::uint64_t>(state.range(0)), 2, true);
    const auto groups = static_cast<std::uint64_t>(state.range(1));
    std::vector<double> sets;
    for (std::uint64_t g = 0; g < groups; ++g)
        sets.insert(sets.end(), c.values.begin(), c.values.end());
    for (auto _ : state) {
        if (groups == 1) {
            auto result = c.circuit.get_gradients_and_expectation(sets.data(), sets.size(), c.hamiltonian);
            benchmark::DoNotOptimize(result);
        } else {
            auto result = c.circuit.get_gradients_and_expectation(sets.data(), sets.size(), c.hamiltonian, groups);
            benchmark::DoNotOptimize(result);
        }
    }
    state.counters["us_per_set"] = benchmark::Counter(static_cast<double>(state.iterations() * groups) * 1e-6,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["params"] = static_cast<double>(c.values.size());
}

BENCHMARK(BM_SmallAnsatz)->ArgNames({"qubits", "groups"})->ArgsProduct({{4, 8}, {1, 16}})->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_AdjointVsExpectation)
    ->ArgNames({"qubits", "layers", "all"})
    ->ArgsProduct({{16, 20}, {4, 8}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace
