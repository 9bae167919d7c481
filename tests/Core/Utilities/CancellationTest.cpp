// Stopping long runs at their safe points: the stop check of the calling thread
// is consulted between gates, shots, terms, parameter sets and state passes; a
// stopped run throws OperationCancelled, leaves every object usable and the
// same call afterwards returns what it returned before.

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using std::chrono::microseconds;

/// A check that says stop at its `stop_at`-th consultation (0: never).
struct CountingCheck {
    int calls = 0;
    int stop_at = 0;
    static bool check(void *self)
    {
        auto *c = static_cast<CountingCheck *>(self);
        ++c->calls;
        return c->stop_at != 0 && c->calls >= c->stop_at;
    }
};

TEST(Cancellation, ChecksOnlyOnTheThreadThatInstalledIt)
{
    cancellation_point(); // no check installed: nothing happens
    CountingCheck outer{0, 3};
    {
        StopCheckScope scope(&CountingCheck::check, &outer, microseconds(0));
        cancellation_point();
        cancellation_point();
        // Another thread (an OpenMP worker, say) has no check.
        std::thread([] { EXPECT_NO_THROW(cancellation_point(1u << 30)); }).join();
        // Inside a parallel region not even this thread stops.
        int thrown = 0;
#pragma omp parallel num_threads(2) reduction(+ : thrown)
        {
            try {
                cancellation_point();
            } catch (const OperationCancelled &) {
                ++thrown;
            }
        }
        EXPECT_EQ(thrown, 0);
        {
            CountingCheck inner{0, 0};
            StopCheckScope nested(&CountingCheck::check, &inner, microseconds(0));
            cancellation_point();
            EXPECT_EQ(inner.calls, 1);
        }
        EXPECT_THROW(cancellation_point(), OperationCancelled);
        EXPECT_EQ(outer.calls, 3);
    }
    EXPECT_NO_THROW(cancellation_point());
    EXPECT_EQ(outer.calls, 3);
}

TEST(Cancellation, ConsultsTheCheckAfterWorkAndTime)
{
    CountingCheck check{0, 0};
    StopCheckScope scope(&CountingCheck::check, &check, microseconds(1000));
    for (int i = 0; i < 1000; ++i)
        cancellation_point(1); // little work: the clock is not even read
    EXPECT_EQ(check.calls, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto first = std::chrono::steady_clock::now();
    cancellation_point(std::uint64_t{1} << 20);
    EXPECT_EQ(check.calls, 1);
    cancellation_point(std::uint64_t{1} << 20); // at once again: within the interval
    // Unless a busy machine held this thread back for the whole interval.
    if (std::chrono::steady_clock::now() - first < microseconds(1000))
        EXPECT_EQ(check.calls, 1);
    else
        EXPECT_LE(check.calls, 2);
}

/// A small ansatz: RY layer, CNOT chain, RX layer, on `n` qubits.
struct Ansatz {
    VariationalQuantumCircuit circuit;
    std::vector<double> values;
    Hamiltonian h = Hamiltonian::from_terms({{"Z0 Z1", 0.7}, {"X2", -0.4}, {"Y0 Y3", 0.25}, {"", 0.1}});

    explicit Ansatz(std::uint64_t n)
    {
        circuit.set_Param({2 * n});
        for (std::uint64_t q = 0; q < n; ++q)
            circuit << make_variational_ry(q, circuit.Param({q}));
        for (std::uint64_t q = 0; q + 1 < n; ++q)
            circuit << cnot_gate(q, q + 1);
        for (std::uint64_t q = 0; q < n; ++q)
            circuit << make_variational_rx(q, circuit.Param({n + q}));
        for (std::uint64_t i = 0; i < 2 * n; ++i)
            values.push_back(0.3 + 0.17 * static_cast<double>(i));
    }
};

TEST(Cancellation, StoppedRunsLeaveEverythingUsable)
{
    Ansatz a(6);
    std::vector<double> two_sets = a.values;
    two_sets.insert(two_sets.end(), a.values.rbegin(), a.values.rend());
    BrantleResultOld evaluated = a.circuit(two_sets.data(), {2, a.values.size()});
    const std::vector<double> stored = evaluated.expval_hamiltonian(a.h, 1, NoiseModel(), 1, "CPU");
    NoiseModel noise;
    noise.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    QProg bell;
    bell.append_gate(h_gate(0));
    bell.append_gate(cnot_gate(0, 1));

    struct Case {
        const char *name;
        std::function<std::vector<double>()> call;
        bool random; // noisy: the result is checked for range only
    };
    auto values_of = [](const BrantleResult::ResGradientsAndExpectation &r) {
        std::vector<double> v = r.gradients();
        v.push_back(r.expectation_val());
        return v;
    };
    const std::vector<Case> cases = {
        {"evaluation",
         [&] {
             BrantleResultOld r = a.circuit(two_sets.data(), {2, a.values.size()});
             return r.expval_hamiltonian(a.h, 1, NoiseModel(), 2, "CPU");
         },
         false},
        {"exact expectation of all circuits",
         [&] { return evaluated.expval_hamiltonian(a.h, 1, NoiseModel(), 2, "CPU"); }, false},
        {"noisy expectation of one circuit",
         [&] { return std::vector<double>{evaluated.expval_hamiltonian(a.h, {1}, 400, noise, 1, "CPU")}; }, true},
        {"gradients",
         [&] { return a.circuit.get_gradients(a.values.data(), a.values.size(), a.h).gradients(); }, false},
        {"grouped gradients and expectations",
         [&] {
             auto r = a.circuit.get_gradients_and_expectation(two_sets.data(), two_sets.size(), a.h, 2);
             std::vector<double> v = values_of(r.at(0)), w = values_of(r.at(1));
             v.insert(v.end(), w.begin(), w.end());
             return v;
         },
         false},
        {"noisy program run",
         [&] {
             CPUQVM<double> qvm;
             QProg measured = bell;
             measured.append_measure(QMeasure(0, 0));
             qvm.run_program(measured, 300, noise);
             return std::vector<double>{static_cast<double>(qvm.result.shots)};
         },
         false},
        {"H applied to a state",
         [&] {
             StateVector psi(64, std::complex<double>(0.125, 0.0)), out;
             apply_hamiltonian(psi, a.h, out);
             std::vector<double> v;
             for (const auto &x : out)
                 v.push_back(x.real());
             return v;
         },
         false},
    };
    // The noisy circuits have no measurements: their warnings are not the subject.
    TestSupport::CerrCapture quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> before = c.call();
        for (int stop_at : {1, 2, 5}) {
            CountingCheck check{0, stop_at};
            bool stopped = false;
            {
                StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
                try {
                    c.call();
                } catch (const OperationCancelled &) {
                    stopped = true;
                }
            }
            EXPECT_TRUE(stopped || check.calls < stop_at) << "stop at " << stop_at;
            if (stop_at == 1) {
                EXPECT_TRUE(stopped);
            }
        }
        const std::vector<double> after = c.call();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (c.random)
                EXPECT_NEAR(after[i], before[i], 0.5);
            else
                EXPECT_EQ(after[i], before[i]) << i;
        }
    }
    // The stored values are those of the last call that finished.
    EXPECT_EQ(evaluated.values(), stored);
}

TEST(Cancellation, StoppedAllCircuitCallKeepsTheStoredValues)
{
    Ansatz a(4);
    BrantleResultOld evaluated = a.circuit(a.values.data(), {a.values.size()});
    const std::vector<double> stored = evaluated.expval_hamiltonian(a.h, 1, NoiseModel(), 1, "CPU");
    const PauliOperator other = PauliOperator::from_terms({{"Z1", 2.0}});
    CountingCheck check{0, 1};
    StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
    EXPECT_THROW(evaluated.expval_pauli_operator(other, 1, NoiseModel(), 1, "CPU"), OperationCancelled);
    EXPECT_EQ(evaluated.values(), stored);
}

} // namespace
