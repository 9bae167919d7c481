// Stopping long runs at their safe points: the stop check of the calling thread
// is consulted between gates, shots, terms, parameter sets and state passes; a
// stopped run throws OperationCancelled, leaves every object usable and the
// same call afterwards returns what it returned before.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ForkSafeMutex.h"
#include "Core/Variational/BatchExpectation.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Utils/QSDecomposition.h"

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

/// A number written exactly (hexadecimal digits of every bit).
std::string exact(double x)
{
    char text[64];
    std::snprintf(text, sizeof text, "%a", x);
    return text;
}

/// Gate listing and matrices of a program: equal lists are the same program bit for bit.
std::vector<std::string> listing(const QProg &prog)
{
    std::vector<std::string> lines;
    for (const QGate &gate : prog.gate_operations(false)) {
        std::string line = circuit_test::describe(gate);
        const QMatrixXcd m = gate.matrix(true);
        for (Eigen::Index i = 0; i < m.size(); ++i)
            line += " " + exact(m.data()[i].real()) + "," + exact(m.data()[i].imag());
        lines.push_back(line);
    }
    return lines;
}

/// `count` TOFFOLI gates on random distinct qubits among the first `span`, and
/// an H on qubit `qubits` - 1 so that the program has `qubits` qubits.
QProg toffoli_program(qsize_t qubits, qsize_t span, int count, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    QProg prog;
    for (int i = 0; i < count; ++i) {
        std::vector<qsize_t> q(span);
        for (qsize_t k = 0; k < span; ++k)
            q[k] = k;
        std::shuffle(q.begin(), q.end(), rng);
        prog << QGate(TOFFOLI_GATE, {q[0], q[1], q[2]}, {});
    }
    prog << h_gate(qubits - 1);
    return prog;
}

// Long stretches of a gradient (an operator of many terms summed over a state
// cut into blocks) and of a preparation (transpiler passes, fusion of one long
// block) reach safe points: a stop anywhere in them (the first look, a tenth
// and half of the looks a whole run makes) ends the call, and the same call
// afterwards returns what it returned before, bit for bit.
TEST(Cancellation, LongGradientsAndPreparationsStopAnywhere)
{
    // 14 qubits: past the engine's block size, so the passes run block by block.
    Ansatz a(14);
    std::mt19937_64 rng(28);
    std::vector<std::pair<std::string, double>> terms;
    for (int t = 0; t < 400; ++t) {
        std::string key;
        for (qsize_t q = 0; q < 14; ++q)
            if (const auto letter = rng() % 4; letter != 0)
                key += std::string(key.empty() ? "" : " ") + "XYZ"[letter - 1] + std::to_string(q);
        terms.emplace_back(key, 0.01 * static_cast<double>(t % 7) - 0.03);
    }
    const Hamiltonian long_operator = Hamiltonian::from_terms(terms);
    std::vector<double> two_sets = a.values;
    two_sets.insert(two_sets.end(), a.values.rbegin(), a.values.rend());

    const QProg wide = toffoli_program(18, 18, 300, 1);
    const QProg narrow = toffoli_program(18, 3, 300, 2);
    const std::vector<std::string> wide_listing = listing(wide);
    // One run of 1000 gates on three qubits: a single block to fuse.
    QProg one_block;
    for (int i = 0; i < 1000; ++i)
        one_block << (i % 3 == 0 ? cnot_gate(i % 2, 2) : rx_gate(i % 3, 0.01 * i));

    // A dense gate on eight qubits of a 16-qubit state (seconds on a wide
    // state), controlled two-qubit ORACLEs to expand, and a wide unitary to take apart.
    Qubits eight;
    for (qsize_t q = 0; q < 8; ++q)
        eight.push_back(q);
    QProg dense;
    dense << QGate(TestSupport::haar_unitary(256, rng), eight) << h_gate(15);
    QProg controlled;
    for (qsize_t i = 0; i < 40; ++i)
        controlled << QGate(TestSupport::haar_unitary(4, rng), {i % 5, i % 5 + 1}).control({6 + i % 3, 9});
    controlled << h_gate(17);
    const QMatrixXcd wide_unitary = TestSupport::haar_unitary(64, rng);

    struct Case {
        const char *name;
        std::function<std::vector<std::string>()> call;
    };
    auto numbers = [](const std::vector<double> &v) {
        std::vector<std::string> out;
        for (double x : v)
            out.push_back(exact(x));
        return out;
    };
    const std::vector<Case> cases = {
        {"gradients",
         [&] { return numbers(a.circuit.get_gradients(a.values.data(), a.values.size(), long_operator).gradients()); }},
        {"grouped gradients and expectations",
         [&] {
             auto r = a.circuit.get_gradients_and_expectation(two_sets.data(), two_sets.size(), long_operator, 2);
             std::vector<double> v = r.at(1).gradients();
             v.push_back(r.at(0).expectation_val());
             return numbers(v);
         }},
        {"preparation of a wide program", [&] { return listing(prepare_large_program(wide)); }},
        {"preparation of a narrow program", [&] { return listing(prepare_large_program(narrow)); }},
        {"fusion of one long block", [&] { return listing(QProg::collect_nq_blocks(one_block, 4)); }},
        {"a dense gate on eight qubits",
         [&] {
             CPUQVM<double> qvm;
             qvm.run_program(dense, 1, NoiseModel());
             std::vector<std::string> out;
             for (const auto &amplitude : qvm.get_state())
                 out.push_back(exact(amplitude.real()) + "," + exact(amplitude.imag()));
             return out;
         }},
        {"preparation of controlled two-qubit ORACLEs", [&] { return listing(prepare_large_program(controlled)); }},
        {"Shannon decomposition of a six-qubit unitary",
         [&] {
             QSDecomposition shannon;
             return listing(QProg(shannon.decompose(wide_unitary, {0, 1, 2, 3, 4, 5}, qsd, true)));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t prepared = large_program_fusion_count();
        const std::vector<std::string> before = c.call();
        const bool prepares = large_program_fusion_count() != prepared;
        // The looks a whole run makes: many, as the long stretches look as they go.
        CountingCheck free_run{0, 0};
        {
            StopCheckScope scope(&CountingCheck::check, &free_run, microseconds(0));
            EXPECT_EQ(c.call(), before);
        }
        ASSERT_GE(free_run.calls, 100);
        for (int stop_at : {1, free_run.calls / 10, free_run.calls / 2}) {
            CountingCheck check{0, stop_at};
            const std::uint64_t runs = large_program_fusion_count();
            StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
            EXPECT_THROW(c.call(), OperationCancelled) << "stop at " << stop_at;
            // A stopped preparation has prepared nothing.
            EXPECT_EQ(large_program_fusion_count(), runs);
        }
        EXPECT_EQ(c.call(), before);
        EXPECT_EQ(large_program_fusion_count() - prepared, prepares ? 3u : 0u);
    }
    EXPECT_EQ(listing(wide), wide_listing);
}

// Building an ORACLE tests its matrix in tiles of a product: a build of a
// 9-qubit unitary stops at any one of its looks (on one thread, where the looks
// are the same in every build), the first and the last among them, and looks no
// more. The next build takes the same matrix.
TEST(Cancellation, OracleBuildStopsAtItsLooks)
{
    // The test's work does not depend on the entries.
    const QMatrixXcd u = QMatrixXcd::Identity(512, 512);
    const Qubits nine = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    struct RestoreThreads {
        int team = omp_get_max_threads();
        ~RestoreThreads() { omp_set_num_threads(team); }
    } restore;
    omp_set_num_threads(1);
    CountingCheck free_run{0, 0};
    {
        StopCheckScope scope(&CountingCheck::check, &free_run, microseconds(0));
        EXPECT_TRUE(Oracle(nine, u).oracle_matrix() == u);
    }
    // Dozens: a look between any two tiles, not only over the column norms.
    const int looks = free_run.calls;
    ASSERT_GE(looks, 32);
    for (int stop_at : {1, 2, looks / 2, looks}) {
        CountingCheck check{0, stop_at};
        StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
        EXPECT_THROW(Oracle(nine, u), OperationCancelled) << "stop at " << stop_at;
        EXPECT_EQ(check.calls, stop_at);
    }
    omp_set_num_threads(restore.team);
    EXPECT_TRUE(Oracle(nine, u).oracle_matrix() == u);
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

/// A check that never says stop and notes the most work the state kernels did on
/// its thread between two of its looks, from the scope's start to the first and
/// from the last to the call's end (a stop there waits for that end).
struct WorkBetweenLooks {
    std::uint64_t last = testing_hooks::kernel_work();
    std::uint64_t most = 0;
    int looks = 0;
    int first_after_work = 0; // the first look that came after some work
    void look()
    {
        const std::uint64_t now = testing_hooks::kernel_work();
        most = std::max(most, now - last);
        if (first_after_work == 0 && now != last)
            first_after_work = looks + 1;
        last = now;
    }
    static bool check(void *self)
    {
        auto *w = static_cast<WorkBetweenLooks *>(self);
        w->look();
        ++w->looks;
        return false;
    }
};

/// A check that says stop at its `stop_at`-th look and notes the kernels' work
/// on its thread by then.
struct StopAtLook {
    int stop_at = 0;
    int calls = 0;
    std::uint64_t work_at_stop = 0;
    static bool check(void *self)
    {
        auto *c = static_cast<StopAtLook *>(self);
        if (++c->calls < c->stop_at)
            return false;
        c->work_at_stop = testing_hooks::kernel_work();
        return true;
    }
};

/// A call whose looks are checked (expect_bounded_looks): its result as exact
/// bits, so a stopped call's successor can be compared with an uninterrupted one.
struct LookingCall {
    const char *name;
    std::function<std::vector<std::string>()> call;
    int threads; // for the spacing: on one thread the calling thread does all the work
    // The kernel work the call must do at least, counted by the calling thread
    // when it does all of it (0: not checked).
    std::uint64_t least_work;
};

/// The most work of a call between two looks: 2^24 amplitudes touched by a
/// one-target gate, about 10 ms of one core.
constexpr std::uint64_t kMostWorkBetweenLooks = std::uint64_t{1} << 24;

/// On `c.threads` threads the call counts at least its least work and looks after
/// at most kMostWorkBetweenLooks of it; a stop halfway through its looks, on one
/// thread and on a team, throws with at most that much work after it; the next
/// call gives the same bits.
void expect_bounded_looks(const LookingCall &c)
{
    SCOPED_TRACE(c.name);
    struct RestoreThreads {
        int team = omp_get_max_threads();
        ~RestoreThreads() { omp_set_num_threads(team); }
    } restore;
    const std::vector<std::string> before = c.call();
    omp_set_num_threads(c.threads);
    WorkBetweenLooks spacing;
    const std::uint64_t start = spacing.last;
    {
        StopCheckScope scope(&WorkBetweenLooks::check, &spacing, microseconds(0));
        EXPECT_EQ(c.call(), before);
        spacing.look();
    }
    EXPECT_LE(spacing.most, kMostWorkBetweenLooks) << spacing.looks << " looks";
    // A kernel that neither looks nor counts would pass the spacing: all of the
    // work must be counted.
    EXPECT_GE(spacing.last - start, c.least_work);
    // On one thread the looks are the same in every run, so the stop comes; on a
    // team the calling thread's looks depend on the blocks, shares and programs
    // it takes. A stopped call applies nothing it had queued.
    for (const int team : {1, std::max(2, restore.team)}) {
        omp_set_num_threads(team);
        StopAtLook check{(spacing.first_after_work + spacing.looks) / 2};
        bool stopped = false;
        {
            StopCheckScope scope(&StopAtLook::check, &check, microseconds(0));
            try {
                c.call();
            } catch (const OperationCancelled &) {
                stopped = true;
            }
        }
        EXPECT_TRUE(stopped || (team > 1 && check.calls < check.stop_at)) << team << " threads";
        if (stopped) {
            EXPECT_LE(testing_hooks::kernel_work() - check.work_at_stop, kMostWorkBetweenLooks) << team << " threads";
        }
        EXPECT_EQ(c.call(), before) << team << " threads";
    }
}

/// `layers` layers of RY on qubits first..first+7 and a CNOT chain along them, then
/// an H on qubit `qubits` - 1.
QProg layers_on_eight(qsize_t qubits, qsize_t first, int layers)
{
    QProg prog;
    for (int l = 0; l < layers; ++l) {
        for (qsize_t q = first; q < first + 8; ++q)
            prog << ry_gate(q, 0.1 + 0.01 * static_cast<double>(l * 8 + q));
        for (qsize_t q = first; q + 1 < first + 8; ++q)
            prog << cnot_gate(q, q + 1);
    }
    prog << h_gate(qubits - 1);
    return prog;
}

// Every call looks for a stop after a bounded amount of its own work, whatever
// the program's length: 2^24 amplitudes touched by a one-target gate, about 10 ms
// of one core (a dense gate on k targets counts 2^(k-1) per amplitude). Runs of
// gates on the low qubits, applied block by block, look between blocks, and a dense
// gate on the high qubits between chunks of its groups; a look in the middle of
// them stops the call, and the next call returns the same bits.
TEST(Cancellation, CallsLookAfterBoundedWork)
{
    std::mt19937_64 rng(41);
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z1", 0.7}, {"X2", -0.4}, {"Z16", 0.25}});
    // Fused into dense four-qubit blocks on qubits 0-7, all run on blocks of the state.
    const QProg low = layers_on_eight(18, 0, 16);
    // Unprepared (17 qubits): dense four-qubit gates on the low qubits.
    QProg dense_low;
    for (int g = 0; g < 40; ++g)
        dense_low << QGate(TestSupport::haar_unitary(16, rng), Qubits{0, 1, 2, 3});
    dense_low << h_gate(16);
    // A dense five-qubit gate on qubits 16-20 of 21, applied to the whole state by
    // the vector kernels, or by the plain ones: 2^25 of work, twice the bound.
    QProg dense_high;
    dense_high << h_gate(0) << QGate(TestSupport::haar_unitary(32, rng), Qubits{16, 17, 18, 19, 20});
    const PauliOperator op21 = PauliOperator::from_terms({{"Z20 Z16", 0.6}, {"X0", -0.3}});

    // The work a gate on k targets with c controls must count on a state of n
    // qubits: the 2^(n-c) amplitudes it touches times 2^(k-1).
    auto work = [](std::uint64_t n, std::uint64_t k, std::uint64_t c) {
        return (std::uint64_t{1} << (n - c)) << (k - 1);
    };
    // A dense gate on k high targets of an n-qubit state controlled by qubit 0, after
    // an H on the control: more than the bound in one gate. A program with an ORACLE
    // on more than four qubits runs as written, not fused: with three targets, a
    // small one on the low qubits sees to that.
    auto controlled_dense = [&](qsize_t n, qsize_t k) {
        Qubits targets;
        for (qsize_t q = n - k; q < n; ++q)
            targets.push_back(q);
        // A product of two Haar unitaries: dense, and cheap to draw for ten targets.
        const QMatrixXcd lo = TestSupport::haar_unitary(Eigen::Index{1} << (k / 2), rng);
        const QMatrixXcd hi = TestSupport::haar_unitary(Eigen::Index{1} << (k - k / 2), rng);
        QMatrixXcd m(lo.rows() * hi.rows(), lo.cols() * hi.cols());
        for (Eigen::Index r = 0; r < hi.rows(); ++r)
            for (Eigen::Index c = 0; c < hi.cols(); ++c)
                m.block(r * lo.rows(), c * lo.cols(), lo.rows(), lo.cols()) = hi(r, c) * lo;
        QProg prog;
        prog << h_gate(0) << QGate(m, targets).control({0});
        if (k + 1 <= 4)
            prog << QGate(TestSupport::haar_unitary(4, rng), {1, 2}).control({3, 4, 5});
        return prog;
    };
    const QProg dense3 = controlled_dense(24, 3), dense5 = controlled_dense(22, 5);
    const QProg dense8 = controlled_dense(19, 8), dense10 = controlled_dense(17, 10);
    // One- and two-target gates on the high qubits of 23, each a pass of its own;
    // those of more than 2^22 of work look as they go. The ORACLE on five qubits
    // keeps the program as written.
    QProg small_high;
    small_high << h_gate(0) << h_gate(22) << rz_gate(21, 0.3) << QGate(TestSupport::haar_unitary(4, rng), {21, 22})
               << rx_gate(22, 0.4).control({0}) << ry_gate(21, 0.5).control({0, 1}) << p_gate(22, 0.6).control({0})
               << cnot_gate(0, 22) << QGate(TestSupport::haar_unitary(4, rng), {20, 22}).control({0, 1, 2});
    const std::uint64_t small_high_work = 3 * work(23, 1, 0) + work(23, 2, 0) + work(23, 1, 1) + work(23, 1, 2) +
                                          work(23, 1, 1) + work(23, 1, 1) + work(23, 2, 3);

    // A batch of programs on 16 qubits, one per thread: gates on qubit 15 are
    // applied to the whole state, gate by gate.
    std::vector<QProg> batch(4);
    for (std::size_t p = 0; p < batch.size(); ++p)
        for (int g = 0; g < 512; ++g)
            batch[p] << ry_gate(15, 0.01 * static_cast<double>(g) + 0.1 * static_cast<double>(p));
    const PauliOperator op16 = PauliOperator::from_terms({{"Z15", 1.0}, {"X0", 0.5}});

    auto numbers = [](const std::vector<double> &v) {
        std::vector<std::string> out;
        for (double x : v)
            out.push_back(exact(x));
        return out;
    };
    auto state_bits = [](CPUQVM<double> &qvm) {
        std::vector<std::string> out;
        for (const auto &amplitude : qvm.get_state())
            out.push_back(exact(amplitude.real()) + "," + exact(amplitude.imag()));
        return out;
    };
    // The bits of a large state, hashed.
    auto state_hash = [](CPUQVM<double> &qvm) {
        std::uint64_t h = 1469598103934665603u;
        for (const auto &amplitude : qvm.get_state()) {
            std::uint64_t parts[2];
            std::memcpy(parts, &amplitude, sizeof parts);
            h = (h ^ parts[0]) * 1099511628211u;
            h = (h ^ parts[1]) * 1099511628211u;
        }
        return std::vector<std::string>{std::to_string(h)};
    };
    auto forward = [&](const QProg &prog) {
        return [&, prog] {
            CPUQVM<double> qvm;
            qvm.run_program(prog, 1, NoiseModel());
            return state_hash(qvm);
        };
    };
    std::vector<LookingCall> cases = {
        {"forward, runs on the low qubits (prepared)",
         [&] {
             CPUQVM<double> qvm;
             qvm.run_program(low, 1, NoiseModel());
             return state_bits(qvm);
         },
         1, work(18, 1, 0)}, // fused: at least the last H
        {"expectation, runs on the low qubits (prepared)",
         [&] { return std::vector<std::string>{exact(expval_pauli_operator_on_prog(low, op, 1, NoiseModel(), 4, "CPU"))}; },
         1, work(18, 1, 0)},
        {"expectation, dense gates on the low qubits (unprepared)",
         [&] {
             return std::vector<std::string>{exact(expval_pauli_operator_on_prog(dense_low, op, 1, NoiseModel(), 4, "CPU"))};
         },
         1, 40 * work(17, 4, 0) + work(17, 1, 0)},
        // Two threads take the programs; the calling thread's looks count its own,
        // and which programs it takes depends on timing.
        {"batch of long programs across threads",
         [&] { return numbers(exact_batch_values(batch, op16, 2, BatchThreads::across_programs)); }, 2, 0},
        {"expectation, dense gates on the high qubits",
         [&] {
             return std::vector<std::string>{
                 exact(expval_pauli_operator_on_prog(dense_high, op21, 1, NoiseModel(), 4, "CPU"))};
         },
         1, work(21, 1, 0) + work(21, 5, 0)},
        {"expectation, dense gates on the high qubits, plain kernels",
         [&] {
             set_vector_kernels_enabled(false);
             struct Restore {
                 ~Restore() { set_vector_kernels_enabled(true); }
             } restore_vector;
             return std::vector<std::string>{
                 exact(expval_pauli_operator_on_prog(dense_high, op21, 1, NoiseModel(), 4, "CPU"))};
         },
         1, work(21, 1, 0) + work(21, 5, 0)},
        {"forward, a controlled dense gate on 3 targets", forward(dense3), 1,
         work(24, 1, 0) + work(24, 3, 1) + work(24, 2, 3)},
        {"forward, a controlled dense gate on 5 targets", forward(dense5), 1, work(22, 1, 0) + work(22, 5, 1)},
        {"forward, a controlled dense gate on 8 targets", forward(dense8), 1, work(19, 1, 0) + work(19, 8, 1)},
        {"forward, a controlled dense gate on 10 targets", forward(dense10), 1, work(17, 1, 0) + work(17, 10, 1)},
        {"forward, one- and two-target gates on the high qubits", forward(small_high), 1, small_high_work},
    };
    for (const LookingCall &c : cases)
        expect_bounded_looks(c);
}

// A parallel region of the caller's own is a loop whose safe points stay quiet:
// large gates applied there, on the thread whose check says stop, apply in full
// and throw nothing (an exception may not leave the region).
TEST(Cancellation, LargeGatesInACallersParallelRegionApplyInFull)
{
    constexpr std::uint64_t n = 21;
    std::mt19937_64 rng(43);
    const auto flat = [](const QMatrixXcd &m) {
        FlatMatrix f;
        for (Eigen::Index r = 0; r < m.rows(); ++r)
            for (Eigen::Index c = 0; c < m.cols(); ++c)
                f.push_back(m(r, c));
        return f;
    };
    const FlatMatrix five = flat(TestSupport::haar_unitary(32, rng));
    const FlatMatrix six = flat(TestSupport::haar_unitary(64, rng));
    const FlatMatrix eight = flat(TestSupport::haar_unitary(256, rng));
    std::normal_distribution<double> gauss;
    std::vector<std::complex<double>> start(std::size_t{1} << n);
    for (auto &a : start)
        a = {gauss(rng), gauss(rng)};
    // Each gate is more than a few ms of work: 2^25 and more.
    const auto apply_all = [&](QStateCPU<double> &state) {
        state.qubits_num = n;
        state.amplitudes = start;
        state.apply_multi_gate({16, 17, 18, 19, 20}, five, false);
        state.apply_multi_gate({10, 11, 12, 13, 14, 15}, six, false);
        state.apply_controlled_multi_gate({16, 17, 18, 19, 20}, {0}, five, true);
        state.apply_controlled_multi_gate({8, 9, 10, 11, 12, 13, 14, 15}, {0}, eight, false);
    };
    QStateCPU<double> reference;
    apply_all(reference);

    QStateCPU<double> state;
    bool thrown = false;
    int looks = 0;
#pragma omp parallel num_threads(2)
    if (omp_get_thread_num() == 0) {
        CountingCheck stop{0, 1};
        StopCheckScope scope(&CountingCheck::check, &stop, microseconds(0));
        try {
            apply_all(state);
        } catch (const OperationCancelled &) {
            thrown = true;
        }
        looks = stop.calls;
    }
    EXPECT_FALSE(thrown);
    EXPECT_EQ(looks, 0);
    EXPECT_TRUE(state.amplitudes == reference.amplitudes);
}

TEST(Cancellation, AWaitForABusyLockStopsAtItsSafePoints)
{
    ForkSafeMutex busy;
    std::unique_lock<ForkSafeMutex> held(busy);
    std::exception_ptr stopped;
    int looks = 0;
    // The waiting thread's check says stop at its second look; the lock stays busy.
    std::thread([&] {
        CountingCheck check{0, 2};
        StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
        try {
            lock_at_safe_points(busy);
        } catch (...) {
            stopped = std::current_exception();
        }
        looks = check.calls;
    }).join();
    ASSERT_TRUE(stopped);
    EXPECT_THROW(std::rethrow_exception(stopped), OperationCancelled);
    EXPECT_EQ(looks, 2);
    // Freed meanwhile, it is taken at once, without a look.
    held.unlock();
    bool taken = false;
    std::thread([&] {
        CountingCheck check{0, 1};
        StopCheckScope scope(&CountingCheck::check, &check, microseconds(0));
        lock_at_safe_points(busy);
        taken = check.calls == 0;
        busy.unlock();
    }).join();
    EXPECT_TRUE(taken);
}

// A sum over groups taken in pieces between looks adds the same terms in the same
// order as one taken at once: the same bits for every thread count, looks or not.
TEST(Cancellation, GroupSumsKeepTheirBitsWithLooks)
{
    constexpr std::uint64_t kQubits = 23;
    std::vector<double> x(std::uint64_t{1} << kQubits);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (double &v : x)
        v = uniform(rng);
    struct Sum {
        double value = 0;
        Sum &operator+=(const Sum &s)
        {
            value += s.value;
            return *this;
        }
    };
    // Runs of one group, of 16 and a single run per slice.
    for (const std::uint64_t qubit : {std::uint64_t{0}, std::uint64_t{4}, kQubits - 1}) {
        SCOPED_TRACE(qubit);
        const GroupLayout pairs = group_layout(kQubits, std::uint64_t{1} << qubit, 0);
        const std::uint64_t other = std::uint64_t{1} << qubit;
        const auto sum = [&](unsigned threads) {
            const Sum s = sum_over_groups<Sum>(pairs, threads, 2, [&](Sum &acc, std::uint64_t base, std::uint64_t n) {
                for (std::uint64_t j = 0; j < n; ++j)
                    acc.value += x[base + j] * 0.7 - x[base + j + other] / 3.0;
            });
            return exact(s.value);
        };
        const std::string plain = sum(1);
        CountingCheck never{0, 0};
        for (const unsigned threads : {1u, 2u, 3u, 4u}) {
            EXPECT_EQ(sum(threads), plain) << threads << " threads";
            const std::uint64_t work = testing_hooks::kernel_work();
            StopCheckScope scope(&CountingCheck::check, &never, microseconds(0));
            EXPECT_EQ(sum(threads), plain) << threads << " threads, with looks";
            if (threads == 1) {
                EXPECT_EQ(testing_hooks::kernel_work() - work, 2 * pairs.count);
            }
        }
        EXPECT_GT(never.calls, 0);
    }
}

// The passes over a whole state look as they go too: on 25 qubits a sum over the
// state, its clearing, a measurement's weights or collapse, a Kraus operator's
// weight or a pass of the gradient's blocks is 2^25 of work, twice the bound of
// CallsLookAfterBoundedWork. Each call counts at least the work it must do
// (so that no looking pass goes uncounted), looks after at most 2^24 of it, stops
// soon from a look halfway, and gives the same bits afterwards.
TEST(Cancellation, StatePassesLookAfterBoundedWork)
{
    constexpr qsize_t kQubits = 25;
    constexpr std::uint64_t kPass = std::uint64_t{1} << kQubits;
    // A state with weight on both values of the qubits the terms read, so that
    // every term has a value of its own: each gate is at least one pass, counted
    // as it goes.
    QProg one_gate;
    one_gate << ry_gate(kQubits - 1, 0.7) << ry_gate(0, 1.1);
    // A diagonal sum and two sums over pairs, with contiguous and scattered halves.
    const PauliOperator three = PauliOperator::from_terms({{"Z0 Z24", 0.7}, {"X24", -0.4}, {"Y3 X24", 0.25}});
    // Readout errors alone: the state is run once per term, and its outcome
    // probabilities summed before the shots are drawn. Every qubit measured in
    // order sums each outcome on its own; two qubits out of order
    // are summed amplitude by amplitude.
    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    const PauliOperator z_terms = PauliOperator::from_terms({{"Z0 Z24", 0.7}, {"Z24", -0.4}});
    QProg every_measured = one_gate;
    for (qsize_t q = 0; q < kQubits; ++q)
        every_measured.append_measure(QMeasure(q, q));
    QProg two_measured = one_gate;
    two_measured.append_measure(QMeasure(kQubits - 1, 0));
    two_measured.append_measure(QMeasure(0, 1));
    // The shots of every call draw the same numbers; the engines seed themselves
    // again after the test.
    struct SeededShots {
        ~SeededShots() { testing_hooks::start_engines_afresh(); }
        double operator()(const QProg &prog, const PauliOperator &op, const NoiseModel &noise,
                          std::uint64_t shots = 8) const
        {
            random_engine().seed(7);
            readout_engine_cpu().seed(8);
            return expval_pauli_operator_on_prog(prog, op, shots, noise, 4, "CPU");
        }
    } seeded_shots;
    // A measurement followed by a gate on its qubit: every shot walks the program,
    // and the measurement sums the weights of its outcomes, then collapses the state.
    QProg walked;
    walked << ry_gate(kQubits - 1, 0.7);
    walked.append_measure(QMeasure(kQubits - 1, 0));
    walked << h_gate(kQubits - 1);
    const auto walked_counts = [&] {
        random_engine().seed(9);
        CPUQVM<double> qvm;
        qvm.copy_final_state = false;
        qvm.run_program(walked, 1, NoiseModel());
        std::vector<std::string> counts;
        for (const auto &[key, times] : qvm.result.counts)
            counts.push_back(key + ":" + std::to_string(times));
        std::sort(counts.begin(), counts.end());
        return counts;
    };
    // Amplitude damping after the RY on the top qubit: a Kraus node weighs each of
    // its two operators on the whole state, then applies the one drawn; the
    // measurement walks after it. On 24 qubits a pass is the bound itself, so only
    // looks inside the passes keep two of them apart.
    constexpr qsize_t kNoisyQubits = 24;
    constexpr std::uint64_t kNoisyPass = std::uint64_t{1} << kNoisyQubits;
    NoiseModel damping;
    {
        const double gamma = 0.3;
        damping.add_single_qubit_error(
            RY_GATE, {QuantumError::kraus({{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}})},
            static_cast<int>(kNoisyQubits - 1));
    }
    QProg damped;
    damped << ry_gate(kNoisyQubits - 1, 0.7);
    damped.append_measure(QMeasure(kNoisyQubits - 1, 0));
    const PauliOperator z_top = PauliOperator::from_terms({{"Z23", 0.7}});
    VariationalQuantumCircuit ansatz;
    ansatz.set_Param({1});
    ansatz << make_variational_ry(kQubits - 1, ansatz.Param({0}));
    const std::vector<double> angle = {0.3};
    // Three terms: lambda = H psi counts its work at its looks, and what is left at
    // the end of each slice.
    const Hamiltonian three_h = Hamiltonian::from_terms({{"Z24", 0.7}, {"X24 Z1", -0.4}, {"Y24 X2", 0.3}});

    const std::vector<LookingCall> cases = {
        // Clearing the state, the two gates, then a sum per term.
        {"expectation of three terms",
         [&] {
             return std::vector<std::string>{
                 exact(expval_pauli_operator_on_prog(one_gate, three, 1, NoiseModel(), 4, "CPU"))};
         },
         1, (1 + 2 + 3) * kPass},
        // Per term: clearing the state, the two gates, the probabilities.
        {"noisy expectation, every qubit measured",
         [&] { return std::vector<std::string>{exact(seeded_shots(every_measured, z_terms, readout))}; },
         1, 2 * (1 + 2 + 1) * kPass},
        {"noisy expectation, two qubits measured out of order",
         [&] { return std::vector<std::string>{exact(seeded_shots(two_measured, z_terms, readout))}; },
         1, 2 * (1 + 2 + 1) * kPass},
        // One shot: clearing the state, the RY, the measurement's two passes and the
        // gate after it.
        {"program with a measurement, walked", walked_counts, 1, (1 + 1 + 2 + 1) * kPass},
        // One shot: clearing the state, the RY, the two weights and the operator
        // drawn, the measurement's two passes.
        {"noisy expectation, amplitude damping",
         [&] { return std::vector<std::string>{exact(seeded_shots(damped, z_top, damping, 1))}; },
         1, (1 + 1 + 3 + 2) * kNoisyPass},
        // Clearing psi, the forward pass, lambda = H psi (one pass per term), then the
        // backward pass over both states.
        {"gradient",
         [&] {
             const auto r = ansatz.get_gradients(angle.data(), angle.size(), three_h);
             return std::vector<std::string>{exact(r.gradients().at(0))};
         },
         1, (1 + 1 + 3 + 2) * kPass},
    };
    for (const LookingCall &c : cases)
        expect_bounded_looks(c);
}

} // namespace
