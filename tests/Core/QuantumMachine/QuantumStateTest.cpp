// Node processing on the state: gates with their own and inherited dagger and
// controls, Kraus nodes chosen by one draw, measurements with readout errors.
// References are dense: the reference gate matrices of DenseReference.h applied
// to a plain amplitude vector.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dense_reference;
using Amplitudes = std::vector<std::complex<double>>;
using CpuState = QuantumState<QStateCPU<double>>;

using TestSupport::random_amplitudes;

/// `u` (index bit j on u_qubits[j]) applied to `psi` where every control is 1.
Amplitudes apply_dense(const Amplitudes &psi, const QMatrixXcd &u, const Qubits &u_qubits, const Qubits &controls)
{
    // Starts from zeros and accumulates with +=, because several input indices can add to the same
    // output index when u mixes basis states.
    Amplitudes out(psi.size());
    for (std::uint64_t i = 0; i < psi.size(); ++i) {
        // With an empty control list, all_of is true, so every index is active. The control check
        // looks only at the bits of i and does not exclude qubits that are also in u_qubits.
        const bool active = std::all_of(controls.begin(), controls.end(), [i](qsize_t c) { return (i >> c) & 1; });
        // An inactive index keeps its amplitude unchanged, so the controlled operator acts as the
        // identity outside the all-ones subspace.
        if (!active) {
            out[i] += psi[i];
            continue;
        }
        // col gathers the bits of i at u_qubits into u's column index, and rest is i with those
        // bits cleared. For example, with u_qubits {2,0} and i = 5 (binary 101), bit 0 of col
        // comes from qubit 2 and bit 1 from qubit 0, so col = 3 and rest = 0.
        std::uint64_t col = 0, rest = i;
        for (std::size_t j = 0; j < u_qubits.size(); ++j) {
            col |= ((i >> u_qubits[j]) & 1) << j;
            rest &= ~(std::uint64_t{1} << u_qubits[j]);
        }
        // Each row r of u scatters back onto the same qubits: bit j of r lands on u_qubits[j] on
        // top of rest. With u_qubits {2,0} and r = 1, row = 4.
        for (Eigen::Index r = 0; r < u.rows(); ++r) {
            std::uint64_t row = rest;
            for (std::size_t j = 0; j < u_qubits.size(); ++j)
                row |= ((static_cast<std::uint64_t>(r) >> j) & 1) << u_qubits[j];
            out[row] += u(r, static_cast<Eigen::Index>(col)) * psi[i];
        }
    }
    return out;
}

double max_deviation(const Amplitudes &a, const Amplitudes &b)
{
    // A size mismatch returns infinity, so any EXPECT_LT against a tolerance fails instead of
    // comparing only part of the vectors.
    if (a.size() != b.size())
        return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

double squared_norm(const Amplitudes &v)
{
    double total = 0;
    for (const auto &a : v)
        total += std::norm(a);
    return total;
}

/// The dense matrix of a flat row-major operator.
QMatrixXcd from_flat(const FlatMatrix &flat)
{
    // The dimension is the rounded square root of the entry count, so 4 entries give a 2x2 matrix
    // and 16 give 4x4. Entry (r, c) is read from r*d + c.
    const auto d = static_cast<Eigen::Index>(std::lround(std::sqrt(static_cast<double>(flat.size()))));
    QMatrixXcd m(d, d);
    for (Eigen::Index r = 0; r < d; ++r)
        for (Eigen::Index c = 0; c < d; ++c)
            m(r, c) = flat[static_cast<std::size_t>(r * d + c)];
    return m;
}

FlatMatrix to_flat(const QMatrixXcd &m)
{
    FlatMatrix flat;
    // This is the exact inverse of from_flat: row-major order, so a flat matrix survives the round
    // trip unchanged.
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            flat.push_back(m(r, c));
    return flat;
}

/// A complete set of `count` Kraus operators on `qubits` qubits: the blocks of a
/// random isometry, so that the sum of K^H K is the identity.
std::vector<FlatMatrix> random_channel(std::size_t count, std::size_t qubits, std::mt19937_64 &rng)
{
    // d is the dimension of one operator, for example 2 for one qubit.
    const Eigen::Index d = Eigen::Index{1} << qubits;
    // The columns of a unitary are orthonormal. Its first d columns, cut into count stacked d x d
    // blocks, form an isometry V with V^H V = I, and V^H V is exactly the sum of K_k^H K_k.
    const QMatrixXcd u = random_unitary(d * static_cast<Eigen::Index>(count), rng);
    std::vector<FlatMatrix> ops;
    for (std::size_t k = 0; k < count; ++k)
        ops.push_back(to_flat(u.block(static_cast<Eigen::Index>(k) * d, 0, d, d)));
    return ops;
}

std::string error_of(const std::function<void()> &call)
{
    // Only std::exception is caught. If the call returns normally, the sentinel text makes a
    // comparison with any expected message fail visibly.
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no exception)";
}

void load(CpuState &qs, const Amplitudes &amplitudes)
{
    // The qubit count is log2 of the amplitude count, so the vector must have a power-of-two
    // length: 8 amplitudes load as 3 qubits.
    const auto n = static_cast<std::uint64_t>(std::log2(static_cast<double>(amplitudes.size())));
    qs.state.set_init_state(n, amplitudes);
}

// This is the absolute tolerance for amplitude comparisons and norms. Every dense reference is
// exact up to rounding, so no looser bound is needed.
constexpr double kTight = 1e-12;

// ---------------------------------------------------------------------------
// Gates

struct TypeCase {
    int type;
    // The count of qubits the gate acts on, used both to pick target qubits and to size the
    // ORACLE's random unitary.
    std::size_t targets; // the ORACLE's width; the type's own count otherwise
};

std::vector<double> random_parameters(int type, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    std::vector<double> p(gate_parameter_count(type));
    for (auto &x : p)
        x = angle(rng);
    return p;
}

TEST(QuantumStateGate, EveryTypeMatchesTheDenseReferenceUnderDaggerAndControls)
{
    std::vector<TypeCase> cases;
    // One-target types are taken over a contiguous range of type values, skipping 12. Two-target
    // types come from the next range, skipping MS_GATE. ORACLE is added in widths 1 to 4, and
    // TOFFOLI is added last.
    for (int t = P0_GATE; t <= U4_GATE; ++t)
        if (t != 12)
            cases.push_back({t, 1});
    for (int t = P00_GATE; t <= SWAP_GATE; ++t)
        if (t != MS_GATE)
            cases.push_back({t, 2});
    for (std::size_t width = 1; width <= 4; ++width)
        cases.push_back({ORACLE_GATE, width});
    cases.push_back({TOFFOLI_GATE, 3});

    constexpr std::uint64_t n = 7;
    std::mt19937_64 rng(11);
    for (const auto &c : cases) {
        for (int trial = 0; trial < 8; ++trial) {
            // Own controls, inherited controls (possibly the same qubits) and the
            // four dagger combinations in turn.
            const Qubits picked = random_distinct_qubits(c.targets + 3, n, rng);
            // picked holds targets + 3 distinct qubits. The first c.targets become targets, the
            // next trial % 3 (0, 1 or 2) become own controls, and the last one stays free for an
            // inherited control, so these never collide by accident.
            const Qubits targets(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(c.targets));
            const Qubits own_controls(picked.begin() + static_cast<std::ptrdiff_t>(c.targets),
                                      picked.begin() + static_cast<std::ptrdiff_t>(c.targets) + trial % 3);
            Qubits inherited;
            // On trials with trial % 4 equal to 2 or 3, the last picked qubit is inherited.
            if (trial % 4 >= 2)
                inherited = {picked.back()};
            // On trial % 4 == 3, an own control is also inherited, so the gate must treat a qubit
            // listed as both kinds of control as a single condition.
            if (trial % 4 == 3 && !own_controls.empty())
                inherited.push_back(own_controls.front());
            // Across trials 0 to 7, bit 0 gives the own dagger and bit 2 the inherited one,
            // covering (0,0), (1,0), (0,1) and (1,1).
            const bool own_dagger = trial & 1, inherited_dagger = (trial >> 2) & 1;

            QMatrixXcd u;
            QGate gate;
            if (c.type == ORACLE_GATE) {
                u = random_unitary(Eigen::Index{1} << c.targets, rng);
                gate = QGate(u, targets);
            } else {
                const auto p = random_parameters(c.type, rng);
                u = reference_matrix(c.type, p);
                gate = QGate(c.type, targets, p);
            }
            gate.set_control(own_controls).set_dagger(own_dagger);
            // Two daggers cancel, so the reference is adjointed only when exactly one of them is
            // set.
            if (own_dagger != inherited_dagger)
                u.adjointInPlace();
            // The expected control set is the plain concatenation. Duplicates are harmless in
            // apply_dense because all_of tests each bit separately.
            Qubits all_controls = own_controls;
            all_controls.insert(all_controls.end(), inherited.begin(), inherited.end());

            CpuState qs;
            const Amplitudes psi = random_amplitudes(n, rng);
            // The inherited dagger and controls are placed on the processor itself, as a walk
            // through enclosing circuits would leave them, before the gate is processed.
            load(qs, psi);
            qs.dagger = inherited_dagger;
            qs.controls = inherited;
            qs.process_gate(gate);

            // native_bit_order maps the reference matrix's index bits to the target qubits for
            // this type, so the dense check reads the matrix in the same convention the gate uses.
            const Amplitudes expected = apply_dense(psi, u, native_bit_order(c.type, targets), all_controls);
            EXPECT_LT(max_deviation(qs.state.amplitudes, expected), kTight)
                << gate_type_to_name.at(c.type) << " width " << c.targets << " trial " << trial;
            EXPECT_EQ(qs.controls, inherited); // the gate does not touch the walk
        }
    }
}

TEST(QuantumStateGate, ToffoliFlipsItsTargetForEveryOrderOfItsQubits)
{
    constexpr std::uint64_t n = 6;
    struct Extra {
        Qubits own, inherited;
        bool dagger;
    };
    // The four extras are: none; an own control; an inherited control with dagger (TOFFOLI is its
    // own inverse, so the dagger changes nothing); and own control 4 inherited again alongside 1.
    const std::vector<Extra> extras = {{{}, {}, false}, {{4}, {}, false}, {{}, {1}, true}, {{4}, {1, 4}, false}};
    // {0, 2, 5} starts sorted, so next_permutation walks through all six assignments of the two
    // controls and the target.
    Qubits three = {0, 2, 5};
    std::mt19937_64 rng(12);
    int orders = 0;
    do {
        ++orders;
        const qsize_t c0 = three[0], c1 = three[1], t = three[2];
        for (const auto &extra : extras) {
            CpuState qs;
            const Amplitudes psi = random_amplitudes(n, rng);
            load(qs, psi);
            qs.controls = extra.inherited;
            qs.process_gate(QGate(TOFFOLI_GATE, {c0, c1, t}, extra.own, {}).set_dagger(extra.dagger));

            // A permutation: the amplitude of i moves to i with t flipped when every control is 1.
            Qubits all = {c0, c1};
            all.insert(all.end(), extra.own.begin(), extra.own.end());
            all.insert(all.end(), extra.inherited.begin(), extra.inherited.end());
            Amplitudes expected(psi.size());
            for (std::uint64_t i = 0; i < psi.size(); ++i) {
                const bool fire = std::all_of(all.begin(), all.end(), [i](qsize_t q) { return (i >> q) & 1; });
                // TOFFOLI is a permutation, so each amplitude is moved rather than summed. Every
                // index is written exactly once because the flip of t is its own inverse.
                expected[fire ? i ^ (std::uint64_t{1} << t) : i] = psi[i];
            }
            EXPECT_LT(max_deviation(qs.state.amplitudes, expected), kTight)
                << "TOFFOLI(" << c0 << "," << c1 << "," << t << ") with " << extra.own.size() << " own and "
                << extra.inherited.size() << " inherited controls";
        }
    } while (std::next_permutation(three.begin(), three.end()));
    // This confirms that the loop visited all six orders and did not stop early.
    EXPECT_EQ(orders, 6);
}

TEST(QuantumStateGate, WalkCombinesCircuitMarksWithTheGate)
{
    // Through process_circuit: the circuit's dagger and controls reach the gate.
    constexpr std::uint64_t n = 4;
    std::mt19937_64 rng(13);
    const QMatrixXcd s = reference_matrix(S_GATE, {});
    struct Case {
        std::string name;
        QCircuit circuit;
        Qubits walk_controls; // set on the processor before the walk
        QMatrixXcd u;
        Qubits u_qubits, controls;
    };
    QCircuit daggered_s;
    // S daggered inside a circuit that is itself daggered: the two daggers cancel, and the
    // expected operator is plain S.
    daggered_s << s_gate(1).dagger();
    daggered_s.toggle_dagger();
    QCircuit controlled_x;
    // Here the own control 1 also appears among the walk controls {1, 3}, so the expected control
    // set is {1, 3} with no extra condition.
    controlled_x << pauli_x_gate(0).control({1});
    QCircuit marked;
    marked << h_gate(2);
    // Controls added to the circuit must reach every gate inside it during the walk.
    marked.add_controls({0, 3});
    const std::vector<Case> cases = {
        {"a daggered S in a daggered circuit is an S", daggered_s, {}, s, {1}, {}},
        {"X(0) controlled by 1 under inherited 1 and 3", controlled_x, {1, 3}, pauli_x(), {0}, {1, 3}},
        {"H(2) in a circuit controlled by 0 and 3", marked, {}, reference_matrix(HADAMARD_GATE, {}), {2}, {0, 3}},
    };
    for (const auto &c : cases) {
        CpuState qs;
        const Amplitudes psi = random_amplitudes(n, rng);
        load(qs, psi);
        qs.controls = c.walk_controls;
        // After the walk, the processor's controls must be back to what was set before it, and the
        // dagger must be cleared. The circuit's marks apply only while its gates are processed.
        qs.process_circuit(c.circuit);
        EXPECT_LT(max_deviation(qs.state.amplitudes, apply_dense(psi, c.u, c.u_qubits, c.controls)), kTight)
            << c.name;
        EXPECT_EQ(qs.controls, c.walk_controls) << c.name;
        EXPECT_FALSE(qs.dagger) << c.name;
    }
}

TEST(QuantumStateGate, RefusedGatesLeaveTheStateAlone)
{
    // The exact line expected on stderr when a qubit is repeated. Cases are compared against it
    // character for character.
    const std::string repeated =
        "QuantumState 37 Hexlume::QuantumState<class Hexlume::QStateCPU<double> >::process_gate "
        "Repeated qubit positions found.\n";
    const std::string no_target =
        "QuantumState 42 Hexlume::QuantumState<class Hexlume::QStateCPU<double> >::process_gate "
        "gate.qubits_num() == 0.\n";
    std::mt19937_64 rng(14);
    const QMatrixXcd u8 = random_unitary(8, rng);
    struct Case {
        std::string name;
        QGate gate;
        Qubits inherited;
        // The field comment says any runtime_error, but the loop below checks for an empty message
        // only that the caught text contains "out of range", and it does not check stderr.
        std::string message; // empty: any std::runtime_error
        std::string error_line;
    };
    const std::vector<Case> cases = {
        {"target among inherited controls", pauli_x_gate(2), {2}, "Repeated qubit positions found.", repeated},
        {"target among own controls", QGate(PAULI_X_GATE, {1}, {1}, {}), {}, "Repeated qubit positions found.",
         repeated},
        {"two-target gate on one qubit", QGate(CNOT_GATE, {1, 1}, {}), {}, "Repeated qubit positions found.",
         repeated},
        {"SWAP target among own controls", QGate(SWAP_GATE, {0, 2}, {2}, {}), {},
         "Repeated qubit positions found.", repeated},
        {"TOFFOLI naming a qubit twice", QGate(TOFFOLI_GATE, {0, 1, 0}, {}), {}, "Repeated qubit positions found.",
         repeated},
        {"ORACLE naming a qubit twice", QGate(u8, {2, 0, 2}), {}, "Repeated qubit positions found.", repeated},
        {"no target", QGate(QMatrixXcd::Identity(1, 1), {}), {}, "gate.qubits_num() == 0.", no_target},
        {"target beyond the state", pauli_x_gate(3), {}, "", ""},
        {"second target beyond the state", cnot_gate(0, 7), {}, "", ""},
        {"own control beyond the state", QGate(HADAMARD_GATE, {0}, {5}, {}), {}, "", ""},
        {"inherited control beyond the state", pauli_x_gate(0), {9}, "", ""},
        {"three targets, one beyond the state", QGate(u8, {0, 1, 3}), {}, "", ""},
        {"TOFFOLI control beyond the state", QGate(TOFFOLI_GATE, {0, 4, 1}, {}), {}, "", ""},
    };
    for (const auto &c : cases) {
        CpuState qs;
        // The state has 3 qubits, so every qubit index from 3 up, such as 3, 4, 5, 7 and 9 below,
        // is beyond it.
        const Amplitudes psi = random_amplitudes(3, rng);
        load(qs, psi);
        qs.controls = c.inherited;
        ::testing::internal::CaptureStderr();
        const std::string message = error_of([&] { qs.process_gate(c.gate); });
        const std::string line = ::testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            EXPECT_TRUE(message.find("out of range") != std::string::npos) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
            EXPECT_EQ(line, c.error_line) << c.name;
        }
        // Refusal must happen before any amplitude changes, whatever the reason for it.
        EXPECT_EQ(qs.state.amplitudes, psi) << c.name;
    }
}

TEST(QuantumStateGate, MarkersChangeNothingWhateverTheirQubits)
{
    std::mt19937_64 rng(15);
    const Amplitudes psi = random_amplitudes(3, rng);
    for (int type : {BARRIER_GATE, MEASURE_GATE, ECHO_GATE, IDLE_GATE}) {
        CpuState qs;
        load(qs, psi);
        // Inherited control 9 is beyond the 3-qubit state. Markers must not even validate it.
        qs.controls = {0, 9};
        // A BARRIER on a qubit that is also an inherited control, or beyond the state.
        EXPECT_NO_THROW(qs.process_gate(QGate(type, {0, 1, 40}, {}))) << type;
        EXPECT_EQ(qs.state.amplitudes, psi) << type;
    }
}

// ---------------------------------------------------------------------------
// Kraus nodes

struct Prediction {
    // The index of the operator the node must pick, and the normalised state that results from it.
    std::size_t chosen;
    Amplitudes state;
};

/// What process_karus must do on `psi` given the next draw of a copy of the
/// shared engine: weights ||K psi||^2 from the dense reference, the first
/// operator of positive weight whose cumulative weight passes draw * total.
Prediction predict_karus(const Amplitudes &psi, const Qubits &qubits, const std::vector<FlatMatrix> &ops,
                         DrawEngine engine)
{
    // Each image is K applied to psi on the node's qubits with no controls, and its weight is its
    // squared norm ||K psi||^2.
    std::vector<Amplitudes> images;
    std::vector<double> weights;
    double total = 0;
    for (const auto &op : ops) {
        images.push_back(apply_dense(psi, from_flat(op), qubits, {}));
        weights.push_back(squared_norm(images.back()));
        total += weights.back();
    }
    // The engine is a by-value copy, so this draw predicts the shared engine's next value without
    // advancing it.
    const double r = canonical_draw(engine) * total;
    std::size_t chosen = ops.size();
    double cumulative = 0;
    // Zero-weight operators are skipped, and chosen keeps the last positive one reached. If
    // rounding leaves r at or past the final cumulative sum, the last positive-weight operator is
    // taken. With weights {0, 1, 0}, any r in [0, 1) gives index 1.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (weights[i] <= 0)
            continue;
        cumulative += weights[i];
        chosen = i;
        if (cumulative > r)
            break;
    }
    Amplitudes state = images[chosen];
    // Dividing by sqrt(weight) renormalises even when the set is incomplete. For example,
    // amplitude damping with gamma 0.35 acting on |1> gives weight 0.35 to K1 and leaves exactly
    // |0>.
    for (auto &a : state)
        a /= std::sqrt(weights[chosen]);
    return {chosen, state};
}

TEST(QuantumStateKarus, OneDrawChoosesByExplicitWeightsInTheAppliedConvention)
{
    std::mt19937_64 rng(21);
    const double gamma = 0.35;
    // Amplitude damping: K1 = sqrt(gamma)|0><1| is not symmetric, so a transposed
    // reading would change both the weight and the state.
    const std::vector<FlatMatrix> damping = {{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}};
    // Row-major flat entries: {0,0,0,1} is |1><1| and {1,0,0,0} is |0><0|. On |0...0>, their
    // weights are 0, 1, 0.
    const std::vector<FlatMatrix> p1_p0_p1 = {{0, 0, 0, 1}, {1, 0, 0, 0}, {0, 0, 0, 1}};
    struct Case {
        std::string name;
        Qubits qubits;
        std::vector<FlatMatrix> ops;
        bool basis_zero; // start from |0...0> instead of a random state
        // Each case defaults to 4 qubits. Only the last case overrides it, with 12.
        std::uint64_t n = 4;
    };
    const std::vector<Case> cases = {
        {"amplitude damping", {1}, damping, false},
        {"three operators on one qubit", {3}, random_channel(3, 1, rng), false},
        {"two qubits listed descending", {2, 0}, random_channel(2, 2, rng), false},
        {"two qubits listed ascending", {1, 3}, random_channel(4, 2, rng), false},
        {"three qubits", {3, 0, 2}, random_channel(2, 3, rng), false},
        {"incomplete set, renormalised", {0}, {{0.5, 0, 0, 0.2}, {0, 0.3, 0.1, 0}}, false},
        {"zero weights first and last", {0}, p1_p0_p1, true},
        // Enough groups for the weights to be summed in slices across threads.
        {"two qubits of a larger state", {9, 4}, random_channel(3, 2, rng), false, 12},
    };
    for (const auto &c : cases) {
        std::vector<int> seen(c.ops.size(), 0);
        for (int trial = 0; trial < 40; ++trial) {
            CpuState qs;
            // The state starts as basis |0...0> and is replaced by a random state unless
            // basis_zero is set.
            Amplitudes psi(std::uint64_t{1} << c.n);
            psi[0] = 1;
            if (!c.basis_zero)
                psi = random_amplitudes(c.n, rng);
            load(qs, psi);
            // This snapshot of the shared engine is taken before the node, so both the prediction
            // and the one-draw check start from the same engine state.
            const DrawEngine before = random_engine();
            const Prediction expected = predict_karus(psi, c.qubits, c.ops, before);

            qs.process_karus(QKarus(c.qubits, c.ops));

            EXPECT_LT(max_deviation(qs.state.amplitudes, expected.state), kTight) << c.name << " trial " << trial;
            EXPECT_NEAR(squared_norm(qs.state.amplitudes), 1.0, kTight) << c.name;
            // Advancing a copy of the snapshot once and comparing it with the shared engine proves
            // the node consumed exactly one draw, no more and none less.
            DrawEngine one_draw = before;
            one_draw();
            EXPECT_TRUE(random_engine() == one_draw) << c.name << ": exactly one draw per node";
            ++seen[expected.chosen];
        }
        // Counts are checked only where the outcome is certain. From |0...0>, the middle operator
        // is the only one with positive weight.
        if (c.basis_zero) {
            EXPECT_EQ(seen[1], 40) << c.name << ": an operator of weight zero is never chosen";
        }
    }
}

TEST(QuantumStateKarus, SingleOperatorIsAppliedAsItIsWithoutADraw)
{
    std::mt19937_64 rng(22);
    const Qubits qubits = {2, 0};
    // The operator is half a unitary, so K^H K = 0.25 I. A lone operator is applied without
    // renormalising, which leaves a squared norm of exactly 0.25.
    const QMatrixXcd k = 0.5 * random_unitary(4, rng);
    CpuState qs;
    const Amplitudes psi = random_amplitudes(3, rng);
    load(qs, psi);
    const DrawEngine before = random_engine();
    qs.process_karus(QKarus(qubits, {to_flat(k)}));
    // The engine is unchanged, so a single-operator node makes no draw at all.
    EXPECT_TRUE(random_engine() == before);
    EXPECT_LT(max_deviation(qs.state.amplitudes, apply_dense(psi, k, qubits, {})), kTight);
    EXPECT_NEAR(squared_norm(qs.state.amplitudes), 0.25, kTight);
}

TEST(QuantumStateKarus, MalformedNodesAreRefusedBeforeAnyDraw)
{
    const FlatMatrix id = {1, 0, 0, 1}, p1 = {0, 0, 0, 1};
    const FlatMatrix id4 = to_flat(QMatrixXcd::Identity(4, 4));
    struct Case {
        std::string name;
        QKarus node;
    };
    // Each node breaks one rule: an empty operator list, empty qubits, a non-square or mismatched
    // size, a repeated qubit, a qubit beyond the 3-qubit state, or a total weight of zero. p1
    // annihilates |000> on qubit 0.
    const std::vector<Case> cases = {
        {"no operators", QKarus({0}, {})},
        {"no qubits", QKarus({}, {{1}, {0}})},
        {"three entries for one qubit", QKarus({0}, {{1, 0, 0}, id})},
        {"a two-qubit operator on one qubit", QKarus({0}, {id4, id4})},
        {"a single operator of the wrong size", QKarus({1}, {id4})},
        {"sizes that differ", QKarus({0}, {id, id4})},
        {"a qubit listed twice", QKarus({1, 1}, {id4, id4})},
        {"a qubit beyond the state", QKarus({4}, {id, id})},
        {"every operator annihilates the state", QKarus({0}, {p1, p1})},
    };
    for (const auto &c : cases) {
        CpuState qs;
        Amplitudes psi(8);
        psi[0] = 1;
        load(qs, psi);
        const DrawEngine before = random_engine();
        ::testing::internal::CaptureStderr();
        // Only the exception type is checked here. The logged text is captured and discarded so it
        // stays out of the test output.
        EXPECT_THROW(qs.process_karus(c.node), std::runtime_error) << c.name;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(qs.state.amplitudes, psi) << c.name;
        // An unchanged engine shows that validation, including the zero-total check, finishes
        // before the draw.
        EXPECT_TRUE(random_engine() == before) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Measurements

TEST(QuantumStateMeasure, DeferredMeasurementOnlyRecordsThePair)
{
    std::mt19937_64 rng(31);
    CpuState qs;
    const Amplitudes psi = random_amplitudes(3, rng);
    load(qs, psi);
    // The existing comment says reset_walk sets sample_at_end. The assertions below expect
    // measurements to be deferred after this call.
    qs.reset_walk(); // sample_at_end true
    const DrawEngine engine = random_engine(), readout = readout_engine_cpu();
    qs.process_measure(QMeasure(2, 5));
    qs.process_measure(QMeasure(1, 0));
    EXPECT_EQ(qs.state.amplitudes, psi);
    EXPECT_TRUE(qs.result.cbit_values.empty());
    // Deferred measurements keep their qubit and cbit lists in call order, as parallel entries.
    // They leave the state, the results and both engines untouched.
    EXPECT_EQ(qs.measure_qubits, (Qubits{2, 1}));
    EXPECT_EQ(qs.measure_cbits, (Qubits{5, 0}));
    EXPECT_TRUE(random_engine() == engine);
    EXPECT_TRUE(readout_engine_cpu() == readout);
}

TEST(QuantumStateMeasure, ReadoutValueIsOneDiscreteDrawFromTheReadoutEngine)
{
    struct Case {
        std::string name;
        bool prepared_one;
        // Row k gives the probabilities of recording each value when the true outcome is k. A row
        // may be longer than two entries.
        ReadoutMatrix readout;
        double p_recorded_one;
    };
    const std::vector<Case> cases = {
        {"perfect readout of 1", true, {{1, 0}, {0, 1}}, 1.0},
        {"1 read as 0 one time in five", true, {{1, 0}, {0.2, 0.8}}, 0.8},
        {"0 read as 1 seven times in ten", false, {{0.3, 0.7}, {0, 1}}, 0.7},
        {"a recorded value 2 stores 1", true, {{1, 0}, {0, 0, 1}}, 1.0},
    };
    constexpr int kShots = 4000;
    for (const auto &c : cases) {
        int ones = 0;
        for (int shot = 0; shot < kShots; ++shot) {
            CpuState qs;
            Amplitudes psi(4);
            // Index 2 is binary 10, so qubit 1 holds 1 and qubit 0 holds 0.
            psi[c.prepared_one ? 2 : 0] = 1; // qubit 1 holds the outcome
            load(qs, psi);
            QMeasure m(1, 3);
            m.set_readout_matrix(c.readout);
            DrawEngine readout = readout_engine_cpu();
            // The row for the prepared outcome is drawn from a copy of the readout engine,
            // predicting the value the measurement will record.
            const std::size_t predicted = discrete_draw(readout, c.readout[c.prepared_one]);
            qs.process_measure(m); // sample_at_end is false in a new processor
            ASSERT_EQ(qs.result.cbit_values.count(3), 1u) << c.name;
            const bool stored = qs.result.cbit_values.at(3);
            // Any nonzero drawn index stores true, which is why the row {0, 0, 1} records 1.
            EXPECT_EQ(stored, predicted != 0) << c.name;
            // The shared readout engine must equal the copy after its single draw, showing the
            // measurement used exactly one readout draw.
            EXPECT_TRUE(readout_engine_cpu() == readout) << c.name;
            EXPECT_EQ(qs.state.amplitudes, psi) << c.name; // a certain outcome leaves the state as it is
            ones += stored;
        }
        // This is the binomial standard deviation. For p = 0.8 over 4000 shots, the mean is 3200
        // and sigma = sqrt(640), about 25.3.
        const double sigma = std::sqrt(kShots * c.p_recorded_one * (1 - c.p_recorded_one));
        // A bound of five sigma keeps false failures rare. The 1e-9 lets the deterministic cases,
        // where sigma is 0, pass on an exact count.
        EXPECT_LE(std::abs(ones - kShots * c.p_recorded_one), 5 * sigma + 1e-9) << c.name;
    }
}

TEST(QuantumStateMeasure, CollapsesAndNeverReportsAnImpossibleOutcome)
{
    // (|00> + |01> + |11>)/sqrt(3): qubit 0 reads 1 with probability 2/3; after
    // reading 0 the state is |00>, after 1 it is (|01> + |11>)/sqrt(2).
    const double third = 1 / std::sqrt(3.0);
    // Index 0 is |00>, index 1 has qubit 0 set, and index 3 has both qubits set. Index 2 is empty.
    const Amplitudes psi = {third, third, 0, third};
    constexpr int kShots = 3000;
    int ones = 0;
    for (int shot = 0; shot < kShots; ++shot) {
        CpuState qs;
        load(qs, psi);
        qs.process_measure(QMeasure(0, 0));
        const bool one = qs.result.cbit_values.at(0);
        ones += one;
        const Amplitudes expected =
            one ? Amplitudes{0, 1 / std::sqrt(2.0), 0, 1 / std::sqrt(2.0)} : Amplitudes{1, 0, 0, 0};
        ASSERT_LT(max_deviation(qs.state.amplitudes, expected), kTight);
        // Qubit 1 is now certain when qubit 0 read 0.
        if (!one) {
            // After reading 0, the state is |00>, so the second measurement must record 0 on every
            // shot.
            qs.process_measure(QMeasure(1, 1));
            ASSERT_FALSE(qs.result.cbit_values.at(1));
        }
    }
    // With p = 2/3 over 3000 shots, the mean is 2000 and sigma = sqrt(666.7), about 25.8, so the
    // bound is about 129.
    const double sigma = std::sqrt(kShots * (2.0 / 3) * (1.0 / 3));
    EXPECT_LE(std::abs(ones - kShots * 2.0 / 3), 5 * sigma);
}

// ---------------------------------------------------------------------------
// The graphics-card instance: the same checks, then no card.

TEST(QuantumStateGpu, ChecksComeFirstThenTheMissingCardIsReported)
{
    QuantumState<QStateGPU> qs;
    qs.controls = {2};
    ::testing::internal::CaptureStderr();
    // The repeated-qubit check runs before any card access, and its logged line names the
    // graphics-card instance.
    EXPECT_EQ(error_of([&] { qs.process_gate(pauli_x_gate(2)); }), "Repeated qubit positions found.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "QuantumState 37 Hexlume::QuantumState<class QStateGPU>::process_gate "
              "Repeated qubit positions found.\n");
    qs.controls.clear();

    // Once the state is given 2 qubits, the gate, Kraus and measure calls below pass their checks
    // and fail only on the missing card.
    qs.state.qubits_num = 2;
    EXPECT_EQ(error_of([&] { qs.state.init_state(); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qs.process_gate(h_gate(0)); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qs.process_gate(cnot_gate(0, 1)); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qs.process_karus(QKarus({0}, {{1, 0, 0, 0}, {0, 0, 0, 1}})); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qs.process_measure(QMeasure(0, 0)); }), "can't find gpu.");
    EXPECT_EQ(error_of([&] { qs.state.get_state(); }), "can't find gpu.");
    // Qubit 5 is beyond the 2-qubit state, so the measurement is refused with its own message
    // before the card is needed.
    EXPECT_EQ(error_of([&] { qs.process_measure(QMeasure(5, 0)); }), "qubit measure error.");
    // None of the failed measurements recorded a classical bit.
    EXPECT_TRUE(qs.result.cbit_values.empty());
}

} // namespace
