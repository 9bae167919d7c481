// Variational circuits: construction and shared handles, shaping, placeholders
// and their refusals, the three appends, the placeholder append with its checks
// (all made before anything is appended), appending a circuit to itself, and
// the ansatz listing on standard output.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
using Dims = std::vector<std::uint64_t>;
using Pairs = VariationalQuantumCircuit::PlaceholderPairs;

// Message texts that append throws, compared whole, so spacing (including trailing blanks) must
// match exactly.
constexpr const char *kNotOnePlaceholder = "Brantle.append : the placeholders' map of self and subtarn are invalid. "
                                           "Here, ParamExpression object should just have only one placeholder ";
constexpr const char *kWrongParameters =
    "Brantle.append : the placeholders' map of self and subtarn are invalid.parameters of self and subtarn are "
    "error. ParamExpression object with one subtarn's placeholder should be at left, and ParamExpression object "
    "with one self's placeholder should be at right";
constexpr const char *kNotAllMapped =
    "Brantle.append : the placeholders' map of self and subtarn are invalid. Should set all placeholders of subtarn";
constexpr const char *kOutOfRange = "Brantle.append : the dict for mapping placeholders of self and subtarn are invalid.";
// Thrown by the labelled Param form for an index outside the Parameter.
constexpr const char *kIndexOutOfBounds = "Brantle Param: index out of bounds";
// Thrown when a label already names another element; it is checked before the index.
constexpr const char *kLabelInUse = "Can't set same label to different data element of the parameter";

/// Expects `call` to throw exactly `Exception` with `message`, writing nothing
/// to standard error.
using TestSupport::expect_failure;

// Lists the shared template, so copies of one circuit give the same text.
std::string text_of(const VariationalQuantumCircuit &c) { return circuit_to_text(*c.get_template()); }

/// The variable a single-placeholder expression stands for.
Variable variable_of(const ParamExpression &e)
{
    // is_variable fills `v` only for a single placeholder; otherwise the failure reports the
    // expression and a default Variable is returned.
    Variable v;
    EXPECT_TRUE(e.is_variable(v)) << e.to_string();
    return v;
}

/// dims {n}, H on qubit 0, RX(Param([0])) on qubit 1, RY(0.5*Param([n-1])) on qubit 2.
VariationalQuantumCircuit small_ansatz(std::uint64_t n)
{
    // With n = 2, RX reads element 0 and RY element 1; with n = 3, RY reads element 2.
    VariationalQuantumCircuit c;
    c.set_Param({n});
    c << h_gate(0);
    c << make_variational_rx(1, c.Param({0}));
    c << make_variational_ry(2, 0.5 * c.Param({n - 1}));
    return c;
}

// ---------------------------------------------------------------------------
// Construction, copies and shape

TEST(VariationalCircuitBasics, StartsEmptyWithItsTemplateLockedToItsParameter)
{
    for (bool pre_split : {true, false}) {
        const VariationalQuantumCircuit c(pre_split);
        EXPECT_EQ(c.pre_split(), pre_split);
        ASSERT_NE(c.parameter(), nullptr);
        ASSERT_NE(c.get_template(), nullptr);
        EXPECT_EQ(c.get_template()->parameter(), c.parameter());
        EXPECT_TRUE(c.get_template()->is_locked());
        EXPECT_EQ(c.get_template()->size(), 0u);
        // There are no dims until set_Param, so the total is 0.
        EXPECT_TRUE(c.get_Param_dims().empty());
        EXPECT_EQ(c.mutable_parameter_total(), 0u);
    }
    EXPECT_TRUE(VariationalQuantumCircuit().pre_split());

    // Two circuits never share anything.
    const VariationalQuantumCircuit a, b;
    EXPECT_NE(a.parameter(), b.parameter());
    EXPECT_NE(a.get_template(), b.get_template());
}

TEST(VariationalCircuitBasics, CopiesAreHandlesOnOneParameterAndTemplate)
{
    VariationalQuantumCircuit c;
    // Copying shares the Parameter and template rather than duplicating them.
    VariationalQuantumCircuit copy = c;
    EXPECT_EQ(copy.parameter(), c.parameter());
    EXPECT_EQ(copy.get_template(), c.get_template());

    // Shaping through the copy is visible through c.
    copy.set_Param({2, 3});
    EXPECT_EQ(c.get_Param_dims(), (Dims{2, 3}));
    copy << h_gate(0);
    // On dims {2,3}, [1,2] is a valid element and prints by its index.
    c << make_variational_rz(1, copy.Param({1, 2}));
    EXPECT_EQ(text_of(c), "H q[0]\nRZ q[1],(Param([1,2]))\n");
    EXPECT_EQ(text_of(copy), text_of(c));

    // Each shift returns the circuit itself, so a chain appends in order.
    VariationalQuantumCircuit &same = (c << pauli_x_gate(0)) << pauli_y_gate(1);
    EXPECT_EQ(&same, &c);
    // Four gates: H, RZ, X and Y, all in the one shared template.
    EXPECT_EQ(copy.get_template()->size(), 4u);
}

TEST(VariationalCircuitBasics, ShapesTheParameterAndPassesItsRefusalsOn)
{
    VariationalQuantumCircuit c;
    c.set_Param({2, 3});
    EXPECT_EQ(c.get_Param_dims(), (Dims{2, 3}));
    EXPECT_EQ(c.mutable_parameter_total(), 6u);
    // Each dim gets an empty label when none are given.
    EXPECT_TRUE(c.parameter()->get_dim_labels() == (std::vector<std::string>{"", ""}));

    // Reshaping replaces dims and labels together; the total becomes 4.
    c.set_Param({4}, {"layer"});
    EXPECT_EQ(c.get_Param_dims(), (Dims{4}));
    EXPECT_EQ(c.mutable_parameter_total(), 4u);
    EXPECT_EQ(c.parameter()->get_dim_labels(), (std::vector<std::string>{"layer"}));

    // Refusals of the Parameter pass through unchanged and change nothing.
    const struct {
        const char *what;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {"counts differ", [&] { c.set_Param({2, 2}, {"a"}); },
         "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()"},
        {"repeated label", [&] { c.set_Param({2, 2}, {"a", "a"}); },
         "Parameter: Error, set_dims_info, can't use same labels"},
        {"overflowing product", [&] { c.set_Param({std::uint64_t(1) << 40, std::uint64_t(1) << 40}); },
         "NdArrayBase : failed to set dim_size_s\n"},
        {"zero before another size", [&] { c.set_Param({0, 2}); }, "NdArrayBase : failed to set dim_size_s\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        expect_failure<std::runtime_error>(k.call, k.message);
        // After each refusal the earlier shape {4} is still in place.
        EXPECT_EQ(c.get_Param_dims(), (Dims{4}));
    }
}

// ---------------------------------------------------------------------------
// Placeholders

TEST(VariationalCircuitParam, EveryFormGivesAVariableOfTheCircuitsParameter)
{
    // Dims {2,3}: element [1,2] is flat 1×3 + 2 = 5.
    VariationalQuantumCircuit c;
    c.set_Param({2, 3});

    // Labels element [1,2] "theta", so each later form prints the label.
    const ParamExpression labelled = c.Param({1, 2}, "theta");
    const ParamExpression by_index = c.Param({1, 2});
    const ParamExpression by_label = c.Param("theta");
    const ParamExpression first = c.Param({0, 0});
    for (const auto *e : {&labelled, &by_index, &by_label}) {
        const Variable v = variable_of(*e);
        EXPECT_EQ(v.parameter, c.parameter());
        EXPECT_EQ(v.index, 5u);
        EXPECT_EQ(e->to_string(), "theta");
    }
    EXPECT_EQ(variable_of(first).index, 0u);
    EXPECT_EQ(first.to_string(), "Param([0,0])");
    // Asked twice, the same element gives two distinct nodes.
    EXPECT_NE(by_index.node(), labelled.node());
    EXPECT_NE(c.Param({1, 2}).node(), by_index.node());

    // The labels stay for the circuit's life, through reshaping too.
    c.set_Param({3, 2});
    EXPECT_EQ(variable_of(c.Param("theta")).index, 5u);
    EXPECT_EQ(c.Param({2, 1}).to_string(), "theta");

    // Expressions read the shared Parameter: 0 unbound, then the bound values.
    const ParamExpression sum = c.Param({0, 1}) + c.Param("theta");
    sum.calculate_expression_val();
    EXPECT_EQ(sum.get_expression_val(), 0.0);
    // Flat 1 is 1.5 and flat 5 is 2.25, so the sum is 3.75.
    const double values[] = {0.0, 1.5, 0.0, 0.0, 0.0, 2.25};
    c.parameter()->bind_data(values);
    sum.calculate_expression_val();
    EXPECT_EQ(sum.get_expression_val(), 3.75);
}

TEST(VariationalCircuitParam, RefusalsOfEachForm)
{
    // Label "a" is put on [0,1], flat 1.
    VariationalQuantumCircuit c;
    c.set_Param({2, 3});
    c.Param({0, 1}, "a");

    struct Case {
        const char *what;
        std::function<void()> call;
        std::string message;
    };
    // Labelled form: only an index outside the Parameter is reworded; the
    // label is checked first.
    const Case runtime_cases[] = {
        {"label in use", [&] { c.Param({1, 1}, "a"); }, kLabelInUse},
        {"label in use and index out", [&] { c.Param({5, 5}, "a"); }, kLabelInUse},
        {"index past the total", [&] { c.Param({2, 0}, "b"); }, kIndexOutOfBounds},
        {"too few indices past the total", [&] { c.Param({9}, "b"); }, kIndexOutOfBounds},
        {"unknown label", [&] { c.Param("b"); }, "Parameter: Error, pos_at, no element with label(b)"},
    };
    // [2,0] on {2,3} is flat 6, one past the total of 6; {9} is flat 9.
    for (const auto &k : runtime_cases) {
        SCOPED_TRACE(k.what);
        expect_failure<std::runtime_error>(k.call, k.message);
    }
    // A refused placeholder leaves the label free.
    EXPECT_EQ(variable_of(c.Param({1, 2}, "b")).index, 5u);

    // Unlabelled form: the Parameter's own errors, unchanged.
    expect_failure<IndexOutOfBoundsException>([&] { c.Param({2, 0}); }, "Unknown exception");
    // Three indices on two dims read past the stride list.
    expect_failure<std::out_of_range>([&] { c.Param({0, 0, 0}); }, "invalid vector subscript");
    // More indices than dims: the bounds-checked stride read, in both forms.
    expect_failure<std::out_of_range>([&] { c.Param({0, 0, 0}, "c"); }, "invalid vector subscript");
    // With no dims, even one index reads past an empty stride list.
    expect_failure<std::out_of_range>([&] { VariationalQuantumCircuit().Param({0}, "c"); },
                                      "invalid vector subscript");
}

// ---------------------------------------------------------------------------
// Appending gates and circuits

TEST(VariationalCircuitShift, AppendsFixedGatesCircuitsAndVariationalGates)
{
    // The circuit is daggered as a whole before being appended.
    VariationalQuantumCircuit c;
    c.set_Param({2});
    QCircuit circuit;
    circuit << cnot_gate(0, 1) << t_gate(1);
    circuit.toggle_dagger();

    // A daggered circuit comes out reversed, each gate wrapped in DAGGER: T, then CNOT.
    c << h_gate(0) << circuit << make_variational_rx(1, c.Param({1}) * 2.0);
    EXPECT_EQ(text_of(c), "H q[0]\n"
                          "DAGGER\nT q[1]\nENDDAGGER\n"
                          "DAGGER\nCNOT q[0],q[1]\nENDDAGGER\n"
                          "RX q[1],(2*Param([1]))\n");

    // The template's checks apply: a gate of another Parameter is refused.
    VariationalQuantumCircuit other;
    // A separate circuit, so its placeholders belong to another Parameter.
    other.set_Param({2});
    expect_failure<std::runtime_error>([&] { c << make_variational_rz(0, other.Param({0})); },
                                       "BrantleTemplate::append : parameters should be same. ");
    // The refused gate was not added; the four earlier gates remain.
    EXPECT_EQ(c.get_template()->size(), 4u);
}

// ---------------------------------------------------------------------------
// Placeholder append

TEST(VariationalCircuitAppend, MapsEveryPlaceholderAndLeavesTheSubCircuitAlone)
{
    // sub has three elements; its U3 reads (P0 + P1)·P2, 0.25 and 3·P2.
    VariationalQuantumCircuit sub;
    sub.set_Param({3});
    sub << h_gate(0);
    sub << make_variational_rx(0, sub.Param({0}));
    sub << VariationalQuantumGate(u3_gate(1, 0, 0, 0),
                                  {((sub.Param({0}) + sub.Param({1})) * sub.Param({2})).node(), 0.25,
                                   (3.0 * sub.Param({2})).node()},
                                  U3_GATE);
    const std::string sub_text = text_of(sub);

    // self is 2x2 with "w" on [1,1], flat 3; X on qubit 3 comes first.
    VariationalQuantumCircuit self;
    self.set_Param({2, 2});
    self.Param({1, 1}, "w");
    self << pauli_x_gate(3);

    // A later pair for the same sub element wins; two sub elements may share
    // one self element.
    const Pairs pairs = {{sub.Param({0}), self.Param({0, 0})},
                         {sub.Param({1}), self.Param({0, 1})},
                         {sub.Param({2}), self.Param({1, 0})},
                         {sub.Param({0}), self.Param("w")},
                         {sub.Param({1}), self.Param({1, 0})}};
    // Final map: sub 0 to w, and sub 1 and sub 2 both to [1,0]; append returns self.
    VariationalQuantumCircuit &result = self.append(sub, pairs);
    EXPECT_EQ(&result, &self);
    EXPECT_EQ(text_of(self), "X q[3]\n"
                             "H q[0]\n"
                             "RX q[0],(w)\n"
                             "U3 q[1],((w+Param([1,0]))*Param([1,0]),0.25000000,3*Param([1,0]))\n");
    // sub's gates and Parameter are unchanged; only clones went into self.
    EXPECT_EQ(text_of(sub), sub_text);
    EXPECT_EQ(sub.parameter()->size(), 3u);
    // Every variational gate now in self reads self's Parameter.
    for (const auto &gate : self.get_template()->gates()) {
        if (gate.is_mutable()) {
            EXPECT_EQ(gate.parameter(), self.parameter());
        }
    }

    // The clones read self's values; sub's gates still read sub's.
    const double self_values[] = {0.0, 0.0, 0.5, 2.0};
    self.parameter()->bind_data(self_values);
    EXPECT_EQ(self.get_template()->gates()[2].to_qgate().parameters(), (std::vector<double>{2.0}));
    EXPECT_EQ(self.get_template()->gates()[3].to_qgate().parameters(), (std::vector<double>{1.25, 0.25, 1.5}));
    // sub is unbound, so its RX still reads 0.
    EXPECT_EQ(sub.get_template()->gates()[1].to_qgate().parameters(), (std::vector<double>{0.0}));

    // A sub-circuit without dims and with fixed gates only needs no pairs.
    VariationalQuantumCircuit fixed_only;
    fixed_only << s_gate(2);
    self.append(fixed_only, {});
    EXPECT_EQ(self.get_template()->size(), 5u);
    // The S gate lands after the earlier four.
    EXPECT_EQ(self.get_template()->gates()[4].gate().name(), "S");
}

TEST(VariationalCircuitAppend, RefusesBadMapsBeforeAppendingAnything)
{
    // sub has dims {2} and self dims {3}; s0 and s1 cover all of sub.
    VariationalQuantumCircuit sub = small_ansatz(2);
    VariationalQuantumCircuit self = small_ansatz(3);
    const ParamExpression s0 = sub.Param({0}), s1 = sub.Param({1});
    const ParamExpression t0 = self.Param({0}), t2 = self.Param({2});

    // Placeholders outside the current shapes: taken before a shrink.
    VariationalQuantumCircuit shrunk_sub = small_ansatz(3);
    const ParamExpression beyond_sub = shrunk_sub.Param({2});
    const ParamExpression sub_first = shrunk_sub.Param({0});
    shrunk_sub.set_Param({2});
    VariationalQuantumCircuit shrunk_self = small_ansatz(3);
    const ParamExpression beyond_self = shrunk_self.Param({2});
    const ParamExpression self_first = shrunk_self.Param({0});
    shrunk_self.set_Param({1});

    // A default expression holds no placeholder.
    const ParamExpression empty;
    struct Case {
        const char *what;
        VariationalQuantumCircuit *self;
        const VariationalQuantumCircuit *sub;
        Pairs pairs;
        const char *message;
    };
    // "same element twice" maps sub 0 twice and sub 1 never, and "third circuit" puts another
    // Parameter on the right.
    const Case cases[] = {
        {"sum on the left", &self, &sub, {{s0 + s1, t0}, {s1, t0}}, kNotOnePlaceholder},
        {"scaled variable on the right", &self, &sub, {{s0, t0}, {s1, 2.0 * t2}}, kNotOnePlaceholder},
        {"empty expression", &self, &sub, {{s0, t0}, {empty, t2}}, kNotOnePlaceholder},
        {"sides swapped", &self, &sub, {{t0, s0}, {t2, s1}}, kWrongParameters},
        {"both of sub", &self, &sub, {{s0, s1}, {s1, s0}}, kWrongParameters},
        {"third circuit", &self, &sub, {{s0, t0}, {s1, shrunk_self.Param({0})}}, kWrongParameters},
        {"one pair missing", &self, &sub, {{s0, t0}}, kNotAllMapped},
        {"no pairs", &self, &sub, {}, kNotAllMapped},
        {"same element twice", &self, &sub, {{s0, t0}, {sub.Param({0}), t2}}, kNotAllMapped},
        {"sub element beyond its shape", &self, &shrunk_sub, {{sub_first, t0}, {beyond_sub, t2}}, kOutOfRange},
        {"self element beyond its shape", &shrunk_self, &sub, {{s0, self_first}, {s1, beyond_self}}, kOutOfRange},
        // Every pair is checked before the count, the count before the ranges.
        {"pair checked before count", &self, &sub, {{s0, t0}, {s0 * s1, t0}}, kNotOnePlaceholder},
        {"later bad pair after a wrong side", &self, &sub, {{t0, s0}, {s0 + s1, t0}}, kWrongParameters},
        {"count before range", &self, &shrunk_sub, {{beyond_sub, t0}}, kNotAllMapped},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The listing is recorded first to show a refused append adds nothing.
        const std::string before = text_of(*k.self);
        expect_failure<std::runtime_error>([&] { k.self->append(*k.sub, k.pairs); }, k.message);
        EXPECT_EQ(text_of(*k.self), before);
    }
}

TEST(VariationalCircuitAppend, GateRefusedWhileAppendingKeepsTheEarlierClones)
{
    // Sub's last gate reads element 2, which a shrink has dropped from the map.
    VariationalQuantumCircuit sub = small_ansatz(3);
    // After the shrink, the RY still reads element 2, while the map covers only 0 and 1.
    sub.set_Param({2});
    VariationalQuantumCircuit self;
    self.set_Param({2});
    expect_failure<std::out_of_range>(
        [&] { self.append(sub, {{sub.Param({0}), self.Param({1})}, {sub.Param({1}), self.Param({0})}}); },
        "invalid unordered_map<K, T> key");
    // H and RX (sub 0 to self 1) were appended before RY's clone failed, and they stay.
    EXPECT_EQ(text_of(self), "H q[0]\nRX q[1],(Param([1]))\n");
}

TEST(VariationalCircuitAppend, OntoItselfAppendsEachGateOnce)
{
    // The circuit itself and a copy sharing its template as the sub-circuit.
    for (bool through_copy : {false, true}) {
        SCOPED_TRACE(through_copy ? "copy" : "itself");
        // The map swaps 0 and 1, so the clones read the other element.
        VariationalQuantumCircuit c = small_ansatz(2);
        const VariationalQuantumCircuit copy = c;
        const VariationalQuantumCircuit &sub = through_copy ? copy : c;
        // Only the gates present before the call are appended, once each, not the ones it adds.
        c.append(sub, {{c.Param({0}), c.Param({1})}, {c.Param({1}), c.Param({0})}});
        EXPECT_EQ(text_of(c), "H q[0]\nRX q[1],(Param([0]))\nRY q[2],(0.5*Param([1]))\n"
                              "H q[0]\nRX q[1],(Param([1]))\nRY q[2],(0.5*Param([0]))\n");
        // The copy shares the template, so it lists the same eight gates.
        EXPECT_EQ(text_of(copy), text_of(c));
    }
}

// ---------------------------------------------------------------------------
// Listing

TEST(VariationalCircuitDisplay, WritesTheListingToStandardOutputAndReturnsIt)
{
    const struct {
        const char *what;
        VariationalQuantumCircuit circuit;
        std::string text;
    } cases[] = {
        {"empty", VariationalQuantumCircuit(), ""},
        {"ansatz", small_ansatz(2), "H q[0]\nRX q[1],(Param([0]))\nRY q[2],(0.5*Param([1]))\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The printed text and the returned string must match; an empty circuit prints nothing.
        testing::internal::CaptureStdout();
        const std::string returned = k.circuit.display_ansatz();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.text);
        EXPECT_EQ(returned, k.text);
    }
}

} // namespace
