/*
 * Tests that the graphics-card state-vector machine, spread over a chosen number of emulated
 * cards, matches the processor machine. The tests cover single-qubit measurement and collapse,
 * refusal of out-of-range qubits, mid-circuit measurements and noise, end-of-program states and
 * counts, repeated runs, and Pauli expectation values through the "GPU" backend. Each fixture
 * derives from RegistryTest, so it gets a registry region of its own, and it holds a fixed-seed
 * generator for building random programs. Comparisons that involve randomness either reseed every
 * engine before each backend runs, so both draw the same sequence, or check against statistical
 * bounds.
 */
#include <cmath>
#include <complex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "GpuGateTestSupport.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using GpuTest::Amplitudes;
using GpuTest::max_distance;
using GpuTest::split_machine;
using GpuTest::WalkPair;
using TestSupport::haar_unitary;

constexpr double kTol = 1e-12;

/// Seeds every engine a run draws from, so both backends see one sequence.
void seed_engines(std::uint64_t seed)
{
    // The main engine takes the seed itself. Both readout engines share seed + 1, so the two
    // backends' readout draws start at the same point. The Pauli error engine takes seed + 2.
    random_engine().seed(seed);
    readout_engine_cpu().seed(seed + 1);
    readout_engine_gpu().seed(seed + 1);
    pauli_error_engine().seed(seed + 2);
}

/// The shared engine loaded with an all-zero state: every draw is 0.0.
void force_zero_draws()
{
    std::ostringstream text;
    for (int i = 0; i < 312; ++i)
        text << "0 ";
    text << 312;
    std::istringstream in(text.str());
    in >> random_engine();
    // A stream the engine cannot parse sets the fail bit. Checking it makes a state of the wrong
    // shape fail the test, instead of leaving the engine seeded as it was.
    ASSERT_FALSE(in.fail());
}

// Fills a pool with qubits 0..n-1 and puts H on each qubit first, so the state is spread over
// every basis state before `gates` random gates from the pool follow.
QProg random_program(std::mt19937_64 &rng, std::uint64_t n, int gates)
{
    Qubits pool(n);
    for (std::uint64_t q = 0; q < n; ++q)
        pool[q] = q;
    QProg prog;
    for (std::uint64_t q = 0; q < n; ++q)
        prog << h_gate(q);
    for (int i = 0; i < gates; ++i)
        prog << TestSupport::random_gate(rng, pool, 3, 1, true);
    return prog;
}

class GpuMeasure : public GpuTest::RegistryTest {
protected:
    std::mt19937_64 rng{7};
};

TEST_F(GpuMeasure, BasisStatesAndCollapse)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(3, 2));
    QStateGPU state;
    state.qubits_num = 3;
    state.init_state();
    // |000>: always 0, state unchanged.
    EXPECT_FALSE(state.measure_qubit(1));
    EXPECT_LT(max_distance(state.get_state(), {1, 0, 0, 0, 0, 0, 0, 0}), kTol);
    // P0 = 0 and a draw of exactly 0.0: the impossible outcome 0 is never taken.
    state.apply_single_gate(2, {0, 1, 1, 0}, false, PAULI_X_GATE);
    force_zero_draws();
    EXPECT_TRUE(state.measure_qubit(2));
    const Amplitudes after = state.get_state();
    EXPECT_LT(max_distance(after, {0, 0, 0, 0, 1, 0, 0, 0}), kTol);
    // The same forced draw on |+>: outcome 0, renormalised to 1.
    state.apply_single_gate(0, {0.7071067811865476, 0.7071067811865476, 0.7071067811865476, -0.7071067811865476},
                            false, HADAMARD_GATE);
    // The state before this step is |100> (index 4). H on qubit 0 splits it between indices 4 and
    // 5. The zero draw picks outcome 0, and renormalising leaves index 4 at amplitude 1.
    EXPECT_FALSE(state.measure_qubit(0));
    EXPECT_LT(max_distance(state.get_state(), {0, 0, 0, 0, 1, 0, 0, 0}), kTol);
    // Measuring again gives the same outcome.
    seed_engines(3);
    EXPECT_FALSE(state.measure_qubit(0));
    // Qubit 3 equals qubits_num, the first index past the state, so the measurement must throw.
    TestSupport::expect_failure<std::runtime_error>([&] { state.measure_qubit(3); }, "qubit measure error.");
}

TEST_F(GpuMeasure, DeviceRefusesAQubitBeyondTheState)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(4, 3));
    DeviceQPU qpu;
    qpu.init_state(4, {});
    // The indices run from the first one past the four qubits up to values at and beyond 64, and
    // each one must be refused with the same message.
    for (std::uint64_t q : {4u, 5u, 63u, 64u, 200u})
        TestSupport::expect_failure<std::runtime_error>([&] { qpu.measure_qubit(q); }, "qubit measure error.");
}

TEST_F(GpuMeasure, PlusGivesOneWithFrequencyOneHalf)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(2, 2));
    QStateGPU state;
    state.qubits_num = 2;
    const Amplitudes h = {0.7071067811865476, 0.7071067811865476, 0.7071067811865476, -0.7071067811865476};
    constexpr int kTrials = 2000;
    int ones = 0;
    for (int t = 0; t < kTrials; ++t) {
        state.init_state();
        state.apply_single_gate(1, h, false, HADAMARD_GATE);
        const bool one = state.measure_qubit(1);
        ones += one;
        const Amplitudes psi = state.get_state();
        // After collapse, the basis state that matches the outcome holds all the weight: index 2
        // when qubit 1 reads 1, index 0 otherwise.
        EXPECT_NEAR(std::abs(psi[one ? 2 : 0]), 1.0, kTol);
    }
    // The count is binomial with n = 2000 and p = 0.5, so its deviation is sqrt(500) ≈ 22.4. Five
    // of these allow 1000 ± 112.
    EXPECT_NEAR(ones, kTrials / 2.0, 5 * std::sqrt(kTrials * 0.25));
}

TEST_F(GpuMeasure, MidCircuitMeasurementsFollowTheProcessorDrawForDraw)
{
    for (int cards : {1, 3}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(6, cards));
        for (int round = 0; round < 3; ++round) {
            QProg prog = random_program(rng, 6, 20);
            // Gates that follow a measurement act on the collapsed state, so both backends must
            // also agree on how collapse and renormalisation feed later gates.
            prog << QMeasure(2, 0) << cnot_gate(2, 4) << ry_gate(2, 0.7) << QMeasure(4, 1);
            prog.append_prog(random_program(rng, 6, 10));
            prog << QMeasure(0, 2) << QMeasure(2, 3);
            WalkPair walk;
            // Reseeding to the same value before each backend makes their five shots consume
            // identical draws, which is why the counts can be compared exactly below.
            seed_engines(100 + static_cast<std::uint64_t>(round));
            walk.gpu.run_program(prog, 5, NoiseModel());
            seed_engines(100 + static_cast<std::uint64_t>(round));
            walk.cpu.run_program(prog, 5, NoiseModel());
            EXPECT_EQ(walk.gpu.result.counts, walk.cpu.result.counts);
            EXPECT_LT(max_distance(walk.gpu.result.state, walk.cpu.result.state), 1e-11);
        }
    }
}

class GpuRuns : public GpuTest::RegistryTest {
protected:
    std::mt19937_64 rng{11};
};

TEST_F(GpuRuns, ProgramsWithoutMeasurementEndInTheProcessorsState)
{
    for (int cards : {1, 2, 3}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(8, cards));
        // Without measurement a single shot is enough. Only the final state is compared, once for
        // each split over 1, 2 and 3 cards.
        const QProg prog = random_program(rng, 8, 80);
        WalkPair walk;
        walk.gpu.run_program(prog, 1, NoiseModel());
        walk.cpu.run_program(prog, 1, NoiseModel());
        EXPECT_LT(max_distance(walk.gpu.result.state, walk.cpu.result.state), 1e-11) << cards;
    }
}

TEST_F(GpuRuns, MeasuredAtTheEndCountsAgreeByChiSquare)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(5, 2));
    QProg prog = random_program(rng, 5, 30);
    for (std::uint64_t q = 0; q < 3; ++q)
        prog << QMeasure(q, q);
    constexpr std::uint64_t kShots = 4000;
    WalkPair walk;
    walk.gpu.run_program(prog, kShots, NoiseModel());
    walk.cpu.run_program(prog, kShots, NoiseModel());
    // Two-sample chi-square over the 8 outcomes; 7 degrees of freedom, far tail at 30.
    double chi2 = 0;
    for (int v = 0; v < 8; ++v) {
        std::string key;
        // Builds the key with classical bit 2 first, so v = 6 gives "110".
        for (int b = 2; b >= 0; --b)
            key += ((v >> b) & 1) ? '1' : '0';
        const double a = static_cast<double>(walk.gpu.result.counts[key]);
        const double b = static_cast<double>(walk.cpu.result.counts[key]);
        // Outcomes that neither backend saw are skipped, which avoids dividing zero by zero.
        if (a + b > 0)
            chi2 += (a - b) * (a - b) / (a + b);
    }
    EXPECT_LT(chi2, 30.0);
    EXPECT_EQ(walk.gpu.result.shots, kShots);
}

TEST_F(GpuRuns, PauliAndKrausNoiseFollowTheProcessorDrawForDraw)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(4, 3));
    // Rows 4k..4k+3 of the first four columns form two 4x4 Kraus operators. The columns of a
    // unitary are orthonormal, so the sum of K†K is the identity and the channel preserves trace.
    const QMatrixXcd iso = haar_unitary(8, rng);
    std::vector<FlatMatrix> pair_channel(2);
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                pair_channel[static_cast<std::size_t>(k)].push_back(iso(4 * k + r, c));
    // Amplitude damping with strength 0.3: K0†K0 + K1†K1 = diag(1, 0.7) + diag(0, 0.3) = I.
    const std::vector<FlatMatrix> damping = {{1, 0, 0, std::sqrt(0.7)}, {0, std::sqrt(0.3), 0, 0}};
    NoiseModel model;
    model.add_single_qubit_error(RY_GATE, {QuantumError::kraus(damping)});
    model.add_single_qubit_error(HADAMARD_GATE, {QuantumError::pauli({{"X", 0.2}, {"Z", 0.1}, {"I", 0.7}})});
    model.add_double_qubit_error(CNOT_GATE, {QuantumError::kraus(pair_channel)});
    // Each row of the readout matrix sums to 1.
    model.set_readout_error(1, {{0.9, 0.1}, {0.2, 0.8}});

    QProg prog;
    // The two-qubit channel lands on (3, 1): its qubits in descending order.
    prog << h_gate(0) << ry_gate(1, 1.1) << h_gate(3) << cnot_gate(3, 1) << ry_gate(2, 0.4) << cnot_gate(0, 2)
         << QMeasure(1, 0) << h_gate(1) << QMeasure(0, 1) << QMeasure(1, 2) << QMeasure(2, 3) << QMeasure(3, 4);
    WalkPair walk;
    seed_engines(5);
    walk.gpu.run_program(prog, 40, model);
    seed_engines(5);
    walk.cpu.run_program(prog, 40, model);
    EXPECT_EQ(walk.gpu.result.counts, walk.cpu.result.counts);
    EXPECT_LT(max_distance(walk.gpu.result.state, walk.cpu.result.state), 1e-11);
}

TEST_F(GpuRuns, ZeroShotsZeroQubitsAndReusedAllocations)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(3, 2));
    QProg measured;
    // With zero shots the result must report zero shots and have no counts at all.
    measured << h_gate(0) << QMeasure(0, 0) << x1_gate(0);
    {
        GPUQVM gpu;
        gpu.run_program(measured, 0, NoiseModel());
        EXPECT_EQ(gpu.result.shots, 0u);
        EXPECT_TRUE(gpu.result.counts.empty());

        // A second run on the same qubit count keeps the cards' memory and starts from |0...0>.
        QProg prog;
        prog << h_gate(0) << cnot_gate(0, 2) << x1_gate(1);
        gpu.run_program(prog, 1, NoiseModel());
        const Amplitudes first = gpu.result.state;
        // Totals the bytes on both cards after the first run, so the second run can be checked for
        // allocating more.
        const std::uint64_t bytes = emulation.runtime().allocated_bytes(0) + emulation.runtime().allocated_bytes(1);
        gpu.run_program(prog, 1, NoiseModel());
        EXPECT_EQ(emulation.runtime().allocated_bytes(0) + emulation.runtime().allocated_bytes(1), bytes);
        EXPECT_LT(max_distance(gpu.result.state, first), kTol);
    }

    // The cards are free again once the machine is gone.
    GPUQVM empty_gpu;
    CPUQVM<double> empty_cpu;
    // A program with no gates and no qubits still has to give the same state, shot count and
    // counts on both backends.
    empty_gpu.run_program(QProg(), 3, NoiseModel());
    empty_cpu.run_program(QProg(), 3, NoiseModel());
    EXPECT_EQ(empty_gpu.result.state, empty_cpu.result.state);
    EXPECT_EQ(empty_gpu.result.shots, empty_cpu.result.shots);
    EXPECT_EQ(empty_gpu.result.counts, empty_cpu.result.counts);
}

class GpuBackend : public GpuTest::RegistryTest {
protected:
    std::mt19937_64 rng{13};
};

TEST_F(GpuBackend, ExactAndNoisyValuesMatchTheProcessorBackend)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(5, 3));
    // While this object lives, the emulated cards serve the "GPU" backend. Without it the backend
    // finds no card, as the last test shows.
    Hexlume::testing::EmulationServesGpuBackend serve;
    const QProg prog = random_program(rng, 5, 25);
    // The term with an empty string is a constant that adds 0.2 to the expectation value.
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z1", 0.5}, {"X2", 1.0}, {"Y3 Z4", -0.7}, {"", 0.2}});
    EXPECT_NEAR(expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 1, "GPU"),
                expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 1, "CPU"), kTol);

    NoiseModel model;
    model.add_single_qubit_error(HADAMARD_GATE, {QuantumError::pauli({{"X", 0.1}, {"I", 0.9}})});
    QProg noisy;
    noisy << h_gate(0) << ry_gate(1, 0.8) << cnot_gate(0, 1) << h_gate(2);
    const PauliOperator z = PauliOperator::from_terms({{"Z1", 1.0}});
    constexpr std::uint64_t kShots = 2000;
    const double gpu = expval_pauli_operator_on_prog(noisy, z, kShots, model, 1, "GPU");
    const double cpu = expval_pauli_operator_on_prog(noisy, z, kShots, model, 1, "CPU");
    // Each estimate has variance at most 1/shots.
    EXPECT_NEAR(gpu, cpu, 5 * std::sqrt(2.0 / kShots));
}

TEST_F(GpuBackend, EmulatedCardsDoNotServeTheBackendUnasked)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(2, 1));
    QProg prog;
    prog << h_gate(0) << cnot_gate(0, 1);
    const PauliOperator op = PauliOperator::from_terms({{"Z0", 1.0}});
    // This test has no EmulationServesGpuBackend object, so the backend must fail with its "can't
    // find gpu." error.
    TestSupport::expect_failure<std::runtime_error>(
        [&] { expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 1, "GPU"); }, "can't find gpu.");
}

} // namespace
