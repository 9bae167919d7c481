// Runs on several threads at once: exact, noisy and gradient calls on objects of
// their own return what the same calls return one after the other, bit for bit;
// noisy runs share the random engines and make their noisy copies apart; names
// stay unique. Exact expectation values do not depend on the thread count.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;

/// Restores the OpenMP thread count when it ends.
struct OmpThreads {
    int saved = omp_get_max_threads();
    ~OmpThreads() { omp_set_num_threads(saved); }
};

/// Runs body(t) on `count` threads at once.
template <class Body>
void on_threads(int count, Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back([t, &body] { body(t); });
    for (auto &thread : threads)
        thread.join();
}

/// Everything one worker computes on circuits of its own: exact values of an
/// evaluated batch, a noisy estimate whose shots all agree, and gradients with
/// their expectation.
struct Work {
    std::vector<double> exact;
    double noisy = 0.0;
    std::vector<double> gradients;
    double expectation = 0.0;
};

Work run_work(int seed)
{
    const std::uint64_t n = 7;
    VariationalQuantumCircuit circuit;
    circuit.set_Param({2 * n});
    for (std::uint64_t q = 0; q < n; ++q)
        circuit << make_variational_ry(q, circuit.Param({q}));
    for (std::uint64_t q = 0; q + 1 < n; ++q)
        circuit << cnot_gate(q, q + 1);
    for (std::uint64_t q = 0; q < n; ++q)
        circuit << make_variational_rz(q, circuit.Param({n + q}) * 2.0);
    std::vector<double> values(2 * n);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.1 * static_cast<double>(seed + 1) + 0.37 * static_cast<double>(i);
    const Hamiltonian h = Hamiltonian::from_terms(
        {{"Z0 Z1", 0.5}, {"X2 X3", -0.25}, {"Y4 Y5", 0.125}, {"Z6", 1.5}, {"X0 Y3 Z6", 0.3}});

    Work w;
    BrantleResultOld evaluated = circuit(values.data(), {values.size()});
    w.exact = evaluated.expval_hamiltonian(h, 1, NoiseModel(), 3, "CPU");

    // Basis state |1010...>: every shot reads the same bits, so the estimate is exact.
    QCircuit basis;
    for (std::uint64_t q = 0; q < n; q += 2)
        basis << pauli_x_gate(q);
    QProg prog(basis);
    for (std::uint64_t q = 0; q < n; ++q)
        prog.append_measure(QMeasure(q, q));
    NoiseModel certain;
    certain.set_readout_error(-1, {{1.0, 0.0}, {0.0, 1.0}});
    w.noisy = expval_hamiltonian_on_prog(prog, Hamiltonian::from_terms({{"Z0 Z1", 1.0}, {"Z2", 0.5}}), 50,
                                         certain, 2, "CPU");

    const auto r = circuit.get_gradients_and_expectation(values.data(), values.size(), h);
    w.gradients = r.gradients();
    w.expectation = r.expectation_val();
    return w;
}

TEST(ConcurrentRuns, EightThreadsGetTheSerialNumbersBitForBit)
{
    constexpr int kThreads = 8;
    std::vector<Work> serial;
    for (int t = 0; t < kThreads; ++t)
        serial.push_back(run_work(t));
    std::vector<Work> parallel(kThreads);
    on_threads(kThreads, [&](int t) { parallel[static_cast<std::size_t>(t)] = run_work(t); });
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const Work &a = serial[static_cast<std::size_t>(t)], &b = parallel[static_cast<std::size_t>(t)];
        EXPECT_EQ(a.exact, b.exact);
        EXPECT_EQ(a.noisy, b.noisy);
        EXPECT_EQ(a.noisy, -1.0 + 0.5 * -1.0); // qubits 0 and 2 read 1, qubit 1 reads 0
        EXPECT_EQ(a.gradients, b.gradients);
        EXPECT_EQ(a.expectation, b.expectation);
        EXPECT_NEAR(a.exact.at(0), a.expectation, 1e-12);
    }
}

TEST(ConcurrentRuns, NoisyRunsOnThreadsDrawFromTheSharedEngines)
{
    // Depolarising Pauli errors and Kraus damping on every gate, readout errors on
    // every qubit: each thread's estimate is a fair sample of the same quantity.
    const double p = 0.1;
    NoiseModel noise;
    noise.add_single_qubit_error(HADAMARD_GATE,
                                 {QuantumError::pauli({{"I", 1 - p}, {"X", p / 3}, {"Y", p / 3}, {"Z", p / 3}})});
    const double g = 0.2;
    noise.add_single_qubit_error(
        PAULI_X_GATE,
        {QuantumError::kraus({{1.0, 0.0, 0.0, std::sqrt(1 - g)}, {0.0, std::sqrt(g), 0.0, 0.0}})});
    noise.set_readout_error(-1, {{0.95, 0.05}, {0.1, 0.9}});
    QProg prog;
    prog.append_gate(h_gate(0));
    prog.append_gate(pauli_x_gate(1));
    prog.append_gate(cnot_gate(0, 2));
    for (std::uint64_t q = 0; q < 3; ++q)
        prog.append_measure(QMeasure(q, q));
    const PauliOperator z = PauliOperator::from_terms({{"Z1", 1.0}, {"Z0 Z2", 1.0}});

    constexpr int kThreads = 6;
    constexpr std::uint64_t kShots = 2000;
    std::vector<double> values(kThreads);
    on_threads(kThreads, [&](int t) {
        values[static_cast<std::size_t>(t)] = expval_pauli_operator_on_prog(prog, z, kShots, noise, 1, "CPU");
    });
    // Sound estimates, not only no crash: the threads' mean against one serial
    // estimate from as many shots (about 7 standard deviations apart at most).
    const double serial = expval_pauli_operator_on_prog(prog, z, kThreads * kShots, noise, 1, "CPU");
    double mean = 0.0;
    for (double v : values) {
        EXPECT_TRUE(std::isfinite(v));
        mean += v / kThreads;
    }
    EXPECT_NEAR(mean, serial, 0.15);
}

TEST(ConcurrentRuns, NamesStayUniqueAcrossThreads)
{
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<std::string>> names(kThreads);
    on_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            names[static_cast<std::size_t>(t)].push_back(QCircuit().name());
            names[static_cast<std::size_t>(t)].push_back(QuantumRegister(1).name());
        }
    });
    std::set<std::string> all;
    for (const auto &list : names)
        all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kEach));
}

TEST(ConcurrentRuns, OneResultSharedByThreads)
{
    // Threads computing and reading the stored values of one result: every read
    // sees one whole computation.
    VariationalQuantumCircuit circuit;
    circuit.set_Param({3});
    for (std::uint64_t q = 0; q < 3; ++q)
        circuit << make_variational_rx(q, circuit.Param({q}));
    const std::vector<double> values = {0.1, 0.2, 0.3, 1.1, 1.2, 1.3};
    BrantleResultOld shared = circuit(values.data(), {2, 3});
    const Hamiltonian a = Hamiltonian::from_terms({{"Z0", 1.0}});
    const Hamiltonian b = Hamiltonian::from_terms({{"Z1 Z2", 1.0}});
    const std::vector<double> va = BrantleResultOld(shared).expval_hamiltonian(a, 1, NoiseModel(), 1, "CPU");
    const std::vector<double> vb = BrantleResultOld(shared).expval_hamiltonian(b, 1, NoiseModel(), 1, "CPU");
    shared.expval_hamiltonian(a, 1, NoiseModel(), 1, "CPU");
    std::atomic<int> mixed{0};
    on_threads(6, [&](int t) {
        for (int i = 0; i < 40; ++i) {
            if (t % 2 == 0) {
                const auto v = shared.expval_hamiltonian(t % 4 == 0 ? a : b, 1, NoiseModel(), 1, "CPU");
                mixed += v != va && v != vb;
            } else {
                const double x = shared.expval_at({0});
                mixed += x != va[0] && x != vb[0];
            }
        }
    });
    EXPECT_EQ(mixed.load(), 0);
}

TEST(ExactExpectation, BitIdenticalForAnyThreadCount)
{
    OmpThreads restore;
    std::mt19937_64 rng(2024);
    const StateVector psi = TestSupport::random_amplitudes(14, rng);
    // Pair terms with high and low flip qubits, Y counts odd and even, a Z-only term.
    const PauliOperator op = PauliOperator::from_terms({{"X13 Z2", 0.7},
                                                        {"Y0 Z5", -0.3},
                                                        {"Y3 Y11", 0.45},
                                                        {"X1 Y2 Z12", 0.2},
                                                        {"Z0 Z7 Z13", 1.1},
                                                        {"X4", -0.9}});
    std::vector<double> per_term_1;
    for (const auto &entry : op.terms())
        per_term_1.push_back(expval_pauli_term(psi, entry.second, 1));
    QCircuit prep;
    for (std::uint64_t q = 0; q < 12; ++q)
        prep << ry_gate(q, 0.3 + 0.2 * static_cast<double>(q)) << cnot_gate(q, (q + 5) % 12);
    const double program_1 = expval_pauli_operator_on_prog(QProg(prep),
                                                           PauliOperator::from_terms({{"X11 Z2", 0.7},
                                                                                      {"Y0 Y9", 0.4},
                                                                                      {"Z3 Z4", -1.2}}),
                                                           1, NoiseModel(), 1, "CPU");
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        std::size_t i = 0;
        for (const auto &entry : op.terms())
            EXPECT_EQ(expval_pauli_term(psi, entry.second, static_cast<std::uint64_t>(threads)), per_term_1[i++]);
        EXPECT_EQ(expval_pauli_operator_on_prog(QProg(prep),
                                                PauliOperator::from_terms({{"X11 Z2", 0.7},
                                                                           {"Y0 Y9", 0.4},
                                                                           {"Z3 Z4", -1.2}}),
                                                1, NoiseModel(), static_cast<std::uint64_t>(threads), "CPU"),
                  program_1);
    }
    // And from another thread than this one.
    double elsewhere = 0.0;
    std::thread([&] { elsewhere = expval_pauli_term(psi, op.terms().begin()->second, 4); }).join();
    EXPECT_EQ(elsewhere, per_term_1[0]);

    // Still the value: against a sum in long double over the dense definition.
    std::size_t k = 0;
    for (const auto &entry : op.terms()) {
        const PauliTermMasks m = pauli_term_masks(entry.second);
        std::complex<long double> sum = 0;
        const std::complex<long double> phase[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
        for (std::uint64_t j = 0; j < psi.size(); ++j) {
            const long double sign = (__builtin_popcountll(j & m.z_mask) & 1) ? -1.0L : 1.0L;
            const std::complex<long double> a(psi[j].real(), psi[j].imag());
            const std::complex<long double> b(psi[j ^ m.x_mask].real(), psi[j ^ m.x_mask].imag());
            sum += std::conj(a) * phase[m.y_count & 3] * sign * b;
        }
        EXPECT_NEAR(per_term_1[k++], static_cast<double>(sum.real()) * entry.second.coef.real(), 1e-14);
    }
}

} // namespace
