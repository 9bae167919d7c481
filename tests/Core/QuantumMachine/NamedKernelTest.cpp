// The named kernels of QStateCPU against the dispatchers that route to them: for
// every row of the dispatch tables, each gate type of the row through the dispatcher
// and the row's kernel called directly give the same state bit for bit, plain and
// controlled, with and without dagger, on one thread and on several, with the AVX2
// forms and without. (The dispatchers themselves are checked against dense
// references in GateKernelTest and MultiGateTest.)

#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include <gtest/gtest.h>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using Amplitudes = std::vector<std::complex<double>>;
using State = QStateCPU<double>;

// Each of the `entries` values gets independent standard normal real and imaginary parts. Every
// row gets a random matrix, even rows such as apply_x whose kernels take none, because only
// dispatcher and kernel are compared with each other.
FlatMatrix random_matrix(std::size_t entries, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    FlatMatrix m(entries);
    for (auto &e : m)
        e = {gauss(rng), gauss(rng)};
    return m;
}

// set_init_state loads the given amplitudes, so the two states in expect_same start from the same
// vector.
State state_of(std::uint64_t qubits, const Amplitudes &amplitudes)
{
    State s;
    s.set_init_state(qubits, amplitudes);
    return s;
}

bool bitwise_equal(const Amplitudes &a, const Amplitudes &b)
{
    // The sizes are compared first so that memcmp never reads past the shorter vector. Comparing
    // raw bytes is stricter than ==: +0.0 and -0.0 count as different, which is what "bit for bit"
    // means in these tests.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

/// The OpenMP maximum and the AVX2 forms of the one- and two-target kernels, for one scope.
class KernelScope {
public:
    // The previous OpenMP maximum is saved before it is changed. Both switches, the one for the
    // one- and two-target kernels and the one for the multi-target kernels, are set together.
    KernelScope(int threads, bool vector) : saved_(omp_get_max_threads())
    {
        omp_set_num_threads(threads);
        set_gate_vector_kernels_enabled(vector);
        set_vector_kernels_enabled(vector);
    }
    // Restores the saved OpenMP maximum, but turns both switches back on rather than restoring
    // what they were before the scope.
    ~KernelScope()
    {
        omp_set_num_threads(saved_);
        set_gate_vector_kernels_enabled(true);
        set_vector_kernels_enabled(true);
    }

private:
    int saved_;
};

/// A kernel called directly: targets, controls (empty for the plain kernel), matrix, dagger.
using Kernel = std::function<void(State &, const StateQubits &, const StateQubits &, const FlatMatrix &, bool)>;

// One row of a dispatch table: the kernel name for failure messages, the gate type codes the
// dispatcher routes to it, and plain and controlled wrappers. The wrappers share the Kernel
// signature so that every row is driven by the same loop. Arguments that a kernel does not take
// are ignored.
struct Row {
    const char *kernel;
    std::vector<int> types;
    Kernel plain, controlled;
};

std::vector<Row> one_target_rows()
{
    // Only the first listed target is used; one-target kernels take a single qubit number.
    const auto t0 = [](const StateQubits &t) { return t[0]; };
    return {
        {"apply_x", {PAULI_X_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_x(t0(t)); },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_x(t0(t), c);
         }},
        {"apply_y", {PAULI_Y_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_y(t0(t)); },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_y(t0(t), c);
         }},
        {"apply_z", {PAULI_Z_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_z(t0(t)); },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_z(t0(t), c);
         }},
        {"apply_h", {HADAMARD_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_h(t0(t)); },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_h(t0(t), c);
         }},
        {"apply_s", {S_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool d) { s.apply_s(t0(t), d); },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool d) {
             s.apply_controlled_s(t0(t), c, d);
         }},
        {"apply_phase", {T_GATE, P_GATE, U1_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &m, bool d) {
             s.apply_phase(t0(t), m, d);
         },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &m, bool d) {
             s.apply_controlled_phase(t0(t), c, m, d);
         }},
        {"apply_diagonal", {Z_HALF_PI, RZ_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &m, bool d) {
             s.apply_diagonal(t0(t), m, d);
         },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &m, bool d) {
             s.apply_controlled_diagonal(t0(t), c, m, d);
         }},
        {"apply_one_qubit_matrix",
         {P0_GATE, P1_GATE, X_HALF_PI, Y_HALF_PI, RX_GATE, RY_GATE, RPHI_GATE, U2_GATE, U3_GATE, U4_GATE, ORACLE_GATE},
         [=](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &m, bool d) {
             s.apply_one_qubit_matrix(t0(t), m, d);
         },
         [=](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &m, bool d) {
             s.apply_controlled_one_qubit_matrix(t0(t), c, m, d);
         }},
    };
}

// The matrix kernels share one signature and are turned into rows by with_matrix. CNOT, CZ and
// SWAP are written out because their kernels take no matrix and no dagger flag.
std::vector<Row> two_target_rows()
{
    using Plain2 = void (State::*)(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
    using Controlled2 =
        void (State::*)(std::uint64_t, std::uint64_t, const StateQubits &, const FlatMatrix &, bool);
    // The member pointers are captured by value, so the returned lambdas stay valid after
    // with_matrix returns.
    const auto with_matrix = [](const char *name, std::vector<int> types, Plain2 plain, Controlled2 controlled) {
        return Row{name, std::move(types),
                   [plain](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &m, bool d) {
                       (s.*plain)(t[0], t[1], m, d);
                   },
                   [controlled](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &m, bool d) {
                       (s.*controlled)(t[0], t[1], c, m, d);
                   }};
    };
    return {
        {"apply_cnot", {CNOT_GATE},
         [](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_cnot(t[0], t[1]); },
         [](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_cnot(t[0], t[1], c);
         }},
        {"apply_cz", {CZ_GATE},
         [](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_cz(t[0], t[1]); },
         [](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_cz(t[0], t[1], c);
         }},
        {"apply_swap", {SWAP_GATE},
         [](State &s, const StateQubits &t, const StateQubits &, const FlatMatrix &, bool) { s.apply_swap(t[0], t[1]); },
         [](State &s, const StateQubits &t, const StateQubits &c, const FlatMatrix &, bool) {
             s.apply_controlled_swap(t[0], t[1], c);
         }},
        with_matrix("apply_cu", {CU_GATE}, &State::apply_cu, &State::apply_controlled_cu),
        with_matrix("apply_cp", {CP_GATE}, &State::apply_cp, &State::apply_controlled_cp),
        with_matrix("apply_iswap", {ISWAP_GATE}, &State::apply_iswap, &State::apply_controlled_iswap),
        with_matrix("apply_sqiswap", {SQISWAP_GATE}, &State::apply_sqiswap, &State::apply_controlled_sqiswap),
        with_matrix("apply_two_qubit_matrix",
                    {P00_GATE, P11_GATE, MS_GATE, RYY_GATE, RXX_GATE, RZZ_GATE, RZX_GATE, ORACLE_GATE},
                    &State::apply_two_qubit_matrix, &State::apply_controlled_two_qubit_matrix),
    };
}

/// Runs `dispatch` and `kernel` on copies of one random state; both must agree bit for bit.
void expect_same(const char *what, std::uint64_t qubits, std::mt19937_64 &rng,
                 const std::function<void(State &)> &dispatch, const std::function<void(State &)> &kernel)
{
    // Every call draws a fresh state from the shared rng, so successive cases do not reuse
    // amplitudes.
    const Amplitudes psi = TestSupport::random_amplitudes(qubits, rng);
    State a = state_of(qubits, psi), b = state_of(qubits, psi);
    dispatch(a);
    kernel(b);
    EXPECT_TRUE(bitwise_equal(a.amplitudes, b.amplitudes)) << what;
    // Without this check, a dispatcher and a kernel that both left the state untouched would pass
    // the first expectation.
    EXPECT_FALSE(bitwise_equal(a.amplitudes, psi)) << what << ": the state did not change";
}

struct Setting {
    std::uint64_t qubits; // 11 qubits: 1024 one-target groups, past the one-thread limit
    int threads;
    bool vector;
};
// A small register on one thread, then 11 qubits on four threads with the AVX2 forms and without
// them.
const Setting kSettings[] = {{6, 1, true}, {11, 4, true}, {11, 4, false}};

TEST(NamedKernels, OneTargetRowsEqualTheirDispatcher)
{
    std::mt19937_64 rng(2024);
    for (const Setting &setting : kSettings) {
        // The scope is applied per setting, so all rows and types of one setting run under the
        // same thread count and kernel choice.
        KernelScope scope(setting.threads, setting.vector);
        for (const Row &row : one_target_rows())
            for (int type : row.types)
                for (bool dagger : {false, true})
                    for (std::uint64_t target : {std::uint64_t{0}, std::uint64_t{3}, setting.qubits - 1}) {
                        const FlatMatrix m = random_matrix(4, rng);
                        // The controls never include the target. Target 3 gets {1, 2}; every other
                        // target (0, 5 or 10) gets {4, 2}.
                        const StateQubits targets = {target}, controls = {target == 3 ? 1u : 4u, 2u};
                        const std::string what = std::string(row.kernel) + " type " + std::to_string(type) +
                                                 " target " + std::to_string(target) + (dagger ? " dagger" : "") +
                                                 " on " + std::to_string(setting.qubits) + " qubits";
                        // The dispatcher gets the type code and chooses the kernel itself. The
                        // direct call passes an empty control list to the plain wrapper.
                        expect_same(what.c_str(), setting.qubits, rng,
                                    [&](State &s) { s.apply_single_gate(target, m, dagger, type); },
                                    [&](State &s) { row.plain(s, targets, {}, m, dagger); });
                        expect_same((what + " controlled").c_str(), setting.qubits, rng,
                                    [&](State &s) { s.apply_controlled_single_gate(target, controls, m, dagger, type); },
                                    [&](State &s) { row.controlled(s, targets, controls, m, dagger); });
                    }
    }
}

TEST(NamedKernels, TwoTargetRowsEqualTheirDispatcher)
{
    std::mt19937_64 rng(2025);
    for (const Setting &setting : kSettings) {
        KernelScope scope(setting.threads, setting.vector);
        for (const Row &row : two_target_rows())
            for (int type : row.types)
                for (bool dagger : {false, true})
                    for (const StateQubits &targets : {StateQubits{0, 1}, StateQubits{4, 0}, StateQubits{2, 5}}) {
                        const FlatMatrix m = random_matrix(16, rng);
                        // Qubit 3 is in none of the three target pairs.
                        const StateQubits controls = {3};
                        const std::string what = std::string(row.kernel) + " type " + std::to_string(type) +
                                                 " targets " + std::to_string(targets[0]) + "," +
                                                 std::to_string(targets[1]) + (dagger ? " dagger" : "") + " on " +
                                                 std::to_string(setting.qubits) + " qubits";
                        expect_same(what.c_str(), setting.qubits, rng,
                                    [&](State &s) { s.apply_double_gate(targets[0], targets[1], m, dagger, type); },
                                    [&](State &s) { row.plain(s, targets, {}, m, dagger); });
                        expect_same((what + " controlled").c_str(), setting.qubits, rng,
                                    [&](State &s) {
                                        s.apply_controlled_double_gate(targets[0], targets[1], controls, m, dagger,
                                                                       type);
                                    },
                                    [&](State &s) { row.controlled(s, targets, controls, m, dagger); });
                    }
    }
}

TEST(NamedKernels, MultiTargetKernelsEqualTheirDispatchers)
{
    using Multi = void (State::*)(const StateQubits &, const FlatMatrix &, bool, const StateQubits &);
    // The multi-target kernels take a control list as their last argument, so a single member
    // pointer serves both the plain and the controlled comparison.
    const struct {
        const char *name;
        Multi kernel;
        std::vector<StateQubits> target_lists; // listed orders, ascending and not
    } rows[] = {
        {"apply_three_qubit_matrix", &State::apply_three_qubit_matrix, {{0, 1, 2}, {5, 0, 2}, {2, 6, 3}}},
        {"apply_four_qubit_matrix", &State::apply_four_qubit_matrix, {{0, 1, 2, 3}, {6, 1, 4, 0}, {2, 3, 5, 4}}},
        {"apply_five_qubit_matrix", &State::apply_five_qubit_matrix, {{0, 1, 2, 3, 4}, {6, 0, 5, 2, 1}}},
    };
    std::mt19937_64 rng(2026);
    // Each count runs on a small register and on a larger one, under four threads.
    for (std::uint64_t qubits : {8u, 13u}) // 13 qubits: more than 512 groups for every count
        for (bool vector : {true, false}) {
            KernelScope scope(4, vector);
            for (const auto &row : rows)
                for (const StateQubits &targets : row.target_lists)
                    for (bool dagger : {false, true}) {
                        // The matrix holds 4^k entries: 64 for three targets, 256 for four, 1024
                        // for five.
                        const FlatMatrix m = random_matrix(std::size_t{1} << (2 * targets.size()), rng);
                        // Qubit 7 is in none of the target lists; on 8 qubits it is the highest
                        // qubit.
                        const StateQubits controls = {7};
                        const std::string what = std::string(row.name) + " first target " +
                                                 std::to_string(targets[0]) + (dagger ? " dagger" : "") + " on " +
                                                 std::to_string(qubits) + " qubits";
                        // The controlled dispatcher is compared with every kernel in both vector
                        // settings, since it is expected to reach the named kernel either way.
                        expect_same((what + " controlled").c_str(), qubits, rng,
                                    [&](State &s) { s.apply_controlled_multi_gate(targets, controls, m, dagger); },
                                    [&](State &s) { (s.*row.kernel)(targets, m, dagger, controls); });
                        // Without AVX2 and FMA apply_multi_gate takes the plain kernel itself.
                        if (!vector)
                            expect_same(what.c_str(), qubits, rng,
                                        [&](State &s) { s.apply_multi_gate(targets, m, dagger); },
                                        [&](State &s) { (s.*row.kernel)(targets, m, dagger, {}); });
                    }
        }
}

TEST(NamedKernels, MultiTargetKernelsRefuseAnotherTargetCount)
{
    // Six qubits; init_state leaves amplitude 0 equal to 1, which the last check relies on.
    State s;
    s.qubits_num = 6;
    s.init_state();
    // Four targets' worth of entries matches the number of targets actually given, so the expected
    // messages concern the target count and not the matrix size.
    const FlatMatrix m(256, {1.0, 0.0});
    TestSupport::expect_failure<std::runtime_error>(
        [&] { s.apply_three_qubit_matrix({0, 1, 2, 3}, m, false, {}); },
        "QStateCPU::apply_three_qubit_matrix: 3 target qubits needed, 4 given.");
    // A non-empty control list does not change the refusal: the target count is still wrong.
    TestSupport::expect_failure<std::runtime_error>(
        [&] { s.apply_five_qubit_matrix({0, 1, 2, 3}, m, false, {5}); },
        "QStateCPU::apply_five_qubit_matrix: 5 target qubits needed, 4 given.");
    // The kernels check what the dispatchers check: a qubit past the state.
    TestSupport::expect_failure<std::runtime_error>([&] { s.apply_cnot(0, 6); },
                                                    "qubit 6 is out of range for a state of 6 qubits.");
    // A target far past the register is refused with the same message form as the CNOT case above.
    TestSupport::expect_failure<std::runtime_error>([&] { s.apply_x(9); },
                                                    "qubit 9 is out of range for a state of 6 qubits.");
    // Only amplitude 0 is checked; it is still 1 after the four refused calls.
    EXPECT_EQ(s.amplitudes[0], std::complex<double>(1.0, 0.0));
}

} // namespace
