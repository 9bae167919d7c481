// Templates: the Parameter lock, append rules and refusals (a refused append
// changes nothing), evaluation into circuits in order and daggered, checked
// against dense unitaries, and the ansatz text.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
using namespace Hexlume::circuit_test;
using Dims = std::vector<std::uint64_t>;
using ParameterPtr = std::shared_ptr<Parameter>;

// The exact message every refused append or append_template is expected to raise, trailing space
// included, for both a foreign Parameter and a numbers-only variational gate.
constexpr const char *kNotSameParameter = "BrantleTemplate::append : parameters should be same. ";
// The message expected from set_parameter once the template is locked, whether by set_parameter or
// by adopting a gate's Parameter.
constexpr const char *kLocked =
    "BrantleTemplate : set_parameter , locked , please use reset() to unlock for reset parameter";

// Each call makes a distinct Parameter, so two made with equal dims still compare unequal as
// shared pointers, which is how the tests tell p from q.
ParameterPtr make_parameter(const Dims &dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims(dims);
    return p;
}

// Builds a gate by numeric type for the kinds without a named factory here (CP, RZX, SWAP); the
// third argument is left empty.
QGate gate_of(int type, Qubits targets, std::vector<double> angles = {})
{
    return gate_implementation.implement(type, std::move(targets), {}, std::move(angles));
}

using TestSupport::expect_failure;

/// Everything observable of a template, to show a refused call left it alone.
struct State {
    std::string text;
    // Held as a shared pointer, so State equality checks that the same Parameter object is
    // attached, not equal contents.
    ParameterPtr parameter;
    bool locked;
    bool has_mutable;
    VariableSet variables;

    // Captures every accessor at once, so one comparison after a refused call covers gates,
    // Parameter, both flags and variables.
    explicit State(const BrantleTemplate &t)
        : text(circuit_to_text(t)), parameter(t.parameter()), locked(t.is_locked()),
          has_mutable(t.has_mutable()), variables(t.variables())
    {
    }
    // All five captured fields must match; a refused append that left any trace would fail here.
    bool operator==(const State &o) const
    {
        return text == o.text && parameter == o.parameter && locked == o.locked && has_mutable == o.has_mutable &&
               variables == o.variables;
    }
};

/// describe() plus the angles, so a list of gates compares in one string.
std::string listing(const std::vector<QGate> &gates)
{
    std::string text;
    for (const auto &g : gates) {
        text += describe(g);
        // std::to_string prints six decimals, so 0.25 becomes "0.250000" and angles closer than
        // 1e-6 list alike.
        for (double a : g.parameters())
            text += " " + std::to_string(a);
        // The separator keeps gate boundaries visible, so a shifted angle cannot pass as the next
        // gate's text.
        text += "; ";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Parameter lock

TEST(BrantleTemplateParameter, LocksUntilReset)
{
    // Same shape as q but a different object, which is all the lock test needs to tell them apart.
    auto p = make_parameter({2});
    auto q = make_parameter({2});

    BrantleTemplate t;
    // A default template is empty, unlocked, without a Parameter and with nothing mutable.
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.parameter(), nullptr);
    EXPECT_FALSE(t.is_locked());
    EXPECT_FALSE(t.has_mutable());

    t.set_parameter(p);
    EXPECT_TRUE(t.is_locked());
    EXPECT_EQ(t.parameter(), p);
    // The lock refuses any second Parameter and keeps the first.
    expect_failure<std::runtime_error>([&] { t.set_parameter(q); }, kLocked);
    EXPECT_EQ(t.parameter(), p);

    t.append(h_gate(0));
    t.append(make_variational_rx(1, make_variable_expression(p, 1)));
    // Copied before reset so the kept variable set can be compared afterwards.
    const VariableSet variables = t.variables();
    ASSERT_EQ(variables.size(), 1u);

    // Reset empties and unlocks but keeps the variable set.
    t.reset();
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.parameter(), nullptr);
    EXPECT_FALSE(t.is_locked());
    EXPECT_FALSE(t.has_mutable());
    EXPECT_EQ(t.variables(), variables);
    // Once reset, the template accepts a different Parameter than before.
    t.set_parameter(q);
    EXPECT_EQ(t.parameter(), q);

    // Taking the Parameter from a gate locks as well.
    BrantleTemplate taken;
    // No set_parameter call: the variational gate's Parameter is adopted and the template locks.
    taken.append(make_variational_ry(0, make_variable_expression(p, 0)));
    EXPECT_EQ(taken.parameter(), p);
    EXPECT_TRUE(taken.is_locked());
    // Even the Parameter already held is refused, so the lock does not depend on which Parameter
    // is offered.
    expect_failure<std::runtime_error>([&] { taken.set_parameter(p); }, kLocked);
}

// ---------------------------------------------------------------------------
// Appending gates

TEST(BrantleTemplateAppend, ChecksVariationalGatesAgainstTheParameter)
{
    auto p = make_parameter({3});
    auto q = make_parameter({3});
    // xp and yp read elements 0 and 2 of p; xq reads element 0 of q, so it is refused only for its
    // Parameter.
    const auto xp = make_variable_expression(p, 0);
    const auto yp = make_variable_expression(p, 2);
    const auto xq = make_variable_expression(q, 0);
    // A variational gate whose only angle is the plain number 0.5, so it carries no Parameter at
    // all.
    const VariationalQuantumGate numbers_only(rx_gate(0, 0), {0.5}, RX_GATE);

    // Fixed gates are never checked and change no flag.
    BrantleTemplate fresh;
    fresh.append(h_gate(0));
    // A VariationalQuantumGate with no mutable angles is treated like a plain fixed gate.
    fresh.append(VariationalQuantumGate(cnot_gate(0, 1)));
    EXPECT_EQ(fresh.size(), 2u);
    EXPECT_FALSE(fresh.is_locked());
    EXPECT_FALSE(fresh.has_mutable());
    EXPECT_EQ(fresh.parameter(), nullptr);

    // A template with a Parameter takes its own gates and refuses the rest.
    BrantleTemplate t;
    t.set_parameter(p);
    // A fixed gate on a locked template is accepted and leaves has_mutable false.
    t.append(pauli_x_gate(2));
    EXPECT_FALSE(t.has_mutable());
    t.append(make_variational_rx(0, xp));
    // Mixes an expression, a number and a variable in one U3; only the expressions feed the
    // variable set.
    t.append(VariationalQuantumGate(u3_gate(1, 0, 0, 0), {(xp * yp).node(), 0.25, yp.node()}, U3_GATE));
    EXPECT_TRUE(t.has_mutable());
    EXPECT_EQ(t.size(), 3u);
    // Merging yp's variables into xp's gives the union, so x, which appears twice, is counted
    // once.
    VariableSet expected = xp.node()->variables();
    expected.merge(yp.node()->variables());
    EXPECT_EQ(t.variables(), expected);

    const State before(t);
    // Both refusal cases raise the same text and leave every observable field untouched.
    for (const auto &refused : {make_variational_rz(0, xq), numbers_only}) {
        expect_failure<std::runtime_error>([&] { t.append(refused); }, kNotSameParameter);
        EXPECT_TRUE(State(t) == before);
    }

    // Without a Parameter, a numbers-only gate locks with none; the next
    // variational gate then supplies it.
    BrantleTemplate open;
    // On a template without a Parameter the numbers-only gate is accepted, locking it while
    // parameter() stays null.
    open.append(numbers_only);
    EXPECT_TRUE(open.is_locked());
    EXPECT_TRUE(open.has_mutable());
    EXPECT_EQ(open.parameter(), nullptr);
    // The first gate that carries a Parameter fills the empty slot, even though the template is
    // already locked.
    open.append(make_variational_rx(0, xq));
    EXPECT_EQ(open.parameter(), q);
    // After adopting q, a gate of p is refused and the size stays 2.
    expect_failure<std::runtime_error>([&] { open.append(make_variational_rx(0, xp)); }, kNotSameParameter);
    EXPECT_EQ(open.size(), 2u);

    // Appending a gate of the template itself is safe against reallocation.
    for (int i = 0; i < 8; ++i)
        t.append(t.gates().back());
    EXPECT_EQ(t.size(), 11u);
    EXPECT_EQ(gate_to_text(t.gates().back(), 8), gate_to_text(t.gates()[2], 8));
}

TEST(BrantleTemplateAppend, TakesCircuitGatesWithTheirMarksApplied)
{
    auto p = make_parameter({1});
    BrantleTemplate t;
    t.set_parameter(p);
    // An empty circuit adds no gates.
    t.append(QCircuit());
    EXPECT_EQ(t.size(), 0u);

    QCircuit inner;
    inner << t_gate(2) << rz_gate(1, 0.5) << s_gate(1).dagger();
    // Toggling the dagger on the whole inner circuit reverses its order and flips each gate's
    // dagger, as the flattened listing below shows.
    inner.toggle_dagger();
    QCircuit outer;
    outer << h_gate(0) << inner << cnot_gate(0, 1);
    // Control qubit 3 is added to every gate of the outer circuit, nested ones included.
    outer.add_controls({3});
    const std::vector<QGate> flat = outer.gate_operations(false);
    // The marks matter here: some gates come out daggered, all controlled.
    EXPECT_EQ(describe(flat), "H(0)@3 S(1)@3 RZ'(1)@3 T'(2)@3 CNOT(0,1)@3");

    // The circuit is stored as its flattened gates, with daggers and controls already applied.
    t.append(outer);
    ASSERT_EQ(t.size(), flat.size());
    std::vector<QGate> stored;
    for (const auto &g : t.gates()) {
        // Circuit gates arrive as fixed gates whose recorded type is that of the gate they wrap.
        EXPECT_FALSE(g.is_mutable());
        EXPECT_EQ(g.gate_type(), g.gate().gate_type());
        stored.push_back(g.gate());
    }
    // listing also compares the angles, so the RZ keeps its 0.5 through the flattening.
    EXPECT_EQ(listing(stored), listing(flat));
    EXPECT_FALSE(t.has_mutable());
    // Appending fixed gates leaves the Parameter that was set and adds nothing mutable.
    EXPECT_EQ(t.parameter(), p);
}

TEST(BrantleTemplateAppend, AppendsTemplatesInOrderAndItselfOnce)
{
    auto p = make_parameter({2});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);

    BrantleTemplate t;
    t.set_parameter(p);
    t.append(h_gate(0));
    t.append(make_variational_rx(1, x));
    BrantleTemplate other;
    // other has no Parameter set; its RY over y makes it adopt p.
    other.append(cnot_gate(0, 1));
    other.append(make_variational_ry(0, y));
    const std::string t_text = circuit_to_text(t), other_text = circuit_to_text(other);

    t.append_template(other);
    // The other template's gates follow t's in their own order, and the source is left unchanged.
    EXPECT_EQ(circuit_to_text(t), t_text + other_text);
    EXPECT_EQ(circuit_to_text(other), other_text);
    // x and y together give two variables.
    EXPECT_EQ(t.variables().size(), 2u);

    // Onto itself: every gate present at the start, once.
    const std::string doubled = circuit_to_text(t) + circuit_to_text(t);
    // Only the four gates present when the call starts are copied, so the result is 8, not an
    // endless loop.
    t.append_template(t);
    EXPECT_EQ(t.size(), 8u);
    EXPECT_EQ(circuit_to_text(t), doubled);

    // An empty template takes the Parameter from the first variational gate.
    BrantleTemplate empty;
    // The empty template adopts p, locks and inherits the variables from the gates it takes.
    empty.append_template(other);
    EXPECT_EQ(empty.parameter(), p);
    EXPECT_TRUE(empty.is_locked());
    EXPECT_TRUE(empty.has_mutable());
    EXPECT_EQ(empty.variables(), other.variables());
}

TEST(BrantleTemplateAppend, RefusedTemplateLeavesTheTargetAsItWas)
{
    auto p = make_parameter({2});
    auto q = make_parameter({2});

    BrantleTemplate t;
    t.set_parameter(p);
    t.append(h_gate(0));
    t.append(make_variational_rx(1, make_variable_expression(p, 0)));

    // The refused gate comes after gates that alone would be accepted.
    BrantleTemplate of_other_parameter;
    // Two fixed gates come before the foreign RZ of q element 1, so a partial append would show up
    // as extra gates.
    of_other_parameter.append(pauli_x_gate(0));
    of_other_parameter.append(pauli_y_gate(1));
    of_other_parameter.append(make_variational_rz(0, make_variable_expression(q, 1)));
    BrantleTemplate numbers_after_fixed;
    numbers_after_fixed.append(pauli_z_gate(1));
    // The numbers-only gate comes after a fixed gate for the same reason.
    numbers_after_fixed.append(VariationalQuantumGate(rx_gate(0, 0), {0.5}, RX_GATE));

    for (const auto *other : {&of_other_parameter, &numbers_after_fixed}) {
        const State before(t);
        expect_failure<std::runtime_error>([&] { t.append_template(*other); }, kNotSameParameter);
        // Size 2 shows that none of the leading fixed gates were kept when the later gate was
        // refused.
        EXPECT_EQ(t.size(), 2u);
        EXPECT_TRUE(State(t) == before);
    }

    // A template without a Parameter accepts the numbers-only gate and then
    // takes q from a later one; after that a gate of p is refused.
    BrantleTemplate fresh;
    fresh.append(h_gate(2));
    // Without a Parameter the numbers-only gate is accepted and parameter() stays null.
    fresh.append_template(numbers_after_fixed);
    EXPECT_EQ(fresh.parameter(), nullptr);
    // The later template then supplies q.
    fresh.append_template(of_other_parameter);
    EXPECT_EQ(fresh.parameter(), q);
    BrantleTemplate wrong;
    wrong.append(s_gate(0));
    // A fixed S before a gate of p; the refusal must also drop the S.
    wrong.append(make_variational_ry(0, make_variable_expression(p, 1)));
    const State before(fresh);
    expect_failure<std::runtime_error>([&] { fresh.append_template(wrong); }, kNotSameParameter);
    EXPECT_TRUE(State(fresh) == before);
}

TEST(BrantleTemplateStamp, ChangesWithEveryChangeAndNeverRepeats)
{
    auto p = make_parameter({1});
    BrantleTemplate t;
    // Starts with the default stamp, so every later stamp must differ from all earlier ones.
    std::vector<std::uint64_t> seen = {t.stamp()};
    // Fails if the current stamp was seen before, labelled by the step that made it, and then
    // records it.
    const auto changed = [&](const char *what) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), t.stamp()), 0) << what;
        seen.push_back(t.stamp());
    };
    t.set_parameter(p);
    changed("set_parameter");
    t.append(h_gate(0));
    changed("append a gate");
    t.append(QCircuit() << cnot_gate(0, 1));
    changed("append a circuit");
    // Appending the template to itself also counts as a change.
    t.append_template(t);
    changed("append a template");

    // Reading leaves it alone; a refused append too (the template is as it was).
    const std::uint64_t before = t.stamp();
    QCircuit circuit;
    // Evaluating into a circuit reads only, so the stamp must not move.
    t.to_circuit(circuit, true);
    EXPECT_EQ(t.stamp(), before);
    // A fresh Parameter of one element, not p, so the locked template refuses this gate.
    EXPECT_THROW(t.append(make_variational_rx(0, make_variable_expression(make_parameter({1}), 0))),
                 std::runtime_error);
    EXPECT_EQ(t.stamp(), before);

    // Copies and assignments hold gates of their own: fresh stamps, on both sides of a move.
    BrantleTemplate copy(t);
    // A copy holds its own gates, so its stamp differs from the source's.
    EXPECT_NE(copy.stamp(), t.stamp());
    EXPECT_EQ(copy.size(), t.size());
    BrantleTemplate assigned;
    const std::uint64_t empty_stamp = assigned.stamp();
    assigned = t;
    EXPECT_NE(assigned.stamp(), empty_stamp);
    // An assigned template differs both from its earlier empty stamp and from the source.
    EXPECT_NE(assigned.stamp(), t.stamp());
    const std::uint64_t copy_stamp = copy.stamp();
    BrantleTemplate moved(std::move(copy));
    // A move gives the new object a new stamp and changes the moved-from object's stamp as well.
    EXPECT_NE(moved.stamp(), copy_stamp);
    EXPECT_NE(copy.stamp(), copy_stamp);
    EXPECT_EQ(moved.size(), t.size());
    // Reset is a change too and must yield a stamp not seen before.
    t.reset();
    changed("reset");
}

// ---------------------------------------------------------------------------
// Evaluation into circuits

TEST(BrantleTemplateCircuit, EvaluatesInOrderAndDaggered)
{
    auto p = make_parameter({3});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);
    const auto z = make_variable_expression(p, 2);

    BrantleTemplate t;
    t.set_parameter(p);
    t.append(h_gate(0));
    t.append(make_variational_rx(1, x));
    // U3 angles are x*y, the constant 0.25 and z + 1.
    t.append(VariationalQuantumGate(u3_gate(2, 0, 0, 0), {(x * y).node(), 0.25, (z + 1.0).node()}, U3_GATE));
    t.append(s_gate(2).dagger());
    // Already daggered in the template, so the daggered evaluation undaggers it.
    t.append(VariationalQuantumGate(ry_gate(1, 0).control(0).dagger(), {y.node()}, RY_GATE));

    const double values[] = {0.3, -1.2, 2.0};
    // bind_data reads elements in flat order: x = 0.3, y = -1.2, z = 2.0.
    p->bind_data(values);
    const double xv = 0.3, yv = -1.2, zv = 2.0;
    // The expected U3 angles are 0.3 * -1.2 = -0.36, 0.25 and 2.0 + 1 = 3.0.
    const std::vector<QGate> forward = {h_gate(0), rx_gate(1, xv), u3_gate(2, xv * yv, 0.25, zv + 1.0),
                                        s_gate(2).dagger(), ry_gate(1, yv).control(0).dagger()};
    std::vector<QGate> inverse;
    // The inverse is the forward list in reverse order with each gate daggered.
    for (auto it = forward.rbegin(); it != forward.rend(); ++it)
        inverse.push_back(it->dagger());

    QCircuit c;
    // The X(3) placed first is absent from the expected lists, so to_circuit replaces the contents
    // while keeping the circuit's name.
    c << pauli_x_gate(3);
    const std::string name = c.name();
    t.to_circuit(c, false);
    EXPECT_EQ(listing(c.gate_operations()), listing(forward));
    EXPECT_EQ(c.name(), name);
    t.to_circuit(c, true);
    EXPECT_EQ(listing(c.gate_operations()), listing(inverse));
    // The gates that were daggered in the template come out without it.
    EXPECT_EQ(describe(c.gate_operations()), "RY(1)@0 S(2) U3'(2) RX'(1) H'(0)");

    // append_to_circuit keeps what the circuit holds.
    QCircuit kept;
    kept << pauli_x_gate(3);
    // Unlike to_circuit, the template's gates go after the X(3) already held.
    t.append_to_circuit(kept, false);
    std::vector<QGate> expected_kept = {pauli_x_gate(3)};
    expected_kept.insert(expected_kept.end(), forward.begin(), forward.end());
    EXPECT_EQ(listing(kept.gate_operations()), listing(expected_kept));

    // Each call evaluates afresh.
    const double other[] = {1.0, 2.0, 3.0};
    p->bind_data(other);
    t.to_circuit(c, false);
    // Rebinding to {1, 2, 3} gives U3 angles 1 * 2 = 2, 0.25 and 3 + 1 = 4, so nothing is cached
    // between calls.
    EXPECT_EQ(c.gate_operations()[2].parameters(), (std::vector<double>{2.0, 0.25, 4.0}));

    // An evaluation error keeps the gates appended before it.
    auto broken = make_parameter({1});
    // Binding null throws and leaves the Parameter without data, so evaluating it fails.
    EXPECT_THROW(broken->bind_data(nullptr), std::runtime_error);
    BrantleTemplate failing;
    failing.append(h_gate(0));
    failing.append(make_variational_rx(0, make_variable_expression(broken, 0)));
    failing.append(pauli_x_gate(0));
    QCircuit partial;
    expect_failure<std::runtime_error>([&] { failing.to_circuit(partial, false); }, "NdArray: No data is bound");
    // Forward order: H is appended, the RX fails, and the X after it is never reached.
    EXPECT_EQ(describe(partial.gate_operations()), "H(0)");
    expect_failure<std::runtime_error>([&] { failing.to_circuit(partial, true); }, "NdArray: No data is bound");
    // Daggered order starts from the last gate: X' is appended before the RX fails, and the
    // earlier H' never appears.
    EXPECT_EQ(describe(partial.gate_operations()), "X'(0)");
}

TEST(BrantleTemplateCircuit, DaggeredTemplateUndoesTheForwardOne)
{
    constexpr qsize_t n = 4;
    std::mt19937_64 rng(20240611);
    // A seeded generator keeps the run reproducible; angles are drawn from [-3, 3).
    std::uniform_real_distribution<double> angle(-3.0, 3.0);

    // Dims {2, 3} give six elements, addressed below by flat index 0 to 5.
    auto p = make_parameter({2, 3});
    std::vector<ParamExpression> v;
    for (std::uint64_t i = 0; i < 6; ++i)
        v.push_back(make_variable_expression(p, i));

    BrantleTemplate t;
    t.set_parameter(p);
    t.append(h_gate(0));
    t.append(make_variational_rx(1, v[0]));
    t.append(cnot_gate(0, 2));
    t.append(make_variational_ry(3, 2.0 * v[1] + v[2]));
    t.append(VariationalQuantumGate(u3_gate(2, 0, 0, 0), {(v[3] * v[4]).node(), 0.7, v[5].node()}, U3_GATE));
    t.append(t_gate(1).dagger());
    // RPHI with controls 1 and 3 takes both of its angles from expressions.
    t.append(VariationalQuantumGate(rphi_gate(0, 0, 0).control({1, 3}), {v[2].node(), (v[0] + 0.5).node()},
                                    RPHI_GATE));
    t.append(gate_of(CP_GATE, {3, 1}, {0.9}));
    t.append(VariationalQuantumGate(gate_of(RZX_GATE, {2, 0}, {0}).dagger(), {v[4].node()}, RZX_GATE));
    // A controlled RZ with the controlled-derivative rule, angle -1.5 * v[1].
    t.append(VariationalQuantumGate(rz_gate(3, 0).control(2), {(-1.5 * v[1]).node()}, CRZ_DERIVATIVE_GATE));
    t.append(u3_gate(0, 0.4, -0.2, 1.1).control(3));
    t.append(gate_of(SWAP_GATE, {1, 2}));
    t.append(make_variational_rz(0, v[5] * v[3]));

    std::vector<double> values(6);
    for (auto &a : values)
        a = angle(rng);
    p->bind_data(values.data());

    QCircuit forward, inverse;
    t.to_circuit(forward, false);
    t.to_circuit(inverse, true);
    // One circuit gate per template gate, so no gate expands into several.
    ASSERT_EQ(forward.gate_operations().size(), t.size());
    const QMatrixXcd u = unitary_of(forward.gate_operations(), n);
    const QMatrixXcd u_inv = unitary_of(inverse.gate_operations(), n);

    std::normal_distribution<double> gauss;
    Eigen::VectorXcd psi(1 << n);
    // A random complex state of 2^4 = 16 amplitudes, normalised below.
    for (Eigen::Index i = 0; i < psi.size(); ++i)
        psi(i) = qcomplex_t(gauss(rng), gauss(rng));
    psi.normalize();

    const Eigen::VectorXcd moved = u * psi;
    EXPECT_GT((moved - psi).norm(), 0.1); // the forward circuit does something
    // The daggered circuit brings the state back within 1e-12.
    EXPECT_LE((u_inv * moved - psi).norm(), 1e-12);
    // Its matrix is the adjoint of the forward one, not merely inverse on this one state.
    EXPECT_TRUE(matrices_near(u_inv, u.adjoint()));
}

// ---------------------------------------------------------------------------
// Text

TEST(BrantleTemplateText, ConcatenatesTheGateTexts)
{
    // An empty template gives empty text.
    EXPECT_EQ(circuit_to_text(BrantleTemplate()), "");

    auto p = make_parameter({2});
    // Element 1 is printed by its label; element 0 has none and prints as Param([0]).
    p->set_label({1}, "theta");
    BrantleTemplate t;
    t.set_parameter(p);
    t.append(h_gate(0));
    t.append(make_variational_rx(1, 0.5 * make_variable_expression(p, 1)));
    // A fixed controlled, daggered gate is wrapped in CONTROL and DAGGER blocks with its angle at
    // eight decimals.
    t.append(rz_gate(0, 0.5).control(1).dagger());
    t.append(VariationalQuantumGate(gate_of(CP_GATE, {0, 1}, {0}), {make_variable_expression(p, 0).node()},
                                    CP_GATE));
    // The texts of the gates are joined in order with nothing between them; the CP gate prints as
    // CR.
    EXPECT_EQ(circuit_to_text(t), "H q[0]\n"
                                  "RX q[1],(0.5*theta)\n"
                                  "CONTROL q[1]\nDAGGER\nRZ q[0],(0.50000000)\nENDDAGGER\nENDCONTROL\n"
                                  "CR q[0],q[1],(Param([0]))\n");
}

} // namespace
