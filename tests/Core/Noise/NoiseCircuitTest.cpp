// The noisy copy of a program: lookups of the noise model, the fill helpers and
// their checks, the Pauli and Kraus errors, and the copy itself (which errors
// follow which gate, on which qubits, what the walk's dagger and controls do to
// the copied gates, readout matrices of measurements, refusals).

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace {

using namespace Hexlume;

using TestSupport::CerrCapture;

/// The message of the std::runtime_error `action` throws ("" when it throws none).
std::string runtime_error_of(const std::function<void()> &action)
{
    // Only std::runtime_error is caught, so any other exception still escapes and fails the test.
    try {
        action();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// Joins the qubits with commas and no spaces; an empty list gives "".
std::string join(const Qubits &qubits)
{
    std::string text;
    for (std::size_t i = 0; i < qubits.size(); ++i)
        text += (i ? "," : "") + std::to_string(qubits[i]);
    return text;
}

/// "X(0)", "CNOT(1,0)", "S(0)dg", "X(0)c1,3".
std::string describe(const QGate &gate)
{
    // The dagger mark comes before the controls, so a daggered controlled gate reads like
    // "X(0)dgc2,3".
    std::string text = gate.name() + "(" + join(gate.qubits()) + ")";
    if (gate.is_dagger())
        text += "dg";
    if (!gate.control_ref().empty())
        text += "c" + join(gate.control_ref());
    return text;
}

std::string describe(const QCircuit &circuit)
{
    // An empty circuit prints as "[]", which is how a drawn identity Pauli string shows in the
    // expected texts.
    std::string text = "[";
    const auto gates = circuit.gate_operations();
    for (std::size_t i = 0; i < gates.size(); ++i)
        text += (i ? " " : "") + describe(gates[i]);
    return text + "]";
}

/// One token per node of a flat program: gates as above, circuits in brackets,
/// "K(qubits)" for Kraus nodes, "M(q>c)" for measurements with "|r00,r01;r10,r11"
/// when the readout is not perfect.
std::string describe(const QProg &prog)
{
    std::ostringstream text;
    const char *separator = "";
    // Nodes are written in order, separated by single spaces. Any node of another kind, such as a
    // nested program, prints as "PROG".
    for (const auto &node : prog.nodes()) {
        text << separator;
        separator = " ";
        switch (node.index()) {
        case QProgNode::GATE:
            text << describe(std::get<QProgNode::GATE>(node));
            break;
        case QProgNode::CIRCUIT:
            text << describe(std::get<QProgNode::CIRCUIT>(node));
            break;
        case QProgNode::KARUS:
            text << "K(" << join(std::get<QProgNode::KARUS>(node).get_qubits()) << ")";
            break;
        case QProgNode::MEASURE: {
            const auto &m = std::get<QProgNode::MEASURE>(node);
            text << "M(" << m.qubit() << ">" << m.cbit().index << ")";
            const auto &r = m.readout_matrix();
            // A perfect readout prints nothing after M(...), so only noisy measurements carry
            // their matrix. Doubles use the stream's default formatting, so 0.9 prints as "0.9".
            if (r != ReadoutMatrix{{1, 0}, {0, 1}})
                text << "|" << r[0][0] << "," << r[0][1] << ";" << r[1][0] << "," << r[1][1];
            break;
        }
        default:
            text << "PROG";
        }
    }
    return text.str();
}

// A Pauli error that always draws the given string.
QuantumError pauli(const std::string &string) { return QuantumError::pauli({{string, 1.0}}); }

/// A complete one-qubit Kraus error: bit flip with probability 0.1.
QuantumError bit_flip_kraus()
{
    const double a = std::sqrt(0.9), b = std::sqrt(0.1);
    return QuantumError::kraus({{a, 0, 0, a}, {0, b, b, 0}});
}

/// A complete two-qubit Kraus error: a phase flip of the pair (ZZ) with probability 0.2.
QuantumError two_qubit_kraus()
{
    const double a = std::sqrt(0.8), b = std::sqrt(0.2);
    FlatMatrix keep(16, 0.0), flip(16, 0.0);
    // keep is sqrt(0.8) times the 4x4 identity, and flip is sqrt(0.2) times diag(1, -1, -1, 1),
    // the Z (x) Z diagonal. Since 0.8 + 0.2 = 1, the pair is complete.
    for (int i = 0; i < 4; ++i) {
        keep[i * 4 + i] = a;
        flip[i * 4 + i] = (i == 1 || i == 2) ? -b : b;
    }
    return QuantumError::kraus({keep, flip});
}

// A barrier on the given qubits with no parameters, used as a marker that the copy drops.
QGate barrier(Qubits qubits) { return QGate(BARRIER_GATE, std::move(qubits), {}); }

// Both readout matrices have rows that sum to 1, so set_readout_error accepts them. The tests use
// kReadoutAny for qubit -1 and kReadoutThree for qubit 3.
const ReadoutMatrix kReadoutAny{{0.9, 0.1}, {0.2, 0.8}};
const ReadoutMatrix kReadoutThree{{0.75, 0.25}, {0.5, 0.5}};

// ---------------------------------------------------------------------------
// Model lookups.

TEST(NoiseModelLookup, IsEnabledByErrorEntriesOrReadoutOnly)
{
    struct Case {
        const char *name;
        std::function<void(NoiseModel &)> fill;
        bool enabled;
    };
    // Listing gate types in the noisy-gate maps does not enable the model; a readout error or an
    // error entry does.
    const std::vector<Case> cases = {
        {"default", [](NoiseModel &) {}, false},
        {"noisy-gate maps alone",
         [](NoiseModel &m) {
             m.single_qubit_gates[PAULI_X_GATE] = {};
             m.double_qubit_gates[CNOT_GATE] = {};
         },
         false},
        {"readout error", [](NoiseModel &m) { m.set_readout_error(-1, kReadoutAny); }, true},
        {"one-qubit entry", [](NoiseModel &m) { m.single_qubit_errors.push_back({{pauli("X")}, -1, HADAMARD_GATE}); },
         true},
        {"two-qubit entry", [](NoiseModel &m) { m.double_qubit_errors.push_back({{pauli("XX")}, {-1, -1}, CZ_GATE}); },
         true},
    };
    for (const auto &c : cases) {
        NoiseModel model;
        c.fill(model);
        EXPECT_EQ(model.is_enabled(), c.enabled) << c.name;
    }
}

// has_quantum_error reads only the maps, where an empty list means every qubit. For one-qubit
// types the gate's first qubit is checked. For two-qubit types the first two qubits must both be
// listed, in either order. P1 listed in the two-qubit map is never found there.
TEST(NoiseModelLookup, HasQuantumErrorFollowsTheNoisyGateMaps)
{
    NoiseModel model;
    model.single_qubit_gates[PAULI_X_GATE] = {0};
    model.single_qubit_gates[HADAMARD_GATE] = {}; // every qubit
    model.single_qubit_gates[P0_GATE] = {};
    model.double_qubit_gates[CNOT_GATE] = {0, 1};
    model.double_qubit_gates[CZ_GATE] = {};
    // P1 acts on one qubit and is looked up with the one-qubit types only.
    model.double_qubit_gates[P1_GATE] = {};

    struct Case {
        int type;
        Qubits qubits;
        bool noisy;
    };
    const std::vector<Case> cases = {
        {PAULI_X_GATE, {0}, true},     {PAULI_X_GATE, {1}, false},
        {PAULI_X_GATE, {0, 1}, true},  {PAULI_X_GATE, {1, 0}, false}, // controlled: the control is read
        {HADAMARD_GATE, {9}, true},    {PAULI_Y_GATE, {0}, false},
        {P0_GATE, {3}, true},          {P1_GATE, {3}, false},
        {CNOT_GATE, {0, 1}, true},     {CNOT_GATE, {1, 0}, true},
        {CNOT_GATE, {0, 2}, false},    {CNOT_GATE, {2, 0}, false},
        {CNOT_GATE, {0, 1, 2}, true},  {CZ_GATE, {5, 7}, true},
        {SWAP_GATE, {0, 1}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(model.has_quantum_error(c.type, c.qubits), c.noisy)
            << gate_type_to_name.at(c.type) << "(" << join(c.qubits) << ")";

    // A two-qubit type listed in the map cannot be read on one qubit; an unlisted one is not read at all.
    model.double_qubit_gates[ORACLE_GATE] = {};
    EXPECT_EQ(runtime_error_of([&] { model.has_quantum_error(ORACLE_GATE, {0}); }),
              "NoiseModel::has_quantum_error: gate type ORACLE is looked up as a 2-qubit gate but acts on 1 "
              "qubit(s).");
    EXPECT_FALSE(model.has_quantum_error(SWAP_GATE, {0}));
}

// Entries are scanned in order, and the first whose type and qubit or ordered pair fit is returned
// by address; -1 matches anything. Qubit 0 reaches entry 1 before entry 2. CNOT(1,0) misses the
// pair (0,1) and takes the any-pair entry. CZ(0,1) misses (1,0) and has no other entry, so it
// throws.
TEST(NoiseModelLookup, GetQuantumErrorTakesTheFirstMatchingEntry)
{
    NoiseModel model;
    model.single_qubit_errors = {
        {{pauli("X")}, 2, PAULI_X_GATE},  // 0
        {{pauli("Y")}, -1, PAULI_X_GATE}, // 1: shadows entry 2
        {{pauli("Z")}, 0, PAULI_X_GATE},  // 2
        {{pauli("X")}, -1, P1_GATE},      // 3
    };
    model.double_qubit_errors = {
        {{pauli("XX")}, {0, 1}, CNOT_GATE},   // 0
        {{pauli("YY")}, {-1, -1}, CNOT_GATE}, // 1
        {{pauli("ZZ")}, {1, 0}, CZ_GATE},     // 2
    };

    struct Case {
        int type;
        Qubits qubits;
        const std::vector<QuantumError> *errors; // null: no entry matches
    };
    // The expected results are addresses inside the model, so a returned copy would fail the
    // comparison.
    const auto single = [&](std::size_t i) { return &model.single_qubit_errors[i].errors; };
    const auto pair = [&](std::size_t i) { return &model.double_qubit_errors[i].errors; };
    const std::vector<Case> cases = {
        {PAULI_X_GATE, {2}, single(0)},  {PAULI_X_GATE, {0}, single(1)}, {PAULI_X_GATE, {7}, single(1)},
        {PAULI_X_GATE, {2, 0}, single(0)}, // a controlled X: its control is its first qubit
        {P1_GATE, {4}, single(3)},       {CNOT_GATE, {0, 1}, pair(0)},   {CNOT_GATE, {1, 0}, pair(1)},
        {CNOT_GATE, {0, 1, 2}, pair(0)}, {CZ_GATE, {1, 0}, pair(2)},     {CZ_GATE, {0, 1}, nullptr},
        {PAULI_Y_GATE, {0}, nullptr},    {P0_GATE, {0}, nullptr},
    };
    for (const auto &c : cases) {
        const std::string label = gate_type_to_name.at(c.type) + "(" + join(c.qubits) + ")";
        // No lookup, found or not, may write to stderr.
        CerrCapture cerr;
        if (c.errors)
            EXPECT_EQ(&model.get_quantum_error(c.type, c.qubits), c.errors) << label;
        else
            EXPECT_EQ(runtime_error_of([&] { model.get_quantum_error(c.type, c.qubits); }), "get_quantum_error")
                << label;
        EXPECT_EQ(cerr.text(), "") << label;
    }
    // A one-qubit CZ is refused with a message naming the type and its qubit count.
    EXPECT_EQ(runtime_error_of([&] { model.get_quantum_error(CZ_GATE, {1}); }),
              "NoiseModel::get_quantum_error: gate type CZ is looked up as a 2-qubit gate but acts on 1 qubit(s).");
}

// ---------------------------------------------------------------------------
// Fill helpers.

TEST(NoiseModelFill, ReadoutMatricesAreCheckedOnEntry)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int qubit;
        ReadoutMatrix matrix;
        std::string message; // "" when accepted
    };
    const std::string where = "NoiseModel::set_readout_error: ";
    // Each row must be a pair of probabilities summing to 1. A row off by about 1e-3 is refused, a
    // row off by 1e-12 is within the tolerance, and NaN fails the probability check.
    const std::vector<Case> cases = {
        {0, {{0.9, 0.1}, {0.25, 0.75}}, ""},
        {-1, {{1, 0}, {0, 1}}, ""},
        {0, {{1, 0}}, where + "a readout matrix has two rows (true outcome 0 and 1), not 1."},
        {0, {{1, 0}, {0, 1}, {0, 1}}, where + "a readout matrix has two rows (true outcome 0 and 1), not 3."},
        {0, {{1, 0}, {0, 0, 1}},
         where + "row 1 has 3 entries; two are needed (the probabilities of recording 0 and 1)."},
        {0, {{-0.1, 1.1}, {0, 1}}, where + "entry (0, 0) = -0.1 is not a probability."},
        {0, {{1, 0}, {nan, 1}}, where + "entry (1, 0) = nan is not a probability."},
        {0, {{0.5, 0.4}, {0, 1}}, where + "row 0 sums to 0.9, not 1."},
        {0, {{1, 0}, {0.5, 0.5009765625}}, where + "row 1 sums to 1.0009765625, not 1."},
        {0, {{1, 0}, {0.25, 0.75 + 1e-12}}, ""}, // within the tolerance
        {-2, {{1, 0}, {0, 1}}, where + "qubit -2 is neither a qubit nor -1 (any qubit)."},
    };
    for (const auto &c : cases) {
        NoiseModel model;
        // A known matrix is placed first, so the test can see that acceptance replaces it and a
        // refusal leaves it. Qubit -2 gets no entry because it is refused outright.
        if (c.qubit >= -1)
            model.readout_errors[c.qubit] = {{0.5, 0.5}, {0.5, 0.5}}; // replaced when accepted
        EXPECT_EQ(runtime_error_of([&] { model.set_readout_error(c.qubit, c.matrix); }), c.message);
        if (c.message.empty()) {
            EXPECT_EQ(model.readout_errors.at(c.qubit), c.matrix);
        } else if (c.qubit >= -1) {
            EXPECT_EQ(model.readout_errors.at(c.qubit), (ReadoutMatrix{{0.5, 0.5}, {0.5, 0.5}})) << c.message;
        }
    }
}

// Every refused call must leave the model untouched: not enabled, with both noisy-gate maps empty.
// That shows all checks run before anything is added.
TEST(NoiseModelFill, HelpersRefuseErrorsThatCannotFollowTheGate)
{
    QuantumError unchecked; // a Kraus error without operators
    const std::string one = "NoiseModel::add_single_qubit_error: ";
    const std::string two = "NoiseModel::add_double_qubit_error: ";
    struct Case {
        std::function<void(NoiseModel &)> add;
        std::string message;
    };
    // The refusals cover a type of the wrong arity, an empty error list, an error that fails
    // validate (named by its index) and an error of the wrong width. They also cover a qubit or
    // pair that is neither -1 nor valid, a qubit outside the noisy-qubit list, and TOFFOLI, which
    // has its own message.
    const std::vector<Case> cases = {
        {[](NoiseModel &m) { m.add_single_qubit_error(CNOT_GATE, {pauli("X")}); },
         one + "gate type CNOT is not a one-qubit gate type."},
        {[](NoiseModel &m) { m.add_single_qubit_error(12, {pauli("X")}); },
         one + "gate type 12 is not a one-qubit gate type."},
        {[](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {}); }, one + "no errors given."},
        {[&](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {pauli("X"), unchecked}); },
         one + "error 1: QuantumError::validate: no Kraus operators given."},
        {[](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {pauli("XY")}); },
         one + "error 0 acts on 2 qubits; a one-qubit gate type takes errors on one qubit."},
        {[](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {two_qubit_kraus()}); },
         one + "error 0 acts on 2 qubits; a one-qubit gate type takes errors on one qubit."},
        {[](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {pauli("X")}, -2); },
         one + "qubit -2 is neither a qubit nor -1 (any qubit)."},
        {[](NoiseModel &m) { m.add_single_qubit_error(PAULI_X_GATE, {pauli("X")}, 3, {0, 1}); },
         one + "qubit 3 is not among the noisy qubits."},
        {[](NoiseModel &m) { m.add_double_qubit_error(PAULI_X_GATE, {pauli("XX")}); },
         two + "gate type X is not a two-qubit gate type."},
        {[](NoiseModel &m) { m.add_double_qubit_error(P0_GATE, {pauli("XX")}); },
         two + "gate type P0 is not a two-qubit gate type."},
        {[](NoiseModel &m) { m.add_double_qubit_error(BARRIER_GATE, {pauli("XX")}); },
         two + "gate type BARRIER is not a two-qubit gate type."},
        {[](NoiseModel &m) { m.add_double_qubit_error(TOFFOLI_GATE, {pauli("XX")}); },
         two + "TOFFOLI acts on three qubits; no error can follow it."},
        {[](NoiseModel &m) { m.add_double_qubit_error(CNOT_GATE, {}); }, two + "no errors given."},
        {[](NoiseModel &m) { m.add_double_qubit_error(CNOT_GATE, {bit_flip_kraus()}); },
         two + "Kraus error 0 acts on 1 qubit; a two-qubit gate takes Kraus errors on two qubits."},
        {[](NoiseModel &m) { m.add_double_qubit_error(CNOT_GATE, {pauli("XX")}, {0, 0}); },
         two + "the pair (0, 0) is neither (-1, -1) nor two distinct qubits."},
        {[](NoiseModel &m) { m.add_double_qubit_error(CNOT_GATE, {pauli("XX")}, {-1, 2}); },
         two + "the pair (-1, 2) is neither (-1, -1) nor two distinct qubits."},
        {[](NoiseModel &m) { m.add_double_qubit_error(CNOT_GATE, {pauli("XX")}, {0, 2}, {0, 1}); },
         two + "qubit 2 of the pair is not among the noisy qubits."},
    };
    for (const auto &c : cases) {
        NoiseModel model;
        EXPECT_EQ(runtime_error_of([&] { c.add(model); }), c.message);
        EXPECT_FALSE(model.is_enabled()) << c.message;
        EXPECT_TRUE(model.single_qubit_gates.empty() && model.double_qubit_gates.empty()) << c.message;
    }
}

// Each helper call appends one error entry and merges its qubits into the noisy-gate map without
// duplicates. An any-qubit entry without a list leaves or makes the list empty, which means every
// qubit. A pair is kept in the order given, as CNOT's {1, 0} shows.
TEST(NoiseModelFill, HelpersKeepTheNoisyGateMapsInStep)
{
    NoiseModel model;
    const QuantumError x = pauli("X"), kraus = bit_flip_kraus();
    model.add_single_qubit_error(PAULI_X_GATE, {x}, 0);
    model.add_single_qubit_error(PAULI_X_GATE, {x, kraus}, 2);
    model.add_single_qubit_error(PAULI_X_GATE, {x}, -1, {5, 0}); // any qubit, noisy on 5 and 0
    model.add_single_qubit_error(HADAMARD_GATE, {kraus});        // every qubit
    model.add_single_qubit_error(HADAMARD_GATE, {x}, 3);         // stays every qubit
    model.add_single_qubit_error(PAULI_Z_GATE, {x}, 1);
    model.add_single_qubit_error(PAULI_Z_GATE, {x});             // now every qubit
    model.add_single_qubit_error(P1_GATE, {x}, 4);
    model.add_double_qubit_error(CNOT_GATE, {pauli("XI"), x}, {1, 0});
    model.add_double_qubit_error(CZ_GATE, {two_qubit_kraus()}, {-1, -1}, {0, 1, 2});
    // SWAP takes a one-qubit Pauli error, which acts on each of its two qubits when drawn.
    model.add_double_qubit_error(SWAP_GATE, {x});

    using QubitLists = std::map<int, std::vector<std::uint64_t>>;
    EXPECT_EQ(model.single_qubit_gates,
              (QubitLists{{PAULI_X_GATE, {0, 2, 5}}, {HADAMARD_GATE, {}}, {PAULI_Z_GATE, {}}, {P1_GATE, {4}}}));
    EXPECT_EQ(model.double_qubit_gates, (QubitLists{{CNOT_GATE, {1, 0}}, {CZ_GATE, {0, 1, 2}}, {SWAP_GATE, {}}}));

    struct Single {
        int type, qubit;
        std::size_t errors;
    };
    // Entries stay in call order with the qubit as given, or -1 for any qubit. Only the second X
    // entry holds two errors.
    const std::vector<Single> singles = {{PAULI_X_GATE, 0, 1},  {PAULI_X_GATE, 2, 2}, {PAULI_X_GATE, -1, 1},
                                         {HADAMARD_GATE, -1, 1}, {HADAMARD_GATE, 3, 1}, {PAULI_Z_GATE, 1, 1},
                                         {PAULI_Z_GATE, -1, 1},  {P1_GATE, 4, 1}};
    ASSERT_EQ(model.single_qubit_errors.size(), singles.size());
    for (std::size_t i = 0; i < singles.size(); ++i) {
        EXPECT_EQ(model.single_qubit_errors[i].gate_type, singles[i].type) << i;
        EXPECT_EQ(model.single_qubit_errors[i].qubit, singles[i].qubit) << i;
        EXPECT_EQ(model.single_qubit_errors[i].errors.size(), singles[i].errors) << i;
    }
    ASSERT_EQ(model.double_qubit_errors.size(), 3u);
    EXPECT_EQ(model.double_qubit_errors[0].qubits, (std::pair<int, int>{1, 0}));
    EXPECT_EQ(model.double_qubit_errors[1].qubits, (std::pair<int, int>{-1, -1}));
    EXPECT_EQ(model.double_qubit_errors[2].gate_type, SWAP_GATE);
    // Stored errors compare equal to fresh ones built the same way.
    EXPECT_EQ(model.double_qubit_errors[0].errors[0].pauli_probs, pauli("XI").pauli_probs);
    EXPECT_EQ(model.single_qubit_errors[1].errors[1].karus_ops, kraus.karus_ops);
}

// ---------------------------------------------------------------------------
// Quantum errors.

TEST(QuantumErrorBuild, FactoriesCheckTheChannel)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double a = std::sqrt(0.9), b = std::sqrt(0.1);
    struct PauliCase {
        PauliErrorMap map;
        std::string message;
        std::uint64_t qubits;
    };
    const std::string p = "QuantumError::pauli: ";
    // An accepted map is stored unchanged, with qubits_num set to its string length. Each refusal
    // names the first problem found.
    const std::vector<PauliCase> paulis = {
        {{{"I", 0.9}, {"X", 0.1}}, "", 1},
        {{{"II", 0.75}, {"XY", 0.125}, {"ZZ", 0.125}}, "", 2},
        {{}, p + "no Pauli strings given.", 0},
        {{{"XYZ", 1}}, p + "Pauli string \"XYZ\" must have one or two letters.", 0},
        {{{"", 1}}, p + "Pauli string \"\" must have one or two letters.", 0},
        {{{"A", 1}}, p + "Pauli string \"A\" has a letter other than I, X, Y, Z.", 0},
        {{{"x", 1}}, p + "Pauli string \"x\" has a letter other than I, X, Y, Z.", 0},
        {{{"X", -0.5}}, p + "the probability -0.5 of \"X\" is not a probability.", 0},
        {{{"X", nan}}, p + "the probability nan of \"X\" is not a probability.", 0},
        {{{"X", 0.5}, {"I", 0.4}}, "sum", 0},
        {{{"X", 0.5}, {"XX", 0.5}}, "length", 0},
    };
    for (const auto &c : paulis) {
        // The checks inside the lambda run only when the factory returns, so for refused cases
        // only the message is compared and the qubits field goes unused.
        const std::string message = runtime_error_of([&] {
            const QuantumError e = QuantumError::pauli(c.map);
            EXPECT_EQ(e.error_kind, QuantumError::kPauliError);
            EXPECT_EQ(e.qubits_num, c.qubits);
            EXPECT_EQ(e.pauli_probs, c.map);
            EXPECT_NO_THROW(e.validate());
        });
        // "sum" and "length" stand for messages that are built here or matched in parts.
        if (c.message == "sum")
            EXPECT_EQ(message, p + "the Pauli probabilities sum to 0.9, not 1.");
        else if (c.message == "length") // which pair is named depends on the map's order
            EXPECT_TRUE(message.rfind(p + "Pauli strings \"", 0) == 0 &&
                        message.find("\" differ in length.") != std::string::npos)
                << message;
        else
            EXPECT_EQ(message, c.message);
    }

    struct KrausCase {
        std::vector<FlatMatrix> ops;
        std::string message;
        std::uint64_t qubits;
    };
    const std::string k = "QuantumError::kraus: ";
    // Kraus operators are read row by row, 4 entries for one qubit and 16 for two. All must share
    // one size, be finite and sum K^H K to the identity. {0.5, 0, 0, 0.5} gives 0.25 I, which is
    // off by 0.75.
    const std::vector<KrausCase> krauses = {
        {bit_flip_kraus().karus_ops, "", 1},
        {two_qubit_kraus().karus_ops, "", 2},
        {{FlatMatrix{1, 0, 0, 1}}, "", 1},
        {{}, k + "no Kraus operators given.", 0},
        {{FlatMatrix(8, 0.0)}, k + "Kraus operator 0 has 8 entries; 4 (one qubit) or 16 (two qubits) are needed.", 0},
        {{FlatMatrix(64, 0.0)}, k + "Kraus operator 0 has 64 entries; 4 (one qubit) or 16 (two qubits) are needed.", 0},
        {{FlatMatrix{1, 0, 0, 1}, FlatMatrix(16, 0.0)}, k + "Kraus operator 1 has 16 entries, operator 0 has 4.", 0},
        {{FlatMatrix{1, 0, 0, nan}}, k + "Kraus operator 0 has an entry that is not finite.", 0},
        {{FlatMatrix{0.5, 0, 0, 0.5}}, k + "the Kraus operators are not complete: the sum of K^H K differs from "
                                          "the identity by 0.75.",
         0},
        // Amplitude damping is complete with its operators read row by row, and not
        // with the decay operator stored transposed.
        {{FlatMatrix{1, 0, 0, a}, FlatMatrix{0, b, 0, 0}}, "", 1},
        {{FlatMatrix{1, 0, 0, a}, FlatMatrix{0, 0, b, 0}}, k + "the Kraus operators are not complete: the sum of K^H "
                                                              "K differs from the identity by 0.",
         0},
    };
    for (const auto &c : krauses) {
        const std::string message = runtime_error_of([&] {
            const QuantumError e = QuantumError::kraus(c.ops);
            EXPECT_EQ(e.error_kind, QuantumError::kKrausError);
            EXPECT_EQ(e.qubits_num, c.qubits);
            EXPECT_EQ(e.karus_ops, c.ops);
            EXPECT_NO_THROW(e.validate());
        });
        // Refusals are compared by prefix. The transposed damping pair sums to diag(1.1, 0.9), so
        // its reported distance starts with "0." and may carry more digits.
        if (c.message.empty())
            EXPECT_EQ(message, "");
        else
            EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }
}

// Fields set by hand skip the factories' checks, so validate itself must catch a width outside
// 1..2 and a width that disagrees with the strings or operators. It must also catch an empty Kraus
// list and a Pauli sum other than 1.
TEST(QuantumErrorBuild, ValidateNamesWhatMakesAFilledErrorUnusable)
{
    const std::string v = "QuantumError::validate: ";
    struct Case {
        std::uint64_t qubits;
        int kind;
        std::vector<FlatMatrix> ops;
        PauliErrorMap map;
        std::string message;
    };
    const std::vector<Case> cases = {
        {3, QuantumError::kPauliError, {}, {{"XXX", 1}}, v + "an error acts on one or two qubits, not 3."},
        {0, QuantumError::kKrausError, {}, {}, v + "an error acts on one or two qubits, not 0."},
        {1, QuantumError::kPauliError, {}, {{"XY", 1}},
         v + "the Pauli error is given for 1 qubit(s) but its Pauli strings act on 2."},
        {2, QuantumError::kKrausError, bit_flip_kraus().karus_ops, {},
         v + "the Kraus error is given for 2 qubit(s) but its operators act on 1."},
        {1, 7, {}, {}, v + "no Kraus operators given."}, // any kind but 2 is a Kraus error
        {1, QuantumError::kPauliError, {}, {{"X", 0.5}}, v + "the Pauli probabilities sum to 0.5, not 1."},
    };
    for (const auto &c : cases) {
        QuantumError e;
        e.qubits_num = c.qubits;
        e.error_kind = c.kind;
        e.karus_ops = c.ops;
        e.pauli_probs = c.map;
        EXPECT_EQ(runtime_error_of([&] { e.validate(); }), c.message);
    }
}

TEST(QuantumErrorBuild, CombineErrorMapsConcatenatesIndependentStrings)
{
    // Strings join a first-map letter with a second-map letter, and their probabilities multiply:
    // 0.9 * 0.8 = 0.72 for II and 0.1 * 0.2 = 0.02 for XZ.
    const PauliErrorMap combined = combine_error_maps({{"I", 0.9}, {"X", 0.1}}, {{"I", 0.8}, {"Z", 0.2}});
    ASSERT_EQ(combined.size(), 4u);
    EXPECT_DOUBLE_EQ(combined.at("II"), 0.72);
    EXPECT_DOUBLE_EQ(combined.at("IZ"), 0.18);
    EXPECT_DOUBLE_EQ(combined.at("XI"), 0.08);
    EXPECT_DOUBLE_EQ(combined.at("XZ"), 0.02);
    // An empty map has no strings to pair with, so the product is empty.
    EXPECT_TRUE(combine_error_maps({}, {{"X", 1}}).empty());
}

TEST(QuantumErrorCircuit, DrawnStringActsLetterByLetterOnTheListedQubits)
{
    struct Case {
        const char *string;
        Qubits qubits;
        const char *gates;
    };
    const std::vector<Case> cases = {
        {"X", {4}, "[X(4)]"},
        {"Y", {0}, "[Y(0)]"},
        {"I", {4}, "[]"},
        {"Z", {1, 3}, "[Z(1) Z(3)]"}, // a one-qubit error on each qubit of a two-qubit gate
        {"I", {1, 3}, "[]"},
        {"XZ", {3, 1}, "[X(3) Z(1)]"},
        {"IY", {0, 1}, "[Y(1)]"},
        {"ZI", {0, 1}, "[Z(0)]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(pauli(c.string).error_circuit(c.qubits)), c.gates) << c.string << " on " << join(c.qubits);
}

TEST(QuantumErrorCircuit, DrawFrequenciesFollowTheProbabilities)
{
    // 20000 draws each; every frequency within 5 standard deviations of its probability.
    constexpr int kDraws = 20000;
    struct Case {
        PauliErrorMap map;
        Qubits qubits;
        std::map<std::string, double> expected; // circuit text -> probability
    };
    const std::vector<Case> cases = {
        {{{"I", 0.5}, {"X", 0.3}, {"Z", 0.2}}, {2}, {{"[]", 0.5}, {"[X(2)]", 0.3}, {"[Z(2)]", 0.2}}},
        // A one-qubit error on a two-qubit gate: II 0.81, IX 0.09, XI 0.09, XX 0.01.
        {{{"I", 0.9}, {"X", 0.1}},
         {0, 1},
         {{"[]", 0.81}, {"[X(1)]", 0.09}, {"[X(0)]", 0.09}, {"[X(0) X(1)]", 0.01}}},
        {{{"II", 0.4}, {"XY", 0.35}, {"ZI", 0.25}}, {5, 2}, {{"[]", 0.4}, {"[X(5) Y(2)]", 0.35}, {"[Z(5)]", 0.25}}},
    };
    for (const auto &c : cases) {
        const QuantumError error = QuantumError::pauli(c.map);
        std::map<std::string, int> counts;
        for (int i = 0; i < kDraws; ++i)
            ++counts[describe(error.error_circuit(c.qubits))];
        // Every drawn circuit must be one of the expected texts.
        for (const auto &[text, count] : counts)
            EXPECT_TRUE(c.expected.count(text)) << "unexpected " << text;
        for (const auto &[text, p] : c.expected) {
            const double frequency = static_cast<double>(counts[text]) / kDraws;
            // The tolerance is 5 sigma of a binomial frequency; for p = 0.5 that is 5 * sqrt(0.25
            // / 20000), about 0.0177.
            EXPECT_NEAR(frequency, p, 5 * std::sqrt(p * (1 - p) / kDraws)) << text;
        }
    }
}

// Hand-filled errors that do not fit the gate are refused when drawn. The first five refusals also
// write a log line to stderr, and the rest throw without one.
TEST(QuantumErrorCircuit, RefusesStringsThatDoNotFitTheGate)
{
    struct Case {
        std::uint64_t qubits_num;
        PauliErrorMap map;
        Qubits qubits;
        std::string message;
        std::string error_line; // "" when none is written
    };
    // The expected stderr line of a logged refusal: source tag, number, function and message.
    auto line = [&](int number, const std::string &message) {
        return "QuantumError " + std::to_string(number) + " Hexlume::QuantumError::error_circuit " + message + "\n";
    };
    const std::string single = "single gate quantum error qubits != 1.";
    const std::string strings = "error_ops and qubits error.";
    const std::vector<Case> cases = {
        {2, {{"XX", 1}}, {0}, single, line(278, single)},
        {3, {{"XXX", 1}}, {0, 1}, single, line(296, single)},
        {1, {{"XX", 1}}, {0}, strings, line(315, strings)},
        {1, {{"I", 0.5}, {"XX", 0.5}}, {0}, strings, line(315, strings)}, // refused whichever string is drawn
        {2, {{"X", 1}}, {0, 1}, strings, line(315, strings)},
        {1, {{"X", 1}}, {0, 1, 2}, "QuantumError::error_circuit: a Pauli error can follow gates of one or two qubits, "
                                   "not of 3.",
         ""},
        {1, {{"X", 1}}, {}, "QuantumError::error_circuit: a Pauli error can follow gates of one or two qubits, "
                            "not of 0.",
         ""},
        {1, {}, {0}, "QuantumError::error_circuit: the Pauli error has no string of positive probability.", ""},
        {1, {{"X", 0}}, {0}, "QuantumError::error_circuit: the Pauli error has no string of positive probability.",
         ""},
        {1, {{"X", -1}, {"I", 2}}, {0},
         "QuantumError::error_circuit: the probability -1 of \"X\" is not a probability.", ""},
    };
    for (const auto &c : cases) {
        QuantumError e;
        e.error_kind = QuantumError::kPauliError;
        e.qubits_num = c.qubits_num;
        e.pauli_probs = c.map;
        CerrCapture cerr;
        EXPECT_EQ(runtime_error_of([&] { e.error_circuit(c.qubits); }), c.message);
        EXPECT_EQ(cerr.text(), c.error_line);
    }
}

// make_karus_node copies the operators unchanged and keeps the qubits in the order given, so {2,
// 0} stays {2, 0}.
TEST(QuantumErrorKraus, NodeCopiesTheOperatorsOntoMatchingQubits)
{
    const QuantumError one = bit_flip_kraus(), two = two_qubit_kraus();
    const QKarus node = one.make_karus_node({3});
    EXPECT_EQ(node.get_qubits(), (Qubits{3}));
    EXPECT_EQ(node.get_matrices(), one.karus_ops);
    const QKarus pair = two.make_karus_node({2, 0});
    EXPECT_EQ(pair.get_qubits(), (Qubits{2, 0}));
    EXPECT_EQ(pair.get_matrices(), two.karus_ops);

    const std::string k = "QuantumError::make_karus_node: ";
    struct Case {
        std::uint64_t qubits_num;
        std::vector<FlatMatrix> ops;
        Qubits qubits;
        std::string message;
    };
    // The error's width must be 1 or 2 and equal the gate's qubit count, controls included. Every
    // operator must have 4^width entries, and the index of the first bad operator is named.
    const std::vector<Case> cases = {
        {1, one.karus_ops, {0, 1},
         k + "a Kraus error on 1 qubit(s) cannot follow a gate on 2 qubit(s) (controls included)."},
        {2, two.karus_ops, {0},
         k + "a Kraus error on 2 qubit(s) cannot follow a gate on 1 qubit(s) (controls included)."},
        {2, two.karus_ops, {0, 1, 2},
         k + "a Kraus error on 2 qubit(s) cannot follow a gate on 3 qubit(s) (controls included)."},
        {3, {FlatMatrix(64, 0.0)}, {0, 1, 2}, k + "a Kraus error acts on one or two qubits, not 3."},
        {1, {}, {0}, k + "the Kraus error has no operators."},
        {1, two.karus_ops, {0}, k + "Kraus operator 0 has 16 entries; an error on 1 qubit(s) needs 4."},
        {2, {two.karus_ops[0], one.karus_ops[0]}, {0, 1},
         k + "Kraus operator 1 has 4 entries; an error on 2 qubit(s) needs 16."},
    };
    for (const auto &c : cases) {
        QuantumError e;
        e.qubits_num = c.qubits_num;
        e.karus_ops = c.ops;
        EXPECT_EQ(runtime_error_of([&] { e.make_karus_node(c.qubits); }), c.message);
    }
}

// ---------------------------------------------------------------------------
// The noisy copy.

struct CopyCase {
    const char *name;
    std::function<QProg()> prog;
    std::function<NoiseModel()> model;
    // The expected describe() text of the noisy copy.
    const char *copy;
};

// Each case builds a program and a model, copies the program with make_noisy_prog and compares the
// flat description. Every Pauli error here has a single string, so the drawn circuits are fixed.
TEST(NoisyProg, CopyHoldsEachGateFollowedByItsErrors)
{
    const std::vector<CopyCase> cases = {
        {"no noise: a flat copy of nested programs and circuits",
         [] {
             QProg inner;
             QCircuit circuit;
             circuit << pauli_y_gate(0) << h_gate(1);
             inner << pauli_x_gate(1) << circuit;
             QProg prog;
             prog << h_gate(0);
             // append_prog nests inner, and the copy flattens inner and its circuit into plain
             // gates in order.
             prog.append_prog(inner);
             prog << QMeasure(1, 0);
             return prog;
         },
         [] { return NoiseModel(); }, "H(0) X(1) Y(0) H(1) M(1>0)"},
        {"readout on any qubit only: every measurement takes it, no gate errors",
         [] {
             QProg prog;
             prog << h_gate(0) << cnot_gate(0, 1) << QMeasure(0, 0) << QMeasure(1, 1);
             return prog;
         },
         [] {
             NoiseModel m;
             m.set_readout_error(-1, kReadoutAny);
             return m;
         },
         "H(0) CNOT(0,1) M(0>0)|0.9,0.1;0.2,0.8 M(1>1)|0.9,0.1;0.2,0.8"},
        {"a qubit's own readout wins over the one for any qubit",
         [] {
             QProg prog;
             prog << QMeasure(3, 0) << QMeasure(1, 1);
             return prog;
         },
         [] {
             NoiseModel m;
             m.set_readout_error(-1, kReadoutAny);
             // Qubit 3's own matrix is chosen over the any-qubit one, and qubit 1 falls back to
             // the any-qubit matrix.
             m.set_readout_error(3, kReadoutThree);
             return m;
         },
         "M(3>0)|0.75,0.25;0.5,0.5 M(1>1)|0.9,0.1;0.2,0.8"},
        {"readout of another qubit leaves a measurement perfect",
         [] {
             QProg prog;
             prog << QMeasure(1, 0);
             return prog;
         },
         [] {
             NoiseModel m;
             m.set_readout_error(3, kReadoutThree);
             return m;
         },
         "M(1>0)"},
        {"X noisy on qubit 0 only",
         [] {
             QProg prog;
             prog << pauli_x_gate(0) << pauli_x_gate(1) << h_gate(0);
             return prog;
         },
         [] {
             NoiseModel m;
             // The entry is for any qubit, but the noisy-qubit list {0} keeps X(1) clean.
             m.add_single_qubit_error(PAULI_X_GATE, {pauli("Z")}, -1, {0});
             return m;
         },
         "X(0) [Z(0)] X(1) H(0)"},
        {"errors of an entry in order, Pauli as circuits and Kraus as nodes",
         [] {
             QProg prog;
             prog << h_gate(2);
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_single_qubit_error(HADAMARD_GATE, {pauli("Y"), bit_flip_kraus(), pauli("I")});
             return m;
         },
         "H(2) [Y(2)] K(2) []"},
        {"P0 and P1 are one-qubit gates",
         [] {
             QProg prog;
             prog << gate_implementation.implement(P0_GATE, {1}, {}, {})
                  << gate_implementation.implement(P1_GATE, {0}, {}, {});
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_single_qubit_error(P0_GATE, {bit_flip_kraus()});
             m.add_single_qubit_error(P1_GATE, {pauli("Z")}, 0);
             return m;
         },
         "P0(1) K(1) P1(0) [Z(0)]"},
        {"a pair entry matches its own order only; the first matching entry wins",
         [] {
             QProg prog;
             prog << cnot_gate(0, 1) << cnot_gate(1, 0) << gate_implementation.implement(CZ_GATE, {0, 1}, {}, {});
             return prog;
         },
         [] {
             NoiseModel m;
             // CNOT(0,1) takes the (0,1) entry. CNOT(1,0) falls to the any-pair entry, whose YI
             // puts Y on the gate's first qubit, 1. CZ takes its first, any-pair entry ahead of
             // the (0,1) one.
             m.add_double_qubit_error(CNOT_GATE, {pauli("XZ")}, {0, 1});
             m.add_double_qubit_error(CNOT_GATE, {pauli("YI")});
             m.add_double_qubit_error(CZ_GATE, {pauli("ZZ")});
             m.add_double_qubit_error(CZ_GATE, {pauli("XX")}, {0, 1});
             return m;
         },
         "CNOT(0,1) [X(0) Z(1)] CNOT(1,0) [Y(1)] CZ(0,1) [Z(0) Z(1)]"},
        {"a one-qubit error on a two-qubit gate acts on both of its qubits",
         [] {
             QProg prog;
             prog << cnot_gate(2, 0);
             return prog;
         },
         [] {
             NoiseModel m;
             // A one-letter Pauli error on a two-qubit gate is drawn for each of its qubits.
             m.add_double_qubit_error(CNOT_GATE, {pauli("Y")});
             return m;
         },
         "CNOT(2,0) [Y(2) Y(0)]"},
        {"Kraus nodes list the gate's qubits as the gate does, controls first",
         [] {
             QProg prog;
             // X(0) controlled by 2 lists its qubits as 2, 0, and the Kraus node follows that
             // order.
             prog << cnot_gate(1, 0) << pauli_x_gate(0).control({2});
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_double_qubit_error(CNOT_GATE, {two_qubit_kraus()});
             // A controlled one-qubit gate is a two-qubit gate: only the record takes such an entry.
             m.single_qubit_gates[PAULI_X_GATE] = {};
             m.single_qubit_errors.push_back({{two_qubit_kraus()}, -1, PAULI_X_GATE});
             return m;
         },
         "CNOT(1,0) K(1,0) X(0)c2 K(2,0)"},
        {"a daggered circuit: gates reversed with toggled dagger flags",
         [] {
             QCircuit circuit;
             circuit << s_gate(0) << t_gate(1).dagger();
             QProg prog;
             // dagger() reverses the gates and toggles their flags, so T(1)dg becomes T(1) and
             // comes first. The S error then follows S(0)dg.
             prog << circuit.dagger();
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_single_qubit_error(S_GATE, {bit_flip_kraus()});
             return m;
         },
         "T(1) S(0)dg K(0)"},
        {"a circuit's controls are its flattened gates' own, so their errors cover them",
         [] {
             QCircuit circuit;
             circuit << h_gate(0);
             // Flattening puts the circuit's control on H, which makes H a two-qubit gate. The
             // one-qubit X error then covers both 5 and 0.
             circuit.add_controls({5});
             QProg prog;
             prog << circuit;
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_single_qubit_error(HADAMARD_GATE, {pauli("X")});
             return m;
         },
         "H(0)c5 [X(5) X(0)]"},
        {"markers are left out",
         [] {
             QProg prog;
             prog << h_gate(0) << barrier({0, 1}) << pauli_x_gate(1) << QMeasure(0, 0);
             return prog;
         },
         [] {
             NoiseModel m;
             // A barrier is dropped even when listed as noisy. X(1) stays clean because its only
             // entry is for qubit 7.
             m.double_qubit_gates[BARRIER_GATE] = {};
             m.single_qubit_gates[PAULI_X_GATE] = {7};
             m.add_single_qubit_error(PAULI_X_GATE, {pauli("X")}, 7);
             return m;
         },
         "H(0) X(1) M(0>0)"},
    };
    for (const auto &c : cases) {
        const QProg prog = c.prog();
        const NoiseModel model = c.model();
        const QProg &copy = make_noisy_prog(prog, model);
        // The copy is the output of the shared walker from get_noise_circuit, not a separate
        // program.
        EXPECT_EQ(&copy, &get_noise_circuit().output) << c.name;
        EXPECT_EQ(describe(copy), c.copy) << c.name;
        // The copy is flat: none of its nodes is a program.
        for (const auto &node : copy.nodes())
            EXPECT_NE(node.index(), QProgNode::PROG) << c.name;
    }
}

// The node after the gate holds the same operators the error was built with.
TEST(NoisyProg, KrausNodeCarriesTheErrorsOperators)
{
    QProg prog;
    prog << cnot_gate(1, 0);
    NoiseModel model;
    const QuantumError error = two_qubit_kraus();
    model.add_double_qubit_error(CNOT_GATE, {error});
    const QProg &copy = make_noisy_prog(prog, model);
    ASSERT_EQ(copy.nodes().size(), 2u);
    EXPECT_EQ(std::get<QProgNode::KARUS>(copy.nodes()[1]).get_matrices(), error.karus_ops);
}

TEST(NoisyProg, CopyRefusesErrorsThatDoNotFitAndWhatItCannotCopy)
{
    auto line = [](int number, const std::string &message) {
        return "QuantumError " + std::to_string(number) + " Hexlume::QuantumError::error_circuit " + message + "\n";
    };
    // Builds a Pauli error by hand, skipping the factory checks so that mismatched widths reach
    // the copy.
    auto filled = [](std::uint64_t qubits_num, PauliErrorMap map) {
        QuantumError e;
        e.error_kind = QuantumError::kPauliError;
        e.qubits_num = qubits_num;
        e.pauli_probs = std::move(map);
        return e;
    };
    struct Case {
        const char *name;
        std::function<QProg()> prog;
        std::function<NoiseModel()> model;
        std::string message;
        std::string error_line;
    };
    // A model whose X gates on any qubit take the given errors, set by hand without the helper's
    // checks.
    auto single = [](std::vector<QuantumError> errors) {
        NoiseModel m;
        m.single_qubit_gates[PAULI_X_GATE] = {};
        m.single_qubit_errors.push_back({std::move(errors), -1, PAULI_X_GATE});
        return m;
    };
    // H comes first and is not noisy, so any refusal comes from the X gate.
    auto x0 = [] {
        QProg prog;
        prog << h_gate(0) << pauli_x_gate(0);
        return prog;
    };
    const std::vector<Case> cases = {
        {"noisy type without an error entry", x0,
         [] {
             NoiseModel m;
             m.single_qubit_gates[PAULI_X_GATE] = {0};
             // X is noisy on qubit 0, but the only entry is for qubit 1, so the lookup throws.
             m.single_qubit_errors.push_back({{pauli("Z")}, 1, PAULI_X_GATE});
             return m;
         },
         "get_quantum_error", ""},
        {"a Kraus node in the program",
         [] {
             QProg prog;
             prog << h_gate(0);
             // The walker does not take Kraus nodes as input, so the base processor's refusal and
             // its log line come through.
             prog.append_karus(bit_flip_kraus().make_karus_node({0}));
             return prog;
         },
         [] { return NoiseModel(); }, "must be implemented by subclass.",
         "QProgProcessor 26 Hexlume::QProgProcessor::process_karus must be implemented by subclass.\n"},
        {"two-qubit Pauli error on a one-qubit gate", x0, [&] { return single({filled(2, {{"XX", 1}})}); },
         "single gate quantum error qubits != 1.", line(278, "single gate quantum error qubits != 1.")},
        {"three-qubit Pauli error on a two-qubit gate",
         [] {
             QProg prog;
             prog << cnot_gate(0, 1);
             return prog;
         },
         [&] {
             NoiseModel m;
             m.double_qubit_gates[CNOT_GATE] = {};
             m.double_qubit_errors.push_back({{filled(3, {{"XXX", 1}})}, {-1, -1}, CNOT_GATE});
             return m;
         },
         "single gate quantum error qubits != 1.", line(296, "single gate quantum error qubits != 1.")},
        {"Pauli strings longer than the error", x0, [&] { return single({filled(1, {{"XZ", 1}})}); },
         "error_ops and qubits error.", line(315, "error_ops and qubits error.")},
        {"one-qubit Kraus error on a controlled one-qubit gate",
         [] {
             QProg prog;
             // The control makes X a two-qubit gate, too wide for a one-qubit Kraus error.
             prog << pauli_x_gate(0).control({1});
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_single_qubit_error(PAULI_X_GATE, {bit_flip_kraus()});
             return m;
         },
         "QuantumError::make_karus_node: a Kraus error on 1 qubit(s) cannot follow a gate on 2 qubit(s) (controls "
         "included).",
         ""},
        {"Pauli error on a controlled two-qubit gate",
         [] {
             QProg prog;
             // With its extra control the CNOT acts on 3 qubits, more than a Pauli error can
             // follow.
             prog << cnot_gate(0, 1).control({2});
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_double_qubit_error(CNOT_GATE, {pauli("X")});
             return m;
         },
         "QuantumError::error_circuit: a Pauli error can follow gates of one or two qubits, not of 3.", ""},
        {"two-qubit type on one qubit",
         [] {
             QProg prog;
             // A gate built from a matrix has type ORACLE, so on one qubit it meets the two-qubit
             // lookup for ORACLE.
             prog << QGate(QMatrixXcd::Identity(2, 2), {0});
             return prog;
         },
         [] {
             NoiseModel m;
             m.add_double_qubit_error(ORACLE_GATE, {pauli("XX")});
             return m;
         },
         "NoiseModel::has_quantum_error: gate type ORACLE is looked up as a 2-qubit gate but acts on 1 qubit(s).",
         ""},
        {"Kraus error without operators", x0, [&] { return single({QuantumError{}}); },
         "QuantumError::make_karus_node: the Kraus error has no operators.", ""},
    };
    for (const auto &c : cases) {
        const QProg prog = c.prog();
        const NoiseModel model = c.model();
        // Both the thrown message and what reaches stderr are compared.
        CerrCapture cerr;
        EXPECT_EQ(runtime_error_of([&] { make_noisy_prog(prog, model); }), c.message) << c.name;
        EXPECT_EQ(cerr.text(), c.error_line) << c.name;
    }
}

TEST(NoisyProg, WalkedCircuitGivesItsGatesTheInheritedDaggerAndControlsButNotTheirErrors)
{
    // make_noisy_prog walks flattened programs; a circuit walked as a circuit hands
    // the walk's dagger and controls to its gates, which the copy folds into them.
    NoiseCircuit walker;
    walker.model.add_single_qubit_error(HADAMARD_GATE, {pauli("X")});
    walker.model.add_single_qubit_error(PAULI_X_GATE, {pauli("Z")});
    walker.dagger = true;
    // The walk starts daggered and controlled by 6, as if it were inside an outer daggered,
    // controlled circuit.
    walker.controls = {6};

    QCircuit circuit;
    circuit << h_gate(0) << pauli_x_gate(0).control({3}) << s_gate(1).dagger();
    // Controls 5 and 2 stay on the circuit, and the walk adds them, with 6, to each gate.
    circuit.add_controls({5, 2});
    // Errors cover only each gate's own qubits. X(0) with its own control 3 gets Z on 3 and 0,
    // while the inherited 2, 5 and 6 get none; S has no entry at all.
    walker.process_circuit(circuit);

    // Walked last to first under the inherited dagger; controls sorted, without duplicates.
    EXPECT_EQ(describe(walker.output), "S(1)c2,5,6 X(0)dgc2,3,5,6 [Z(3) Z(0)] H(0)dgc2,5,6 [X(0)]");
    // After the walk, the walker's dagger and controls are back to what they were before it.
    EXPECT_TRUE(walker.dagger);
    EXPECT_EQ(walker.controls, (Qubits{6}));
}

TEST(NoisyProg, EveryCopyStartsAfresh)
{
    // A copy that fails inside a daggered, controlled circuit ...
    QCircuit circuit;
    circuit << pauli_x_gate(0) << h_gate(1);
    circuit.add_controls({4});
    QProg failing;
    failing << circuit.dagger() << QMeasure(0, 0);
    NoiseModel strict;
    strict.single_qubit_gates[HADAMARD_GATE] = {};
    // H is listed as noisy but has no entry, so the copy throws while walking the daggered,
    // controlled circuit.
    EXPECT_EQ(runtime_error_of([&] { make_noisy_prog(failing, strict); }), "get_quantum_error");

    // ... leaves nothing behind: the next one has a new program, a reset walk and its own model.
    const std::string failed_name = get_noise_circuit().output.name();
    QProg prog;
    prog << h_gate(0) << QMeasure(0, 0);
    const QProg &copy = make_noisy_prog(prog, NoiseModel());
    EXPECT_EQ(describe(copy), "H(0) M(0>0)");
    EXPECT_NE(copy.name(), failed_name);
    const NoiseCircuit &nc = get_noise_circuit();
    EXPECT_FALSE(nc.dagger);
    EXPECT_TRUE(nc.controls.empty());
    // The next copy starts from the default settings: no dagger, no controls, sample_at_end set
    // and an empty default model.
    EXPECT_TRUE(nc.sample_at_end);
    EXPECT_FALSE(nc.model.is_enabled());
    EXPECT_TRUE(nc.model.single_qubit_gates.empty());

    // Pauli errors are drawn again for every copy, from one model copy per call.
    NoiseModel model;
    // An even I/Z error on H, so each copy draws one of two results.
    model.add_single_qubit_error(HADAMARD_GATE, {QuantumError::pauli({{"I", 0.5}, {"Z", 0.5}})});
    std::map<std::string, int> seen;
    for (int i = 0; i < 200; ++i)
        ++seen[describe(make_noisy_prog(prog, model))];
    EXPECT_EQ(seen.size(), 2u); // both strings appear: a fixed draw fails with probability 2^-199
    EXPECT_TRUE(seen.count("H(0) [] M(0>0)") && seen.count("H(0) [Z(0)] M(0>0)"));
}

} // namespace
