// The thread budget of a call: the loop rule reads it, scopes narrow and restore it
// (also when the call throws), and no result depends on it, bit for bit.

#include <gtest/gtest.h>
#include <omp.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Support/RandomGates.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;

/// Sets the OpenMP maximum for the scope's life.
class OpenMPMaximum {
public:
    explicit OpenMPMaximum(int threads) : m_saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~OpenMPMaximum() { omp_set_num_threads(m_saved); }

private:
    int m_saved;
};

bool bitwise_equal(const std::vector<std::complex<double>> &a, const std::vector<std::complex<double>> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

TEST(ThreadBudget, LoopRuleTakesTheWholeBudgetOfTheCall)
{
    const OpenMPMaximum eight(8);
    struct Case {
        std::uint64_t budget; // 0: no scope
        std::uint64_t loop_length;
        unsigned threads;
    };
    const Case cases[] = {
        {0, 0, 1},
        {0, serial_loop_length(), 1},
        {0, serial_loop_length() + 1, 8},
        {0, std::uint64_t{1} << 30, 8},
        {3, serial_loop_length(), 1},
        {3, serial_loop_length() + 1, 3},
        {1, std::uint64_t{1} << 30, 1},
        {8, std::uint64_t{1} << 20, 8},
        {100, std::uint64_t{1} << 20, 8}, // never beyond the OpenMP maximum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", loop " << c.loop_length);
        if (c.budget == 0) {
            EXPECT_EQ(thread_budget(), 8u);
            EXPECT_EQ(kernel_thread_count(c.loop_length), c.threads);
            continue;
        }
        const ThreadBudgetScope scope(c.budget);
        EXPECT_EQ(kernel_thread_count(c.loop_length), c.threads);
    }
    {
        const ThreadBudgetScope none(0); // no thread is no loop: one
        EXPECT_EQ(thread_budget(), 1u);
    }
    {
        const ThreadBudgetScope outer(3);
        {
            const ThreadBudgetScope inner(6); // an inner scope never widens the outer one
            EXPECT_EQ(thread_budget(), 3u);
        }
        {
            const ThreadBudgetScope inner(2);
            EXPECT_EQ(thread_budget(), 2u);
        }
        EXPECT_EQ(thread_budget(), 3u);
        // The budget belongs to the thread that set it.
        {
            const OpenMPMaximum four(4);
            EXPECT_EQ(thread_budget(), 3u);
            const OpenMPMaximum two(2);
            EXPECT_EQ(thread_budget(), 2u); // and follows a lower OpenMP maximum
        }
    }
    EXPECT_EQ(thread_budget(), 8u);
    EXPECT_EQ(omp_get_max_threads(), 8); // the process-wide setting is untouched
}

/// The library's own serial loop length for the scope's life (the suite lowers it).
class DefaultSerialLength {
public:
    DefaultSerialLength() : m_saved(serial_loop_length()) { testing_hooks::set_serial_loop_length(0); }
    ~DefaultSerialLength() { testing_hooks::set_serial_loop_length(m_saved); }

private:
    std::uint64_t m_saved;
};

TEST(ThreadBudget, CallTeamGrowsWithTheState)
{
    const OpenMPMaximum eight(8);
    {
        const DefaultSerialLength library;
        struct Case {
            std::uint64_t budget; // 0: no scope
            std::uint64_t qubits;
            unsigned threads;
        };
        const Case cases[] = {
            {0, 0, 1},  {0, 4, 1},  {0, 14, 1}, {0, 15, 2}, {0, 16, 4},
            {0, 17, 8}, {0, 24, 8}, {3, 15, 2}, {3, 16, 3}, {1, 20, 1},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", qubits " << c.qubits);
            std::optional<ThreadBudgetScope> scope;
            if (c.budget != 0)
                scope.emplace(c.budget);
            EXPECT_EQ(call_thread_count(std::uint64_t{1} << c.qubits), c.threads);
        }
    }
    // A lowered serial length (this suite's) gives small states the whole budget.
    const ThreadBudgetScope five(5);
    EXPECT_EQ(call_thread_count(16), 5u);
}

TEST(ThreadBudget, RestoredAfterACallThatThrows)
{
    const OpenMPMaximum eight(8);
    QCircuit c;
    c << h_gate(0) << cnot_gate(0, 1);
    // Qubit 5 is not on the program's two-qubit state: refused inside the call.
    const PauliOperator beyond = PauliOperator::from_terms({{"Z5", 1.0}});
    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    const PauliOperator z = PauliOperator::from_terms({{"Z0", 1.0}});
    for (std::uint64_t outer : {0u, 5u}) {
        SCOPED_TRACE(outer);
        std::optional<ThreadBudgetScope> scope;
        if (outer != 0)
            scope.emplace(outer);
        const unsigned before = thread_budget();
        const TestSupport::CerrCapture log; // the refusals write their error lines
        EXPECT_THROW(expval_pauli_operator_on_prog(QProg(c), beyond, 1, NoiseModel(), 2, "CPU"), std::runtime_error);
        EXPECT_EQ(thread_budget(), before);
        // Noisy, no shots: refused on the noisy path.
        EXPECT_THROW(expval_pauli_operator_on_prog(QProg(c), z, 0, readout, 3, "CPU"), std::runtime_error);
        EXPECT_EQ(thread_budget(), before);
        try {
            const ThreadBudgetScope inner(1);
            throw std::logic_error("out");
        } catch (const std::logic_error &) {
        }
        EXPECT_EQ(thread_budget(), before);
    }
}

/// H on every qubit (all amplitudes nonzero), then `gates` random gates of up to
/// `max_targets` targets drawn from `seed`.
QCircuit spread_random_circuit(std::uint64_t n, std::uint64_t seed, int gates, int max_targets)
{
    std::mt19937_64 rng(seed);
    Qubits pool;
    for (std::uint64_t q = 0; q < n; ++q)
        pool.push_back(q);
    QCircuit circuit;
    for (std::uint64_t q = 0; q < n; ++q)
        circuit << h_gate(q);
    for (int g = 0; g < gates; ++g)
        circuit << TestSupport::random_gate(rng, pool, max_targets, 2, true);
    return circuit;
}

TEST(ThreadBudget, ResultsDoNotDependOnTheBudget)
{
    // 13 qubits: every gate of up to five targets loops over more than 512 groups.
    const std::uint64_t n = 13;
    const QCircuit circuit = spread_random_circuit(n, 2207, 32, 5);
    const PauliOperator op = PauliOperator::from_terms(
        {{"Z0 Z1", 0.7}, {"X12 Y3", -0.4}, {"Y0 X1 Z7", 1.1}, {"X5", 0.25}, {"", -0.5}, {"Z12", 0.3}});

    const OpenMPMaximum eight(8);
    std::vector<std::complex<double>> state_1, applied_1;
    double value_1 = 0, sampled_sum_1 = 0;
    for (std::uint64_t budget : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(budget);
        std::vector<std::complex<double>> state, applied;
        double sampled_sum = 0;
        {
            const ThreadBudgetScope scope(budget);
            CPUQVM<double> machine;
            machine.run_program(QProg(circuit), 1, NoiseModel());
            state = machine.result.state;
            apply_hamiltonian(state, op, applied);
            for (const auto &entry : op.terms())
                sampled_sum += expval_pauli_term(state, entry.second, budget);
        }
        const double value = expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), budget, "CPU");
        if (budget == 1) {
            state_1 = state;
            applied_1 = applied;
            value_1 = value;
            sampled_sum_1 = sampled_sum;
            ASSERT_EQ(state.size(), std::size_t{1} << n);
            continue;
        }
        EXPECT_TRUE(bitwise_equal(state, state_1));
        EXPECT_TRUE(bitwise_equal(applied, applied_1));
        EXPECT_EQ(value, value_1);
        EXPECT_EQ(sampled_sum, sampled_sum_1);
    }
    // The call's value is the sum of its terms on its final state.
    EXPECT_EQ(value_1, sampled_sum_1);
    // And <psi|H|psi> from H|psi> agrees with it (an independent route).
    std::complex<double> inner = 0;
    for (std::size_t i = 0; i < state_1.size(); ++i)
        inner += std::conj(state_1[i]) * applied_1[i];
    EXPECT_NEAR(inner.real(), value_1, 1e-12);
    EXPECT_NEAR(inner.imag(), 0.0, 1e-12);
}

TEST(ThreadBudget, ExactValueTheSameForAnyTeamAndProgramForm)
{
    // 16 qubits: with the library's own lengths the call runs in a team of 4 of 8.
    const QCircuit circuit = spread_random_circuit(16, 4051, 24, 3);
    const PauliOperator op = PauliOperator::from_terms(
        {{"Z0 Z1", 0.7}, {"X15 Y3", -0.4}, {"Y0 X1 Z7", 1.1}, {"X5", 0.25}, {"", -0.5}, {"Z15", 0.3}});
    // Gates alone run as they are; with a measurement the gates are copied out first.
    QProg measured(circuit);
    measured.append_measure(QMeasure(0, std::uint64_t{0}));

    const OpenMPMaximum eight(8);
    const DefaultSerialLength library;
    const double one = expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), 1, "CPU");
    for (std::uint64_t used : {1u, 2u, 8u}) {
        SCOPED_TRACE(used);
        EXPECT_EQ(expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), used, "CPU"), one);
        EXPECT_EQ(expval_pauli_operator_on_prog(measured, op, 1, NoiseModel(), used, "CPU"), one);
    }
    // Against the state read off a plain run on one thread.
    CPUQVM<double> machine;
    {
        const ThreadBudgetScope serial(1);
        machine.run_program(QProg(circuit), 1, NoiseModel());
    }
    double sum = 0;
    for (const auto &entry : op.terms())
        sum += expval_pauli_term(machine.result.state, entry.second, 1);
    EXPECT_EQ(one, sum);
}

} // namespace
