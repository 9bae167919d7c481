// The program walker base: which slot each node reaches, the dagger state and
// controls a gate receives inside marked and nested circuits (checked against
// flattening), their restoration after a failed walk, and the measurement
// pre-pass that decides between sampling at the end and one walk per shot.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QProgProcessor.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace {

using namespace Hexlume;

using TestSupport::CerrCapture;

/// A gate as it finally acts: its own dagger flag combined with the enclosing
/// circuits', and its own controls together with the inherited ones (as a set).
struct EffectiveGate {
    // Gate type code as gate_type() returns it; it is the first thing operator<< prints, so it
    // leads every expected string, e.g. 9 for the Hadamard in "9(2)".
    int type;
    Qubits targets;
    std::vector<double> parameters;
    // True when the gate's own flag and the enclosing state differ, because effective() combines
    // them with !=; a daggered gate inside a daggered scope ends up false.
    bool dagger;
    // A set, so the order in which own and inherited controls were added doesn't matter and a
    // repeated qubit counts once; own {4} with inherited {7} equals {7, 4}.
    std::set<qsize_t> controls;

    // Parameters are compared exactly as doubles, which is why the random circuits give each gate
    // a distinct angle: a swapped pair of gates then fails the comparison.
    bool operator==(const EffectiveGate &other) const
    {
        return type == other.type && targets == other.targets && parameters == other.parameters &&
               dagger == other.dagger && controls == other.controls;
    }
};

// Prints in the form the expected strings use: type, comma-separated targets in parentheses, " p"
// per parameter, " dg" if daggered, then " c" and each control in ascending set order; a daggered
// T on 1 with control 4 prints "10(1) dg c 4".
std::ostream &operator<<(std::ostream &os, const EffectiveGate &g)
{
    os << g.type << '(';
    for (std::size_t i = 0; i < g.targets.size(); ++i)
        os << (i ? "," : "") << g.targets[i];
    os << ')';
    for (double p : g.parameters)
        os << " p" << p;
    if (g.dagger)
        os << " dg";
    if (!g.controls.empty()) {
        os << " c";
        for (qsize_t c : g.controls)
            os << ' ' << c;
    }
    return os;
}

// Merges a gate with a walk state: its own controls from control_ref() plus the inherited ones,
// and its flag exclusive-or the scope's dagger; a gate with is_dagger() true reached with dagger
// true becomes undaggered.
EffectiveGate effective(const QGate &gate, bool dagger, const Qubits &controls)
{
    std::set<qsize_t> all(gate.control_ref().begin(), gate.control_ref().end());
    all.insert(controls.begin(), controls.end());
    return {gate.gate_type(), gate.qubits(), gate.parameters(), gate.is_dagger() != dagger, all};
}

/// The flattened gates as they act: their flags already carry every mark.
std::vector<EffectiveGate> effective(const std::vector<QGate> &gates)
{
    std::vector<EffectiveGate> out;
    for (const auto &g : gates)
        out.push_back(effective(g, false, {}));
    return out;
}

/// Logs every slot call; gates with the dagger state and controls they receive.
class Recorder : public QProgProcessor {
public:
    // Only gate calls land here, while log also holds measurement and Kraus calls in call order,
    // so dispatch order is checked on log.
    std::vector<EffectiveGate> gates;
    std::vector<std::string> log;
    /// Gate type that makes process_gate throw (none by default).
    int fail_on = -1000;

    void process_gate(const QGate &gate) override
    {
        // The throw comes before anything is recorded, so the failed-walk test can check that the
        // base's dagger and controls are put back after an exception leaves a walk partway through
        // a circuit.
        if (gate.gate_type() == fail_on)
            throw std::runtime_error("refused gate");
        // dagger and controls are the base processor's walk state at the moment of this call,
        // which is exactly what the tests compare against flattening.
        gates.push_back(effective(gate, dagger, controls));
        std::ostringstream os;
        os << gates.back();
        log.push_back(os.str());
    }
    void process_measure(const QMeasure &measure) override
    {
        // Formats as "M<qubit>-><cbit index>", so QMeasure(2, 1) logs "M2->1".
        log.push_back("M" + std::to_string(measure.qubit()) + "->" + std::to_string(measure.cbit().index));
    }
    void process_karus(const QKarus &karus) override
    {
        // Only the first qubit is logged; karus_on builds Kraus nodes on a single qubit, so "K4"
        // names the node fully.
        log.push_back("K" + std::to_string(karus.get_qubits().front()));
    }
};

/// A recorder keeping the base's Kraus slot.
class PlainRecorder : public QProgProcessor {
public:
    // Only the gate and measurement slots are overridden, so a Kraus node reaches the base's
    // process_karus, which the Kraus slot test expects to log and throw.
    void process_gate(const QGate &) override {}
    void process_measure(const QMeasure &) override {}
};

QGate gate(int type, Qubits targets, Qubits controls = {}, std::vector<double> params = {})
{
    // Controls and parameters default to empty, so gate(S_GATE, {1}) is an uncontrolled S on qubit
    // 1.
    return gate_implementation.implement(type, std::move(targets), std::move(controls), std::move(params));
}

// One Kraus operator whose four flat entries are all 0.5; the tests only look at which slot it
// reaches and its qubit, never at the values.
QKarus karus_on(qsize_t q) { return QKarus({q}, {FlatMatrix(4, qcomplex_t(0.5, 0.0))}); }

std::string text(const EffectiveGate &g)
{
    std::ostringstream os;
    os << g;
    return os.str();
}

// Turns recorded gates into strings so a failing EXPECT_EQ shows readable gate text.
std::vector<std::string> texts(const std::vector<EffectiveGate> &gates)
{
    std::vector<std::string> out;
    for (const auto &g : gates)
        out.push_back(text(g));
    return out;
}

// Short names for the hand-written cases: S = 11, T = 10, H = 9.
const std::string S0 = "11(0)", T1 = "10(1)", H2 = "9(2)";

// ---------------------------------------------------------------------------
// Node dispatch

TEST(ProgProcessorWalk, DispatchesEveryNodeKindInBothDirections)
{
    QCircuit circuit;
    circuit << gate(S_GATE, {1});
    QProg nested;
    nested << gate(T_GATE, {2});
    nested << QMeasure(2, 1);
    QCircuit nested_circuit;
    nested_circuit << gate(PAULI_X_GATE, {3});
    nested << nested_circuit;

    QProg prog;
    prog << gate(HADAMARD_GATE, {0}) << circuit;
    // Logged as "K4" in both directions, between the circuit's S and the measurement.
    prog.append_karus(karus_on(4));
    prog << QMeasure(0, 0);
    // Appended as a program node, so nodes() hands the walk a nested program rather than its
    // gates.
    prog.append_prog(nested);

    // The raw node list, so the circuit and the nested program reach the walk as nodes.
    struct Case {
        bool backward;
        std::vector<std::string> expected;
    };
    // Backward reverses the top-level order only: the nested program's T, measurement and X stay
    // in forward order and come first.
    const std::vector<Case> cases = {
        {false, {"9(0)", "11(1)", "K4", "M0->0", "10(2)", "M2->1", "3(3)"}},
        // Backward: the nested program still runs first to last.
        {true, {"10(2)", "M2->1", "3(3)", "M0->0", "K4", "11(1)", "9(0)"}},
    };
    for (const auto &c : cases) {
        Recorder r;
        // nodes() rather than operations(), so the circuit and nested program arrive as nodes and
        // go through their own dispatch.
        r.process_operations(prog.nodes(), c.backward);
        EXPECT_EQ(r.log, c.expected) << "backward " << c.backward;
        // After a full walk in either direction the walk state is back at its defaults.
        EXPECT_FALSE(r.dagger);
        EXPECT_TRUE(r.controls.empty());
    }
}

TEST(ProgProcessorWalk, ProcessProgWalksStaticProgramsOnly)
{
    QProg prog;
    prog << gate(HADAMARD_GATE, {0}) << QMeasure(0, 0);

    Recorder r;
    r.process_prog(prog);
    EXPECT_EQ(r.log, (std::vector<std::string>{"9(0)", "M0->0"}));

    // Once dynamic, process_prog walks nothing at all, not even the gate and measurement it held
    // before.
    prog.set_dynamic(true);
    Recorder dynamic;
    dynamic.process_prog(prog);
    EXPECT_TRUE(dynamic.log.empty());

    // Nested in a static program, a dynamic program still runs nothing, in the
    // walk and in the pre-pass alike.
    QProg outer;
    outer << gate(PAULI_X_GATE, {1});
    outer.append_prog(prog);
    Recorder nested;
    // The outer X still runs while the nested dynamic program adds nothing.
    nested.process_operations(outer.operations(), false);
    EXPECT_EQ(nested.log, (std::vector<std::string>{"3(1)"}));
    // reset_walk turns sampling at the end on; without it the pre-pass visits nothing and the
    // empty result below would prove nothing.
    nested.reset_walk();
    nested.pre_process_operations(outer.operations());
    EXPECT_TRUE(nested.measure_qubits.empty());
}

TEST(ProgProcessorWalk, BaseKarusSlotLogsAndThrows)
{
    QProg prog;
    prog << gate(HADAMARD_GATE, {0});
    prog.append_karus(karus_on(0));

    PlainRecorder r;
    // Captures std::cerr for the rest of the scope, so the base's log line can be compared
    // exactly.
    CerrCapture cerr;
    try {
        r.process_operations(prog.operations(), false);
        FAIL() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "must be implemented by subclass.");
    }
    // The whole line is checked: class name, a number, the qualified function name and the
    // message, so changing the logging changes this expectation.
    EXPECT_EQ(cerr.text(), "QProgProcessor 26 Hexlume::QProgProcessor::process_karus must be implemented by subclass.\n");
}

// ---------------------------------------------------------------------------
// Circuits: dagger state and controls per gate

struct CircuitCase {
    const char *name;
    std::function<QCircuit()> build;
    // Each expected string is the gate as the walk and the flattening give it when both start
    // undaggered with no inherited controls.
    std::vector<std::string> expected; // walk from dagger false, no controls
};

TEST(ProgProcessorWalk, MarkedCircuitsReachGatesAsFlatteningGivesThem)
{
    const std::vector<CircuitCase> cases = {
        {"no marks, sub-circuit inline",
         [] {
             QCircuit sub;
             sub << gate(T_GATE, {1});
             QCircuit c;
             c << gate(S_GATE, {0}) << sub << gate(HADAMARD_GATE, {2});
             return c;
         },
         {S0, T1, H2}},
        {"toggled once: stored order already reversed",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0}) << gate(T_GATE, {1});
             // Toggling reverses the stored order and flips each flag, so the walk yields T before
             // S, both daggered.
             c.toggle_dagger();
             return c;
         },
         {T1 + " dg", S0 + " dg"}},
        {"append after a toggle is not daggered",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0}) << gate(T_GATE, {1});
             c.toggle_dagger();
             // A gate appended after a toggle is stored in forward order with its own flag and is
             // not covered by the earlier mark.
             c << gate(HADAMARD_GATE, {2});
             return c;
         },
         {T1 + " dg", S0 + " dg", H2}},
        {"toggle, append, toggle: only the appended gate daggered",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0}) << gate(T_GATE, {1});
             c.toggle_dagger();
             c << gate(HADAMARD_GATE, {2});
             // The second toggle reverses the whole list again and flips every flag: S and T
             // return plain and in their first order, and H comes first, daggered.
             c.toggle_dagger();
             return c;
         },
         {H2 + " dg", S0, T1}},
        {"toggled twice: as first given",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0}) << gate(T_GATE, {1});
             // toggle_dagger returns the circuit, so two chained toggles cancel.
             c.toggle_dagger().toggle_dagger();
             return c;
         },
         {S0, T1}},
        {"controls cover only the operations held when added",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0});
             // Control 5 covers only S; control 6, added after T, covers S and T, so S ends with
             // "c 5 6" and H with none.
             c.add_controls({5});
             c << gate(T_GATE, {1});
             c.add_controls({6});
             c << gate(HADAMARD_GATE, {2});
             return c;
         },
         {S0 + " c 5 6", T1 + " c 6", H2}},
        {"controls added to an empty circuit cover nothing",
         [] {
             QCircuit c;
             // The mark covers no operation, so the later S stays uncontrolled.
             c.add_controls({5});
             c << gate(S_GATE, {0});
             return c;
         },
         {S0}},
        {"controlled sub-circuit and own controls merge",
         [] {
             QCircuit sub;
             sub << gate(S_GATE, {0}) << gate(T_GATE, {1}, {4});
             QCircuit c;
             c << sub;
             // T keeps its own control 4 and gains 7, printed in set order as "c 4 7".
             c.add_controls({7});
             return c;
         },
         {S0 + " c 7", T1 + " c 4 7"}},
        {"daggered sub-circuit inside a daggered circuit",
         [] {
             QCircuit sub;
             sub << gate(S_GATE, {0}) << gate(T_GATE, {1});
             QCircuit c;
             // The outer toggle reverses [H, sub†] and flips both, so the two daggers on sub's
             // gates cancel: S and T come plain and first, then H daggered.
             c << gate(HADAMARD_GATE, {2}) << sub.dagger();
             c.toggle_dagger();
             return c;
         },
         {S0, T1, H2 + " dg"}},
        {"controls over every operation survive a toggle",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0}) << gate(T_GATE, {1});
             c.add_controls({4});
             // Controls added before a toggle stay attached to the gates they covered, whose order
             // then reverses.
             c.toggle_dagger();
             return c;
         },
         {T1 + " dg c 4", S0 + " dg c 4"}},
        {"partial controls follow their operations through a toggle",
         [] {
             QCircuit c;
             c << gate(S_GATE, {0});
             // Control 4 covers only S; after the toggle S comes last and still carries it.
             c.add_controls({4});
             c << gate(T_GATE, {1});
             c.toggle_dagger();
             return c;
         },
         {T1 + " dg", S0 + " dg c 4"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QCircuit circuit = c.build();
        Recorder r;
        r.process_circuit(circuit);
        EXPECT_EQ(texts(r.gates), c.expected);
        // The walk and gate_operations(false) must give the same strings, so the walker and the
        // flattening agree on every case.
        EXPECT_EQ(texts(effective(circuit.gate_operations(false))), c.expected);
        EXPECT_FALSE(r.dagger);
        EXPECT_TRUE(r.controls.empty());
    }
}

TEST(ProgProcessorWalk, InheritedDaggerWalksUnmarkedCircuitLastToFirst)
{
    QCircuit c;
    c << gate(S_GATE, {0}) << gate(T_GATE, {1}) << gate(HADAMARD_GATE, {2});
    Recorder r;
    // An inherited dagger walks even an unmarked circuit last to first and flips every gate, and
    // the inherited control joins each one; the walk leaves this state as it found it.
    r.dagger = true;
    r.controls = {9};
    r.process_circuit(c);
    EXPECT_EQ(r.log, (std::vector<std::string>{H2 + " dg c 9", T1 + " dg c 9", S0 + " dg c 9"}));
    EXPECT_TRUE(r.dagger);
    EXPECT_EQ(r.controls, Qubits{9});
}

/// Random nested circuits with dagger toggles and control marks. Control qubits
/// are fresh (never used elsewhere) so that flattening accepts them.
class RandomCircuits {
public:
    // A fixed seed makes every round reproducible.
    explicit RandomCircuits(unsigned seed) : m_rng(seed) {}

    QCircuit circuit(int depth)
    {
        QCircuit c;
        // Zero to five operations, both ends included, so empty circuits occur too.
        const int ops = pick(0, 5);
        for (int i = 0; i < ops; ++i) {
            // A nested sub-circuit is chosen about one time in four while depth remains, so depth
            // 3 gives up to four levels of nesting.
            if (depth > 0 && pick(0, 3) == 0)
                c << circuit(depth - 1);
            else
                c << random_gate();
            // A toggle about one time in five after an operation, covering whatever the circuit
            // holds at that point.
            if (pick(0, 4) == 0)
                c.toggle_dagger();
            // A control mark about one time in six, with two fresh qubits one time in three.
            if (pick(0, 5) == 0)
                c.add_controls(pick(0, 2) == 0 ? Qubits{fresh(), fresh()} : Qubits{fresh()});
        }
        // A final toggle one time in three, so the whole circuit is sometimes reversed.
        if (pick(0, 2) == 0)
            c.toggle_dagger();
        return c;
    }

private:
    // uniform_int_distribution includes both bounds, so pick(0, 4) has five outcomes.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    // Controls count up from 100, away from the targets 0 to 5 and the inherited control 50, so no
    // gate is ever controlled by its own target.
    qsize_t fresh() { return m_next_control++; }

    QGate random_gate()
    {
        // Targets fall in 0 to 5; the CNOT's second qubit wraps, so q = 5 pairs with 0.
        const auto q = static_cast<qsize_t>(pick(0, 5));
        // A distinct angle per gate makes every gate identifiable in the sequence.
        const double angle = 0.001 * static_cast<double>(++m_gates);
        switch (pick(0, 4)) {
        case 0:
            return gate(S_GATE, {q});
        case 1:
            return gate(RX_GATE, {q}, {}, {angle});
        case 2:
            // The RZ carries its own fresh control, so own controls mix with inherited ones in the
            // comparison.
            return gate(RZ_GATE, {q}, {fresh()}, {angle});
        case 3:
            return gate(CNOT_GATE, {q, (q + 1) % 6});
        default:
            return gate(U3_GATE, {q}, {}, {angle, 2 * angle, 3 * angle});
        }
    }

    std::mt19937 m_rng;
    qsize_t m_next_control = 100;
    int m_gates = 0;
};

TEST(ProgProcessorWalk, RandomMarkedCircuitsAgreeWithFlattening)
{
    RandomCircuits random(20240611u);
    int marked = 0;
    for (int round = 0; round < 400; ++round) {
        const QCircuit circuit = random.circuit(3);
        // Only marks on the top circuit are counted; nested marks don't raise this count.
        if (!circuit.dagger_marks().empty() || !circuit.control_marks().empty())
            ++marked;
        const auto flat = effective(circuit.gate_operations(false));

        Recorder forward;
        forward.process_circuit(circuit);
        ASSERT_EQ(forward.gates, flat) << "round " << round;

        // Inside a daggered, controlled scope: the reverse of the flattened list,
        // every gate flipped, every gate carrying the inherited control.
        std::vector<EffectiveGate> expected(flat.rbegin(), flat.rend());
        // A daggered, controlled scope should give the flattened list reversed, with each flag
        // flipped and control 50 added.
        for (auto &g : expected) {
            g.dagger = !g.dagger;
            g.controls.insert(50);
        }
        Recorder backward;
        backward.dagger = true;
        // Qubit 50 is neither a target (0 to 5) nor a fresh control (100 and up).
        backward.controls = {50};
        backward.process_circuit(circuit);
        ASSERT_EQ(backward.gates, expected) << "round " << round;
        EXPECT_TRUE(backward.dagger);
        EXPECT_EQ(backward.controls, Qubits{50});
    }
    // More than half the rounds must carry top-level marks.
    EXPECT_GT(marked, 200); // the marks were really exercised
}

TEST(ProgProcessorWalk, FailedWalkLeavesNoDaggerOrControlsBehind)
{
    QCircuit inner;
    inner << gate(S_GATE, {0}) << gate(PAULI_X_GATE, {1});
    inner.add_controls({7});
    inner.toggle_dagger();
    QCircuit outer;
    outer << gate(T_GATE, {2}) << inner;
    outer.add_controls({8});
    outer.toggle_dagger();

    struct Entry {
        bool dagger;
        Qubits controls;
    };
    for (const Entry &entry : {Entry{false, {}}, Entry{true, {3}}}) {
        Recorder r;
        // The throw happens at the X inside inner, two marked scopes deep, after T has already
        // been recorded.
        r.fail_on = PAULI_X_GATE;
        r.dagger = entry.dagger;
        r.controls = entry.controls;
        EXPECT_THROW(r.process_circuit(outer), std::runtime_error);
        // The exception must leave dagger and controls exactly as they were on entry, including
        // the non-default entry state.
        EXPECT_EQ(r.dagger, entry.dagger);
        EXPECT_EQ(r.controls, entry.controls);

        // The next walk starts clean without any reset.
        QCircuit plain;
        plain << gate(HADAMARD_GATE, {2});
        // Drops what was recorded before the failure, so the next check sees only the plain walk.
        r.gates.clear();
        r.process_circuit(plain);
        // The H carries exactly the entry state, so no mark from the failed walk survived.
        EXPECT_EQ(r.gates, (std::vector<EffectiveGate>{effective(gate(HADAMARD_GATE, {2}), entry.dagger,
                                                                 entry.controls)}));
    }
}

// ---------------------------------------------------------------------------
// Measurement pre-pass

TEST(ProgProcessorPrePass, NewProcessorAndResetState)
{
    Recorder r;
    EXPECT_FALSE(r.dagger);
    EXPECT_TRUE(r.controls.empty());
    // A new processor doesn't sample at the end.
    EXPECT_FALSE(r.get_sample_at_end());
    EXPECT_TRUE(r.measure_qubits.empty());
    EXPECT_TRUE(r.measure_cbits.empty());

    // Without a reset, sample_at_end is false and the pre-pass visits nothing.
    QProg prog;
    prog << QMeasure(0, 0);
    // With sampling at the end off, the pre-pass records nothing, even a plain measurement.
    r.pre_process_operations(prog.operations());
    EXPECT_TRUE(r.measure_qubits.empty());

    r.dagger = true;
    r.controls = {1, 2};
    r.set_sample_at_end(true);
    r.pre_process_operations(prog.operations());
    r.set_sample_at_end(false);
    // reset_walk clears dagger, controls and all three measurement lists, and turns sampling at
    // the end back on even though it was just set off.
    r.reset_walk();
    EXPECT_FALSE(r.dagger);
    EXPECT_TRUE(r.controls.empty());
    EXPECT_TRUE(r.get_sample_at_end());
    EXPECT_TRUE(r.measure_qubits.empty());
    EXPECT_TRUE(r.measure_cbits.empty());
    EXPECT_TRUE(r.all_measured_qubits.empty());
}

struct PrePassCase {
    const char *name;
    std::function<QProg()> build;
    bool sample_at_end;
    Qubits measure_qubits;
    // Bit indices, in the order first written, held in a Qubits vector; entry k of measure_qubits
    // is the qubit last measured into bit k.
    Qubits measure_cbits;
};

// An X whose control mark is added after it, so the control reaches the X only through the
// circuit.
QCircuit controlled_x(qsize_t target, Qubits controls)
{
    QCircuit c;
    c << gate(PAULI_X_GATE, {target});
    c.add_controls(controls);
    return c;
}

TEST(ProgProcessorPrePass, RecordsMeasurementsAndSpotsGatesOnMeasuredQubits)
{
    // Sampling at the end stays true until a gate touches a measured qubit as target or control,
    // own or inherited; from then on nothing more is recorded.
    const std::vector<PrePassCase> cases = {
        {"gate on the measured qubit",
         [] { return std::move(QProg() << gate(HADAMARD_GATE, {0}) << QMeasure(0, 0) << gate(PAULI_X_GATE, {0})); },
         false, {0}, {0}},
        {"gate on another qubit",
         [] { return std::move(QProg() << gate(HADAMARD_GATE, {0}) << QMeasure(0, 0) << gate(PAULI_X_GATE, {1})); },
         true, {0}, {0}},
        {"gate before the measurement",
         [] { return std::move(QProg() << gate(PAULI_X_GATE, {0}) << QMeasure(0, 0)); }, true, {0}, {0}},
        {"reused classical bit takes the later qubit",
         [] { return std::move(QProg() << QMeasure(0, 0) << QMeasure(1, 0)); }, true, {1}, {0}},
        {"qubit measured into a reused bit still counts",
         [] { return std::move(QProg() << QMeasure(0, 0) << QMeasure(1, 0) << gate(PAULI_X_GATE, {0})); },
         false, {1}, {0}},
        {"bits keep the order first written",
         [] { return std::move(QProg() << QMeasure(0, 1) << QMeasure(2, 0) << QMeasure(1, 1)); }, true, {1, 2},
         {1, 0}},
        {"own control measured",
         [] { return std::move(QProg() << QMeasure(1, 0) << gate(PAULI_X_GATE, {0}, {1})); }, false, {1}, {0}},
        {"inherited control measured",
         [] {
             QProg p;
             p << QMeasure(3, 0);
             p.append_circuit(controlled_x(0, {3}));
             return p;
         },
         false, {3}, {0}},
        {"inherited control two circuits up",
         [] {
             QCircuit outer;
             outer << controlled_x(0, {2});
             outer.add_controls({3});
             QProg p;
             p << QMeasure(3, 0) << outer;
             return p;
         },
         false, {3}, {0}},
        {"control mark covering no operation",
         [] {
             QCircuit c;
             c.add_controls({3});
             c << gate(PAULI_X_GATE, {0});
             QProg p;
             p << QMeasure(3, 0) << c;
             return p;
         },
         true, {3}, {0}},
        {"measurement inside a nested program",
         [] {
             QProg nested;
             nested << gate(HADAMARD_GATE, {2}) << QMeasure(2, 1);
             QProg p;
             p << QMeasure(0, 0);
             p.append_prog(nested);
             return p;
         },
         true, {0, 2}, {0, 1}},
        {"gate in a nested program on a measured qubit",
         [] {
             QProg nested;
             nested << gate(HADAMARD_GATE, {0});
             QProg p;
             p << QMeasure(0, 0);
             p.append_prog(nested);
             return p;
         },
         false, {0}, {0}},
        {"measurements after the first conflict are not recorded",
         [] { return std::move(QProg() << QMeasure(0, 0) << gate(PAULI_X_GATE, {0}) << QMeasure(1, 1)); }, false,
         {0}, {0}},
        {"Kraus node after the first conflict is ignored",
         [] {
             QProg p;
             p << QMeasure(0, 0) << gate(PAULI_X_GATE, {0});
             p.append_karus(karus_on(1));
             return p;
         },
         false, {0}, {0}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QProg prog = c.build();
        // Both the flat list and the raw node list (circuits and nested programs as nodes).
        for (const auto &nodes : {prog.operations(), prog.nodes()}) {
            Recorder r;
            // Needed so the pre-pass runs at all.
            r.reset_walk();
            r.pre_process_operations(nodes);
            EXPECT_EQ(r.get_sample_at_end(), c.sample_at_end);
            EXPECT_EQ(r.measure_qubits, c.measure_qubits);
            EXPECT_EQ(r.measure_cbits, c.measure_cbits);
            EXPECT_TRUE(r.controls.empty());
            // The pre-pass reads the program without calling any slot and leaves no controls
            // behind.
            EXPECT_TRUE(r.log.empty()); // the pre-pass calls no slot
        }
    }
}

// A Kraus node found while sampling at the end is still on throws, with or without an earlier
// measurement; after a conflict it is ignored.
TEST(ProgProcessorPrePass, KrausNodeWhileSamplingAtEndIsInvalid)
{
    QProg nested;
    nested.append_karus(karus_on(0));
    QProg direct;
    direct << QMeasure(0, 0);
    direct.append_karus(karus_on(1));
    QProg inside;
    inside << gate(HADAMARD_GATE, {0});
    inside.append_prog(nested);

    // Each program is checked on its own processor: a Kraus node after a measurement, and one
    // inside a nested program with no measurement.
    for (const QProg *prog : {&direct, &inside}) {
        Recorder r;
        r.reset_walk();
        CerrCapture cerr;
        try {
            r.pre_process_operations(prog->nodes());
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "invalid node.");
        }
        // The whole log line is checked, including the name of the lambda that rejects the node.
        EXPECT_EQ(cerr.text(), "QProgProcessor 48 Hexlume::QProgProcessor::pre_process_operations::<lambda_1>::"
                               "operator() invalid node.\n");
    }
}

} // namespace
