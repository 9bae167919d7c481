// Freed state vectors are kept for the next call of the same size. Reusing one
// must change no result (a reused buffer holds the last user's amplitudes until
// it is overwritten), the cache stays within its bounds, and it gives way to a
// memory check rather than cause a refusal.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <complex>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/StateBufferCache.h"

namespace {

using namespace Hexlume;
using Complex = std::complex<double>;

// 2 MiB states: large enough to be cached, small enough for the sanitized build.
constexpr std::uint64_t kQubits = 17;
constexpr std::uint64_t kLength = std::uint64_t{1} << kQubits;
constexpr std::uint64_t kBytes = 16 * kLength;

/// Starts and ends with an empty cache, and no memory limit.
class StateBufferCache : public ::testing::Test {
protected:
    void SetUp() override { release_cached_states(); }
    void TearDown() override
    {
        set_memory_limit_for_tests(0);
        release_cached_states();
    }
};

bool is_zero_state(const std::vector<Complex> &amps)
{
    if (amps.empty() || amps[0] != Complex(1, 0))
        return false;
    for (std::size_t i = 1; i < amps.size(); ++i)
        if (amps[i] != Complex(0, 0))
            return false;
    return true;
}

/// Every amplitude nonzero, so a stale one cannot pass for a zero.
void dirty(std::vector<Complex> &amps, double value)
{
    for (auto &a : amps)
        a = Complex(value, -value);
}

QCircuit entangling_circuit(std::uint64_t qubits, double angle)
{
    QCircuit circuit;
    for (std::uint64_t q = 0; q < qubits; ++q)
        circuit << ry_gate(q, angle + 0.1 * static_cast<double>(q)) << rz_gate(q, 0.3 - angle);
    for (std::uint64_t q = 0; q + 1 < qubits; ++q)
        circuit << cnot_gate(q, q + 1);
    circuit << h_gate(0) << rx_gate(qubits - 1, angle);
    return circuit;
}


TEST_F(StateBufferCache, FreedStateIsReusedAndCleared)
{
    const Complex *first = nullptr;
    {
        QStateCPU<double> state;
        state.qubits_num = kQubits;
        state.init_state();
        first = state.amplitudes.data();
        dirty(state.amplitudes, 0.25);
    }
    EXPECT_EQ(cached_state_bytes(), kBytes);

    QStateCPU<double> state;
    state.qubits_num = kQubits;
    state.init_state();
    EXPECT_EQ(state.amplitudes.data(), first);
    EXPECT_EQ(cached_state_bytes(), 0u);
    EXPECT_TRUE(is_zero_state(state.amplitudes));

    // A saved initial state is restored over a reused buffer the same way.
    std::vector<Complex> saved(kLength);
    for (std::size_t i = 0; i < saved.size(); ++i)
        saved[i] = Complex(1.0 / static_cast<double>(i + 1), 0.5 / static_cast<double>(i + 3));
    {
        QStateCPU<double> other;
        other.qubits_num = kQubits;
        other.init_state();
        dirty(other.amplitudes, 0.5);
    }
    QStateCPU<double> restored;
    restored.set_init_state(kQubits, saved);
    EXPECT_EQ(restored.amplitudes, saved);
    EXPECT_EQ(restored.init_amplitudes, saved);
    dirty(restored.amplitudes, 0.75);
    restored.init_state();
    EXPECT_EQ(restored.amplitudes, saved);
}

TEST_F(StateBufferCache, KeepsTheNewestWholeBuffersWithinItsBounds)
{
    const std::uint64_t big = kMinCachedStateBytes / 16;
    struct Case {
        const char *name;
        std::vector<std::uint64_t> lengths; // given back in this order
        std::uint64_t cached_bytes;
    };
    const std::vector<Case> cases = {
        {"one", {big}, 16 * big},
        {"two", {big, 2 * big}, 16 * 3 * big},
        {"three: the oldest goes", {4 * big, big, 2 * big}, 16 * 3 * big},
        {"small ones are left to the allocator", {big / 2, 64}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        release_cached_states();
        for (std::uint64_t length : c.lengths) {
            std::vector<Complex> buffer(length);
            give_back_state_buffer(std::move(buffer));
            EXPECT_TRUE(buffer.empty());
        }
        EXPECT_EQ(cached_state_bytes(), c.cached_bytes);
    }

    // A vector holding less than its capacity is not kept.
    release_cached_states();
    std::vector<Complex> shrunk(2 * big);
    shrunk.resize(big);
    give_back_state_buffer(std::move(shrunk));
    EXPECT_EQ(cached_state_bytes(), 0u);

    // Only an exact length is handed out; a miss allocates zeros.
    std::vector<Complex> kept(big, Complex(3, 4));
    const Complex *data = kept.data();
    give_back_state_buffer(std::move(kept));
    bool zeroed = true;
    std::vector<Complex> other = take_state_buffer(2 * big, zeroed);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(other, std::vector<Complex>(2 * big));
    std::vector<Complex> same = take_state_buffer(big, zeroed);
    EXPECT_FALSE(zeroed);
    EXPECT_EQ(same.data(), data);
    EXPECT_EQ(same.size(), big);
}

TEST_F(StateBufferCache, GivesWayToTheMemoryCheck)
{
    const std::string refusal = "QStateCPU: a state of 17 qubits needs 2097152 bytes, but only 2097151 bytes of "
                                "memory are available.";
    const auto fill_cache = [] {
        give_back_state_buffer(std::vector<Complex>(kLength));
        EXPECT_EQ(cached_state_bytes(), kBytes);
    };
    const auto fresh_state = [] {
        QStateCPU<double> state;
        state.qubits_num = kQubits;
        state.init_state();
    };

    // A check that passes keeps the cache.
    fill_cache();
    set_memory_limit_for_tests(kBytes);
    check_memory("who", "what", kBytes);
    EXPECT_EQ(cached_state_bytes(), kBytes);

    // One that would refuse releases it first, then refuses as it always did.
    set_memory_limit_for_tests(kBytes - 1);
    EXPECT_EQ(TestSupport::runtime_error_of(fresh_state), refusal);
    EXPECT_EQ(cached_state_bytes(), 0u);
    EXPECT_EQ(TestSupport::runtime_error_of(fresh_state), refusal);

    set_memory_limit_for_tests(5);
    fill_cache();
    EXPECT_EQ(TestSupport::runtime_error_of([] { check_memory("who", "what", 10, 4); }),
              "who: what needs 10 bytes (4 of them already held), but only 5 bytes of memory are available.");
    EXPECT_EQ(cached_state_bytes(), 0u);
}

// The results of the whole call, old start (a state zeroed in place and the
// circuit applied to it) against the run from a reused, dirty buffer.
TEST_F(StateBufferCache, ResultsAreBitForBitTheSame)
{
    const QCircuit circuit = entangling_circuit(kQubits, 0.37);

    CPUQVM<double> reference;
    reference.state.qubits_num = kQubits;
    reference.state.amplitudes.assign(kLength, Complex{});
    reference.state.amplitudes[0] = 1.0;
    const std::vector<Complex> expected = reference.apply_circuit(circuit);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // Leaves a dirty buffer of the same size in the cache.
            CPUQVM<double> other;
            other.run_program(QProg(entangling_circuit(kQubits, 1.1)), 1, NoiseModel());
            dirty(other.state.amplitudes, 0.125);
            dirty(other.result.state, 0.375);
        }
        CPUQVM<double> qvm;
        qvm.run_program(QProg(circuit), 1, NoiseModel());
        EXPECT_EQ(qvm.state.amplitudes, expected);
        EXPECT_EQ(qvm.result.state, expected);
    }

    PauliOperator op;
    op.add_term("Z0 Z1", 0.5);
    op.add_term("X3 Y16", -0.25);
    op.add_term("Z16", 1.0);
    double first = 0;
    for (int call = 0; call < 3; ++call) {
        if (call == 0)
            release_cached_states();
        const double value = expval_pauli_operator_on_prog(QProg(circuit), op, 1, NoiseModel(), 2, "CPU");
        EXPECT_EQ(cached_state_bytes(), kBytes); // the call's state came back
        double direct = 0;
        for (const auto &entry : op.terms())
            direct += expval_pauli_term(expected, entry.second, 2);
        EXPECT_EQ(value, direct);
        if (call == 0)
            first = value;
        EXPECT_EQ(value, first);
    }
}

// A walk per shot (a gate after a measurement) keeps the last walk's state.
TEST_F(StateBufferCache, ShotByShotRunKeepsTheLastState)
{
    QProg prog(entangling_circuit(kQubits, 0.2));
    prog.append_measure(QMeasure(0, 0));
    prog.append_gate(h_gate(0));
    CPUQVM<double> qvm;
    qvm.run_program(prog, 3, NoiseModel());
    EXPECT_FALSE(qvm.get_sample_at_end());
    EXPECT_EQ(qvm.result.shots, 3u);
    EXPECT_EQ(qvm.result.state, qvm.state.amplitudes);
}

TEST_F(StateBufferCache, ThreadsNeverShareABuffer)
{
    constexpr int kThreads = 4, kRounds = 6;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                QStateCPU<double> state;
                state.qubits_num = kQubits;
                state.init_state();
                failures[static_cast<std::size_t>(t)] += is_zero_state(state.amplitudes) ? 0 : 1;
                dirty(state.amplitudes, 1.0 + t);
                for (const Complex &a : state.amplitudes)
                    if (a != Complex(1.0 + t, -1.0 - t)) {
                        ++failures[static_cast<std::size_t>(t)];
                        break;
                    }
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    EXPECT_LE(cached_state_bytes(), kMaxCachedStateBuffers * kBytes);
}

} // namespace
