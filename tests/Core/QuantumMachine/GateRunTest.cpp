// Runs of gates applied block by block against the gate-by-gate walk: the same
// programs must leave the same state, amplitude for amplitude and bit for bit,
// whatever the block size, the thread count and the kernels' vector forms.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include <gtest/gtest.h>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "../src/Core/QuantumMachine/CPUQVM/GateRuns.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Support/RandomGates.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using Amplitudes = std::vector<std::complex<double>>;

struct Settings {
    std::uint64_t block_bits; // the largest block; 0 for the default
    bool vectors;             // the AVX2 forms of the kernels
    int threads;              // OpenMP maximum
};

// Sets the global switches for a scope and restores the defaults after it.
class Switches {
public:
    explicit Switches(const Settings &s) : m_threads(omp_get_max_threads())
    {
        set_gate_run_max_block_bits(s.block_bits);
        set_gate_vector_kernels_enabled(s.vectors);
        set_vector_kernels_enabled(s.vectors);
        omp_set_num_threads(s.threads);
    }
    ~Switches()
    {
        set_gate_run_max_block_bits(0);
        set_gate_vector_kernels_enabled(true);
        set_vector_kernels_enabled(true);
        set_gate_runs_enabled(true);
        omp_set_num_threads(m_threads);
    }

private:
    int m_threads;
};

bool same_bits(const Amplitudes &a, const Amplitudes &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
}

// The state a program leaves. Programs of kTranspileQubitThreshold qubits and more
// are transpiled and fused first, and that preparation need not give the same gates
// twice: such a program is prepared once here, and its fused gates (dense gates on
// up to four qubits) applied as a circuit, which is not prepared again.
class FinalState {
public:
    explicit FinalState(const QProg &prog)
        : m_prog(prog), m_large(program_needs_preparation(prog)),
          m_prepared(m_large ? prepare_large_program(prog).to_circuit() : QCircuit())
    {
    }

    Amplitudes operator()(bool runs) const
    {
        set_gate_runs_enabled(runs);
        CPUQVM<double> qvm;
        if (m_large) {
            Amplitudes zero(std::uint64_t{1} << m_prog.qubits_num());
            zero[0] = 1;
            qvm.set_init_state(zero);
            qvm.apply_circuit(m_prepared);
        } else {
            qvm.copy_final_state = false;
            qvm.run_program(m_prog, 1, NoiseModel());
        }
        set_gate_runs_enabled(true);
        return qvm.state.amplitudes;
    }

private:
    QProg m_prog;
    bool m_large;
    QCircuit m_prepared;
};

// Gates of every type, dagger flags, up to two controls and oracles of up to five
// targets. Most gates stay on the qubits below `low` (the block) but some reach two
// random qubits above it, as targets or controls, and split the runs.
QGate random_block_gate(std::mt19937_64 &rng, std::uint64_t n, std::uint64_t low)
{
    Qubits pool;
    for (std::uint64_t q = 0; q < std::min(low, n); ++q)
        pool.push_back(q);
    for (int extra = 0; extra < 2 && n > low; ++extra) {
        const std::uint64_t q = low + rng() % (n - low);
        if (std::find(pool.begin(), pool.end(), q) == pool.end())
            pool.push_back(q);
    }
    const std::size_t max_targets = 1 + rng() % 5;
    return TestSupport::random_gate(rng, pool, max_targets, 2, true);
}

struct ProgramCase {
    std::uint64_t qubits;
    std::size_t gates;
    Settings settings;
};

TEST(GateRuns, RandomProgramsLeaveTheGateByGateStateBitForBit)
{
    const ProgramCase cases[] = {
        {6, 90, {3, true, 1}},   {6, 90, {3, false, 8}}, {9, 90, {4, true, 8}},  {12, 70, {5, true, 8}},
        {12, 70, {5, false, 1}}, {14, 60, {0, true, 8}}, {16, 50, {11, true, 8}}, {17, 40, {0, false, 8}},
        {18, 36, {0, true, 1}},  {20, 36, {0, true, 8}},
    };
    std::mt19937_64 rng(2207);
    for (const ProgramCase &c : cases) {
        const Switches switches(c.settings);
        const std::uint64_t team = kernel_thread_count(std::uint64_t{1} << (c.qubits - 1));
        const std::uint64_t low = gate_run_block_bits(c.qubits, static_cast<unsigned>(team));
        QProg prog;
        // A spread of amplitudes first, so that no gate meets a mostly empty state.
        for (std::uint64_t q = 0; q < c.qubits; ++q)
            prog << ry_gate(q, 0.3 + 0.1 * static_cast<double>(q));
        for (std::size_t g = 0; g < c.gates; ++g)
            prog << random_block_gate(rng, c.qubits, low);
        const std::string where = std::to_string(c.qubits) + " qubits, block bits " + std::to_string(low) +
                                  ", threads " + std::to_string(c.settings.threads) +
                                  (c.settings.vectors ? "" : ", plain kernels");
        const FinalState final_state(prog);
        EXPECT_TRUE(same_bits(final_state(true), final_state(false))) << where;
    }
}

// A circuit under the walk's marks: a daggered, controlled sub-circuit, applied to a
// loaded state; then a gate the dispatcher refuses after a queued run.
TEST(GateRuns, AppliedCircuitsAndRefusedGatesLeaveTheGateByGateState)
{
    const Switches switches({4, true, 8});
    constexpr std::uint64_t n = 11;
    std::mt19937_64 rng(31);
    const Amplitudes start = TestSupport::random_amplitudes(n, rng);

    QCircuit inner;
    for (int g = 0; g < 40; ++g)
        inner << random_block_gate(rng, 9, 5);
    inner.toggle_dagger();
    inner.add_controls({10});
    QCircuit circuit;
    for (int g = 0; g < 30; ++g)
        circuit << random_block_gate(rng, n, 5);
    circuit << inner << h_gate(2) << cnot_gate(9, 1);

    QCircuit refused;
    refused << h_gate(0) << cnot_gate(1, 2) << QGate(RX_GATE, {n + 3}, {0.5});

    auto run = [&](bool runs) {
        set_gate_runs_enabled(runs);
        CPUQVM<double> qvm;
        qvm.set_init_state(start);
        qvm.apply_circuit(circuit);
        std::string message;
        try {
            qvm.apply_circuit(refused);
        } catch (const std::runtime_error &e) {
            message = e.what();
        }
        set_gate_runs_enabled(true);
        return std::make_pair(qvm.get_state(), message);
    };
    const auto [blocks, blocks_message] = run(true);
    const auto [walk, walk_message] = run(false);
    EXPECT_TRUE(same_bits(blocks, walk));
    EXPECT_FALSE(walk_message.empty());
    EXPECT_EQ(blocks_message, walk_message);
}

// The queue takes gates that stay inside a block, applies what it holds before a
// gate that does not, and leaves that gate to the dispatcher.
TEST(GateRuns, QueueHoldsOnlyGatesInsideTheBlock)
{
    const Switches switches({4, true, 1});
    QStateCPU<double> state;
    state.qubits_num = 8;
    state.init_state();
    GateRunQueue queue(state);
    const FlatMatrix h(4, std::complex<double>(0.7071067811865476));
    const FlatMatrix none;
    struct Offer {
        int type;
        StateQubits targets, controls;
        const FlatMatrix *matrix;
        bool taken;
        std::size_t queued;
    };
    const Offer offers[] = {
        {HADAMARD_GATE, {0}, {}, &h, true, 1},      // inside
        {CNOT_GATE, {7, 1}, {}, &none, true, 2},    // a high control is constant per block
        {PAULI_X_GATE, {3}, {6}, &none, true, 3},   // so is any other
        {PAULI_X_GATE, {5}, {}, &none, false, 0},   // a high target flushes
        {HADAMARD_GATE, {2}, {}, &h, true, 1},
        {HADAMARD_GATE, {9}, {}, &h, false, 0},     // out of range: the dispatcher's refusal
        {RX_GATE, {1}, {}, &none, false, 0},        // no matrix: likewise
    };
    for (const Offer &o : offers) {
        EXPECT_EQ(queue.offer(o.type, false, o.targets, o.controls, *o.matrix), o.taken) << o.type;
        EXPECT_EQ(queue.queued(), o.queued) << o.type;
    }
}

} // namespace
