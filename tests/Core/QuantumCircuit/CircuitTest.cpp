// QCircuit: dagger and control marks, flattening, used qubits and names.
//
// The strongest checks build random nested circuits while recording, step by step,
// the unitary each step must give (append: multiply, toggle: adjoint, controls: the
// controlled operator) and compare it with the dense unitary of the flattened gates.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "CircuitTestUtils.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::circuit_test;

// Bounds the uniform angle draw in random_gate, so every gate parameter lies in [-kPi, kPi).
constexpr double kPi = 3.14159265358979323846;

// Builds any gate type through gate_implementation with explicit targets, controls and parameters;
// the defaults let table rows write plain gates such as gate(T_GATE, {1}).
QGate gate(int type, Qubits targets, Qubits controls = {}, std::vector<double> parameters = {})
{
    return gate_implementation.implement(type, std::move(targets), std::move(controls), std::move(parameters));
}

// Appends the gates in list order, so position 0 of the circuit holds the first listed gate.
QCircuit circuit_of(std::initializer_list<QGate> gates)
{
    QCircuit circuit;
    for (const auto &g : gates)
        circuit.append_gate(g);
    return circuit;
}

// Turns the flattened gate list into one comparable string; with two_qubit_only, as the tables
// below expect, only gates that act on exactly two qubits once controls are counted are kept.
std::string flattened(const QCircuit &circuit, bool two_qubit_only = false)
{
    return describe(circuit.gate_operations(two_qubit_only));
}

/// The number after "QCircuit_" (or any "<prefix>_").
long name_number(const std::string &name)
{
    // rfind takes the last underscore, so a name ending in "_12" gives 12; std::stol throws
    // std::invalid_argument when no digits follow it.
    return std::stol(name.substr(name.rfind('_') + 1));
}

// ---------------------------------------------------------------------------
// Random nested circuits with their recorded unitary.

struct GateKind {
    // Gate type id passed to gate().
    int type;
    // How many distinct qubits the kind needs as targets; random_gate skips kinds that need more
    // than its source holds.
    std::size_t targets;
    // How many random angles the kind takes, each drawn from [-kPi, kPi).
    std::size_t parameters;
};

// The gate kinds random_gate draws from. With a one-qubit source, only the one-target rows fit,
// and TOFFOLI needs a source of three.
const std::vector<GateKind> kGateMenu = {
    {HADAMARD_GATE, 1, 0}, {PAULI_X_GATE, 1, 0}, {PAULI_Y_GATE, 1, 0}, {T_GATE, 1, 0},  {S_GATE, 1, 0},
    {X_HALF_PI, 1, 0},     {RX_GATE, 1, 1},      {RY_GATE, 1, 1},      {RZ_GATE, 1, 1}, {P_GATE, 1, 1},
    {RPHI_GATE, 1, 2},     {U2_GATE, 1, 2},      {U3_GATE, 1, 3},      {U4_GATE, 1, 4}, {CNOT_GATE, 2, 0},
    {CZ_GATE, 2, 0},       {CP_GATE, 2, 1},      {CU_GATE, 2, 4},      {RXX_GATE, 2, 1}, {RYY_GATE, 2, 1},
    {RZZ_GATE, 2, 1},      {RZX_GATE, 2, 1},     {SWAP_GATE, 2, 0},    {ISWAP_GATE, 2, 0}, {TOFFOLI_GATE, 3, 0},
};

/// A circuit and what it must do, recorded while it was built.
struct History {
    // Holds operations, dagger marks and control marks exactly as the builder left them.
    QCircuit circuit;
    // Dense 2^n by 2^n matrix over all n builder qubits, including the reserved last one, folded
    // step by step in execution order.
    QMatrixXcd unitary;
    // Every qubit any step touched, as target or control, including qubits of nested sub-circuits.
    std::set<qsize_t> used;
};

/// Builds random circuits on the qubits 0 .. qubits_num-2; the last qubit is left
/// free so that every circuit can still be controlled by it.
class RandomCircuits {
public:
    // m_range holds 0 .. n-2; for n = 3 that is {0, 1}. Seeding the engine makes every build for a
    // given seed repeat exactly.
    RandomCircuits(unsigned seed, qsize_t qubits_num) : m_rng(seed), m_qubits_num(qubits_num)
    {
        for (qsize_t q = 0; q + 1 < qubits_num; ++q)
            m_range.push_back(q);
    }

    // Recursive builder. Each step draws an action from 0..9: 0-3 append a gate, 4-5 append a
    // sub-circuit built one level shallower, 6-7 toggle dagger, 8-9 add controls. The counters are
    // summed over all nested builds on this object.
    History build(int depth)
    {
        // Starts from the identity, so an empty circuit must flatten to it.
        History h{QCircuit(), identity(Eigen::Index{1} << m_qubits_num), {}};
        // Each circuit puts its gates mostly on a pool of its own, so the other
        // qubits are often free for its control marks.
        Qubits pool = m_range;
        // Shuffles first so that the pool, the prefix kept next, is a random subset of the builder
        // qubits.
        std::shuffle(pool.begin(), pool.end(), m_rng);
        // 1 + pick(size) keeps between one and all builder qubits, so the pool is never empty.
        pool.resize(1 + pick(pool.size()));
        // Between 2 and 7 steps per circuit.
        const std::size_t steps = 2 + pick(6);
        for (std::size_t s = 0; s < steps; ++s) {
            std::size_t action = pick(10);
            // At depth 0 no further nesting is allowed, so a sub-circuit draw becomes a gate
            // append.
            if (action >= 4 && action <= 5 && depth == 0)
                action = 0;
            // Adding controls needs an operation to control and a builder qubit the circuit does
            // not use; without either, the draw becomes a toggle instead.
            if (action >= 8 && (h.circuit.operations().empty() || free_qubits(h).empty()))
                action = 7;
            if (action <= 3) {
                QGate g = random_gate(pool);
                // A gate appended later runs after everything before it, so its matrix multiplies
                // on the left.
                h.unitary = embed_gate(g, m_qubits_num) * h.unitary;
                for (qsize_t q : g.all_qubits())
                    h.used.insert(q);
                h.circuit.append_gate(g);
                // Index 1 counts appends made while some dagger mark already covers earlier
                // operations, which is the case the first test requires at least 15 times.
                ++appends_after_toggle[h.circuit.dagger_covered() != 0];
            } else if (action <= 5) {
                // The sub-circuit draws its own pool, and shares this object's engine and
                // counters, so it may touch qubits outside the outer pool.
                History sub = build(depth - 1);
                h.unitary = sub.unitary * h.unitary;
                h.used.insert(sub.used.begin(), sub.used.end());
                h.circuit.append_circuit(sub.circuit);
                ++sub_circuits;
            } else if (action <= 7) {
                // A toggle splits marks when there is more than one control mark, or when the
                // single mark no longer spans every operation. For example, a mark made after one
                // gate, followed by a second append, counts.
                const auto &marks = h.circuit.control_marks();
                if (!marks.empty() && (marks.size() > 1 || marks[0].operation_count != h.circuit.operations().size()))
                    ++split_toggles;
                h.circuit.toggle_dagger();
                // Toggling daggers the whole circuit so far, so the recorded unitary becomes its
                // adjoint.
                h.unitary.adjointInPlace();
                ++toggles;
            } else {
                // Only unused builder qubits may control, since add_controls refuses qubits the
                // circuit uses.
                Qubits spare = free_qubits(h);
                std::shuffle(spare.begin(), spare.end(), m_rng);
                // Keeps one or two of them: pick over min(2, size) gives 0 or 1, and it always
                // gives 0 when only one is free.
                spare.resize(1 + pick(std::min<std::size_t>(2, spare.size())));
                h.circuit.add_controls(spare);
                // The whole circuit so far now acts only when all spare qubits are 1.
                h.unitary = controlled(h.unitary, spare);
                // Controls count as used, which also keeps later control draws off them.
                h.used.insert(spare.begin(), spare.end());
                ++control_calls;
            }
            // The used qubits must be right after any step, whether or not the cache
            // was fresh before it.
            if (pick(2) == 0) {
                // Reads the used qubits back from the circuit as a set, because only membership is
                // compared with the recorded `used` set and the order is ignored.
                const Qubits listed = h.circuit.qubits();
                EXPECT_EQ(std::set<qsize_t>(listed.begin(), listed.end()), h.used) << "after step " << s;
            }
        }
        return h;
    }

    // Draws from all builder qubits, for gates appended outside a build.
    QGate random_gate() { return random_gate(m_range); }

    QGate random_gate(const Qubits &pool)
    {
        // One gate in seven ignores the pool and draws from every builder qubit, so circuits also
        // reach outside their own pool.
        Qubits source = pick(7) == 0 ? m_range : pool;
        // After the shuffle, the first entries become targets and the next one an optional
        // control, so targets and control are always distinct.
        std::shuffle(source.begin(), source.end(), m_rng);
        std::vector<GateKind> fitting;
        for (const auto &kind : kGateMenu)
            if (kind.targets <= source.size())
                fitting.push_back(kind);
        // Never empty, because the source has at least one qubit and the menu has one-target
        // kinds.
        const GateKind kind = fitting[pick(fitting.size())];
        Qubits targets(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(kind.targets));
        Qubits controls;
        // A control is added one time in three, and only when the source has a qubit left over
        // after the targets.
        if (source.size() > kind.targets && pick(3) == 0)
            controls.push_back(source[kind.targets]);
        std::uniform_real_distribution<double> angle(-kPi, kPi);
        std::vector<double> parameters(kind.parameters);
        for (auto &p : parameters)
            p = angle(m_rng);
        QGate g = gate(kind.type, targets, controls, parameters);
        // One gate in three is daggered before it is returned, so the flattening must also handle
        // gates that are already daggered.
        return pick(3) == 0 ? g.dagger() : g;
    }

    /// Builder qubits the circuit does not use yet (the last qubit excluded).
    Qubits free_qubits(const History &h) const
    {
        // Draws from m_range only, so qubit n-1 is never returned; it stays free for the control
        // test.
        Qubits result;
        for (qsize_t q : m_range)
            if (!h.used.count(q))
                result.push_back(q);
        return result;
    }

    // Uniform in [0, n-1]. n must be at least 1, and each caller here passes a non-empty size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }

    // Public so the tests can total them across seeds after each build.
    int toggles = 0, control_calls = 0, sub_circuits = 0, split_toggles = 0;
    // Indexed by whether dagger_covered() was non-zero at the append.
    int appends_after_toggle[2] = {0, 0};

private:
    std::mt19937_64 m_rng;
    qsize_t m_qubits_num;
    Qubits m_range;
};

// Seeds 0 .. 29; the same seed gives the same history in every test below.
constexpr unsigned kRandomCases = 30;

// Cycles the register size through 3, 4, 5 and 6; for example, seed 5 gives 4.
qsize_t qubits_for(unsigned seed) { return 3 + seed % 4; }

TEST(QCircuitUnitary, FlatteningMatchesTheRecordedHistory)
{
    // Totals over all seeds, checked against the minimums at the end.
    int toggles = 0, controls = 0, subs = 0, late_appends = 0, split_toggles = 0;
    for (unsigned seed = 0; seed < kRandomCases; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const qsize_t n = qubits_for(seed);
        RandomCircuits circuits(seed, n);
        // Depth 2 allows sub-circuits nested up to two levels below the top.
        const History h = circuits.build(2);
        // Flattening, then multiplying the dense gate matrices, must reproduce the unitary
        // recorded step by step.
        EXPECT_TRUE(matrices_near(unitary_of(h.circuit, n), h.unitary));

        const Qubits listed = h.circuit.qubits();
        EXPECT_EQ(std::set<qsize_t>(listed.begin(), listed.end()), h.used);

        toggles += circuits.toggles;
        controls += circuits.control_calls;
        subs += circuits.sub_circuits;
        late_appends += circuits.appends_after_toggle[1];
        split_toggles += circuits.split_toggles;
    }
    // The cases must really meet the marks they are meant to exercise.
    EXPECT_GE(toggles, 60);
    // At least 15 control additions, 30 sub-circuits and 15 appends after a toggle across the 30
    // fixed seeds.
    EXPECT_GE(controls, 15);
    EXPECT_GE(subs, 30);
    EXPECT_GE(late_appends, 15);
    EXPECT_GE(split_toggles, 3); // toggles that hand control marks to the operations
}

TEST(QCircuitUnitary, DaggerIsTheAdjoint)
{
    for (unsigned seed = 0; seed < kRandomCases; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const qsize_t n = qubits_for(seed);
        RandomCircuits circuits(seed, n);
        History h = circuits.build(2);
        const std::string before = flattened(h.circuit);

        // dagger() returns a separate circuit; the next line checks that the source still flattens
        // exactly as before.
        QCircuit daggered = h.circuit.dagger();
        EXPECT_EQ(flattened(h.circuit), before) << "dagger() changed its source";
        EXPECT_TRUE(matrices_near(unitary_of(daggered, n), h.unitary.adjoint()));

        // A gate appended after the toggle is not daggered by it; a second toggle
        // daggers only that gate anew.
        const QGate extra = circuits.random_gate();
        daggered.append_gate(extra);
        // The extra gate runs after the adjoint, so its matrix goes on the left.
        const QMatrixXcd with_extra = embed_gate(extra, n) * h.unitary.adjoint();
        EXPECT_TRUE(matrices_near(unitary_of(daggered, n), with_extra));
        daggered.toggle_dagger();
        // (E U†)† = U E†: the original history runs after the daggered extra gate.
        EXPECT_TRUE(matrices_near(unitary_of(daggered, n), with_extra.adjoint()));
    }
}

TEST(QCircuitUnitary, AddedControlsGiveTheControlledUnitary)
{
    for (unsigned seed = 0; seed < kRandomCases; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const qsize_t n = qubits_for(seed);
        RandomCircuits circuits(seed, n);
        const History h = circuits.build(2);

        // No build uses qubit n-1, so at least that control is accepted. If a free builder qubit
        // exists, one is kept alongside it, for two controls.
        Qubits controls = circuits.free_qubits(h);
        controls.resize(std::min<std::size_t>(1, controls.size()));
        controls.push_back(n - 1);
        QCircuit c = h.circuit;
        c.add_controls(controls);
        // The whole recorded unitary acts only when every control qubit is 1.
        const QMatrixXcd expected = controlled(h.unitary, controls);
        EXPECT_TRUE(matrices_near(unitary_of(c, n), expected));
        // The daggered circuit must keep its controls.
        EXPECT_TRUE(matrices_near(unitary_of(c.dagger(), n), expected.adjoint()));

        // Controls that cover only the first operations stay on them through a toggle.
        const QGate extra = circuits.random_gate();
        c.append_gate(extra);
        c.toggle_dagger();
        // The extra gate is appended uncontrolled, so the toggle must give the adjoint of E times
        // the controlled unitary, with the controls kept on the earlier operations.
        EXPECT_TRUE(matrices_near(unitary_of(c, n), (embed_gate(extra, n) * expected).adjoint()));
    }
}

// ---------------------------------------------------------------------------
// Flattening of small circuits, as tables of expected gate lists.

QCircuit toggled(QCircuit c)
{
    // Takes the circuit by value, so table rows can chain it on temporaries.
    c.toggle_dagger();
    return c;
}

// Same by-value pattern for add_controls.
QCircuit controlled_by(QCircuit c, const Qubits &qubits)
{
    c.add_controls(qubits);
    return c;
}

TEST(QCircuitFlattening, AppliesMarksInOrder)
{
    // Three one-qubit gates on distinct qubits, so the order and dagger marks are readable in the
    // expected strings. An apostrophe marks a daggered gate and @ lists its controls.
    const QGate A = gate(HADAMARD_GATE, {0}), B = gate(T_GATE, {1}), D = gate(S_GATE, {2});
    const struct {
        const char *what;
        std::function<QCircuit()> build;
        bool two_qubit_only;
        std::string expected;
    } cases[] = {
        {"empty circuit", [] { return QCircuit(); }, false, ""},
        {"empty circuit toggled and given no controls",
         [] { return controlled_by(toggled(QCircuit()), {}); }, false, ""},
        {"plain gates keep their order", [&] { return circuit_of({A, gate(CNOT_GATE, {0, 1}), B}); }, false,
         "H(0) CNOT(0,1) T(1)"},
        {"toggle reverses and daggers", [&] { return toggled(circuit_of({A, B})); }, false, "T'(1) H'(0)"},
        {"toggle twice restores the circuit", [&] { return toggled(toggled(circuit_of({A, B}))); }, false,
         "H(0) T(1)"},
        {"a daggered gate toggled is plain", [] { return toggled(circuit_of({gate(T_GATE, {0}).dagger()})); },
         false, "T(0)"},
        {"toggle, append, toggle",
         [&] { return toggled(toggled(circuit_of({A, B})).append_gate(D)); }, false, "S'(2) H(0) T(1)"},
        {"toggle reaches into sub-circuits",
         [&] {
             // Appending into the same circuit through the returned reference places the
             // sub-circuit before A.
             QCircuit outer;
             outer.append_circuit(circuit_of({B, D})).append_gate(A);
             return toggled(outer);
         },
         false, "H'(0) S'(2) T'(1)"},
        {"a daggered sub-circuit appended untoggled", [&] { return QCircuit().append_circuit(circuit_of({B, D}).dagger()); },
         false, "S'(2) T'(1)"},
        {"controls, append, more controls",
         [&] {
             // The mark for 5 is made after H and T only, so S gets just the later control 6,
             // which covers all three operations.
             QCircuit c = circuit_of({A});
             c.append_circuit(circuit_of({B}));
             c.add_controls({5});
             c.append_gate(D);
             return controlled_by(c, {6});
         },
         false, "H(0)@5,6 T(1)@5,6 S(2)@6"},
        {"a qubit given twice controls once", [&] { return controlled_by(circuit_of({A}), {5, 5}); }, false,
         "H(0)@5"},
        {"circuit controls join the gate controls",
         [] { return controlled_by(circuit_of({gate(PAULI_X_GATE, {0}, {3})}), {4}); }, false, "X(0)@3,4"},
        {"one control mark over every operation survives toggles",
         [&] { return toggled(controlled_by(circuit_of({A, B}), {5})).append_gate(D); }, false,
         "T'(1)@5 H'(0)@5 S(2)"},
        {"controls of the first operations stay on them through a toggle",
         [&] { return toggled(controlled_by(circuit_of({A, B}), {5}).append_gate(D)); }, false,
         "S'(2) T'(1)@5 H'(0)@5"},
        {"two control marks through two toggles",
         [&] {
             // Mark {5} covers H; mark {6} covers H and T; S has none. Two toggles must leave the
             // flattened list as it was.
             QCircuit c = controlled_by(circuit_of({A}), {5});
             c.append_gate(B);
             c.add_controls({6});
             c.append_gate(D);
             return toggled(toggled(c));
         },
         false, "H(0)@5,6 T(1)@6 S(2)"},
        {"controls of a daggered sub-circuit",
         [&] { return controlled_by(QCircuit().append_circuit(circuit_of({A, B}).dagger()), {4}); }, false,
         "T'(1)@4 H'(0)@4"},
        {"two-qubit gates at every depth",
         [&] {
             // Only CNOT and CZ act on two qubits, at whichever nesting depth they sit.
             QCircuit c = circuit_of({A, gate(CNOT_GATE, {0, 1})});
             return c.append_circuit(circuit_of({gate(CZ_GATE, {1, 2}), gate(PAULI_X_GATE, {2})}));
         },
         true, "CNOT(0,1) CZ(1,2)"},
        {"two-qubit selection counts the controls the marks add",
         [] {
             // The mark makes X(2) a two-qubit gate, and makes CZ(1,2) a three-qubit gate, so only
             // X is selected.
             QCircuit inner = circuit_of({gate(PAULI_X_GATE, {2}), gate(CZ_GATE, {1, 2})});
             return controlled_by(QCircuit().append_circuit(inner), {0});
         },
         true, "X(2)@0"},
        {"a controlled one-qubit gate is a two-qubit gate",
         [] { return circuit_of({gate(PAULI_Y_GATE, {1}, {0}), gate(TOFFOLI_GATE, {0, 1, 2})}); }, true,
         "Y(1)@0"},
        {"a refilled circuit carries no stale marks",
         [&] {
             // Clearing must drop the dagger mark and the control mark, not only the operations.
             QCircuit c = toggled(controlled_by(circuit_of({A, B, D}), {5}));
             c.clear();
             return c.append_gate(A).append_gate(B);
         },
         false, "H(0) T(1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(flattened(c.build(), c.two_qubit_only), c.expected);
    }
}

// Recomputes the same circuit without marks on four qubits, then builds the reference as (later ·
// C3(first))†.
TEST(QCircuitFlattening, ControlsKeptThroughAToggleMatchTheDenseReference)
{
    // H(0), CNOT(0,1) controlled by 3, then RY(2), CZ(1,2) uncontrolled, then toggled.
    QCircuit c = circuit_of({gate(HADAMARD_GATE, {0}), gate(CNOT_GATE, {0, 1})});
    // This mark spans only the first two operations, because the RY and CZ appends come after it.
    c.add_controls({3});
    c.append_gate(gate(RY_GATE, {2}, {}, {0.7})).append_gate(gate(CZ_GATE, {1, 2}));
    const QMatrixXcd first = unitary_of(circuit_of({gate(HADAMARD_GATE, {0}), gate(CNOT_GATE, {0, 1})}), 4);
    const QMatrixXcd later = unitary_of(circuit_of({gate(RY_GATE, {2}, {}, {0.7}), gate(CZ_GATE, {1, 2})}), 4);
    const QMatrixXcd expected = (later * controlled(first, {3})).adjoint();

    c.toggle_dagger();
    EXPECT_EQ(flattened(c), "CZ'(1,2) RY'(2) CNOT'(0,1)@3 H'(0)@3");
    EXPECT_TRUE(matrices_near(unitary_of(c, 4), expected));
    // Once the toggle splits the marks, the controls sit on the operations themselves, leaving no
    // circuit-level control mark.
    EXPECT_TRUE(c.control_marks().empty());
    // The circuit is in execution order again: a further toggle undoes this one.
    c.toggle_dagger();
    EXPECT_TRUE(matrices_near(unitary_of(c, 4), expected.adjoint()));
}

TEST(QCircuitFlattening, LeavesTheCircuitUnchanged)
{
    QCircuit inner = controlled_by(circuit_of({gate(T_GATE, {0})}), {2});
    QCircuit c;
    c.append_circuit(inner).append_gate(gate(HADAMARD_GATE, {1}));
    c.toggle_dagger();
    // A snapshot taken before flattening, to compare the mark state against afterwards.
    const QCircuit copy = c;
    // Flattens in both modes; neither call may alter the marks or the stored operations.
    c.gate_operations(false);
    c.gate_operations(true);
    EXPECT_EQ(c.dagger_marks().size(), copy.dagger_marks().size());
    EXPECT_EQ(c.dagger_covered(), copy.dagger_covered());
    ASSERT_EQ(c.operations().size(), 2u);
    // Variant index 0 is a plain gate and index 1 a sub-circuit; the inner circuit is stored
    // first.
    EXPECT_EQ(c.operations()[0].index(), 0u);
    EXPECT_FALSE(std::get<0>(c.operations()[0]).is_dagger());
    // The toggle is recorded on the outer circuit only; the stored sub-circuit gets no dagger mark
    // of its own.
    EXPECT_TRUE(std::get<1>(c.operations()[1]).dagger_marks().empty());
    EXPECT_EQ(flattened(c), "H'(1) T'(0)@2");
}

// ---------------------------------------------------------------------------
// Dagger marks and is_dagger.

std::string marks_of(const QCircuit &c)
{
    // Writes each mark as its length plus T for dagger or F otherwise, space-separated in order,
    // for example "1T 2F".
    std::string text;
    for (const auto &mark : c.dagger_marks())
        text += (text.empty() ? "" : " ") + std::to_string(mark.length) + (mark.dagger ? "T" : "F");
    return text;
}

// Each row also probes one position past the last operation, which must report false.
TEST(QCircuitMarks, DaggerMarksFollowToggles)
{
    const QGate A = gate(HADAMARD_GATE, {0}), B = gate(T_GATE, {1}), D = gate(S_GATE, {2});
    const struct {
        const char *what;
        std::function<QCircuit()> build;
        std::string marks;
        qsize_t covered;
        std::vector<bool> is_dagger; // positions 0, 1, ...
    } cases[] = {
        {"never toggled", [&] { return circuit_of({A, B}); }, "", 0, {false, false, false}},
        {"empty circuit toggled", [] { return toggled(QCircuit()); }, "", 0, {false}},
        {"one toggle", [&] { return toggled(circuit_of({A, B})); }, "2T", 2, {true, true, false}},
        {"two toggles", [&] { return toggled(toggled(circuit_of({A, B}))); }, "2F", 2, {false, false, false}},
        {"append after a toggle", [&] { return toggled(circuit_of({A, B})).append_gate(D); }, "2T", 2,
         {true, true, false}},
        {"toggle, append, toggle", [&] { return toggled(toggled(circuit_of({A, B})).append_gate(D)); }, "1T 2F",
         3, {true, false, false, false}},
        {"refilled after clear", [&] {
             QCircuit c = toggled(circuit_of({A, B, D}));
             c.clear();
             return toggled(c.append_gate(A));
         },
         "1T", 1, {true, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QCircuit circuit = c.build();
        EXPECT_EQ(marks_of(circuit), c.marks);
        EXPECT_EQ(circuit.dagger_covered(), c.covered);
        for (std::size_t i = 0; i < c.is_dagger.size(); ++i)
            EXPECT_EQ(circuit.is_dagger(i), c.is_dagger[i]) << "position " << i;
    }
}

TEST(QCircuitMarks, ClearResetsEveryMarkButKeepsNameAndRegister)
{
    // A register of 3 qubits, whose name must survive clear().
    QCircuit c(3);
    c.append_gate(gate(HADAMARD_GATE, {0})).append_gate(gate(CNOT_GATE, {0, 1}));
    // Builds both kinds of mark, plus a second control mark after the toggle, so clear() must
    // reset each one.
    c.add_controls({5});
    c.append_gate(gate(PAULI_X_GATE, {2}));
    c.toggle_dagger();
    c.add_controls({6});
    const std::string name = c.name();
    const std::string register_name = c.qubit_register().name();

    c.clear();
    EXPECT_TRUE(c.operations().empty());
    EXPECT_TRUE(c.dagger_marks().empty());
    EXPECT_TRUE(c.control_marks().empty());
    EXPECT_EQ(c.dagger_covered(), 0u);
    EXPECT_TRUE(c.control_qubits().empty());
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(c.qubit_register().name(), register_name);
    EXPECT_TRUE(c.gate_operations().empty());
}

// ---------------------------------------------------------------------------
// Controls: refusals and the marks they leave.

TEST(QCircuitControls, RefusesQubitsTheCircuitUses)
{
    // The message is compared exactly for qubit 5 in every row.
    const struct {
        const char *what;
        std::function<QCircuit()> build;
        Qubits controls;
        Qubits controls_after; // a failed call keeps its mark and the qubits added before the refused one
    } cases[] = {
        {"a gate on the qubit", [] { return circuit_of({gate(PAULI_X_GATE, {5})}); }, {5}, {}},
        {"a gate controlled by the qubit", [] { return circuit_of({gate(PAULI_X_GATE, {0}, {5})}); }, {5}, {}},
        {"the first control mark lists it",
         [] { return controlled_by(circuit_of({gate(PAULI_X_GATE, {0})}), {5}); }, {5}, {5}},
        {"a sub-circuit uses it", [] { return QCircuit().append_circuit(circuit_of({gate(CZ_GATE, {1, 5})})); },
         {5}, {}},
        {"a sub-circuit is controlled by it",
         [] { return QCircuit().append_circuit(controlled_by(circuit_of({gate(PAULI_Z_GATE, {1})}), {5})); }, {5},
         {}},
        {"a register built with 6 qubits", [] { return QCircuit(6); }, {5}, {}},
        {"earlier qubits of the call stay added", [] { return circuit_of({gate(PAULI_X_GATE, {5})}); }, {4, 5}, {4}},
        {"controls handed to the operations by a toggle",
         [] {
             QCircuit c = controlled_by(circuit_of({gate(PAULI_X_GATE, {0})}), {5});
             c.append_gate(gate(PAULI_Y_GATE, {1}));
             // Reads the used qubits before the toggle, so the refusal must also hold after the
             // toggle has moved the controls onto the operations.
             c.qubits();
             return toggled(c);
         },
         {5}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QCircuit circuit = c.build();
        try {
            circuit.add_controls(c.controls);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "You have set an illegal control qubit 5.");
        }
        EXPECT_EQ(circuit.control_qubits(), c.controls_after);
        // Whether add_controls succeeded or failed, each row ends with exactly one control mark.
        EXPECT_EQ(circuit.control_marks().size(), 1u);
    }
}

// Trace: an empty call before any operation leaves no mark. {5} and {6} both join a mark over one
// operation. After the second H, {7} joins that first mark and also opens a second mark over two
// operations.
TEST(QCircuitControls, ControlMarksRecordRanges)
{
    QCircuit c;
    c.add_controls({});
    EXPECT_TRUE(c.control_marks().empty());
    c.append_gate(gate(HADAMARD_GATE, {0}));
    c.add_controls({5});
    c.add_controls({6}); // no append in between: the same mark
    c.append_gate(gate(HADAMARD_GATE, {1}));
    c.add_controls({7});
    ASSERT_EQ(c.control_marks().size(), 2u);
    EXPECT_EQ(c.control_marks()[0].operation_count, 1u);
    EXPECT_EQ(c.control_marks()[0].qubits, (Qubits{5, 6, 7}));
    EXPECT_EQ(c.control_marks()[1].operation_count, 2u);
    EXPECT_EQ(c.control_marks()[1].qubits, (Qubits{7}));
    EXPECT_EQ(c.control_qubits(), (Qubits{5, 6, 7}));
    EXPECT_EQ(flattened(c), "H(0)@5,6,7 H(1)@7");
}

// ---------------------------------------------------------------------------
// Used qubits.

TEST(QCircuitQubits, ListsQubitsInOrderOfFirstUse)
{
    // Used qubits come in first-use order: the register qubits first, then for each gate its
    // controls before its targets.
    const struct {
        const char *what;
        std::function<QCircuit()> build;
        Qubits expected;
    } cases[] = {
        {"new circuit", [] { return QCircuit(); }, {}},
        {"register of 3 qubits", [] { return QCircuit(3); }, {0, 1, 2}},
        {"register first, then new qubits", [] { return QCircuit(3).append_gate(gate(HADAMARD_GATE, {5})); },
         {0, 1, 2, 5}},
        {"a gate's controls before its targets",
         [] { return circuit_of({gate(HADAMARD_GATE, {1}), gate(PAULI_X_GATE, {0}, {4}), gate(CNOT_GATE, {3, 1})}); },
         {1, 4, 0, 3}},
        {"the circuit's controls come first", [] { return controlled_by(circuit_of({gate(HADAMARD_GATE, {0})}), {5}); },
         {5, 0}},
        {"a sub-circuit's controls and qubits",
         [] {
             QCircuit c = circuit_of({gate(HADAMARD_GATE, {0})});
             return c.append_circuit(controlled_by(circuit_of({gate(HADAMARD_GATE, {2})}), {3}));
         },
         {0, 3, 2}},
        {"controls handed to the operations by a toggle",
         [] {
             // Before the toggle the marks are H(0)@5,6 and H(1)@6; after it, H(1)@6 runs first,
             // giving 0, 1, 6, 5 as the row's note says.
             QCircuit c = controlled_by(circuit_of({gate(HADAMARD_GATE, {0})}), {5});
             c.append_gate(gate(HADAMARD_GATE, {1}));
             c.add_controls({6});
             return toggled(c);
         },
         {0, 1, 6, 5}}, // rescanned: H(1)@6 now runs before H(0)@5,6
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QCircuit circuit = c.build();
        EXPECT_EQ(circuit.qubits(), c.expected);
    }
}

TEST(QCircuitQubits, RescansAfterEveryAppend)
{
    QCircuit c;
    c.append_gate(gate(HADAMARD_GATE, {2}));
    EXPECT_EQ(c.qubits(), (Qubits{2}));
    // The register grows to the highest used qubit plus one: qubit 2 gives 3, and qubit 4 gives 5.
    EXPECT_EQ(c.qubit_register().qubits_num(), 3u);
    c.append_circuit(circuit_of({gate(CNOT_GATE, {4, 2})}));
    EXPECT_EQ(c.qubits(), (Qubits{2, 4}));
    EXPECT_EQ(c.qubit_register().qubits_num(), 5u);
    c.toggle_dagger(); // no qubit comes or goes
    EXPECT_EQ(c.qubits(), (Qubits{2, 4}));
}

// ---------------------------------------------------------------------------
// Names.

TEST(QCircuitNames, NumberedInCreationOrder)
{
    // Names are numbered per construction; copying and dagger() take no new number, so sized is
    // first + 2 and last is first + 3.
    const QCircuit first;
    const QCircuit second;
    const QCircuit sized(4);
    const QCircuit copied = sized; // a copy keeps its source's name
    const QCircuit daggered = second.dagger();
    const QCircuit last;
    EXPECT_EQ(first.name().rfind("QCircuit_", 0), 0u);
    EXPECT_EQ(name_number(second.name()), name_number(first.name()) + 1);
    EXPECT_EQ(name_number(sized.name()), name_number(first.name()) + 2);
    EXPECT_EQ(copied.name(), sized.name());
    EXPECT_EQ(daggered.name(), second.name());
    EXPECT_EQ(name_number(last.name()), name_number(first.name()) + 3);
    EXPECT_TRUE(first.operations().empty());
    EXPECT_TRUE(first.dagger_marks().empty());
    EXPECT_TRUE(first.control_marks().empty());
    EXPECT_TRUE(first.qubits().empty());
}

} // namespace
