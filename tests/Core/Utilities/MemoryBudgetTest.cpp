// The size checks before a run count every state vector the run holds at once
// against the memory available, here lowered through the test seam, and refuse
// before anything is allocated, naming both figures.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;

/// Lowers the available memory for the test's life.
struct MemoryLimit {
    explicit MemoryLimit(std::uint64_t bytes) { set_memory_limit_for_tests(bytes); }
    ~MemoryLimit() { set_memory_limit_for_tests(0); }
};


TEST(MemoryBudget, FiguresOfTheMachineAndOfStates)
{
    EXPECT_GT(available_memory(), 0u);
    EXPECT_EQ(state_vector_bytes(10), 16384u);
    EXPECT_EQ(state_vector_bytes(10, 3), 3 * 16384u);
    EXPECT_EQ(state_vector_bytes(63), UINT64_MAX);
    EXPECT_EQ(state_vector_bytes(40, 1u << 30), UINT64_MAX);
    {
        MemoryLimit limit(12345);
        EXPECT_EQ(available_memory(), 12345u);
    }
    EXPECT_NE(available_memory(), 12345u);
}

QProg ten_qubit_program()
{
    QProg prog;
    for (std::uint64_t q = 0; q < 10; ++q)
        prog.append_gate(h_gate(q));
    return prog;
}

TEST(MemoryBudget, RunsRefusedUpFrontWhenTheirStatesDoNotFit)
{
    // A run of 10 qubits keeps its state (16384 bytes) and the result's copy.
    const std::uint64_t one = 16384;
    const Hamiltonian z = Hamiltonian::from_terms({{"Z0", 1.0}, {"X9", 0.5}});
    VariationalQuantumCircuit circuit;
    circuit.set_Param({10});
    for (std::uint64_t q = 0; q < 10; ++q)
        circuit << make_variational_ry(q, circuit.Param({q}));
    const std::vector<double> x(10, 0.4);
    NoiseModel noise;
    noise.set_readout_error(-1, {{1.0, 0.0}, {0.0, 1.0}});

    struct Case {
        const char *name;
        std::uint64_t limit;
        std::function<void()> call;
        std::string refusal; // empty: runs
    };
    const std::vector<Case> cases = {
        {"run keeping a copy", 2 * one - 1, [] { CPUQVM<double>().run_program(ten_qubit_program(), 1, NoiseModel()); },
         "CPUQVM::run_program: a run of 10 qubits holding 2 state vectors needs 32768 bytes, but only 32767 bytes "
         "of memory are available."},
        {"run keeping a copy, room for both", 2 * one,
         [] { CPUQVM<double>().run_program(ten_qubit_program(), 1, NoiseModel()); }, ""},
        {"run reading its own state", one,
         [] {
             CPUQVM<double> qvm;
             qvm.copy_final_state = false;
             qvm.run_program(ten_qubit_program(), 1, NoiseModel());
         },
         ""},
        {"exact expectation: the state moves into the result", one,
         [&] { expval_hamiltonian_on_prog(ten_qubit_program(), z, 1, NoiseModel(), 1, "CPU"); }, ""},
        {"noisy expectation: no copy per shot", one,
         [&] { expval_hamiltonian_on_prog(ten_qubit_program(), z, 3, noise, 1, "CPU"); }, ""},
        {"noisy expectation beyond one state", one - 1,
         [&] { expval_hamiltonian_on_prog(ten_qubit_program(), z, 3, noise, 1, "CPU"); },
         "CPUQVM::run_program: a run of 10 qubits holding 1 state vector needs 16384 bytes, but only 16383 bytes "
         "of memory are available."},
        {"gradients hold two states", 2 * one - 1,
         [&] { VariationalQuantumCircuit(circuit).get_gradients(x.data(), x.size(), z); },
         "AdjointDiffEngine: a gradient run of 10 qubits (two state vectors) needs 32768 bytes, but only 32767 "
         "bytes of memory are available."},
        {"gradients with room for two states", 2 * one + 4096,
         [&] { VariationalQuantumCircuit(circuit).get_gradients(x.data(), x.size(), z); }, ""},
        {"a state with its saved initial copy", 2 * one - 1,
         [] { QStateCPU<double>().set_init_state(10, std::vector<std::complex<double>>(1024)); },
         "QStateCPU: a state of 10 qubits with its saved initial copy (2 state vectors) needs 32768 bytes, but "
         "only 32767 bytes of memory are available."},
        {"grouped results beyond the memory", 1000,
         [&] {
             std::vector<double> groups(10 * 50, 0.1);
             VariationalQuantumCircuit(circuit).get_gradients(groups.data(), groups.size(), z, 50);
         },
         "Brantle.get_gradients : the results of 50 parameter groups need"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLimit limit(c.limit);
        const std::string error = TestSupport::runtime_error_of(c.call);
        if (c.refusal.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error.substr(0, c.refusal.size()), c.refusal);
    }
}

TEST(MemoryBudget, RefusedRunAllocatesNothing)
{
    CPUQVM<double> qvm;
    {
        MemoryLimit limit(1000);
        EXPECT_NE(TestSupport::runtime_error_of([&] { qvm.run_program(ten_qubit_program(), 1, NoiseModel()); }), "");
    }
    EXPECT_EQ(qvm.state.amplitudes.capacity(), 0u);
    EXPECT_EQ(qvm.result.state.capacity(), 0u);

    // Memory the machine already holds counts as its own: a second run of the
    // same size needs nothing new.
    qvm.run_program(ten_qubit_program(), 1, NoiseModel());
    MemoryLimit limit(1000);
    EXPECT_EQ(TestSupport::runtime_error_of([&] { qvm.run_program(ten_qubit_program(), 1, NoiseModel()); }), "");
}

TEST(MemoryBudget, SamplingChecksItsListOfCountsFirst)
{
    // Shots beyond one batch of draws over 8192 outcomes keep a count per
    // outcome: 65536 bytes, checked before any draw.
    std::mt19937_64 rng(3);
    QResult r;
    r.set_state(TestSupport::random_amplitudes(13, rng));
    const std::uint64_t shots = (std::uint64_t{1} << 20) + 1;
    random_engine().seed(5);
    const std::mt19937_64 before = random_engine();
    {
        MemoryLimit limit(65535);
        EXPECT_EQ(TestSupport::runtime_error_of([&] {
                      sample_from_state(r, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, shots);
                  }),
                  "sample_from_state: counting shots over 8192 outcomes needs 65536 bytes, but only 65535 bytes of "
                  "memory are available.");
    }
    EXPECT_TRUE(r.counts.empty());
    EXPECT_TRUE(random_engine() == before);

    MemoryLimit limit(65536);
    sample_from_state(r, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                      shots);
    EXPECT_EQ(r.shots, shots);
}

} // namespace
