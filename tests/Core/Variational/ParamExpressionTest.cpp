// Parameter expressions: node construction rules, forward values, reverse-mode
// gradients against central finite differences, text and cloning.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
using Dims = std::vector<std::uint64_t>;
using ParameterPtr = std::shared_ptr<Parameter>;

// A Parameter of the given shape, shared so that expressions and tests can hold the same object.
ParameterPtr make_parameter(const Dims &dims)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims(dims);
    return p;
}

// Builds the constant node directly, so no operator gets the chance to fold it.
ParamExpression constant(double x)
{
    return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(x));
}

// Calls the node constructor directly. `x * 1e-16` folds to a constant, but this keeps the node,
// and scalars between those cut-offs show the constructor's own rule.
ParamExpression scalar_node(double s, const ParamExpression &e)
{
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(s, e.node()));
}

/// Expects `call` to throw exactly `Exception` with `message` and no error line.
using TestSupport::expect_failure;

/// The flat indices the node's variables point at, one entry per Variable object.
std::multiset<std::uint64_t> variable_indices(const ParamExpression &e)
{
    // A multiset, so two Variables for the same element both appear.
    std::multiset<std::uint64_t> indices;
    for (const auto &v : e.node()->variables())
        indices.insert(v->index);
    return indices;
}

// ---------------------------------------------------------------------------
// Text

TEST(ParamExpressionText, WritesEachNodeKind)
{
    auto flat = make_parameter({3});
    auto grid = make_parameter({2, 3});
    // Only row 0 gets labels. Unlabelled elements are written as their indices, e.g. Param([1,2]).
    grid->set_label({0, 0}, "x");
    grid->set_label({0, 1}, "y");
    grid->set_label({0, 2}, "z");
    const auto e0 = make_variable_expression(flat, 0);
    const auto e1 = make_variable_expression(flat, 1);
    // In dims {2,3}, flat indices 0, 1 and 2 are [0,0], [0,1] and [0,2], the elements labelled x,
    // y and z.
    const auto x = make_variable_expression(grid, 0);
    const auto y = make_variable_expression(grid, 1);
    const auto z = make_variable_expression(grid, 2);

    const struct Case {
        ParamExpression expr;
        std::string text;
    } cases[] = {
        {e0 + 0.0, "(Param([0])+0)"},
        {e1 * 2.5, "2.5*Param([1])"},
        {2.5 * e1, "2.5*Param([1])"},
        {make_variable_expression(grid, 5), "Param([1,2])"},
        {make_variable_expression(grid, 3) + x, "(Param([1,0])+x)"},
        // Sums carry parentheses, products do not.
        {(x + y) * z, "(x+y)*z"},
        {x * (y * z), "x*y*z"},
        {(x * y) * z, "x*y*z"},
        {x + (y + z), "(x+(y+z))"},
        {2.0 * (x + y), "2*(x+y)"},
        {-2.0 * x, "-2*x"},
        {0.5 + x, "(x+0.5)"},
        {x + -3.25, "(x+-3.25)"},
        // Numbers as the default stream writes a double.
        {x + 1e-7, "(x+1e-07)"},
        {x + 1234567.0, "(x+1.23457e+06)"},
        {x + 100000.0, "(x+100000)"},
        {x + (0.1 + 0.2), "(x+0.3)"},
        {x * 1e-15, "1e-15*x"},
        {x * 1e-16, "0"},
        {-1e-16 * x, "0"},
        {constant(0.1), "0.1"},
        {constant(1e6), "1e+06"},
        {scalar_node(1e-21, x), "1e-21*x"},
    };
    // Each case checks that to_string reproduces the whole text exactly.
    for (const auto &c : cases)
        EXPECT_EQ(c.expr.to_string(), c.text);
}

// ---------------------------------------------------------------------------
// Construction rules

TEST(ParamExpressionNodes, KindConstancyParameterAndVariables)
{
    auto p = make_parameter({4});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);
    // A second lookup of element 0 creates a distinct Variable object, which the "x+x'" case below
    // counts twice.
    const auto x_again = make_variable_expression(p, 0);

    const struct Case {
        const char *name;
        ParamExpression expr;
        ExpressionKind kind;
        bool is_constant;
        bool has_parameter;
        std::multiset<std::uint64_t> variables;
    } cases[] = {
        {"x", x, VARIABLE_EXPRESSION, false, true, {0}},
        {"x+y", x + y, ADD_EXPRESSION, false, true, {0, 1}},
        {"x*y", x * y, MUL_EXPRESSION, false, true, {0, 1}},
        // One node used twice holds one Variable; two lookups of an element hold two.
        {"x*x", x * x, MUL_EXPRESSION, false, true, {0}},
        {"x+x'", x + x_again, ADD_EXPRESSION, false, true, {0, 0}},
        {"2*x", 2.0 * x, SCALAR_MUL_EXPRESSION, false, true, {0}},
        {"x*1e-15", x * 1e-15, SCALAR_MUL_EXPRESSION, false, true, {0}},
        // Below 1e-15 the expression is dropped altogether.
        {"x*1e-16", x * 1e-16, CONSTANT_EXPRESSION, true, false, {}},
        {"x+0", x + 0.0, ADD_EXPRESSION, false, true, {0}},
        {"c+x", constant(1.0) + x, ADD_EXPRESSION, false, true, {0}},
        {"c+c", constant(1.0) + constant(2.0), ADD_EXPRESSION, true, false, {}},
        {"c*c", constant(1.0) * constant(2.0), MUL_EXPRESSION, true, false, {}},
        {"2*c", 2.0 * constant(1.0), SCALAR_MUL_EXPRESSION, true, false, {}},
        // A scalar below 1e-20 makes a constant that keeps its Parameter and variables.
        {"1e-21*x", scalar_node(1e-21, x), SCALAR_MUL_EXPRESSION, true, true, {0}},
        {"1e-20*x", scalar_node(1e-20, x), SCALAR_MUL_EXPRESSION, false, true, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto &node = *c.expr.node();
        EXPECT_EQ(node.kind(), c.kind);
        EXPECT_EQ(node.is_constant(), c.is_constant);
        // Only nodes holding variables report p. The 1e-21 scalar node is constant yet still
        // reports it.
        EXPECT_EQ(node.parameter(), c.has_parameter ? p : nullptr);
        EXPECT_EQ(variable_indices(c.expr), c.variables);
        for (const auto &v : node.variables())
            EXPECT_EQ(v->parameter, p);
    }
}

TEST(ParamExpressionNodes, OperandsMustShareOneParameter)
{
    auto p = make_parameter({2});
    auto q = make_parameter({2});
    const auto xp = make_variable_expression(p, 0);
    const auto xq = make_variable_expression(q, 1);
    // A variable node with no Parameter at all.
    const auto orphan = make_variable_expression(nullptr, 0);

    const struct Case {
        const char *name;
        std::function<ParamExpression()> build;
        std::string message;
    } refused[] = {
        {"xp+xq", [&] { return xp + xq; },
         "AddParamExpression : left operand and right operand should have same parameter."},
        {"xp*xq", [&] { return xp * xq; },
         "MulParamExpression : left operand and right operand should have same parameter."},
        {"2xp+(xq+1)", [&] { return 2.0 * xp + (xq + 1.0); },
         "AddParamExpression : left operand and right operand should have same parameter."},
        // Constant by its scalar, yet still holding its Parameter.
        {"1e-21xp*xq", [&] { return scalar_node(1e-21, xp) * xq; },
         "MulParamExpression : left operand and right operand should have same parameter."},
        // A variable without a Parameter is not constant, so it fails the variable merge.
        {"xp+orphan", [&] { return xp + orphan; }, "AddParamExpression: collect_variables failed"},
        {"orphan*xp", [&] { return orphan * xp; }, "MulParamExpression: collect_variables failed"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // expect_failure checks both the exception type and the exact message.
        expect_failure<std::runtime_error>([&] { c.build(); }, c.message);
    }

    // A constant combines with anything, on either side; so does a dropped product.
    for (const auto &e : {constant(2.0) + xq, xq * constant(2.0), (xp * 1e-16) + xq, xq * (xp * 0.0)}) {
        // The result takes its Parameter from its one operand that has variables. The dropped
        // product contributes neither a Parameter nor variables.
        EXPECT_EQ(e.node()->parameter(), q);
        EXPECT_EQ(variable_indices(e), (std::multiset<std::uint64_t>{1}));
    }
}

TEST(ParamExpressionNodes, VariableWithoutParameterFailsOnUse)
{
    auto orphan = make_variable_expression(nullptr, 0);
    EXPECT_EQ(orphan.node()->parameter(), nullptr);
    EXPECT_FALSE(orphan.node()->is_constant());
    // Each use eventually asks the Variable for something that needs a Parameter, so each fails at
    // that point with the Variable's own message.
    expect_failure<std::runtime_error>([&] { orphan.calculate_expression_val(); },
                                       "TarnParamSystem::Variable::get_val : parameter should be set.");
    expect_failure<std::runtime_error>([&] { orphan.calculate_gradient_val(1.0); },
                                       "TarnParamSystem::Variable::accumulate_gradient : parameter should be set.");
    expect_failure<std::runtime_error>([&] { orphan.to_string(); },
                                       "TarnParamSystem::Variable::get_name : parameter should be set.");
}

TEST(ParamExpressionNodes, EmptyExpressionIsRefusedOnEveryUse)
{
    auto p = make_parameter({2});
    const auto x = make_variable_expression(p, 0);
    // A default-constructed expression holds no node.
    ParamExpression empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.node(), nullptr);

    // Copying, assigning and asking is_variable are fine.
    ParamExpression copy = empty;
    copy = x;
    copy = empty;
    Variable out(p, 1);
    // is_variable on an empty expression returns false instead of throwing.
    EXPECT_FALSE(copy.is_variable(out));

    const std::pair<const char *, std::function<void()>> uses[] = {
        {"calculate_expression_val", [&] { empty.calculate_expression_val(); }},
        {"get_expression_val", [&] { empty.get_expression_val(); }},
        {"calculate_gradient_val", [&] { empty.calculate_gradient_val(1.0); }},
        {"to_string", [&] { empty.to_string(); }},
        {"clone_substituted", [&] { empty.clone_substituted(p, {{0, 0}}); }},
        {"empty*x", [&] { (void)(empty * x); }},
        {"x*empty", [&] { (void)(x * empty); }},
        {"empty+x", [&] { (void)(empty + x); }},
        {"x+empty", [&] { (void)(x + empty); }},
        {"empty*2", [&] { (void)(empty * 2.0); }},
        {"0*empty", [&] { (void)(0.0 * empty); }},
        {"empty+1", [&] { (void)(empty + 1.0); }},
        {"1+empty", [&] { (void)(1.0 + empty); }},
        // The node constructors refuse a missing operand as well.
        {"AddParamExpression", [&] { AddParamExpression(x.node(), nullptr); }},
        {"MulParamExpression", [&] { MulParamExpression(nullptr, x.node()); }},
        {"ScalarMulParamExpression", [&] { ScalarMulParamExpression(2.0, nullptr); }},
    };
    for (const auto &use : uses) {
        SCOPED_TRACE(use.first);
        try {
            use.second();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            // Only the word "empty" is checked, because each use reports the failure in its own
            // words.
            EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos) << e.what();
        }
    }
}

TEST(ParamExpressionNodes, IsVariableCopiesTheVariableOfASingleElement)
{
    auto p = make_parameter({2, 3});
    // Flat index 4 in dims {2,3} is element [1,1].
    const auto v = make_variable_expression(p, 4);
    Variable out;
    ASSERT_TRUE(v.is_variable(out));
    EXPECT_EQ(out.parameter, p);
    EXPECT_EQ(out.index, 4u);
    // A copy: changing it leaves the node alone.
    out.index = 0;
    // The node still prints index 4's position, so `out` was a copy.
    EXPECT_EQ(v.to_string(), "Param([1,1])");

    // Each of these is a non-variable node or a constant, so none counts as a single variable.
    for (const auto &e : {v + 0.0, 1.0 * v, v * v, constant(4.0)})
        EXPECT_FALSE(e.is_variable(out)) << e.to_string();
}

// ---------------------------------------------------------------------------
// Values

TEST(ParamExpressionValues, ForwardReadsTheLastBindingAndCachesEveryNode)
{
    auto p = make_parameter({3});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);

    // Never bound: variables read 0.0.
    auto sum = x + 2.5;
    // p was never bound, so x reads 0.0 and the sum is 0.0 + 2.5.
    sum.calculate_expression_val();
    EXPECT_EQ(sum.get_expression_val(), 2.5);
    // A constant holds its number without any evaluation.
    EXPECT_EQ(constant(-1.5).get_expression_val(), -1.5);

    auto product = x * y;
    // Copying shares the node, so evaluating either copy updates the value both of them read.
    auto shared = product; // the same node
    {
        const std::vector<double> first = {3.0, -2.0, 0.0};
        p->bind_data(first.data());
    } // evaluation after the caller's values are gone reads the last bound ones
    EXPECT_EQ(product.get_expression_val(), 0.0); // not evaluated yet
    product.calculate_expression_val();
    // 3.0 * -2.0 = -6.0, read through the copy that was never evaluated itself.
    EXPECT_EQ(shared.get_expression_val(), -6.0);
    EXPECT_EQ(x.get_expression_val(), 3.0); // the operand node was refreshed too

    const std::vector<double> second = {0.5, 4.0, 0.0};
    p->bind_data(second.data());
    // bind_data alone does not re-evaluate; the old value stays until the next forward pass.
    EXPECT_EQ(product.get_expression_val(), -6.0); // cached until the next forward
    shared.calculate_expression_val();
    // 0.5 * 4.0 = 2.0 after the second forward pass.
    EXPECT_EQ(product.get_expression_val(), 2.0);
}

TEST(ParamExpressionValues, ReadFailuresOfTheParameterPassThrough)
{
    auto p = make_parameter({4});
    auto last = make_variable_expression(p, 3) * 2.0;
    const std::vector<double> values = {1, 2, 3, 4};
    p->bind_data(values.data());
    last.calculate_expression_val();
    // Element 3 holds 4, and 4 * 2.0 = 8.
    EXPECT_EQ(last.get_expression_val(), 8.0);

    // The element left the array when the dims shrank.
    p->set_dims({2});
    EXPECT_THROW(last.calculate_expression_val(), IndexOutOfBoundsException);
    EXPECT_THROW(last.calculate_gradient_val(1.0), IndexOutOfBoundsException);

    // Bound without values.
    auto shapeless = std::make_shared<Parameter>();
    auto v = make_variable_expression(shapeless, 0);
    // A Parameter with no dims refuses values. Reading its element then fails because no data is
    // bound.
    EXPECT_THROW(shapeless->bind_data(values.data()), std::runtime_error);
    expect_failure<std::runtime_error>([&] { v.calculate_expression_val(); }, "NdArray: No data is bound");
}

// ---------------------------------------------------------------------------
// Gradients

TEST(ParamExpressionGradients, ProductsUseTheCurrentBindingAndAccumulate)
{
    auto p = make_parameter({2});
    const auto x = make_variable_expression(p, 0);
    const auto y = make_variable_expression(p, 1);
    auto xy = x * y;
    auto xx = x * x;
    auto sum = x + y;

    const std::vector<double> first = {3.0, -2.0};
    p->bind_data(first.data());
    xy.calculate_expression_val();
    sum.calculate_expression_val();

    // Rebound without a forward pass: the product re-evaluates, the sum does not.
    const std::vector<double> second = {1.5, 4.0};
    p->bind_data(second.data());
    xy.calculate_gradient_val(1.0);
    // d(xy)/dx = y = 4.0 and d(xy)/dy = x = 1.5, both from the second binding.
    EXPECT_EQ(p->get_gradients(), (std::vector<double>{4.0, 1.5}));
    // The gradient walk refreshed the product to 1.5 * 4.0.
    EXPECT_EQ(xy.get_expression_val(), 6.0);
    sum.calculate_gradient_val(1.0);
    // The sum adds 1.0 to each element: {4+1, 1.5+1}.
    EXPECT_EQ(p->get_gradients(), (std::vector<double>{5.0, 2.5}));
    // The sum keeps 3.0 + -2.0 from the first binding, because its gradient walk does not
    // re-evaluate.
    EXPECT_EQ(sum.get_expression_val(), 1.0);

    // Twice without a new binding adds twice; a binding starts again from zero.
    p->bind_data(second.data());
    xx.calculate_gradient_val(1.0);
    // Rebinding cleared the gradients, and d(x^2)/dx = 2 * 1.5 = 3.0.
    EXPECT_EQ(p->get_gradients(), (std::vector<double>{3.0, 0.0}));
    xx.calculate_gradient_val(0.5);
    // A second pass adds 0.5 * 3.0 = 1.5 onto the 3.0 already there.
    EXPECT_EQ(p->get_gradients(), (std::vector<double>{4.5, 0.0}));
    p->bind_data(first.data());
    EXPECT_EQ(p->get_gradients(), (std::vector<double>{0.0, 0.0}));
}

/// A random expression together with an independent evaluation of it.
struct RandomTree {
    // The expression under test, built through the library's operators.
    ParamExpression expr;
    // A plain evaluation of the same expression from a value vector, using none of the library's
    // node code.
    std::function<double(const std::vector<double> &)> value;
};

class RandomTreeBuilder {
public:
    // Leaves are made once and reused, so one tree can hold the same node in several places.
    RandomTreeBuilder(std::uint64_t seed, ParameterPtr p) : m_rng(seed), m_parameter(std::move(p))
    {
        // Elements 1 and 3 stay unused; element 4 is reached through two Variables.
        for (std::uint64_t flat : {0, 2, 4, 4, 5})
            m_leaves.push_back({make_variable_expression(m_parameter, flat), flat});
    }

    RandomTree build(int depth)
    {
        // A leaf either at depth 0 or with 15% chance on the way down, so trees vary in shape and
        // size.
        if (depth == 0 || coin(0.15))
            return leaf();
        // Sums, products, number products, sums with a number, dropped products.
        switch (std::discrete_distribution<int>({30, 30, 20, 12, 3})(m_rng)) {
        case 0: {
            auto a = build(depth - 1), b = build(depth - 1);
            return {a.expr + b.expr, [a, b](const auto &v) { return a.value(v) + b.value(v); }};
        }
        case 1: {
            auto a = build(depth - 1), b = build(depth - 1);
            return {a.expr * b.expr, [a, b](const auto &v) { return a.value(v) * b.value(v); }};
        }
        case 2: {
            auto a = build(depth - 1);
            const double s = number();
            // Both operand orders are built to exercise both operators. Either way the value is s
            // times the operand.
            return {coin(0.5) ? a.expr * s : s * a.expr, [a, s](const auto &v) { return s * a.value(v); }};
        }
        case 3: {
            auto a = build(depth - 1);
            const double c = number();
            return {coin(0.5) ? a.expr + c : c + a.expr, [a, c](const auto &v) { return a.value(v) + c; }};
        }
        default: {
            // A number too small to keep drops its operand.
            auto a = build(depth - 1);
            // 1e-16 lies below the threshold, so the product folds to a constant and the reference
            // gives 0.
            return {a.expr * 1e-16, [](const auto &) { return 0.0; }};
        }
        }
    }

    std::vector<double> values(std::size_t n)
    {
        std::vector<double> v(n);
        for (auto &x : v)
            x = std::uniform_real_distribution<double>(-1.5, 1.5)(m_rng);
        return v;
    }

private:
    RandomTree leaf()
    {
        // One leaf in five is a constant.
        if (coin(0.2)) {
            const double c = number();
            return {constant(c), [c](const auto &) { return c; }};
        }
        // Shared leaf nodes: the same node may appear several times in one tree.
        const auto &l = m_leaves[pick(m_leaves.size())];
        const auto flat = l.second;
        return {l.first, [flat](const auto &v) { return v[flat]; }};
    }

    bool coin(double p) { return std::bernoulli_distribution(p)(m_rng); }
    // Uniform over 0 to n-1. It needs n > 0, which the five leaves always give.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng); }
    double number() { return std::uniform_real_distribution<double>(-2.0, 2.0)(m_rng); }

    std::mt19937_64 m_rng;
    ParameterPtr m_parameter;
    std::vector<std::pair<ParamExpression, std::uint64_t>> m_leaves;
};

// Binding also resets the Parameter's gradients, so the caller must copy any gradient before
// calling this.
double evaluate_at(ParamExpression &e, Parameter &p, const std::vector<double> &values)
{
    p.bind_data(values.data());
    e.calculate_expression_val();
    return e.get_expression_val();
}

TEST(ParamExpressionGradients, RandomTreesMatchCentralDifferences)
{
    auto p = make_parameter({2, 3});
    p->set_label({0, 2}, "b");
    // A fixed seed makes the 50 trees the same on every run.
    RandomTreeBuilder builder(20240611, p);
    // The error of a central difference grows with h squared, far below the 1e-7 tolerance used
    // for the gradient.
    const double h = 1e-5;

    for (int tree = 0; tree < 50; ++tree) {
        SCOPED_TRACE("tree " + std::to_string(tree));
        RandomTree t = builder.build(4);
        // p has 2 * 3 = 6 elements, indexed by flat position.
        const auto x = builder.values(p->size());

        // Forward against the independent evaluation.
        const double f = evaluate_at(t.expr, *p, x);
        EXPECT_NEAR(f, t.value(x), 1e-12 * std::max(1.0, std::abs(f)));

        // Nodes without variables are the constant ones and hold no Parameter.
        const bool no_variables = t.expr.node()->variables().empty();
        // Trees are built only through the operators, so a constant node is exactly one without
        // variables. The dropped product gives such a node.
        EXPECT_EQ(t.expr.node()->is_constant(), no_variables);
        EXPECT_EQ(t.expr.node()->parameter(), no_variables ? nullptr : p);

        p->bind_data(x.data());
        t.expr.calculate_gradient_val(1.0);
        // Copied here because every evaluate_at below rebinds and clears the Parameter's
        // gradients.
        const std::vector<double> gradient = p->get_gradients();

        for (std::size_t i = 0; i < x.size(); ++i) {
            auto up = x, down = x;
            up[i] += h;
            down[i] -= h;
            const double fd = (evaluate_at(t.expr, *p, up) - evaluate_at(t.expr, *p, down)) / (2 * h);
            // The reference also agrees at the shifted point, so the difference quotient uses
            // correct values.
            EXPECT_NEAR(t.value(up), evaluate_at(t.expr, *p, up), 1e-12 * std::max(1.0, std::abs(fd)));
            EXPECT_NEAR(gradient[i], fd, 1e-7 * std::max(1.0, std::abs(fd))) << "element " << i;
            // No leaf uses elements 1 and 3, so their gradients must be exactly zero.
            if (i == 1 || i == 3) {
                EXPECT_EQ(gradient[i], 0.0) << "unused element " << i;
            }
        }

        // A second pass without a new binding adds g times the gradient again.
        p->bind_data(x.data());
        t.expr.calculate_gradient_val(1.0);
        t.expr.calculate_gradient_val(0.75);
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(p->get_gradients()[i], 1.75 * gradient[i], 1e-12 * std::max(1.0, std::abs(gradient[i])));
    }
}

// ---------------------------------------------------------------------------
// Cloning onto another Parameter

TEST(ParamExpressionClone, MovesVariablesThroughThePositionMap)
{
    auto sub = make_parameter({3});
    sub->set_label({0}, "a");
    sub->set_label({1}, "b");
    auto self = make_parameter({2, 2});
    self->set_label({0, 1}, "q1");
    const auto a = make_variable_expression(sub, 0);
    const auto b = make_variable_expression(sub, 1);
    const auto c = make_variable_expression(sub, 2);

    auto e = 2.0 * (a * c) + b + 0.5;
    // a and b print their labels. c has no label, so it prints as Param([2]).
    ASSERT_EQ(e.to_string(), "((2*a*Param([2])+b)+0.5)");
    // Each key is an element of sub, mapped to a flat element of self: a goes to 3, i.e. [1,1]; b
    // goes to 1, i.e. [0,1], labelled q1; c goes to 0, i.e. [0,0].
    const IndexMap map = {{0, 3}, {1, 1}, {2, 0}};
    auto clone = e.clone_substituted(self, map);

    EXPECT_EQ(clone.to_string(), "((2*Param([1,1])*Param([0,0])+q1)+0.5)");
    EXPECT_EQ(clone.node()->parameter(), self);
    EXPECT_EQ(variable_indices(clone), (std::multiset<std::uint64_t>{0, 1, 3}));
    for (const auto &v : clone.node()->variables()) {
        EXPECT_EQ(v->parameter, self);
        // None of the clone's Variables occurs in the original's set.
        EXPECT_EQ(e.node()->variables().count(v), 0u); // new Variables
    }
    // The original is untouched.
    EXPECT_EQ(e.to_string(), "((2*a*Param([2])+b)+0.5)");
    EXPECT_EQ(e.node()->parameter(), sub);

    // Values and gradients of the clone live on the other Parameter.
    const std::vector<double> sub_values = {10, 20, 30};
    const std::vector<double> self_values = {0.5, -1.0, 2.0, 3.0};
    sub->bind_data(sub_values.data());
    self->bind_data(self_values.data());
    clone.calculate_expression_val();
    e.calculate_expression_val();
    // From self's values: 2 * 3.0 * 0.5 from elements 3 and 0, plus -1.0 from element 1, plus 0.5.
    EXPECT_DOUBLE_EQ(clone.get_expression_val(), 2 * 3.0 * 0.5 + -1.0 + 0.5);
    EXPECT_DOUBLE_EQ(e.get_expression_val(), 2 * 10.0 * 30.0 + 20.0 + 0.5);
    clone.calculate_gradient_val(1.0);
    // Element 0 gets 2 * element 3 = 6, element 1 gets 1, and element 3 gets 2 * element 0 = 1.
    // Element 2 is not used.
    EXPECT_EQ(self->get_gradients(), (std::vector<double>{2 * 3.0, 1.0, 0.0, 2 * 0.5}));
    // The gradients went to self only. sub's stay at zero from its binding.
    EXPECT_EQ(sub->get_gradients(), (std::vector<double>{0, 0, 0}));

    // Two elements mapped onto one: a*b becomes its square.
    auto square = (a * b).clone_substituted(self, {{0, 2}, {1, 2}, {2, 0}});
    EXPECT_EQ(square.to_string(), "Param([1,0])*Param([1,0])");
    // Rebinding clears the gradients left by the clone above.
    self->bind_data(self_values.data());
    square.calculate_gradient_val(1.0);
    // a and b both became element 2, so the gradient is 2 * 2.0 = 4.
    EXPECT_EQ(self->get_gradients(), (std::vector<double>{0, 0, 2 * 2.0, 0}));

    // A constant clones into a new constant; only indices that occur need an entry.
    auto k = constant(1.25) + 0.0;
    // A constant contains no variable indices, so an empty map is enough.
    auto k_clone = k.clone_substituted(self, {});
    EXPECT_NE(k_clone.node(), k.node());
    // The cloned constant holds no Parameter, even though one was passed.
    EXPECT_EQ(k_clone.node()->parameter(), nullptr);
    EXPECT_EQ(k_clone.to_string(), "(1.25+0)");
}

TEST(ParamExpressionClone, MissingIndexIsRefusedAndClonesMeetTheConstructorRules)
{
    auto sub = make_parameter({3});
    auto self = make_parameter({2});
    const auto e = make_variable_expression(sub, 0) * make_variable_expression(sub, 2);
    // The map has no entry for index 2, which c uses, so the lookup throws std::out_of_range with
    // the library's own message.
    expect_failure<std::out_of_range>([&] { e.clone_substituted(self, {{0, 1}, {1, 0}}); },
                                      "invalid unordered_map<K, T> key");

    // A clone onto no Parameter is a variable without one: it cannot join self's.
    auto orphan = make_variable_expression(sub, 0).clone_substituted(nullptr, {{0, 1}});
    EXPECT_EQ(orphan.node()->parameter(), nullptr);
    // The variable merge refuses it, just as it refuses the orphan variable made directly.
    expect_failure<std::runtime_error>([&] { orphan + make_variable_expression(self, 1); },
                                       "AddParamExpression: collect_variables failed");
}

} // namespace
