// CPUQVM::run_circuit and exact_circuit_value walk a circuit where it stands;
// they must give what a program holding the circuit gives, bit for bit, also
// where they hand the circuit on to run_program (marks, nesting, large states).

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Support/RandomGates.h"

using namespace Hexlume;

namespace {

// Forwards to TestSupport::random_circuit with its last argument fixed at 3, so every random case
// here is built the same way from a seeded generator.
QCircuit random_circuit(std::mt19937_64 &rng, std::uint64_t qubits, std::size_t gates)
{
    return TestSupport::random_circuit(rng, qubits, gates, 3);
}

struct NamedCircuit {
    std::string name;
    // Called once per test use, so each test builds its own circuit from the same seed and gets
    // the same gates.
    std::function<QCircuit()> make;
};

std::vector<NamedCircuit> circuits()
{
    std::vector<NamedCircuit> cases;
    // Seed s gives 1 + s % 9 qubits and 5 + 3*s gates; for example, seed 23 gives 6 qubits and 74
    // gates, so the cases span 1 to 9 qubits and 5 to 74 gates.
    for (std::uint64_t seed = 0; seed < 24; ++seed)
        cases.push_back({"random seed " + std::to_string(seed), [seed] {
                             std::mt19937_64 rng(seed);
                             return random_circuit(rng, 1 + seed % 9, 5 + 3 * seed);
                         }});
    // Qubits 0 to 4 appear in no gate, so the walk must agree with the program on qubits that only
    // lie below the one used.
    cases.push_back({"a gate on qubit 5 alone", [] { return QCircuit() << ry_gate(5, 0.3); }});
    cases.push_back({"daggered", [] {
                         std::mt19937_64 rng(100);
                         return random_circuit(rng, 4, 20).dagger();
                     }});
    cases.push_back({"controlled", [] {
                         std::mt19937_64 rng(101);
                         QCircuit c = random_circuit(rng, 4, 20);
                         // Controls 5 and 6 lie outside the random body's qubits 0 to 3; the H
                         // gates on them come after the controlled body.
                         c.add_controls({5, 6});
                         return c << h_gate(5) << h_gate(6);
                     }});
    cases.push_back({"nested", [] {
                         std::mt19937_64 rng(102);
                         QCircuit outer = random_circuit(rng, 3, 6);
                         outer << random_circuit(rng, 5, 12).dagger() << random_circuit(rng, 5, 4);
                         return outer;
                     }});
    // Every qubit ends with an H gate after 60 random gates on 18 qubits.
    cases.push_back({"18 qubits, prepared for its size", [] {
                         std::mt19937_64 rng(103);
                         QCircuit c = random_circuit(rng, 18, 60);
                         for (qsize_t q = 0; q < 18; ++q)
                             c << h_gate(q);
                         return c;
                     }});
    return cases;
}

} // namespace

TEST(CPUQVMRunCircuit, GivesTheRunOfAProgramHoldingTheCircuitBitForBit)
{
    for (const auto &c : circuits()) {
        SCOPED_TRACE(c.name);
        const QCircuit circuit = c.make();
        // Both settings of copy_final_state are compared, since the result's state must match in
        // either mode.
        for (const bool copy : {false, true}) {
            CPUQVM<double> walked, run;
            walked.copy_final_state = run.copy_final_state = copy;
            walked.run_circuit(circuit);
            run.run_program(QProg(circuit), 1, NoiseModel());
            EXPECT_EQ(walked.state.qubits_num, run.state.qubits_num);
            // Amplitudes are compared with == rather than a tolerance, so any difference in the
            // order of floating-point operations fails.
            EXPECT_TRUE(walked.state.amplitudes == run.state.amplitudes);
            EXPECT_TRUE(walked.result.state == run.result.state);
            EXPECT_EQ(walked.result.qubits, run.result.qubits);
            EXPECT_EQ(walked.result.counts, run.result.counts);
        }
    }
}

TEST(CPUQVMRunCircuit, AWalkAfterOthersOnItsThreadGivesWhatAFreshThreadGives)
{
    // Each walk takes the gate-run entries the thread's walk before left; on a
    // new thread it starts from none.
    for (const auto &c : circuits()) {
        SCOPED_TRACE(c.name);
        const QCircuit circuit = c.make();
        CPUQVM<double> here;
        here.run_circuit(circuit);
        CPUQVM<double> fresh;
        // The walk runs on a thread started just for it and joined before the comparison, so
        // fresh.state is complete when read.
        std::thread([&] { fresh.run_circuit(circuit); }).join();
        EXPECT_TRUE(here.state.amplitudes == fresh.state.amplitudes);
    }
}

TEST(CPUQVMRunCircuit, KeepsTheRefusalsOfTheRun)
{
    // Qubit 70 and a CNOT whose control equals its target are both expected to be refused by the
    // program run.
    for (const QCircuit &circuit : {QCircuit() << h_gate(70), QCircuit() << cnot_gate(2, 2)}) {
        CPUQVM<double> walked, run;
        std::string walked_error, run_error;
        try {
            walked.run_circuit(circuit);
        } catch (const std::exception &e) {
            walked_error = e.what();
        }
        try {
            run.run_program(QProg(circuit), 1, NoiseModel());
        } catch (const std::exception &e) {
            run_error = e.what();
        }
        // Without this check, two runs that both succeed would pass with two equal empty messages.
        EXPECT_FALSE(run_error.empty());
        EXPECT_EQ(walked_error, run_error);
    }
}

TEST(ExactCircuitValue, EqualsTheValueOfAProgramHoldingTheCircuitBitForBit)
{
    for (const auto &c : circuits()) {
        SCOPED_TRACE(c.name);
        const QCircuit circuit = c.make();
        // top is the highest qubit any gate uses; the operator's second qubit is taken from it.
        qsize_t top = 0;
        for (const qsize_t q : circuit.qubits())
            top = std::max(top, q);
        // Terms on the lowest and the highest qubit, a product and the identity.
        const std::string high = std::to_string(top);
        // With only qubit 0, a term on top would land on qubit 0 again, so a one-qubit operator is
        // used instead.
        const PauliOperator op =
            top == 0 ? PauliOperator::from_terms({{"Z0", 0.5}, {"X0", -0.25}, {"", 1.5}})
                     : PauliOperator::from_terms({{"Z0", 0.5}, {"X0 Y" + high, -0.25}, {"Z" + high, 0.75}, {"", 1.5}});
        // The walk and the program path are compared at the same thread count, both 1 and 4, and
        // must agree exactly.
        for (const std::uint64_t threads : {1, 4}) {
            const double walked = exact_circuit_value(circuit, op, threads);
            const double run = expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), threads, "CPU");
            EXPECT_EQ(walked, run) << threads << " threads";
        }
    }
}

TEST(ExactCircuitValue, RefusesATermBeyondTheStateAsTheProgramDoes)
{
    const QCircuit circuit = QCircuit() << h_gate(0) << cnot_gate(0, 1);
    // Z2 names a qubit beyond the two that the circuit uses.
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z2", 1.0}});
    std::string walked_error, run_error;
    try {
        exact_circuit_value(circuit, op, 1);
    } catch (const std::exception &e) {
        walked_error = e.what();
    }
    try {
        expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), 1, "CPU");
    } catch (const std::exception &e) {
        run_error = e.what();
    }
    // The program's refusal must name qubit 2, and the walk must give the same text.
    EXPECT_NE(run_error.find("qubit 2"), std::string::npos) << run_error;
    EXPECT_EQ(walked_error, run_error);
}
