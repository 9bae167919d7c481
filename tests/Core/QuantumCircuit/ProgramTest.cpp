// QProg and its nodes: flattening of nested programs, gate lists, measure lists,
// the used-qubit scan, conversion to a circuit, names; and the NoiseModel record.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "CircuitTestUtils.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::circuit_test;

const char *const kDynamicError = "Dynamic Circuit can not use gate_operations() ";

// Builds a gate through gate_implementation from its type, targets, controls and parameters.
// Controls and parameters default to empty, so a plain single-target gate needs only its type and
// qubits, as in gate(HADAMARD_GATE, {0}).
QGate gate(int type, Qubits targets, Qubits controls = {}, std::vector<double> parameters = {})
{
    return gate_implementation.implement(type, std::move(targets), std::move(controls), std::move(parameters));
}

// Appends the gates in list order to a fresh circuit, so the circuit starts in the order written.
// Only a later toggle_dagger changes that order.
QCircuit circuit_of(std::initializer_list<QGate> gates)
{
    QCircuit circuit;
    for (const auto &g : gates)
        circuit.append_gate(g);
    return circuit;
}

// The single Kraus operator is the 2x2 identity, written row-major. The tests only read the node's
// qubit list, never its operator.
QKarus karus_on(Qubits qubits) { return QKarus(std::move(qubits), {FlatMatrix{1, 0, 0, 1}}); }

// Takes the program by value, so the dynamic flag lands on a copy and the caller's program stays
// static.
QProg dynamic(QProg prog)
{
    prog.set_dynamic(true);
    return prog;
}

// Parses the number after the last underscore, so "QProg_12" gives 12. Without an underscore,
// rfind returns npos and npos + 1 wraps to 0, so the whole name goes to std::stol. That call
// throws std::invalid_argument unless the name is numeric.
long name_number(const std::string &name) { return std::stol(name.substr(name.rfind('_') + 1)); }

// Declared ahead because describe_node recurses through it for nested PROG nodes.
std::string describe_nodes(const std::vector<QProgNode> &nodes);

/// Gates as in describe(QGate); M(q) a measurement, K(q,..) a Kraus node,
/// PROG[...] a nested program with its own nodes.
std::string describe_node(const QProgNode &node)
{
    // Every index not listed falls to the default and is read as a nested program. std::get throws
    // std::bad_variant_access if the node holds some other alternative there.
    switch (node.index()) {
    case QProgNode::GATE: return describe(std::get<QProgNode::GATE>(node));
    case QProgNode::CIRCUIT: return "CIRCUIT[" + describe(std::get<QProgNode::CIRCUIT>(node).gate_operations()) + "]";
    case QProgNode::KARUS: return "K(" + join(std::get<QProgNode::KARUS>(node).get_qubits()) + ")";
    case QProgNode::MEASURE: return "M(" + std::to_string(std::get<QProgNode::MEASURE>(node).qubit()) + ")";
    default: return "PROG[" + describe_nodes(std::get<QProgNode::PROG>(node).nodes()) + "]";
    }
}

// Joins the node texts with single spaces and no leading space. An empty list gives the empty
// string, which the empty-program case expects.
std::string describe_nodes(const std::vector<QProgNode> &nodes)
{
    std::string text;
    for (const auto &node : nodes)
        text += (text.empty() ? "" : " ") + describe_node(node);
    return text;
}

/// The gate list, or the error text when the program refuses to give one.
std::string gates_or_error(const QProg &prog, bool two_qubit_only)
{
    // Only std::runtime_error is turned into text. Any other exception escapes and fails the test.
    try {
        return describe(prog.gate_operations(two_qubit_only));
    } catch (const std::runtime_error &e) {
        return std::string("error: ") + e.what();
    }
}

TEST(QProgFlattening, NodeListsOfNestedPrograms)
{
    // The refusal as gates_or_error reports it, so the table can compare it with ordinary gate
    // lists.
    const std::string refused = std::string("error: ") + kDynamicError;
    // Columns: operations is the top-level node list and flat_operations expands every nested
    // program and circuit. gates is the gate list, and two_qubit_gates keeps only gates that span
    // two qubits once their controls are counted. Both gate columns hold the refusal text when the
    // program is dynamic anywhere.
    const struct {
        const char *what;
        std::function<QProg()> build;
        std::string operations;
        std::string flat_operations;
        std::string gates;
        std::string two_qubit_gates;
    } cases[] = {
        {"empty program", [] { return QProg(); }, "", "", "", ""},
        {"a circuit of three gates, then a measure",
         [] {
             // CNOT(0,1) is the only gate spanning two qubits, so the last column holds it alone.
             // The measure appears only in the node columns.
             QProg p(circuit_of({gate(HADAMARD_GATE, {0}), gate(CNOT_GATE, {0, 1}), gate(T_GATE, {1})}));
             return p.append_measure(QMeasure(0, 0));
         },
         "H(0) CNOT(0,1) T(1) M(0)", "H(0) CNOT(0,1) T(1) M(0)", "H(0) CNOT(0,1) T(1)", "CNOT(0,1)"},
        {"a circuit node is flattened with its marks",
         [] {
             // add_controls({2}) comes before CZ is appended, so the control mark @2 covers H and
             // T only.
             QCircuit c = circuit_of({gate(HADAMARD_GATE, {0}), gate(T_GATE, {1})});
             c.add_controls({2});
             c.append_gate(gate(CZ_GATE, {0, 1}));
             // toggle_dagger reverses the gate order and marks each gate daggered: H(0) T(1)
             // CZ(0,1) becomes CZ'(0,1) T'(1)@2 H'(0)@2. Each gate spans two qubits once its
             // control is counted, so all four columns match.
             c.toggle_dagger();
             return QProg(c);
         },
         "CZ'(0,1) T'(1)@2 H'(0)@2", "CZ'(0,1) T'(1)@2 H'(0)@2", "CZ'(0,1) T'(1)@2 H'(0)@2",
         "CZ'(0,1) T'(1)@2 H'(0)@2"},
        {"static nested programs are inlined in place",
         [] {
             QProg inner;
             inner.append_gate(gate(PAULI_X_GATE, {1}));
             // The static program is inlined when appended, so even operations() shows X(1)
             // CZ(0,1) M(1) in place rather than a PROG node.
             inner.append_prog(QProg().append_gate(gate(CZ_GATE, {0, 1})));
             inner.append_measure(QMeasure(1, 1));
             QProg p;
             p.append_gate(gate(HADAMARD_GATE, {0})).append_prog(inner).append_measure(QMeasure(0, 0));
             return p;
         },
         "H(0) X(1) CZ(0,1) M(1) M(0)", "H(0) X(1) CZ(0,1) M(1) M(0)", "H(0) X(1) CZ(0,1)", "CZ(0,1)"},
        {"a dynamic nested program stays one node",
         [] {
             // A dynamic program stays one PROG node in operations(), but flat_operations still
             // expands it. Its presence anywhere makes both gate-list calls refuse.
             QProg inner = dynamic(QProg().append_gate(gate(PAULI_X_GATE, {1})).append_measure(QMeasure(1, 0)));
             QProg p;
             p.append_gate(gate(HADAMARD_GATE, {0})).append_prog(inner).append_karus(karus_on({0}));
             return p;
         },
         "H(0) PROG[X(1) M(1)] K(0)", "H(0) X(1) M(1) K(0)", refused, refused},
        {"a dynamic program two levels down",
         [] {
             QProg middle;
             middle.append_gate(gate(PAULI_Y_GATE, {0}));
             // middle is static, so it is inlined into p, while the dynamic program inside it
             // stays a PROG node holding its CIRCUIT node. Flattening expands both levels.
             middle.append_prog(dynamic(QProg().append_circuit(circuit_of({gate(S_GATE, {1})}))));
             QProg p;
             p.append_prog(middle).append_gate(gate(CNOT_GATE, {1, 0}));
             return p;
         },
         "Y(0) PROG[CIRCUIT[S(1)]] CNOT(1,0)", "Y(0) S(1) CNOT(1,0)", refused, refused},
        {"a dynamic program itself", [] { return dynamic(QProg().append_gate(gate(HADAMARD_GATE, {0}))); },
         "H(0)", "H(0)", refused, refused},
        {"measure and Kraus nodes only",
         [] {
             QProg p;
             // A program without gate nodes gives empty gate lists, not an error.
             p.append_measure(QMeasure(0, 0)).append_karus(karus_on({1, 2}));
             return p;
         },
         "M(0) K(1,2)", "M(0) K(1,2)", "", ""},
        {"gate nodes count their controls",
         [] {
             QProg p;
             // With its control, X(0)@1 spans two qubits, CNOT(0,1)@2 spans three and RZ(2) spans
             // one. So only X(0)@1 reaches the two-qubit column.
             p.append_gate(gate(PAULI_X_GATE, {0}, {1}))
                 .append_gate(gate(CNOT_GATE, {0, 1}, {2}))
                 .append_gate(gate(RZ_GATE, {2}, {}, {0.5}));
             return p;
         },
         "X(0)@1 CNOT(0,1)@2 RZ(2)", "X(0)@1 CNOT(0,1)@2 RZ(2)", "X(0)@1 CNOT(0,1)@2 RZ(2)", "X(0)@1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh program, so no state carries over between rows.
        const QProg prog = c.build();
        EXPECT_EQ(describe_nodes(prog.operations()), c.operations);
        EXPECT_EQ(describe_nodes(prog.flat_operations()), c.flat_operations);
        EXPECT_EQ(gates_or_error(prog, false), c.gates);
        EXPECT_EQ(gates_or_error(prog, true), c.two_qubit_gates);
    }
}

TEST(QProgFlattening, NodesAreCopies)
{
    // The classical bit has tag 7 and index 3, which copy.cbit() must report back unchanged.
    QMeasure measure(2, ClassicalBit{7, 3});
    measure.set_readout_matrix({{0.9, 0.1}, {0.2, 0.8}});
    QProg p;
    p.append_measure(measure);
    measure.readout_matrix()[0][0] = 0.5; // the program holds its own copy

    // operations() returns a vector of nodes by value. Editing the measure in it later leaves the
    // program's own node, read through nodes(), at 0.9.
    std::vector<QProgNode> ops = p.operations();
    ASSERT_EQ(ops.size(), 1u);
    QMeasure &copy = std::get<QProgNode::MEASURE>(ops[0]);
    EXPECT_EQ(copy.qubit(), 2u);
    EXPECT_EQ(copy.cbit().tag, 7u);
    EXPECT_EQ(copy.cbit().index, 3u);
    EXPECT_EQ(copy.readout_matrix(), (ReadoutMatrix{{0.9, 0.1}, {0.2, 0.8}}));
    EXPECT_EQ(copy.operation_kind(), QOperation::MEASURE);
    // A measure reports the MEASURE kind but has no operation name of its own.
    EXPECT_EQ(copy.operation_name(), "unknown");
    copy.readout_matrix()[0][0] = 0.0;
    EXPECT_EQ(std::get<QProgNode::MEASURE>(p.nodes()[0]).readout_matrix()[0][0], 0.9);
    // Without set_readout_matrix, a measure carries the 2x2 identity.
    EXPECT_EQ(QMeasure(0, 0).readout_matrix(), (ReadoutMatrix{{1.0, 0.0}, {0.0, 1.0}}));
}

TEST(QProgFlattening, MeasureOperationsIgnoreNestedPrograms)
{
    QProg p;
    // Only measures appended directly are listed. M(1) from the static nested program and M(3)
    // from the dynamic one are both left out, even though static programs are otherwise inlined.
    p.append_measure(QMeasure(0, 0))
        .append_prog(QProg().append_measure(QMeasure(1, 1)))
        .append_prog(dynamic(QProg().append_measure(QMeasure(3, 3))))
        .append_circuit(circuit_of({gate(HADAMARD_GATE, {1})}))
        .append_measure(QMeasure(2, 2));
    EXPECT_EQ(describe_nodes(p.measure_operations()), "M(0) M(2)");
}

TEST(QProgFlattening, ToCircuitHoldsTheGates)
{
    QProg measures_only;
    measures_only.append_measure(QMeasure(0, 0)).append_measure(QMeasure(1, 1));
    const QCircuit before;
    // Conversion keeps gates only, so a measures-only program gives an empty circuit. The new
    // circuit still draws the next circuit number, one past `before`.
    const QCircuit empty = measures_only.to_circuit();
    EXPECT_TRUE(empty.operations().empty());
    EXPECT_EQ(name_number(empty.name()), name_number(before.name()) + 1);

    // The control and dagger of c apply to both of its gates, so they appear as RX'(1)@2 H'(0)@2,
    // in reversed order.
    QCircuit c = circuit_of({gate(HADAMARD_GATE, {0}), gate(RX_GATE, {1}, {}, {0.3})});
    c.add_controls({2});
    c.toggle_dagger();
    QProg p;
    p.append_gate(gate(CNOT_GATE, {0, 2}))
        .append_circuit(c)
        .append_karus(karus_on({0}))
        .append_prog(QProg().append_gate(gate(CP_GATE, {2, 1}, {}, {1.1})))
        .append_measure(QMeasure(1, 0));
    // The Kraus and measure nodes are dropped and the nested program's CP is inlined. Circuit c
    // adds its two gates individually, giving 4 operations.
    const QCircuit converted = p.to_circuit();
    EXPECT_EQ(converted.operations().size(), 4u);
    EXPECT_EQ(describe(converted.gate_operations()), describe(p.gate_operations()));
    EXPECT_EQ(describe(converted.gate_operations()), "CNOT(0,2) RX'(1)@2 H'(0)@2 CP(2,1)");

    // dynamic(p) converts a copy; p itself is still static and was converted above.
    try {
        dynamic(p).to_circuit();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), kDynamicError);
    }
}

// ---------------------------------------------------------------------------
// Used qubits: one program grown node by node, checked after every append.

TEST(QProgQubits, IncrementalScanAfterEveryAppend)
{
    // One program is shared by all steps. Each lambda appends to it, so every expected list and
    // count is cumulative.
    QProg p;
    // qubits keeps the order in which each qubit is first seen, and qubits_num is the highest
    // index plus one. After qubits 0 and 3, for example, qubits_num is 4, not 2.
    const struct {
        const char *what;
        std::function<void(QProg &)> append;
        Qubits qubits;
        qsize_t qubits_num;
    } steps[] = {
        {"nothing yet", [](QProg &) {}, {}, 0},
        {"H(0)", [](QProg &q) { q.append_gate(gate(HADAMARD_GATE, {0})); }, {0}, 1},
        {"measure of qubit 3", [](QProg &q) { q.append_measure(QMeasure(3, 0)); }, {0, 3}, 4},
        {"gate on qubit 7", [](QProg &q) { q.append_gate(gate(PAULI_X_GATE, {7})); }, {0, 3, 7}, 8},
        {"controls before targets", [](QProg &q) { q.append_gate(gate(PAULI_X_GATE, {1}, {5})); }, {0, 3, 7, 5, 1},
         8},
        {"a circuit with a control mark",
         [](QProg &q) { q.append_circuit(circuit_of({gate(HADAMARD_GATE, {2})}).add_controls({9})); },
         {0, 3, 7, 5, 1, 9, 2}, 10},
        {"a Kraus node", [](QProg &q) { q.append_karus(karus_on({4, 6})); }, {0, 3, 7, 5, 1, 9, 2, 4, 6}, 10},
        {"a nested program", [](QProg &q) { q.append_prog(QProg().append_measure(QMeasure(11, 0))); },
         {0, 3, 7, 5, 1, 9, 2, 4, 6, 11}, 12},
        {"a dynamic nested program",
         [](QProg &q) { q.append_prog(dynamic(QProg().append_gate(gate(CZ_GATE, {12, 0})))); },
         {0, 3, 7, 5, 1, 9, 2, 4, 6, 11, 12}, 13},
        {"qubits already known", [](QProg &q) { q.append_gate(gate(SWAP_GATE, {0, 12})); },
         {0, 3, 7, 5, 1, 9, 2, 4, 6, 11, 12}, 13},
    };
    // The scan is checked after each append, including the first step that appends nothing, so a
    // missed incremental update shows at the step that caused it.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.append(p);
        EXPECT_EQ(p.qubits_num(), step.qubits_num);
        EXPECT_EQ(p.qubits(), step.qubits);
    }

    // A copy carries the scan along and goes on from there on its own.
    QProg copy = p;
    // The copy starts from p's 13 qubits and grows to 21 alone; p still reports 13.
    copy.append_measure(QMeasure(20, 0));
    EXPECT_EQ(copy.qubits_num(), 21u);
    EXPECT_EQ(p.qubits_num(), 13u);
}

TEST(QProgQubits, CountsControlsAToggleMovedIntoTheOperations)
{
    // The circuit's controls cover only its first gate; the toggle hands them to that
    // gate. A program built from it must still count qubit 6.
    QCircuit c = circuit_of({gate(HADAMARD_GATE, {0})});
    c.add_controls({6});
    c.append_gate(gate(HADAMARD_GATE, {1}));
    // The circuit lists its control qubit 6 before the targets of its gates.
    ASSERT_EQ(c.qubits(), (Qubits{6, 0, 1}));
    c.toggle_dagger();
    const QProg p(c);
    // qubits_num 7 means qubit 6 is still counted after the toggle moved the control from the
    // circuit into its gate.
    EXPECT_EQ(p.qubits_num(), 7u);
}

// ---------------------------------------------------------------------------
// Construction and names.

TEST(QProgNames, NumberedInCreationOrder)
{
    // QProg and QCircuit names come from separate counters, so building a circuit between programs
    // leaves the program numbers consecutive.
    const QProg first;
    const QProg second;
    const QCircuit circuit = circuit_of({gate(HADAMARD_GATE, {0})});
    const QProg from_circuit(circuit);
    const QProg copied = from_circuit; // a copy keeps the name
    const QCircuit after;               // the circuit copied into the program drew no name
    // rfind with start position 0 only matches at the front, so a result of 0 means the name
    // starts with "QProg_".
    EXPECT_EQ(first.name().rfind("QProg_", 0), 0u);
    EXPECT_EQ(name_number(second.name()), name_number(first.name()) + 1);
    // from_circuit is two past first because only second was created in between; the circuit drew
    // a circuit number, not a program number.
    EXPECT_EQ(name_number(from_circuit.name()), name_number(first.name()) + 2);
    EXPECT_EQ(copied.name(), from_circuit.name());
    // after is one past circuit, so copying the circuit into from_circuit did not draw a new
    // circuit name.
    EXPECT_EQ(name_number(after.name()), name_number(circuit.name()) + 1);

    EXPECT_TRUE(first.nodes().empty());
    EXPECT_EQ(first.qubits_num(), 0u);
    EXPECT_FALSE(first.is_dynamic());
    ASSERT_EQ(from_circuit.nodes().size(), 1u);
    // A program built from a circuit holds that circuit as one CIRCUIT node with the same name.
    EXPECT_EQ(from_circuit.nodes()[0].index(), QProgNode::CIRCUIT);
    EXPECT_EQ(std::get<QProgNode::CIRCUIT>(from_circuit.nodes()[0]).name(), circuit.name());
}

// ---------------------------------------------------------------------------
// NoiseModel.

TEST(NoiseModelRecord, DefaultModelHasNoNoise)
{
    // Every table of a default model is empty, so no gate, qubit or readout carries noise.
    const NoiseModel model;
    EXPECT_TRUE(model.single_qubit_gates.empty());
    EXPECT_TRUE(model.double_qubit_gates.empty());
    EXPECT_TRUE(model.readout_errors.empty());
    EXPECT_TRUE(model.single_qubit_errors.empty());
    EXPECT_TRUE(model.double_qubit_errors.empty());
}

TEST(NoiseModelRecord, CopySharesNothingWithItsSource)
{
    // The source lives on the heap so that reset() can destroy it while the copy is still being
    // checked.
    auto source = std::make_unique<NoiseModel>();
    source->single_qubit_gates[HADAMARD_GATE] = {0, 2};
    source->double_qubit_gates[CNOT_GATE] = {};
    source->readout_errors[-1] = {{0.9, 0.1}, {0.2, 0.8}};
    QuantumError kraus;
    kraus.karus_ops = {FlatMatrix{1, 0, 0, 0}, FlatMatrix{0, 0, 0, 1}};
    QuantumError pauli;
    pauli.error_kind = QuantumError::kPauliError;
    pauli.qubits_num = 2;
    pauli.pauli_probs = {{"XI", 0.25}, {"ZZ", 0.75}};
    // An entry holds its list of errors, then the qubit, then the gate type, as the checks on
    // qubit and gate_type below confirm.
    source->single_qubit_errors.push_back({{kraus}, 2, HADAMARD_GATE});
    // A double-qubit entry holds its errors, a pair of qubits and the gate type, with two errors
    // listed here.
    source->double_qubit_errors.push_back({{pauli, kraus}, {0, 1}, CNOT_GATE});

    const NoiseModel copy = *source;
    // Change every part of the source in place, then destroy it.
    source->single_qubit_gates[HADAMARD_GATE].push_back(5);
    source->double_qubit_gates[CNOT_GATE].push_back(1);
    source->readout_errors[-1][0][0] = 0.0;
    source->single_qubit_errors[0].errors[0].karus_ops[0][0] = 7.0;
    source->double_qubit_errors[0].errors[0].pauli_probs["XI"] = 0.0;
    source->double_qubit_errors[0].qubits = {3, 4};
    // After reset, storage shared with the source would have been freed, so the checks below also
    // cover lifetime.
    source.reset();

    // The copy keeps the values from before the changes: {0, 2}, not {0, 2, 5}.
    EXPECT_EQ(copy.single_qubit_gates.at(HADAMARD_GATE), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(copy.double_qubit_gates.at(CNOT_GATE).empty());
    EXPECT_EQ(copy.readout_errors.at(-1), (ReadoutMatrix{{0.9, 0.1}, {0.2, 0.8}}));
    ASSERT_EQ(copy.single_qubit_errors.size(), 1u);
    EXPECT_EQ(copy.single_qubit_errors[0].qubit, 2);
    EXPECT_EQ(copy.single_qubit_errors[0].gate_type, HADAMARD_GATE);
    EXPECT_EQ(copy.single_qubit_errors[0].errors[0].karus_ops, kraus.karus_ops);
    ASSERT_EQ(copy.double_qubit_errors.size(), 1u);
    EXPECT_EQ(copy.double_qubit_errors[0].qubits, (std::pair<int, int>{0, 1}));
    ASSERT_EQ(copy.double_qubit_errors[0].errors.size(), 2u);
    EXPECT_EQ(copy.double_qubit_errors[0].errors[0].pauli_probs, pauli.pauli_probs);
    EXPECT_EQ(copy.double_qubit_errors[0].errors[0].qubits_num, 2u);
    EXPECT_EQ(copy.double_qubit_errors[0].errors[1].karus_ops, kraus.karus_ops);
}

} // namespace
