// Exact values of a batch of programs shared across threads: every value equal,
// bit for bit, to the program's own single call, for either sharing of the
// threads and any team size; the lowest failing index's error is the one
// thrown; a stop asked on the calling thread ends the batch; and the
// all-circuit expectations of an evaluated ansatz agree with the one-circuit
// form at every index.

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Variational/BatchExpectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;

// Shared by every test in this file; its terms read qubits 0 through 3 (for example "Y0 Y3" and
// "X1 Y2 Z3"), so every circuit measured against it must have at least four qubits.
const PauliOperator kOperator = PauliOperator::from_terms(
    {{"Z0 Z1", 0.7}, {"X2", -0.4}, {"Y0 Y3", 0.25}, {"", 0.1}, {"X1 Y2 Z3", -1.3}, {"Z2", 0.05}});

/// A random circuit on `qubits` qubits (at least 4, as the operator reads
/// qubits 0-3): a Hadamard layer, then rotations and CNOTs in random order.
QCircuit random_circuit(std::uint64_t qubits, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    // Draws any qubit index in [0, qubits - 1]; the draw is also reused below to pick a second,
    // distinct qubit.
    std::uniform_int_distribution<std::uint64_t> pick(0, qubits - 1);
    QCircuit circuit;
    for (std::uint64_t q = 0; q < qubits; ++q)
        circuit << h_gate(q);
    for (std::uint64_t g = 0; g < 3 * qubits; ++g) {
        // b always differs from a: the offset 1 + r, with r in [0, qubits - 2], wraps modulo
        // qubits and never reaches a. For example, qubits 4, a 3 and a second draw of 5 give r = 5
        // % 3 = 2 and b = (3 + 1 + 2) % 4 = 2. A second qubit is needed here, because qubits - 1
        // is a divisor.
        const std::uint64_t a = pick(rng), b = (a + 1 + pick(rng) % (qubits - 1)) % qubits;
        // g % 4 fixes the kind of each gate, so the kinds repeat in the cycle RX, RY, RZ, CNOT;
        // only the qubits and the angles come from the generator.
        switch (g % 4) {
        case 0: circuit << rx_gate(a, angle(rng)); break;
        case 1: circuit << ry_gate(a, angle(rng)); break;
        case 2: circuit << rz_gate(a, angle(rng)); break;
        default: circuit << cnot_gate(a, b); break;
        }
    }
    return circuit;
}

QProg random_program(std::uint64_t qubits, std::mt19937_64 &rng) { return QProg(random_circuit(qubits, rng)); }

/// Small states of different sizes, and some large enough (11-13 qubits) that a
/// program's own call runs its kernels and sums on several threads.
std::vector<QCircuit> mixed_circuits()
{
    // The fixed seed makes every call return the same circuits. This lets a QCircuit batch and the
    // QProg batch built from it be checked against one list of expected values.
    std::mt19937_64 rng(2026);
    std::vector<QCircuit> circuits;
    // Fourteen circuits of 4 to 13 qubits, in mixed order, so small and large states share one
    // batch.
    for (std::uint64_t qubits : {4, 9, 5, 12, 6, 11, 4, 13, 7, 8, 5, 10, 12, 6})
        circuits.push_back(random_circuit(qubits, rng));
    return circuits;
}

std::vector<QProg> mixed_batch()
{
    // The same circuits as mixed_circuits, each wrapped in a program, in the same order.
    std::vector<QProg> programs;
    for (const QCircuit &circuit : mixed_circuits())
        programs.emplace_back(circuit);
    return programs;
}

// Reference values: one single-program call per program, in batch order, with the same operator
// and the same arguments at every index.
std::vector<double> one_call_each(const std::vector<QProg> &programs, std::uint64_t used_threads)
{
    std::vector<double> values;
    for (const QProg &prog : programs)
        values.push_back(expval_pauli_operator_on_prog(prog, kOperator, 1, NoiseModel(), used_threads, "CPU"));
    return values;
}

TEST(BatchExpectation, EveryValueIsTheProgramsOwnBitForBit)
{
    const std::vector<QProg> programs = mixed_batch();
    // The OpenMP maximum is recorded before the batches run, so the test can confirm at the end
    // that no batch leaves it changed.
    const int before = omp_get_max_threads();
    const std::vector<double> expected = one_call_each(programs, 1);
    // The single call on more threads is the same number (fixed-slice sums).
    EXPECT_EQ(one_call_each(programs, 8), expected);

    // Every sharing mode with 1, 3 and 64 threads must give the one-thread single-call values
    // exactly. EXPECT_EQ on the vectors compares the doubles bit for bit, so a different summation
    // order would fail.
    for (const BatchThreads mode : {BatchThreads::across_programs, BatchThreads::inside_states, BatchThreads::automatic})
        for (const std::uint64_t used : {1, 3, 64}) {
            SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", threads " + std::to_string(used));
            EXPECT_EQ(exact_batch_values(programs, kOperator, used, mode), expected);
            // The circuit overload is checked against the same expected values; this works only
            // because mixed_circuits is seeded and builds the same circuits again.
            EXPECT_EQ(exact_batch_values(mixed_circuits(), kOperator, used, mode), expected);
        }
    // The batch's one-thread setting stays inside its region.
    EXPECT_EQ(omp_get_max_threads(), before);
}

TEST(BatchExpectation, NoProgramAndOneProgram)
{
    const std::vector<QProg> programs = mixed_batch();
    for (const BatchThreads mode : {BatchThreads::across_programs, BatchThreads::inside_states, BatchThreads::automatic}) {
        // An empty batch gives an empty vector in every mode, for both the program and the circuit
        // overloads.
        EXPECT_TRUE(exact_batch_values(std::vector<QProg>{}, kOperator, 4, mode).empty());
        EXPECT_TRUE(exact_batch_values(std::vector<QCircuit>{}, kOperator, 4, mode).empty());
        // A batch of one program must equal that program's own call at the same thread count, 4.
        const std::vector<double> one = exact_batch_values(std::vector<QProg>{programs[3]}, kOperator, 4, mode);
        EXPECT_EQ(one, one_call_each({programs[3]}, 4));
    }
}

TEST(BatchExpectation, LargeStatesStayInsideTheStateWithTheSameValues)
{
    std::mt19937_64 rng(7);
    // Three programs of 16, 15 and 16 qubits, which are large enough that the automatic choice
    // keeps each state's own team.
    const std::vector<QProg> programs = {random_program(16, rng), random_program(15, rng), random_program(16, rng)};
    // Three programs for eight threads: each state keeps its own team.
    EXPECT_FALSE(batch_runs_across(16, programs.size(), 8));
    const std::vector<double> expected = one_call_each(programs, 8);
    EXPECT_EQ(exact_batch_values(programs, kOperator, 8), expected);
    // Forcing the across-programs sharing for these large states still gives the single-call
    // values bit for bit.
    EXPECT_EQ(exact_batch_values(programs, kOperator, 8, BatchThreads::across_programs), expected);
}

TEST(BatchExpectation, AutomaticChoiceNeedsThreadsProgramsAndSmallStates)
{
    // The arguments are the qubit count, the program count and the thread count, in the order used
    // with programs.size() above. One thread or one program never runs across programs.
    EXPECT_TRUE(batch_runs_across(12, 64, 8));
    EXPECT_TRUE(batch_runs_across(4, 2, 2));
    EXPECT_FALSE(batch_runs_across(12, 64, 1));
    EXPECT_FALSE(batch_runs_across(12, 1, 8));
    // The pairs mark the edges that the function is held to: at 16 qubits, 4 programs on 8 threads
    // run across but 3 do not; at 18 qubits, 8 do but 7 do not; at 19 qubits, even 64 programs do
    // not.
    EXPECT_TRUE(batch_runs_across(16, 4, 8));
    EXPECT_FALSE(batch_runs_across(16, 3, 8));
    EXPECT_TRUE(batch_runs_across(18, 8, 8));
    EXPECT_FALSE(batch_runs_across(18, 7, 8));
    EXPECT_FALSE(batch_runs_across(19, 64, 8));
}

/// A program that fails in its run: a gate on qubit `qubit` (past what a state holds).
QProg failing_program(std::uint64_t qubit)
{
    QCircuit circuit;
    // Qubits 0 to 3 are touched first, then `qubit`, so the run needs a state of qubit + 1 qubits;
    // the error test below finds that count in the message.
    circuit << h_gate(0) << h_gate(1) << h_gate(2) << h_gate(3) << h_gate(qubit);
    return QProg(circuit);
}

std::string error_of(const std::vector<QProg> &programs, std::uint64_t used, BatchThreads mode)
{
    // Only std::runtime_error is caught, so an exception of another type leaves the helper and
    // fails the test instead of being compared as text.
    try {
        exact_batch_values(programs, kOperator, used, mode);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

TEST(BatchExpectation, TheLowestFailingIndexGivesTheError)
{
    struct Case {
        // A failing position i uses qubit 64 + i, so its error names 65 + i qubits; each failing
        // program has its own message.
        std::vector<std::size_t> failing; // positions in a batch of 16, failing with qubit 64 + position
    };
    // The failing sets include the first index, the last index, several indices, neighbours, and
    // an unsorted pair, {14, 7}.
    const std::vector<Case> cases = {{{0}}, {{15}}, {{5, 9, 12, 15}}, {{1, 2, 3}}, {{14, 7}}};
    std::mt19937_64 rng(11);
    for (const Case &c : cases) {
        std::vector<QProg> programs;
        for (std::size_t i = 0; i < 16; ++i)
            programs.push_back(random_program(6, rng));
        for (std::size_t i : c.failing)
            programs[i] = failing_program(64 + i);
        // The reference message comes from one thread sharing only inside the states, where the
        // programs run in index order.
        const std::string serial = error_of(programs, 1, BatchThreads::inside_states);
        // A std::set gives the lowest position whatever order the case lists them in: {14, 7}
        // gives 7, qubit 71, and a message naming 72 qubits.
        const std::size_t lowest = *std::set<std::size_t>(c.failing.begin(), c.failing.end()).begin();
        ASSERT_NE(serial.find(std::to_string(65 + lowest) + " qubits"), std::string::npos) << serial;
        // Each thread count is repeated three times, so a different scheduling of the programs
        // would show up as a different message.
        for (const std::uint64_t used : {2, 4, 8})
            for (int round = 0; round < 3; ++round)
                EXPECT_EQ(error_of(programs, used, BatchThreads::across_programs), serial) << "threads " << used;
    }
}

/// Says stop at its `stop_at`-th consultation and notes every thread it ran on.
struct RecordingCheck {
    // The number of times the check has been consulted so far.
    int calls = 0;
    // The consultation at which the check starts to say stop; 0 means it never says stop.
    int stop_at = 0;
    std::set<std::thread::id> threads;
    // It has the shape of a plain callback with an untyped context pointer, so StopCheckScope can
    // call it without knowing this type.
    static bool check(void *self)
    {
        auto *c = static_cast<RecordingCheck *>(self);
        ++c->calls;
        // Recording the thread id lets the test confirm that every consultation ran on the test's
        // own thread, not on a worker.
        c->threads.insert(std::this_thread::get_id());
        // Once stop_at is reached, the check keeps returning true on every later consultation.
        return c->stop_at != 0 && c->calls >= c->stop_at;
    }
};

TEST(BatchExpectation, AStopEndsTheBatchAndTheCheckRunsOnlyOnTheCallingThread)
{
    std::mt19937_64 rng(3);
    std::vector<QProg> programs;
    for (int i = 0; i < 24; ++i)
        programs.push_back(random_program(8, rng));
    const std::vector<double> expected = one_call_each(programs, 1);
    // 0 never stops; 1, 2 and 4 stop at the first, second and fourth consultation.
    for (const int stop_at : {0, 1, 2, 4}) {
        SCOPED_TRACE("stop at " + std::to_string(stop_at));
        RecordingCheck check{0, stop_at, {}};
        bool stopped = false;
        std::vector<double> values;
        {
            // The scope lasts only until the closing brace of this block, so the check is no
            // longer installed for the final call after the loop.
            StopCheckScope scope(&RecordingCheck::check, &check, std::chrono::microseconds(0));
            try {
                values = exact_batch_values(programs, kOperator, 4, BatchThreads::across_programs);
            } catch (const OperationCancelled &) {
                stopped = true;
            }
        }
        // The batch consults the check at least once, even when it is never told to stop.
        EXPECT_GE(check.calls, 1);
        EXPECT_EQ(check.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        // The batch throws OperationCancelled exactly when the check said stop on one of its
        // consultations.
        EXPECT_EQ(stopped, stop_at != 0 && check.calls >= stop_at);
        if (!stopped) {
            // A batch that was never stopped must still give the full single-call values.
            EXPECT_EQ(values, expected);
        }
    }
    // With no check installed, the same batch runs to the end and gives the reference values.
    EXPECT_EQ(exact_batch_values(programs, kOperator, 4, BatchThreads::across_programs), expected);
}

TEST(BatchExpectation, AllCircuitFormsMatchTheOneCircuitFormAtEveryIndex)
{
    // Sets of a 2-layer ansatz on 10 qubits, in a 3 x 5 batch.
    constexpr std::uint64_t kQubits = 10;
    VariationalQuantumCircuit ansatz;
    // The parameter is 2 x 10: one RY angle for each layer and qubit, read as Param({layer, q}).
    ansatz.set_Param({2, kQubits});
    for (std::uint64_t layer = 0; layer < 2; ++layer) {
        for (std::uint64_t q = 0; q < kQubits; ++q)
            ansatz << make_variational_ry(q, ansatz.Param({layer, q}));
        for (std::uint64_t q = 0; q + 1 < kQubits; ++q)
            ansatz << cnot_gate(q, q + 1);
    }
    // 3 x 5 sets of 2 x 10 angles give 300 values; the sets follow one another in row-major order.
    std::vector<double> data(3 * 5 * 2 * kQubits);
    // k % 17 cycles the angles through 17 values from -2.0 to 3.92 in steps of 0.37.
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = 0.37 * static_cast<double>(k % 17) - 2.0;
    // The leading dims 3 x 5 are the batch; the trailing 2 x 10 must match the parameter's shape.
    BrantleResultOld result = ansatz(data.data(), {3, 5, 2, kQubits});
    const Hamiltonian h(kOperator);
    for (const std::uint64_t used : {1, 4}) {
        // The all-circuit forms return one value per circuit, and the result keeps the latest
        // values, which values() then returns.
        const std::vector<double> by_operator = result.expval_pauli_operator(kOperator, 1, NoiseModel(), used, "CPU");
        const std::vector<double> by_hamiltonian = result.expval_hamiltonian(h, 1, NoiseModel(), used, "CPU");
        ASSERT_EQ(by_operator.size(), 15u);
        EXPECT_EQ(by_hamiltonian, by_operator);
        EXPECT_EQ(result.values(), by_operator);
        for (std::uint64_t i = 0; i < 3; ++i)
            for (std::uint64_t j = 0; j < 5; ++j)
                EXPECT_EQ(by_operator[5 * i + j], result.expval_pauli_operator(kOperator, {i, j}, 1, NoiseModel(), 1, "CPU"))
                    << i << "," << j;
    }
}

TEST(BatchExpectation, AFailedAllCircuitCallStoresNothing)
{
    VariationalQuantumCircuit ansatz;
    // Four angles, one RY per qubit, with 8 sets taken from 32 values.
    ansatz.set_Param({4});
    for (std::uint64_t q = 0; q < 4; ++q)
        ansatz << make_variational_ry(q, ansatz.Param({q}));
    std::vector<double> data(8 * 4);
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = 0.1 * static_cast<double>(k);
    BrantleResultOld result = ansatz(data.data(), {8, 4});
    // These are the stored values that the cancelled call below must leave in place.
    const std::vector<double> stored = result.expval_pauli_operator(kOperator, 1, NoiseModel(), 4, "CPU");
    // stop_at 1 says stop at the first consultation, so the next call is cancelled before it can
    // finish.
    RecordingCheck check{0, 1, {}};
    StopCheckScope scope(&RecordingCheck::check, &check, std::chrono::microseconds(0));
    const PauliOperator other = PauliOperator::from_terms({{"Z1", 2.0}});
    EXPECT_THROW(result.expval_pauli_operator(other, 1, NoiseModel(), 4, "CPU"), OperationCancelled);
    // The cancelled call with a different operator leaves the earlier stored values exactly as
    // they were.
    EXPECT_EQ(result.values(), stored);
}

} // namespace
