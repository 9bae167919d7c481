// The size checks before a run count every state vector the run holds at once
// against the memory available, here lowered through the test seam, and refuse
// before anything is allocated, naming both figures.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/ThreadBudget.h"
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

// The probability list over the outcomes (8 bytes each) and a batch of draws
// (8 bytes a shot) are checked before they are allocated; a refusal leaves the
// result and the engine as they were.
TEST(MemoryBudget, OutcomeListsAndDrawBatchesAreChecked)
{
    std::mt19937_64 rng(5);
    QResult r;
    r.set_state(TestSupport::random_amplitudes(13, rng));
    const std::vector<std::uint64_t> qubits = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    random_engine().seed(6);
    const DrawEngine before = random_engine();
    struct Case {
        const char *name;
        std::uint64_t limit;
        std::function<void()> call;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"the probability list", 65535, [&] { r.get_state_prob_list(qubits); },
         "QResult::get_prob_list: a probability list over 13 bits needs 65536 bytes, but only 65535 bytes of memory "
         "are available."},
        {"the list beneath a sampling run", 65535, [&] { sample_from_state(r, qubits, qubits, 100); },
         "QResult::get_prob_list: a probability list over 13 bits needs 65536 bytes, but only 65535 bytes of memory "
         "are available."},
        {"a batch of draws", 799999, [&] { sample_from_state(r, qubits, qubits, 100000); },
         "sample_from_state: drawing 100000 shots at a time needs 800000 bytes, but only 799999 bytes of memory are "
         "available."},
        {"a batch of draws, the largest", 8388607, [&] { sample_from_state(r, qubits, qubits, 5000000); },
         "sample_from_state: drawing 1048576 shots at a time needs 8388608 bytes, but only 8388607 bytes of memory "
         "are available."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryLimit limit(c.limit);
        EXPECT_EQ(TestSupport::runtime_error_of(c.call), c.refusal);
        EXPECT_TRUE(r.counts.empty());
        EXPECT_EQ(r.shots, 0u);
        EXPECT_TRUE(random_engine() == before);
    }
    // With room for both, the run counts every shot.
    MemoryLimit limit(800000);
    sample_from_state(r, qubits, qubits, 100000);
    EXPECT_EQ(r.shots, 100000u);
}

// Runs beyond 59 qubits need 2^64 bytes or more: the refusal names the need in
// full, not the largest 64-bit figure. Nothing is allocated before it.
TEST(MemoryBudget, NeedsBeyondSixtyFourBitsAreNamedInFull)
{
    VariationalQuantumCircuit wide;
    wide.set_Param({1});
    wide << make_variational_ry(62, wide.Param({0}));
    const Hamiltonian z = Hamiltonian::from_terms({{"Z0", 1.0}});
    const double x = 0.3;
    struct Case {
        const char *name;
        std::function<void()> call;
        std::string refusal; // up to ", but only"
    };
    const std::vector<Case> cases = {
        {"a state of 60 qubits",
         [] {
             QStateCPU<double> state;
             state.qubits_num = 60;
             state.init_state();
         },
         "QStateCPU: a state of 60 qubits needs 18446744073709551616 bytes"},
        {"a state of 63 qubits with its saved copy",
         [] { QStateCPU<double>().set_init_state(63, std::vector<std::complex<double>>(2)); },
         "QStateCPU: a state of 63 qubits with its saved initial copy (2 state vectors) needs "
         "295147905179352825856 bytes"},
        {"a run of 61 qubits with its copy",
         [] {
             QProg prog;
             prog.append_gate(h_gate(60));
             CPUQVM<double>().run_program(prog, 1, NoiseModel());
         },
         "CPUQVM::run_program: a run of 61 qubits holding 2 state vectors needs 73786976294838206464 bytes"},
        {"a gradient of 63 qubits", [&] { VariationalQuantumCircuit(wide).get_gradients(&x, z); },
         "AdjointDiffEngine: a gradient run of 63 qubits (two state vectors) needs 295147905179352825856 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = TestSupport::runtime_error_of(c.call);
        EXPECT_EQ(error.substr(0, c.refusal.size()), c.refusal) << error;
        EXPECT_NE(error.find(", but only "), std::string::npos) << error;
    }

    // A gradient of a gate beyond a state names the limit as a run does.
    VariationalQuantumCircuit beyond;
    beyond.set_Param({1});
    beyond << make_variational_ry(64, beyond.Param({0}));
    EXPECT_EQ(TestSupport::runtime_error_of([&] { beyond.get_gradients(&x, z); }),
              "AdjointDiffEngine: qubit 64 is beyond the 63 qubits a state can hold.");
}

TEST(MemoryBudget, GrowingContainersAreCheckedAtCheckpoints)
{
    // 64-byte entries: the first entry checks room for 15, the 16th for 16 more,
    // and the checks come a sixteenth of the size apart from 256 entries on.
    MemoryLimit limit(16 * 64 - 1);
    struct Case {
        std::uint64_t entries;
        std::string refusal; // empty: passes
    };
    const std::vector<Case> cases = {
        {1, ""},
        {2, ""},
        {15, ""},
        {16, "who: the list growing to 31 outcomes needs 1984 bytes (960 of them already held), but only 1023 "
             "bytes of memory are available."},
        {17, ""},
        {48, "who: the list growing to 63 outcomes needs 4032 bytes (3008 of them already held), but only 1023 "
             "bytes of memory are available."},
        {4096 + 255, ""},
        {4096 + 256, "who: the list growing to 4607 outcomes needs 294848 bytes (278464 of them already held), but "
                     "only 1023 bytes of memory are available."},
        {0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries);
        EXPECT_EQ(TestSupport::runtime_error_of([&] { check_entry_growth("who", "the list", c.entries, 64); }),
                  c.refusal);
    }
    EXPECT_EQ((tree_entry_bytes<std::map<std::uint64_t, std::uint64_t>>()), 64u);
}

QProg measured_program(std::uint64_t qubits)
{
    QProg prog;
    for (std::uint64_t q = 0; q < qubits; ++q)
        prog.append_gate(h_gate(q));
    for (std::uint64_t q = 0; q < qubits; ++q)
        prog.append_measure(QMeasure(q, q));
    return prog;
}

// Whatever holds one entry per outcome while shots are counted grows under the
// memory check; a refusal leaves no counts behind, and a run the check lets
// through counts exactly what it counts without one. A run that samples checks
// its probability list (and draws) first, the larger figure: with the test's
// single limit only the counts of a run simulated shot by shot meet theirs.
TEST(MemoryBudget, CountsOverManyOutcomesGrowUnderTheCheck)
{
    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    std::mt19937_64 rng(11);
    const std::vector<std::complex<double>> wide_state = TestSupport::random_amplitudes(21, rng);
    const std::vector<std::complex<double>> narrow_state = TestSupport::random_amplitudes(13, rng);
    const std::vector<std::uint64_t> wide = [] {
        std::vector<std::uint64_t> qubits(21);
        for (std::uint64_t q = 0; q < 21; ++q)
            qubits[q] = q;
        return qubits;
    }();
    const std::vector<std::uint64_t> narrow(wide.begin(), wide.begin() + 13);

    // Each case runs once without a limit and then under `limit`; the state of a
    // run is already held, so only its counts need memory.
    struct Case {
        const char *name;
        std::function<QResult(std::uint64_t limit)> run;
        std::uint64_t limit;
        std::string refusal; // empty: the counts equal those of the run without a limit
    };
    const auto readout_run = [&](std::uint64_t limit) {
        CPUQVM<double> qvm;
        qvm.copy_final_state = false;
        qvm.run_program(measured_program(12), 1, NoiseModel());
        readout_engine_cpu().seed(7);
        random_engine().seed(8);
        MemoryLimit lowered(limit);
        qvm.run_program(measured_program(12), 20000, readout);
        return qvm.result;
    };
    NoiseModel flips;
    flips.add_single_qubit_error(HADAMARD_GATE, {QuantumError::pauli({{"X", 0.3}, {"I", 0.7}})});
    const auto shot_by_shot = [&](std::uint64_t limit) {
        const ThreadBudgetScope one_thread(1); // 3000 shots of a small state
        CPUQVM<double> qvm;
        qvm.copy_final_state = false;
        qvm.run_program(measured_program(12), 1, NoiseModel());
        random_engine().seed(10);
        MemoryLimit lowered(limit);
        qvm.run_program(measured_program(12), 3000, flips);
        return qvm.result;
    };
    const auto sampled = [&](const std::vector<std::complex<double>> &state, const std::vector<std::uint64_t> &qubits,
                             std::uint64_t shots) {
        return [&state, &qubits, shots](std::uint64_t limit) {
            QResult r;
            r.set_state(state);
            random_engine().seed(9);
            MemoryLimit lowered(limit);
            sample_from_state(r, qubits, qubits, shots);
            return r;
        };
    };
    const std::vector<Case> cases = {
        {"readout patterns of a noisy run", readout_run, 959,
         "QResult::get_prob_list: a probability list over 12 bits needs 32768 bytes, but only 959 bytes of memory "
         "are available."},
        {"readout patterns of a noisy run, within the limit", readout_run, 1 << 20, ""},
        {"counts of a noisy run shot by shot", shot_by_shot, 1199,
         "QResult::record_shots: the counts growing to 15 outcomes needs 1200 bytes, but only 1199 bytes of "
         "memory are available."},
        {"counts of a noisy run shot by shot, within the limit", shot_by_shot, 1 << 20, ""},
        {"counts of shots drawn at once, within the limit", sampled(narrow_state, narrow, 5000), 1 << 20, ""},
        {"tally of shots drawn in batches", sampled(wide_state, wide, (std::uint64_t{1} << 20) + 1), 959,
         "QResult::get_prob_list: a probability list over 21 bits needs 16777216 bytes, but only 959 bytes of "
         "memory are available."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QResult limited;
        const std::string error = TestSupport::runtime_error_of([&] {
            try {
                limited = c.run(c.limit);
            } catch (...) {
                set_memory_limit_for_tests(0);
                throw;
            }
        });
        EXPECT_EQ(error, c.refusal);
        if (c.refusal.empty()) {
            const QResult reference = c.run(0);
            EXPECT_GT(reference.counts.size(), 1000u);
            EXPECT_EQ(limited.counts, reference.counts);
            EXPECT_EQ(limited.shots, reference.shots);
        }
    }
}

// A refusal of the counts clears them: nothing of the refused run is kept.
TEST(MemoryBudget, RefusedCountsLeaveNothingStored)
{
    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    CPUQVM<double> qvm;
    qvm.copy_final_state = false;
    qvm.run_program(measured_program(12), 20000, readout);
    ASSERT_FALSE(qvm.result.counts.empty());
    {
        MemoryLimit limit(100);
        EXPECT_NE(TestSupport::runtime_error_of([&] { qvm.run_program(measured_program(12), 20000, readout); }), "");
    }
    EXPECT_TRUE(qvm.result.counts.empty());
    EXPECT_EQ(qvm.result.shots, 0u);

    // The counts' own check, met while the result already holds counts of 4-bit
    // strings (80 bytes an entry): the 16th string checks room for 16 more.
    QResult r;
    const auto record = [&r](std::uint64_t pattern) {
        for (std::uint64_t b = 0; b < 4; ++b)
            r.set_cbit(b, ((pattern >> b) & 1u) != 0);
        r.record_shots(2);
    };
    for (std::uint64_t pattern = 0; pattern < 15; ++pattern)
        record(pattern);
    MemoryLimit limit(100);
    record(3); // a string already counted needs no room
    EXPECT_EQ(r.shots, 32u);
    EXPECT_EQ(TestSupport::runtime_error_of([&] { record(15); }),
              "QResult::record_shots: the counts growing to 31 outcomes needs 2480 bytes (1200 of them already "
              "held), but only 100 bytes of memory are available.");
    EXPECT_TRUE(r.counts.empty());
    EXPECT_EQ(r.shots, 0u);
}

} // namespace

