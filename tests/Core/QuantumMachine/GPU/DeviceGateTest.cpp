/*
 * Tests the GPU gate path, run on emulated cards, against the processor state and against
 * hand-worked amplitudes. Each test builds a QCuda::testing::EmulatedDevices from split_machine(n,
 * cards) or machine_of, and the GPU state and machines made while it exists run on those cards.
 * WalkPair holds a GPU and a CPU machine that take the same gates, and its distance() is checked
 * against kTol after each step, so the first gate that diverges is the one reported. The fixture's
 * rng has a fixed seed, and gtest builds a fresh fixture for each test, so every test's random
 * draws repeat from run to run.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/GateFunctors.h"
#include "Core/QuantumMachine/GPU/GateLaunch.h"
#include "GpuGateTestSupport.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using GpuTest::Amplitudes;
using GpuTest::split_machine;
using GpuTest::WalkPair;
using QCuda::GateKernel;
using TestSupport::haar_unitary;
using TestSupport::random_amplitudes;

// Largest allowed distance between amplitude vectors after a gate; the 60-gate random circuit uses
// 1e-11 instead, since it is checked only once at the end.
constexpr double kTol = 1e-12;

// Pins the exact thread and block counts for each task count; in every row threads times blocks
// covers the tasks, e.g. 33 tasks give 2 x 17 = 34.
TEST(GpuLaunchGeometry, ThreadsAndBlocksFollowTheTaskCount)
{
    // One task count with the launch shape expected for it.
    struct Row {
        std::uint64_t tasks;
        std::uint32_t threads, blocks;
    };
    // Above 1024 tasks the threads stay at 1024 and the blocks round up: 1025 and 2048 both give 2
    // blocks, 2^20 gives 1024.
    for (const Row &row : {Row{1, 1, 1}, Row{32, 1, 32}, Row{33, 2, 17}, Row{1024, 32, 32}, Row{1025, 1024, 2},
                           Row{std::uint64_t{1} << 20, 1024, 1024}, Row{2048, 1024, 2}}) {
        const QCuda::LaunchShape shape = QCuda::launch_shape(row.tasks);
        EXPECT_EQ(shape.threads, row.threads) << row.tasks;
        EXPECT_EQ(shape.blocks, row.blocks) << row.tasks;
    }
}

// The slices add up to all 64 amplitudes and do not split evenly, so window edges fall inside a
// task's amplitudes.
TEST(GpuLaunchGeometry, CardWindowsRunEveryTaskOnce)
{
    // Slices of 21, 19 and 24 amplitudes of a 6-qubit state, gates on 1 to 3 targets.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> slices = {{0, 21}, {21, 19}, {40, 24}};
    // A k-target gate has 64 >> k tasks, so 32, 16 and 8 tasks for k = 1, 2 and 3.
    for (std::uint64_t k = 1; k <= 3; ++k) {
        const std::uint64_t tasks = std::uint64_t{64} >> k;
        std::vector<int> runs(tasks, 0);
        for (std::size_t c = 0; c < slices.size(); ++c) {
            // The last card is flagged so that its window runs to the end of the tasks.
            const QCuda::TaskWindow w =
                QCuda::task_window(slices[c].first, slices[c].second, k, tasks, c + 1 == slices.size());
            for (std::uint64_t t = w.first; t < w.first + w.count; ++t)
                ++runs.at(t);
        }
        // Every task is counted exactly once, so the windows leave no gap and do not overlap;
        // runs.at also fails on any task index past the end.
        EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](int r) { return r == 1; })) << "k = " << k;
    }
}

TEST(GpuDispatch, EveryTypeHasItsClassAndTheOthersNone)
{
    const std::vector<std::pair<std::vector<int>, GateKernel>> table = {
        {{0, 1, 6, 7, 14, 15, 17, 19, 20, 21}, GateKernel::single},
        {{2, 53}, GateKernel::none},
        {{3}, GateKernel::x}, {{4}, GateKernel::y}, {{5}, GateKernel::z}, {{8, 16}, GateKernel::rz},
        {{9}, GateKernel::h}, {{10, 18}, GateKernel::u1}, {{11}, GateKernel::s}, {{13}, GateKernel::p},
        {{22, 23, 28, 29, 30, 31, 32}, GateKernel::double_gate},
        {{24}, GateKernel::cnot}, {{25}, GateKernel::cz}, {{26}, GateKernel::cu}, {{27}, GateKernel::cp},
        {{33}, GateKernel::iswap}, {{34}, GateKernel::iswap_theta}, {{35}, GateKernel::swap},
        {{36}, GateKernel::oracle},
        {{12, 37, 38, 45, 52, 54, 60, -1, -2}, GateKernel::unknown},
    };
    // Each type is streamed on failure, so a mismatch names the type and not just the kernel.
    for (const auto &[types, kernel] : table)
        for (int type : types)
            EXPECT_EQ(QCuda::gate_kernel_of(type), kernel) << type;
}

// Every test gets its own fixture, so rng restarts from this seed in each test.
class GpuGates : public GpuTest::RegistryTest {
protected:
    std::mt19937_64 rng{20261214};
};

// Checks the functor table that each card's context holds after init_state spreads 6 qubits over 2
// cards.
TEST_F(GpuGates, RegistryHoldsOneFunctorPerTypeOnEveryCard)
{
    QCuda::testing::EmulatedDevices cards(split_machine(6, 2));
    DeviceQPU qpu;
    qpu.init_state(6, {});
    // One context per card.
    ASSERT_EQ(qpu.contexts.size(), 2u);
    for (const auto &c : qpu.contexts) {
        std::vector<int> types;
        for (const auto &entry : c->functors)
            types.push_back(entry.first);
        // The 37 types are 0 to 11, 13 to 36 and 53: 12 is missing, like its unknown class in the
        // dispatch table, and the list is ascending, so the iteration order is pinned too.
        EXPECT_EQ(types, (std::vector<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                           53}));
        // 27 keeps the CPFun built first; the CRFun after it is dropped.
        EXPECT_NE(dynamic_cast<CPFun *>(c->functors.at(27).get()), nullptr);
        // 27 is in the cp class in the dispatch table, so the functor registered for it must be
        // the CP one.
        EXPECT_EQ(dynamic_cast<CRFun *>(c->functors.at(27).get()), nullptr);
        // 10 and 18 share the u1 class, and 8 and 16 the rz class, yet each type has a functor
        // object of its own.
        EXPECT_NE(c->functors.at(10), c->functors.at(18));
        EXPECT_NE(c->functors.at(8), c->functors.at(16));
        // Type 36 holds the plain oracle functor; the controlled one is kept apart in
        // controlled_oracle_fun, checked next.
        EXPECT_NE(dynamic_cast<ORACLEFun *>(c->functors.at(36).get()), nullptr);
        EXPECT_EQ(dynamic_cast<CORACLEFun *>(c->functors.at(36).get()), nullptr);
        // Measure, normalize and controlled-oracle functors sit outside the type table and must
        // exist on every card.
        EXPECT_TRUE(c->measure_fun && c->normalize_fun && c->controlled_oracle_fun);
    }
}

// A gate of an unknown type must throw before any kernel runs, so the random start state is still
// there at the end.
TEST_F(GpuGates, TypeErrorsComeBeforeAnyLaunch)
{
    QCuda::testing::EmulatedDevices cards(split_machine(3, 1));
    DeviceQPU qpu;
    const Amplitudes start = random_amplitudes(3, rng);
    qpu.init_state(3, start);
    const Amplitudes x = {0, 1, 1, 0};
    // 12 has no class in the dispatch table, and 40 is neither in the table nor in the registry;
    // both are refused with a gate-type error.
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.apply_gate(12, x, {0}, 1, false); }, "gate type");
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.apply_gate(40, x, {1}, 1, false); }, "gate type");
    // The dispatch's own error, reached only by a functor launched under a type without a class.
    TestSupport::expect_failure<std::runtime_error>(
        [&] { qpu.launch_gate_kernel(qpu.contexts[0]->functors.at(0), 12, x, {0}, 1, false, 4, 0); },
        "Error: gate type: 12");
    // I and BARRIER change nothing.
    qpu.apply_gate(2, {1, 0, 0, 1}, {2}, 1, false);
    // The closing distance check covers the failed calls and these two no-op gates together.
    qpu.apply_gate(53, {1, 0, 0, 1}, {0}, 1, false);
    Amplitudes now;
    qpu.copy_state_to_host(now);
    EXPECT_LT(GpuTest::max_distance(now, start), kTol);
}

/// Row-major entries of a random 2^k x 2^k unitary.
Amplitudes flat_unitary(std::size_t k, std::mt19937_64 &rng)
{
    // The unitary is 2^k square, so k = 2 gives 16 entries, with row 0 coming first.
    const QMatrixXcd u = haar_unitary(Eigen::Index{1} << k, rng);
    Amplitudes flat;
    for (Eigen::Index r = 0; r < u.rows(); ++r)
        for (Eigen::Index c = 0; c < u.cols(); ++c)
            flat.push_back(u(r, c));
    return flat;
}

/// A gate call that both state backends take under the same name.
struct StateCall {
    // Label shown by SCOPED_TRACE when a refusal does not happen.
    const char *what;
    // Selects which state method make_call uses; both state classes have these methods.
    enum Kind { multi, controlled_multi, controlled_single, double_gate, controlled_double } kind;
    // For the single and double kinds only the first one or two entries are passed.
    Qubits targets;
    // Left empty for the uncontrolled kinds.
    Qubits controls;
};

// Sends one call to either backend with the same arguments; the gate type passed is a fixed tag,
// U3 or RXX, whatever the matrix is.
template <class State>
void make_call(State &state, const StateCall &call, const Amplitudes &matrix)
{
    const Qubits &t = call.targets;
    switch (call.kind) {
    case StateCall::multi: state.apply_multi_gate(t, matrix, false); return;
    case StateCall::controlled_multi: state.apply_controlled_multi_gate(t, call.controls, matrix, false); return;
    case StateCall::controlled_single:
        state.apply_controlled_single_gate(t[0], call.controls, matrix, false, U3_GATE);
        return;
    case StateCall::double_gate: state.apply_double_gate(t[0], t[1], matrix, false, RXX_GATE); return;
    case StateCall::controlled_double:
        state.apply_controlled_double_gate(t[0], t[1], call.controls, matrix, false, RXX_GATE);
        return;
    }
}

// Each call repeats a qubit among its targets or between targets and controls; CPU and GPU must
// throw the same text, on one card and on two.
TEST_F(GpuGates, RepeatedQubitsAreRefusedAsByTheProcessorState)
{
    const StateCall calls[] = {
        {"an ORACLE on {1, 1}", StateCall::multi, {1, 1}, {}},
        {"an ORACLE on {0, 2, 0}", StateCall::multi, {0, 2, 0}, {}},
        {"a four-target ORACLE on {3, 1, 2, 3}", StateCall::multi, {3, 1, 2, 3}, {}},
        {"a controlled ORACLE with a repeated target", StateCall::controlled_multi, {0, 2, 2}, {3}},
        {"a controlled ORACLE controlled by a target", StateCall::controlled_multi, {0, 1, 2}, {1}},
        {"a controlled one-qubit gate controlled by its target", StateCall::controlled_single, {2}, {0, 2}},
        {"a two-qubit gate on one qubit", StateCall::double_gate, {3, 3}, {}},
        {"a controlled two-qubit gate controlled by a target", StateCall::controlled_double, {0, 1}, {1}},
    };
    for (int cards : {1, 2}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(4, cards));
        const Amplitudes start = random_amplitudes(4, rng);
        for (const StateCall &call : calls) {
            SCOPED_TRACE(std::string(call.what) + " on " + std::to_string(cards) + " card(s)");
            // The matrix has the right size for the target count, e.g. 64 entries for three
            // targets, so the repeated qubit is the only fault in the call.
            const Amplitudes matrix = flat_unitary(call.targets.size(), rng);
            QStateCPU<double> cpu;
            cpu.set_init_state(4, start);
            TestSupport::expect_failure<std::runtime_error>([&] { make_call(cpu, call, matrix); },
                                                            "Repeated qubit positions found.");
            // The GPU state is set up field by field and init_state runs last, after host_state
            // and has_init_state, so that it starts from the same random state as the CPU.
            QStateGPU gpu;
            gpu.qubits_num = 4;
            gpu.host_state = start;
            gpu.has_init_state = true;
            gpu.init_state();
            TestSupport::expect_failure<std::runtime_error>([&] { make_call(gpu, call, matrix); },
                                                            "Repeated qubit positions found.");
            // Refused before anything reached the cards.
            EXPECT_EQ(gpu.get_state(), start);
        }
    }
}

/// Every gate kind the walk hands the cards, with a fresh random angle set.
std::vector<QGate> every_gate_kind(std::mt19937_64 &rng, const Qubits &pool)
{
    // One gate per unitary kind plus the projectors, I, and matrix gates on 1 to 3 qubits; targets
    // always come from the front of pool.
    std::vector<QGate> gates;
    // A fresh angle in [-3, 3) for each parameter of each kind, so the angles change from round to
    // round.
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (const auto &kind : TestSupport::unitary_gate_kinds()) {
        std::vector<double> parameters(kind.parameters);
        for (auto &p : parameters)
            p = angle(rng);
        gates.emplace_back(kind.type, Qubits(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(kind.targets)),
                           parameters);
    }
    // These fixed gates take no parameters, so an empty vector is passed.
    for (int type : {P0_GATE, P1_GATE, I_GATE})
        gates.emplace_back(type, Qubits{pool[0]}, std::vector<double>{});
    for (int type : {P00_GATE, P11_GATE})
        gates.emplace_back(type, Qubits{pool[0], pool[1]}, std::vector<double>{});
    // Matrix gates on 1, 2 and 3 qubits, each with a new Haar unitary.
    for (std::size_t k = 1; k <= 3; ++k)
        gates.emplace_back(haar_unitary(Eigen::Index{1} << k, rng),
                           Qubits(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(k)));
    return gates;
}

// Covers 6 and 9 qubits split over 1, 2 and 3 cards; the gates act one after another on the same
// state, so any error builds up and is caught at the gate that caused it.
TEST_F(GpuGates, EveryGateTypeMatchesTheProcessorOnOneTwoAndThreeCards)
{
    for (int cards : {1, 2, 3}) {
        for (std::uint64_t n : {6u, 9u}) {
            QCuda::testing::EmulatedDevices emulation(split_machine(n, cards));
            WalkPair walk;
            walk.load(n, random_amplitudes(n, rng));
            // The last card holds part of the state, so with 2 or 3 cards the gates really do
            // cross card boundaries.
            ASSERT_EQ(emulation.runtime().allocated_bytes(cards - 1) > 0, true);
            Qubits pool(n);
            for (std::uint64_t q = 0; q < n; ++q)
                pool[q] = q;
            for (int round = 0; round < 2; ++round) {
                // The reshuffle moves targets and controls onto other qubits, and so onto other
                // cards, in the second round.
                std::shuffle(pool.begin(), pool.end(), rng);
                // The gate is copied, and each variant copies it again, so controls and dagger set
                // for one variant do not carry into the next.
                for (QGate gate : every_gate_kind(rng, pool)) {
                    for (std::size_t controls : {0u, 1u, 2u}) {
                        for (bool dagger : {false, true}) {
                            QGate g = gate;
                            // Controls come from the back of the shuffled pool while targets come
                            // from its front, so the two sets do not overlap here.
                            g.set_control(Qubits(pool.end() - static_cast<std::ptrdiff_t>(controls), pool.end()));
                            g.set_dagger(dagger);
                            walk.gpu.process_gate(g);
                            walk.cpu.process_gate(g);
                            ASSERT_LT(walk.distance(), kTol)
                                << cards << " cards, " << n << " qubits, type " << g.gate_type() << ", "
                                << controls << " controls, dagger " << dagger;
                        }
                    }
                }
                // MS has no matrix of its own: any two-qubit matrix goes the general way.
                const QMatrixXcd ms = haar_unitary(4, rng);
                // Both backends get the same 16 entries, so they agree whatever order the entries
                // are in.
                const std::vector<std::complex<double>> flat(ms.data(), ms.data() + 16);
                for (bool dagger : {false, true}) {
                    walk.gpu.state.apply_controlled_double_gate(pool[0], pool[1], {pool[2]}, flat, dagger, MS_GATE);
                    walk.cpu.state.apply_controlled_double_gate(pool[0], pool[1], {pool[2]}, flat, dagger, MS_GATE);
                    // The same matrix with the target order swapped, without controls.
                    walk.gpu.state.apply_double_gate(pool[1], pool[0], flat, dagger, MS_GATE);
                    walk.cpu.state.apply_double_gate(pool[1], pool[0], flat, dagger, MS_GATE);
                    ASSERT_LT(walk.distance(), kTol) << cards << " cards, MS";
                }
            }
        }
    }
}

// 60 random gates on 12 qubits over 3 cards are checked only at the end, against the looser 1e-11
// bound.
TEST_F(GpuGates, RandomCircuitsOnTwelveQubitsOverThreeCards)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(12, 3));
    WalkPair walk;
    walk.load(12, random_amplitudes(12, rng));
    Qubits pool(12);
    for (std::uint64_t q = 0; q < 12; ++q)
        pool[q] = q;
    for (int i = 0; i < 60; ++i) {
        const QGate g = TestSupport::random_gate(rng, pool, 3, 2, true);
        walk.gpu.process_gate(g);
        walk.cpu.process_gate(g);
    }
    EXPECT_LT(walk.distance(), 1e-11);
}

// Each case starts a 2-qubit state from a given vector, applies one fixed-kernel gate, and
// compares with amplitudes worked out by hand; the daggered cases flip the sign of each phase.
TEST_F(GpuGates, DaggerEditsOfTheFixedKernels)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(2, 1));
    QStateGPU state;
    state.qubits_num = 2;
    state.has_init_state = true;
    // Imaginary unit for the hand-written matrices and the expected values.
    const std::complex<double> i(0, 1);
    struct Case {
        const char *name;
        Amplitudes start;
        std::function<void()> apply;
        Amplitudes expected;
    };
    // cos and sin of 0.4 for the SQISWAP-theta matrix; its dagger turns -i s into +i s, so |01>
    // goes to c|01> + i s|10>.
    const double c = std::cos(0.4), s = std::sin(0.4);
    // CU with a random lower-right block: the dagger applies its adjoint to (|01>, |11>) in the first-is-control order.
    const QMatrixXcd u = haar_unitary(2, rng);
    // CU as a 4 x 4 row-major matrix: identity on rows 0 and 1, u in rows and columns 2 and 3.
    Amplitudes cu(16, 0);
    cu[0] = cu[5] = 1;
    cu[10] = u(0, 0), cu[11] = u(0, 1), cu[14] = u(1, 0), cu[15] = u(1, 1);
    // Start 0.6|00> + 0.8 on index 1: only the amplitudes with qubit 0 set, indices 1 and 3, take
    // column 0 of the adjoint times 0.8.
    const QMatrixXcd ud = u.adjoint();
    const std::vector<Case> cases = {
        {"S dagger", {0, 1, 0, 0}, [&] { state.apply_single_gate(0, {1, 0, 0, i}, true, S_GATE); }, {0, -i, 0, 0}},
        {"iSWAP dagger", {0, 1, 0, 0},
         [&] { state.apply_double_gate(0, 1, {1, 0, 0, 0, 0, 0, i, 0, 0, i, 0, 0, 0, 0, 0, 1}, true, ISWAP_GATE); },
         {0, 0, -i, 0}},
        {"CU dagger", {0.6, 0.8, 0, 0}, [&] { state.apply_double_gate(0, 1, cu, true, CU_GATE); },
         {0.6, ud(0, 0) * 0.8, 0, ud(1, 0) * 0.8}},
        {"CP dagger", {0, 0, 0, 1},
         [&] { state.apply_double_gate(0, 1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::exp(0.3 * i)}, true, CP_GATE); },
         {0, 0, 0, std::exp(-0.3 * i)}},
        {"SQISWAP-theta dagger", {0, 1, 0, 0},
         [&] { state.apply_double_gate(0, 1, {1, 0, 0, 0, 0, c, -i * s, 0, 0, -i * s, c, 0, 0, 0, 0, 1}, true, SQISWAP_GATE); },
         {0, c, i * s, 0}},
        {"CNOT, target 0 control 1", {0.1, 0.2, 0.3, std::sqrt(1 - 0.14)},
         [&] { state.apply_double_gate(1, 0, {}, false, CNOT_GATE); }, {0.1, 0.2, std::sqrt(1 - 0.14), 0.3}},
    };
    // Each case reloads host_state and reruns init_state, so no case starts from the one before.
    for (const Case &test : cases) {
        state.host_state = test.start;
        state.init_state();
        test.apply();
        // The CNOT case takes qubit 1 as control: with start 0.1, 0.2, 0.3 and sqrt(0.86) (norm 1,
        // since the squares before it add to 0.14), indices 2 and 3 swap.
        EXPECT_LT(GpuTest::max_distance(state.get_state(), test.expected), kTol) << test.name;
    }
}

// Controls given on the gate itself and controls added to the enclosing circuit must both reach
// the GPU oracle path as the CPU applies them.
TEST_F(GpuGates, ControlledOraclesTakeTheirControlsFromGateAndCircuit)
{
    for (int cards : {1, 3}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(7, cards));
        for (std::size_t targets = 1; targets <= 3; ++targets) {
            for (std::size_t controls = 1; controls <= 2; ++controls) {
                // Targets come from the first three shuffled positions and controls from positions
                // 3 and 4, so they never overlap.
                Qubits pool = {0, 1, 2, 3, 4, 5, 6};
                std::shuffle(pool.begin(), pool.end(), rng);
                const Qubits t(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(targets));
                const Qubits c(pool.begin() + 3, pool.begin() + 3 + static_cast<std::ptrdiff_t>(controls));
                QProg prog;
                for (std::uint64_t q = 0; q < 7; ++q)
                    prog << u3_gate(q, 0.3 + 0.2 * static_cast<double>(q), 0.7, -0.4);
                // Once under the gate's own controls, once under the enclosing circuit's.
                QGate own(haar_unitary(Eigen::Index{1} << targets, rng), t);
                own.set_control(c);
                QCircuit marked;
                marked << QGate(haar_unitary(Eigen::Index{1} << targets, rng), t);
                marked.add_controls(c);
                prog << own << marked;
                WalkPair walk;
                walk.gpu.run_program(prog, 1, NoiseModel());
                walk.cpu.run_program(prog, 1, NoiseModel());
                EXPECT_LT(GpuTest::max_distance(walk.gpu.result.state, walk.cpu.result.state), kTol)
                    << cards << " cards, " << targets << " targets, " << controls << " controls";
            }
        }
    }
}

// The ordering runs through all 6 permutations of three of the four qubits, because
// next_permutation starts from the sorted {0, 2, 3}.
TEST_F(GpuGates, ToffoliFlipsItsThirdQubitInEveryOrder)
{
    QCuda::testing::EmulatedDevices emulation(split_machine(4, 2));
    Qubits order = {0, 2, 3};
    do {
        // Bit 0 sets the first qubit, bit 1 the second; the third flips only when both are set.
        for (int controls_set = 0; controls_set < 4; ++controls_set) {
            QProg prog;
            if (controls_set & 1)
                prog << pauli_x_gate(order[0]);
            if (controls_set & 2)
                prog << pauli_x_gate(order[1]);
            prog << QGate(TOFFOLI_GATE, order, std::vector<double>{});
            GPUQVM gpu;
            gpu.run_program(prog, 1, NoiseModel());
            // For order {2, 0, 3} and both controls set, the expected index is 4 + 1 + 8 = 13.
            std::uint64_t expected = 0;
            if (controls_set & 1)
                expected |= std::uint64_t{1} << order[0];
            if (controls_set & 2)
                expected |= std::uint64_t{1} << order[1];
            if (controls_set == 3)
                expected |= std::uint64_t{1} << order[2];
            EXPECT_NEAR(std::abs(gpu.result.state.at(expected)), 1.0, kTol)
                << order[0] << order[1] << order[2] << " controls " << controls_set;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// 6- and 7-target oracles on 9 qubits, one daggered and one controlled by pool[8], which is never
// among the first seven targets.
TEST_F(GpuGates, WideOraclesGrowTheMatrixBuffer)
{
    for (int cards : {1, 3}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(9, cards));
        WalkPair walk;
        walk.load(9, random_amplitudes(9, rng));
        for (std::size_t k : {6u, 7u}) {
            Qubits pool = {0, 1, 2, 3, 4, 5, 6, 7, 8};
            std::shuffle(pool.begin(), pool.end(), rng);
            // A 7-target matrix is 128 x 128, so 16384 entries.
            QGate plain(haar_unitary(Eigen::Index{1} << k, rng),
                        Qubits(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(k)));
            plain.set_dagger(true);
            QGate controlled(haar_unitary(Eigen::Index{1} << k, rng),
                             Qubits(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(k)));
            controlled.set_control({pool[8]});
            for (const QGate &g : {plain, controlled}) {
                walk.gpu.process_gate(g);
                walk.cpu.process_gate(g);
                EXPECT_LT(walk.distance(), kTol) << cards << " cards, " << k << " targets";
            }
        }
    }
}

// The numbers in the comment trace as: 82 x 1536 = 125952 threads at 2048 bytes for 7 targets is
// 246 MiB, under 300; 132 x 2048 = 270336 threads at 1024 bytes for 6 targets is 264 MiB, while at
// 7 targets it would be 528 MiB.
TEST_F(GpuGates, ACardFilledToItsReserveRunsTheGatesWhoseLocalMemoryFitsBesideIt)
{
    // The emulation counts at most 16 << k bytes of local memory per resident
    // thread for a k-target gate, out of the 300 MiB the split leaves free: up to
    // 7 targets fit beside 82 x 1536 threads, up to 6 beside 132 x 2048.
    const struct {
        const char *what;
        std::uint64_t resident_threads;
        std::size_t widest;
    } cards[] = {
        {"82 multiprocessors of 1536 threads", 82 * 1536, 7},
        {"132 multiprocessors of 2048 threads", 132 * 2048, 6},
    };
    // 2^10 amplitudes fill the room that card_with_room leaves for them.
    const std::uint64_t n = 10;
    const std::vector<GpuTest::WideNode> nodes = GpuTest::wide_nodes(rng);
    for (const auto &card : cards) {
        for (const auto &node : nodes) {
            SCOPED_TRACE(std::string(node.what) + " on " + card.what);
            QCuda::EmulatedCard filled = GpuTest::card_with_room(std::uint64_t{1} << n);
            // Only the resident thread count differs between the two cards.
            filled.resident_threads = card.resident_threads;
            QCuda::testing::EmulatedDevices emulation(GpuTest::machine_of({filled}));
            WalkPair walk;
            walk.load(n, random_amplitudes(n, rng));
            // After loading the state, no more than the reserve is left free on the card.
            EXPECT_LE(filled.free_bytes - emulation.runtime().allocated_bytes(0), GpuTest::kReserve);
            // Nodes up to the widest width must run and match the CPU; wider ones must be refused.
            if (node.width <= card.widest) {
                node.apply(walk.gpu);
                node.apply(walk.cpu);
                EXPECT_LT(walk.distance(), kTol);
            } else {
                const Amplitudes before = walk.gpu.state.get_state();
                TestSupport::expect_failure<std::runtime_error>(
                    [&] { node.apply(walk.gpu); },
                    "emulated card: out of memory for the launch: its local memory for every resident thread "
                    "exceeds the card's free memory");
                // A refused launch leaves the card's amplitudes as they were.
                EXPECT_EQ(walk.gpu.state.get_state(), before);
            }
        }
    }
}

// An injected failure of a launch or of a copy must reach the caller as a runtime_error carrying
// the emulator's text.
TEST_F(GpuGates, RefusedLaunchesAndCopiesThrowTheRuntimeText)
{
    for (auto operation : {QCuda::EmulatedOperation::launch, QCuda::EmulatedOperation::copy}) {
        QCuda::testing::EmulatedDevices emulation(split_machine(5, 2));
        QStateGPU state;
        state.qubits_num = 5;
        // has_init_state is not set here; the state is only needed for a gate to be attempted.
        state.init_state();
        emulation.runtime().inject_failure(operation);
        const std::string text = std::string("emulated card: injected failure of ") +
                                 (operation == QCuda::EmulatedOperation::launch ? "launch" : "copy");
        TestSupport::expect_failure<std::runtime_error>(
            [&] { state.apply_single_gate(1, {0, 1, 1, 0}, false, U3_GATE); }, text);
        // The injected failure is cleared before this pass's emulation goes out of scope; the next
        // pass builds a new one.
        emulation.runtime().clear_failures();
    }
}

} // namespace
