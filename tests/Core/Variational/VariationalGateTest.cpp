// Variational gates: construction rules and refusals, the rotation factories,
// evaluation into QGates, cloning onto another Parameter, and the gate text.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
using Dims = std::vector<std::uint64_t>;
using ParameterPtr = std::shared_ptr<Parameter>;

// The exact text, leading space and trailing newline included, that the gate constructor throws
// when its expressions do not share one Parameter; it is compared whole, so every character must
// match.
constexpr const char *kDifferentParameter = " VariationalQuantumGate: the mutalbe params has different parameter.\n";

// Each call builds a distinct Parameter, so tests comparing parameter() pointers can tell two
// otherwise identical shapes apart.
ParameterPtr make_parameter(const Dims &dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims(dims);
    return p;
}

// Wraps a number as an expression node rather than a plain double, so it enters a gate's list as
// an expression that has no Parameter.
ParamExpression constant(double x)
{
    return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(x));
}

// Builds CP through gate_implementation with control first, then target, and a single angle.
QGate cp_gate(qsize_t control, qsize_t target, double theta)
{
    return gate_implementation.implement(CP_GATE, {control, target}, {}, {theta});
}

/// Expects `call` to throw exactly `Exception` whose message equals `message`
/// (or, with `exact` false, contains it), with nothing on standard error.
template <class Exception>
void expect_failure(const std::function<void()> &call, const std::string &message, bool exact = true)
{
    // Capturing before the call means any diagnostic written next to the throw fails the final
    // check.
    testing::internal::CaptureStderr();
    try {
        call();
        // Reached only when `call` returns normally.
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception &e) {
        // Catching std::exception lets a wrong type be reported here instead of escaping; the
        // typeid check rejects even a subclass of `Exception`.
        EXPECT_EQ(typeid(e), typeid(Exception)) << "thrown: " << typeid(e).name() << " " << e.what();
        // With `exact` false only a substring is required, for messages whose full text is not
        // pinned down.
        if (exact)
            EXPECT_EQ(std::string(e.what()), message);
        else
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
    // Runs on both the throwing and the returning path, so the capture is always ended.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

/// The expression node of parameter `i`, or null for a number.
ExpressionNode node_at(const VariationalQuantumGate &g, std::size_t i)
{
    // at() throws out_of_range past the list, which fails the test rather than reading past it.
    const auto &p = g.mutable_params().at(i);
    // Alternative 1 holds an expression node and alternative 0 a number, which the tests read with
    // std::get<0>.
    return p.index() == 1 ? std::get<1>(p) : nullptr;
}

// Compares everything except the angles, because evaluation replaces those and callers check
// parameters() separately.
void expect_same_qgate_shape(const QGate &actual, const QGate &expected)
{
    EXPECT_EQ(actual.gate_type(), expected.gate_type());
    EXPECT_EQ(actual.name(), expected.name());
    EXPECT_EQ(actual.qubits(), expected.qubits());
    EXPECT_EQ(actual.control_qubits(), expected.control_qubits());
    EXPECT_EQ(actual.is_dagger(), expected.is_dagger());
}

// ---------------------------------------------------------------------------
// Construction

TEST(VariationalGateConstruction, KeepsFieldsOfFixedAndVariationalGates)
{
    // One Parameter of three elements: x reads element 0 and y reads element 2.
    auto p = make_parameter({3});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 2);

    // Fixed gates, from either constructor: the QGate's own type, nothing mutable.
    const QGate u3 = u3_gate(1, 0.1, 0.2, 0.3).control(4).dagger();
    // Both constructors give a fixed gate when the list is empty; the RX_GATE passed to the second
    // is not used, and the type stays U3.
    for (const auto &fixed : {VariationalQuantumGate(u3), VariationalQuantumGate(u3, {}, RX_GATE)}) {
        EXPECT_FALSE(fixed.is_mutable());
        EXPECT_EQ(fixed.parameter(), nullptr);
        EXPECT_TRUE(fixed.variables().empty());
        EXPECT_TRUE(fixed.mutable_params().empty());
        EXPECT_EQ(fixed.gate_type(), U3_GATE);
        // Controls come before the target: control 4, then target 1.
        EXPECT_EQ(fixed.qubits(), (Qubits{4, 1}));
        expect_same_qgate_shape(fixed.gate(), u3);
        EXPECT_EQ(fixed.gate().parameters(), u3.parameters());
    }

    // Numbers and expressions; the given type is kept; variables are the union.
    const auto xy = x * y;
    const auto x1 = x + 1.0;
    // The U3 QGate targets 2 under controls 0 and 3; the third argument becomes the gate's own
    // type while the QGate stays U3.
    const VariationalQuantumGate g(u3_gate(2, 0, 0, 0).control({0, 3}), {xy.node(), 0.5, x1.node()},
                                   CRY_DERIVATIVE_GATE);
    EXPECT_TRUE(g.is_mutable());
    EXPECT_EQ(g.parameter(), p);
    EXPECT_EQ(g.gate_type(), CRY_DERIVATIVE_GATE);
    EXPECT_EQ(g.gate().gate_type(), U3_GATE);
    // Controls 0 and 3 first, then target 2.
    EXPECT_EQ(g.qubits(), (Qubits{0, 3, 2}));
    ASSERT_EQ(g.mutable_params().size(), 3u);
    EXPECT_EQ(node_at(g, 0), xy.node());
    EXPECT_EQ(std::get<0>(g.mutable_params()[1]), 0.5);
    EXPECT_EQ(node_at(g, 2), x1.node());
    // The union is built by merging both expressions' sets; x appears in each, so it is counted
    // once.
    VariableSet expected = xy.node()->variables();
    expected.merge(x1.node()->variables());
    EXPECT_EQ(g.variables(), expected);
    EXPECT_EQ(g.variables().size(), 2u); // x's node sits in both expressions

    // Numbers only: mutable without a Parameter.
    const VariationalQuantumGate numbers(rx_gate(0, 9.0), {0.75}, RX_GATE);
    EXPECT_TRUE(numbers.is_mutable());
    EXPECT_EQ(numbers.parameter(), nullptr);
    EXPECT_TRUE(numbers.variables().empty());

    // A constant first leaves the Parameter unset; the later variable sets it.
    const VariationalQuantumGate late(rphi_gate(0, 0, 0), {constant(1.5).node(), x.node()}, RPHI_GATE);
    EXPECT_EQ(late.parameter(), p);

    // Copies share the expression nodes.
    const VariationalQuantumGate copy = g;
    EXPECT_EQ(node_at(copy, 0), node_at(g, 0));
    EXPECT_EQ(copy.parameter(), p);
}

TEST(VariationalGateConstruction, RefusesParametersThatDoNotFitTheGate)
{
    // Two Parameters of the same shape; xp reads element 0 of p and xq element 1 of q.
    auto p = make_parameter({2});
    auto q = make_parameter({2});
    const auto xp = make_variable_expression(p, 0);
    const auto xq = make_variable_expression(q, 1);

    // With `exact` false, `message` need only appear inside the thrown text.
    struct Case {
        const char *what;
        std::function<void()> build;
        std::string message;
        bool exact;
    };
    // A constant before a variable is accepted, but after one it is refused, so list order
    // matters; a plain number between expressions from two Parameters does not hide the mismatch.
    const std::vector<Case> cases = {
        {"two Parameters", [&] { VariationalQuantumGate(rphi_gate(0, 0, 0), {xp.node(), xq.node()}, RPHI_GATE); },
         kDifferentParameter, true},
        {"a constant after a variable",
         [&] { VariationalQuantumGate(rphi_gate(0, 0, 0), {xp.node(), constant(2.0).node()}, RPHI_GATE); },
         kDifferentParameter, true},
        {"a number between two Parameters",
         [&] { VariationalQuantumGate(u3_gate(0, 0, 0, 0), {xq.node(), 0.5, xp.node()}, U3_GATE); },
         kDifferentParameter, true},
        // Counts: fewer than the QGate's matrix reads (more are accepted, below).
        {"U3 with one", [&] { VariationalQuantumGate(u3_gate(1, 0, 0, 0), {xp.node()}, U3_GATE); },
         "VariationalQuantumGate: gate U3 takes 3 parameters, but 1 were given.", true},
        {"U3 with two", [&] { VariationalQuantumGate(u3_gate(1, 0, 0, 0), {xp.node(), 0.5}, U3_GATE); }, "U3",
         false},
        {"RPHI with one number", [&] { VariationalQuantumGate(rphi_gate(1, 0, 0), {0.5}, RPHI_GATE); }, "RPHI",
         false},
        {"an empty expression",
         [&] { VariationalQuantumGate(rx_gate(0, 0), {ExpressionNode()}, RX_GATE); },
         "VariationalQuantumGate: a parameter expression is empty.", true},
    };
    // The trace names the failing case, since all of them share one assertion site.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_failure<std::runtime_error>(c.build, c.message, c.exact);
    }

    // The right count is accepted, also for a derivative type on a controlled rotation.
    EXPECT_NO_THROW(VariationalQuantumGate(rx_gate(1, 0).control(0), {xp.node()}, CRX_DERIVATIVE_GATE));
    // Exactly three values for U3, here one expression and two numbers, is accepted.
    EXPECT_NO_THROW(VariationalQuantumGate(u3_gate(1, 0, 0, 0), {xp.node(), 0.1, 0.2}, U3_GATE));
}

TEST(VariationalGateConstruction, ParametersBeyondTheGatesCountAreKeptButReadByNoMatrix)
{
    // x reads 0.7 and y reads -1.3 once bound.
    auto p = make_parameter({2});
    const double values[] = {0.7, -1.3};
    p->bind_data(values);
    const auto x = make_variable_expression(p, 0), y = make_variable_expression(p, 1);

    // As a QGate given more angles than its type reads: the first ones make the matrix.
    struct Case {
        const char *what;
        VariationalQuantumGate gate;
        QGate expected; // the QGate the first angles alone give
        std::vector<double> angles;
    };
    // For U3 with {y, 0.1, x, 2.0}, evaluation gives {-1.3, 0.1, 0.7, 2.0}; only the first three
    // enter the matrix, matching u3_gate(1, -1.3, 0.1, 0.7), while CNOT and H keep 0.7 but read
    // none of it.
    const std::vector<Case> cases = {
        {"RX with an extra expression and number", VariationalQuantumGate(rx_gate(0, 0), {x.node(), y.node(), 0.5}, RX_GATE),
         rx_gate(0, 0.7), {0.7, -1.3, 0.5}},
        {"U3 with an extra number", VariationalQuantumGate(u3_gate(1, 0, 0, 0), {y.node(), 0.1, x.node(), 2.0}, U3_GATE),
         u3_gate(1, -1.3, 0.1, 0.7), {-1.3, 0.1, 0.7, 2.0}},
        {"CNOT with one", VariationalQuantumGate(cnot_gate(0, 1), {x.node()}, CNOT_GATE), cnot_gate(0, 1), {0.7}},
        {"a derivative type on a gate without angles",
         VariationalQuantumGate(h_gate(1).control(0), {x.node()}, CRX_DERIVATIVE_GATE), h_gate(1).control(0), {0.7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.gate.is_mutable());
        // The list keeps its full length, not the count the QGate type reads.
        EXPECT_EQ(c.gate.mutable_params().size(), c.angles.size());
        EXPECT_EQ(c.gate.parameter(), p);
        const QGate evaluated = c.gate.to_qgate();
        expect_same_qgate_shape(evaluated, c.expected);
        // parameters() returns every angle, the unread extras too.
        EXPECT_EQ(evaluated.parameters(), c.angles);
        EXPECT_TRUE(evaluated.matrix(true).isApprox(c.expected.matrix(true), 1e-15));
    }
    // The listing shows every angle, as given.
    EXPECT_EQ(gate_to_text(cases[0].gate, 8), "RX q[0],(Param([0]),Param([1]),0.50000000)\n");
}

// ---------------------------------------------------------------------------
// Factories

TEST(VariationalGateFactories, BuildRotationsOnOneExpression)
{
    // e is three times element 2; the same expression feeds all three factories.
    auto p = make_parameter({4});
    const auto e = 3.0 * make_variable_expression(p, 2);
    struct Case {
        VariationalQuantumGate gate;
        int type;
    };
    // rx and rz take the expression and ry takes its node; both forms must give the same gate.
    const std::vector<Case> cases = {
        {make_variational_rx(3, e), RX_GATE},
        {make_variational_ry(3, e.node()), RY_GATE},
        {make_variational_rz(3, e), RZ_GATE},
    };
    for (const auto &c : cases) {
        // Traces by the numeric gate type.
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.gate.gate_type(), c.type);
        EXPECT_EQ(c.gate.gate().gate_type(), c.type);
        EXPECT_EQ(c.gate.qubits(), Qubits{3});
        EXPECT_TRUE(c.gate.gate().control_qubits().empty());
        EXPECT_FALSE(c.gate.gate().is_dagger());
        ASSERT_EQ(c.gate.mutable_params().size(), 1u);
        EXPECT_EQ(node_at(c.gate, 0), e.node()); // shared, not copied
        EXPECT_EQ(c.gate.parameter(), p);
        // The variables are exactly those of e, all from p.
        EXPECT_EQ(c.gate.variables(), e.node()->variables());
    }
}

// ---------------------------------------------------------------------------
// Evaluation

TEST(VariationalGateEvaluation, ToQGateTakesTheCurrentBinding)
{
    // Three single-element variables of one Parameter; nothing is bound yet.
    auto p = make_parameter({3});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);
    const auto z = make_variable_expression(p, 2);

    const VariationalQuantumGate rx = make_variational_rx(3, x);
    // Controls 0 and 1 plus dagger must survive evaluation; the 7s are placeholders that
    // evaluation replaces.
    const QGate u3_shape = u3_gate(2, 7, 7, 7).control({0, 1}).dagger();
    const VariationalQuantumGate u3(u3_shape, {(2.0 * x + y * z).node(), -0.25, z.node()}, U3_GATE);

    // Unbound: every variable reads 0.0; numbers stay.
    EXPECT_EQ(rx.to_qgate().parameters(), std::vector<double>{0.0});
    // Unbound, x, y and z read 0, so 2x + yz gives 0 and z gives 0, while -0.25 passes through.
    EXPECT_EQ(u3.to_qgate().parameters(), (std::vector<double>{0.0, -0.25, 0.0}));

    // With x = 0.3, y = -1.2, z = 2.0 the first U3 angle is 0.6 - 2.4 = -1.8.
    const double values[] = {0.3, -1.2, 2.0};
    p->bind_data(values);
    const QGate rx_gate_now = rx.to_qgate();
    // The shape is compared with an RX of a different angle, since only the type, qubits and flags
    // matter here.
    expect_same_qgate_shape(rx_gate_now, rx_gate(3, 0.0));
    EXPECT_EQ(rx_gate_now.parameters(), std::vector<double>{0.3});
    const QGate u3_now = u3.to_qgate();
    expect_same_qgate_shape(u3_now, u3_shape);
    EXPECT_EQ(u3_now.parameters(), (std::vector<double>{2.0 * 0.3 + (-1.2) * 2.0, -0.25, 2.0}));

    // Evaluated afresh on every call.
    const double other[] = {-0.5, 4.0, 0.125};
    // Rebinding is seen without rebuilding the gates: 2(-0.5) + 4(0.125) = -0.5.
    p->bind_data(other);
    EXPECT_EQ(rx.to_qgate().parameters(), std::vector<double>{-0.5});
    EXPECT_EQ(u3.to_qgate().parameters(), (std::vector<double>{2.0 * -0.5 + 4.0 * 0.125, -0.25, 0.125}));

    // A fixed gate comes back as it is; a numbers-only gate takes its own list.
    const QGate fixed = rz_gate(1, 0.7).control(0).dagger();
    // A fixed gate keeps its controls, dagger and own angle.
    const QGate fixed_now = VariationalQuantumGate(fixed).to_qgate();
    expect_same_qgate_shape(fixed_now, fixed);
    EXPECT_EQ(fixed_now.parameters(), fixed.parameters());
    // The list value 0.75 replaces the QGate's 9.0.
    EXPECT_EQ(VariationalQuantumGate(rx_gate(0, 9.0), {0.75}, RX_GATE).to_qgate().parameters(),
              std::vector<double>{0.75});

    // Evaluation errors pass through: a Parameter whose only binding failed.
    auto broken = make_parameter({1});
    // Binding null throws, and the Parameter is left with no data.
    EXPECT_THROW(broken->bind_data(nullptr), std::runtime_error);
    const auto gate = make_variational_ry(0, make_variable_expression(broken, 0));
    // Evaluation throws from the Parameter, and the message reaches the caller unchanged.
    expect_failure<std::runtime_error>([&] { gate.to_qgate(); }, "NdArray: No data is bound");

    // The QGate side refuses a list shorter than its type reads.
    EXPECT_THROW(u3_shape.with_parameters({0.1, 0.2}), std::runtime_error);
    // Three values, the count U3 reads, are accepted and kept as given.
    EXPECT_EQ(u3_shape.with_parameters({0.1, 0.2, 0.3}).parameters(), (std::vector<double>{0.1, 0.2, 0.3}));
}

// ---------------------------------------------------------------------------
// Cloning

TEST(VariationalGateClone, MovesExpressionsOntoAnotherParameter)
{
    // sub has two elements, and self is 2x2 with four elements in flat order.
    auto sub = make_parameter({2});
    auto self = make_parameter({2, 2});
    const auto a = make_variable_expression(sub, 0);
    const auto b = make_variable_expression(sub, 1);
    const QGate shape = u3_gate(1, 0, 0, 0).control(2);
    // Angles are a + 1, 0.5 and 3b, with a = sub element 0 and b = sub element 1.
    const VariationalQuantumGate original(shape, {(a + 1.0).node(), 0.5, (3.0 * b).node()}, U3_GATE);

    // The map is flat sub index to flat self index: a moves to 3, which is [1,1], and b to 1,
    // which is [0,1].
    const VariationalQuantumGate clone = original.clone_substituted(self, {{0, 3}, {1, 1}});
    EXPECT_EQ(clone.parameter(), self);
    EXPECT_EQ(clone.gate_type(), U3_GATE);
    expect_same_qgate_shape(clone.gate(), shape);
    // A multiset keeps duplicates, so two variables on one element would both show.
    std::multiset<std::uint64_t> indices;
    for (const auto &v : clone.variables()) {
        EXPECT_EQ(v->parameter, self);
        indices.insert(v->index);
    }
    EXPECT_EQ(indices, (std::multiset<std::uint64_t>{1, 3}));
    EXPECT_EQ(std::get<0>(clone.mutable_params()[1]), 0.5);
    EXPECT_EQ(node_at(clone, 0)->to_string(), "(Param([1,1])+1)");
    EXPECT_EQ(node_at(clone, 2)->to_string(), "3*Param([0,1])");

    // Flat 3 is 40 and flat 1 is 20, giving 40 + 1 = 41 and 3 × 20 = 60.
    const double self_values[] = {10, 20, 30, 40};
    self->bind_data(self_values);
    EXPECT_EQ(clone.to_qgate().parameters(), (std::vector<double>{41, 0.5, 60}));

    // The original keeps its own Parameter and nodes.
    EXPECT_EQ(original.parameter(), sub);
    // sub is unbound, so a + 1 = 1 and 3b = 0.
    EXPECT_EQ(original.to_qgate().parameters(), (std::vector<double>{1, 0.5, 0})); // sub unbound
    for (const auto &v : original.variables())
        EXPECT_EQ(v->parameter, sub);

    // Two elements may land on one; a fixed gate clones to itself.
    const auto merged = original.clone_substituted(self, {{0, 2}, {1, 2}});
    EXPECT_EQ(merged.to_qgate().parameters(), (std::vector<double>{31, 0.5, 90}));
    const VariationalQuantumGate derivative(ry_gate(1, 0).control(0), {b.node()}, CRY_DERIVATIVE_GATE);
    // Cloning keeps the gate's own type, here a derivative one.
    EXPECT_EQ(derivative.clone_substituted(self, {{0, 0}, {1, 2}}).gate_type(), CRY_DERIVATIVE_GATE);
    // A fixed gate has nothing to map, so an empty map is enough.
    const auto fixed = VariationalQuantumGate(h_gate(0)).clone_substituted(self, {});
    EXPECT_FALSE(fixed.is_mutable());
    EXPECT_EQ(fixed.gate_type(), HADAMARD_GATE);

    // The map lacks sub element 1, which b reads, so the lookup throws the standard library's
    // missing-key out_of_range.
    expect_failure<std::out_of_range>([&] { original.clone_substituted(self, {{0, 3}}); },
                                      "invalid unordered_map<K, T> key");
}

// ---------------------------------------------------------------------------
// Text

TEST(VariationalGateText, ListsEachGateForm)
{
    // flat prints its elements by index; named prints its labels instead.
    auto flat = make_parameter({3});
    auto named = make_parameter({3});
    named->set_label({0}, "x");
    named->set_label({1}, "y");
    named->set_label({2}, "z");
    const auto x = make_variable_expression(named, 0);
    const auto y = make_variable_expression(named, 1);
    const auto z = make_variable_expression(named, 2);

    struct Case {
        const char *what;
        VariationalQuantumGate gate;
        int precision;
        std::string expected;
    };
    // CONTROL wraps DAGGER, numbers are printed with `precision` decimals (1e-9 becomes
    // 0.00000000), CP prints as CR and RPHI as RPhi, and the qubit index 5000000000 needs more
    // than 32 bits.
    const std::vector<Case> cases = {
        {"plain", VariationalQuantumGate(h_gate(0)), 8, "H q[0]\n"},
        {"two targets", VariationalQuantumGate(cnot_gate(2, 0)), 8, "CNOT q[2],q[0]\n"},
        {"controlled", VariationalQuantumGate(pauli_x_gate(2).control({0, 1})), 8,
         "CONTROL q[0],q[1]\nX q[2]\nENDCONTROL\n"},
        {"daggered", VariationalQuantumGate(t_gate(3).dagger()), 8, "DAGGER\nT q[3]\nENDDAGGER\n"},
        {"controlled and daggered", VariationalQuantumGate(rz_gate(0, 0.5).control(1).dagger()), 8,
         "CONTROL q[1]\nDAGGER\nRZ q[0],(0.50000000)\nENDDAGGER\nENDCONTROL\n"},
        {"numbers at precision 8", VariationalQuantumGate(u3_gate(4, 3.14159265358979, 1e-9, 123.456789123)), 8,
         "U3 q[4],(3.14159265,0.00000000,123.45678912)\n"},
        {"another precision", VariationalQuantumGate(rx_gate(1, 2.0 / 3)), 3, "RX q[1],(0.667)\n"},
        {"CP as CR", VariationalQuantumGate(cp_gate(0, 1, 0.25)), 8, "CR q[0],q[1],(0.25000000)\n"},
        {"RPHI as RPhi", VariationalQuantumGate(rphi_gate(2, 1.5, -0.25)), 8,
         "RPhi q[2],(1.50000000,-0.25000000)\n"},
        {"wide qubit index", VariationalQuantumGate(h_gate(5000000000)), 8, "H q[5000000000]\n"},
        {"fixed from the general constructor", VariationalQuantumGate(cp_gate(0, 1, 0.25), {}, RPHI_GATE), 8,
         "CR q[0],q[1],(0.25000000)\n"},
        {"unlabelled variable", make_variational_rx(2, make_variable_expression(flat, 0)), 8,
         "RX q[2],(Param([0]))\n"},
        {"expressions and a number", VariationalQuantumGate(u3_gate(1, 0, 0, 0), {(2.5 * x).node(), 0.125, ((x + y) * z).node()}, U3_GATE),
         8, "U3 q[1],(2.5*x,0.12500000,(x+y)*z)\n"},
        {"variational controlled and daggered",
         VariationalQuantumGate(ry_gate(0, 0).control(3).dagger(), {(y * z).node()}, RY_GATE), 8,
         "CONTROL q[3]\nDAGGER\nRY q[0],(y*z)\nENDDAGGER\nENDCONTROL\n"},
        {"variational CP", VariationalQuantumGate(cp_gate(0, 1, 0), {x.node()}, CP_GATE), 8, "CR q[0],q[1],(x)\n"},
        {"variational RPHI", VariationalQuantumGate(rphi_gate(0, 0, 0), {x.node(), 0.5}, RPHI_GATE), 8,
         "RPhi q[0],(x,0.50000000)\n"},
        // The name follows the variational gate's own type, not the QGate's.
        {"own type RPHI on an RX", VariationalQuantumGate(rx_gate(0, 0), {x.node()}, RPHI_GATE), 8, "RPhi q[0],(x)\n"},
        {"own type 46 on a CP", VariationalQuantumGate(cp_gate(0, 1, 0), {x.node()}, CRX_DERIVATIVE_GATE), 8,
         "CP q[0],q[1],(x)\n"},
        {"derivative type", VariationalQuantumGate(rx_gate(1, 0).control(0), {z.node()}, CRX_DERIVATIVE_GATE), 8,
         "CONTROL q[0]\nRX q[1],(z)\nENDCONTROL\n"},
        // A mutable gate lists its own parameters, not the QGate's numbers.
        {"numbers only", VariationalQuantumGate(rx_gate(0, 9.0), {0.75}, RX_GATE), 8, "RX q[0],(0.75000000)\n"},
    };
    // Each case is traced by name because they share one comparison.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gate_to_text(c.gate, c.precision), c.expected);
    }
}

} // namespace
