// Parameter expressions of extreme depth and with shared nodes: value, gradient,
// text, cloning and release of million-deep chains against closed forms, and
// the walks against a recursive reference of the node rules, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;

// One million levels: deep enough that walking a chain by recursion would exhaust an ordinary
// stack.
constexpr int kDepth = 1000000;

// A shared Parameter of one dimension with `size` elements, not yet bound to values.
std::shared_ptr<Parameter> make_parameter(std::uint64_t size)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims({size});
    return p;
}

// Compares the object representation rather than using ==, so 0.0 and -0.0 differ and any rounding
// difference fails the comparison.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ParamExpressionDepth, AffineChainValueGradientTextAndClone)
{
    // f_0 = x, f_k = 0.5 * f_(k-1) + x: 2 * 10^6 nodes deep.
    auto p = make_parameter(1);
    const auto x = make_variable_expression(p, 0);
    ParamExpression f = x;
    for (int k = 0; k < kDepth; ++k)
        f = f * 0.5 + x;

    // f_n = x * (2 - 0.5^n) = 2x once 0.5^n has vanished.
    const std::vector<double> values = {1.25};
    p->bind_data(values.data());
    // x is 1.25, so 2x gives 2.5. 0.5^(10^6) underflows to zero, leaving nothing of it inside the
    // tolerance.
    f.calculate_expression_val();
    EXPECT_NEAR(f.get_expression_val(), 2.5, 1e-12);
    f.calculate_gradient_val(1.0);
    // df/dx = 2 - 0.5^n, which is 2 for this n. The fresh binding above made the gradient start
    // from zero.
    EXPECT_NEAR(p->get_gradients()[0], 2.0, 1e-12);

    // The text nests the whole chain; every level adds the same piece.
    const std::string text = f.to_string();
    const std::string level = "+Param([0]))";
    // The innermost "Param([0])" has 10 characters, and each level wraps it in "(0.5*" (5) and
    // "+Param([0]))" (12). That makes 17 per level, or 17000010 in all.
    ASSERT_EQ(text.size(), static_cast<std::size_t>(kDepth) * (1 + 4 + level.size()) + 10);
    // The two outermost levels, showing that the scalar product is written without parentheses
    // around its operand.
    EXPECT_EQ(text.substr(0, 10), "(0.5*(0.5*");
    EXPECT_EQ(text.substr(text.size() - level.size()), level);
    // The innermost level, f_1 = 0.5 x + x, as the text writes it.
    EXPECT_NE(text.find("(0.5*Param([0])+Param([0]))"), std::string::npos);

    // A clone onto another Parameter evaluates to the same value there.
    auto q = make_parameter(3);
    // Element 0 of p becomes element 2 of q. q's other elements are left out of the expression.
    const ParamExpression clone = f.clone_substituted(q, {{0, 2}});
    // Element 2 holds 1.25, the value x had. The clone repeats the same operations, so the two
    // results must be equal, not merely near.
    const std::vector<double> q_values = {0.0, 0.0, 1.25};
    q->bind_data(q_values.data());
    clone.calculate_expression_val();
    EXPECT_EQ(clone.get_expression_val(), f.get_expression_val());
    // Leaving the scope releases both chains.
}

TEST(ParamExpressionDepth, SumOfAMillionElements)
{
    auto p = make_parameter(kDepth);
    ParamExpression f = make_variable_expression(p, 0);
    // A left-deep sum of a million additions, each leaf a fresh Variable for its own element.
    for (int i = 1; i < kDepth; ++i)
        f = f + make_variable_expression(p, static_cast<std::uint64_t>(i));

    std::vector<double> values(kDepth);
    for (int i = 0; i < kDepth; ++i)
        values[i] = i;
    p->bind_data(values.data());
    f.calculate_expression_val();
    // The partial sums are integers below 2^53: exact.
    EXPECT_EQ(f.get_expression_val(), 0.5 * kDepth * (kDepth - 1.0));

    f.calculate_gradient_val(0.75);
    const auto &gradient = p->get_gradients();
    // Each element occurs once with coefficient 1, so each gets exactly the seed 0.75.
    EXPECT_EQ(std::count(gradient.begin(), gradient.end(), 0.75), kDepth);
    // Separate lookups make separate Variables, one per element.
    EXPECT_EQ(f.node()->variables().size(), static_cast<std::size_t>(kDepth));
}

TEST(ParamExpressionDepth, ProductChainRefreshesEachFactorOnce)
{
    // f = x^(n+1) as a left-deep product of one shared node: a product refreshes
    // its subtree before passing the gradient on, which must not cost n^2.
    auto p = make_parameter(1);
    const auto x = make_variable_expression(p, 0);
    ParamExpression f = x;
    for (int k = 0; k < kDepth; ++k)
        f = f * x;

    // v stays near 1 so that v^(10^6+1), about e^0.1, remains finite.
    const double v = 1.0 + 1e-7;
    const std::vector<double> values = {v};
    p->bind_data(values.data());
    f.calculate_gradient_val(1.0);
    const double n = kDepth + 1.0;
    // The derivative of x^n is n x^(n-1). The comparison uses a ratio because rounding builds up
    // over a million products.
    EXPECT_NEAR(p->get_gradients()[0] / (n * std::pow(v, n - 1)), 1.0, 1e-9);
    EXPECT_NEAR(f.get_expression_val() / std::pow(v, n), 1.0, 1e-9);
}

TEST(ParamExpressionDepth, SharedNodesAreEvaluatedAndClonedOnce)
{
    // f = f + f, 200 times: 2^200 paths over 401 nodes.
    auto p = make_parameter(2);
    // Element 1 is 0.5, so the starting node is worth 3 * 0.5 = 1.5.
    ParamExpression f = make_variable_expression(p, 1) * 3.0;
    for (int k = 0; k < 200; ++k)
        f = f + f;
    const std::vector<double> values = {0.0, 0.5};
    p->bind_data(values.data());
    f.calculate_expression_val();
    // Each doubling is exact in binary, so the value is exactly 1.5 * 2^200. A walk that revisited
    // shared nodes along every path could not finish.
    EXPECT_EQ(f.get_expression_val(), std::ldexp(1.5, 200));
    // All 200 sums share the single variable node, so only one Variable is collected.
    EXPECT_EQ(f.node()->variables().size(), 1u);

    auto q = make_parameter(1);
    // Element 1 of p is mapped to element 0 of q, which holds the same 0.5.
    const ParamExpression clone = f.clone_substituted(q, {{1, 0}});
    const std::vector<double> q_values = {0.5};
    q->bind_data(q_values.data());
    clone.calculate_expression_val();
    EXPECT_EQ(clone.get_expression_val(), std::ldexp(1.5, 200));
}

// ---------------------------------------------------------------------------
// The walks against a recursive reference of the node rules

/// Forward and backward exactly as the node rules define them, recursively.
double reference_forward(const ParamExpressionInterface &node)
{
    // Evaluates the left operand before the right, the order the walks under test must match for
    // bit-identical results.
    switch (node.kind()) {
    case ADD_EXPRESSION: {
        const auto &n = static_cast<const AddParamExpression &>(node);
        const double l = reference_forward(*n.left());
        return l + reference_forward(*n.right());
    }
    case MUL_EXPRESSION: {
        const auto &n = static_cast<const MulParamExpression &>(node);
        const double l = reference_forward(*n.left());
        return l * reference_forward(*n.right());
    }
    case SCALAR_MUL_EXPRESSION: {
        const auto &n = static_cast<const ScalarMulParamExpression &>(node);
        return n.scalar() * reference_forward(*n.operand());
    }
    case CONSTANT_EXPRESSION:
        return node.value();
    case VARIABLE_EXPRESSION:
        return static_cast<const VariableParamExpression &>(node).variable()->get_val();
    }
    // Reached only by a kind outside the five listed.
    return 0.0;
}

// Adds g times each path's product into `gradient`. Operand values are recomputed at every
// product, so the cost grows with the number of paths, not the number of nodes.
void reference_backward(const ParamExpressionInterface &node, double g, std::vector<double> &gradient)
{
    switch (node.kind()) {
    case ADD_EXPRESSION: {
        const auto &n = static_cast<const AddParamExpression &>(node);
        reference_backward(*n.left(), g, gradient);
        reference_backward(*n.right(), g, gradient);
        break;
    }
    case MUL_EXPRESSION: {
        const auto &n = static_cast<const MulParamExpression &>(node);
        const double l = reference_forward(*n.left());
        const double r = reference_forward(*n.right());
        // The right operand receives g times the left value before the left receives g times the
        // right. With nonzero starting gradients, the order of these additions changes the last
        // bits.
        reference_backward(*n.right(), g * l, gradient);
        reference_backward(*n.left(), g * r, gradient);
        break;
    }
    case SCALAR_MUL_EXPRESSION: {
        const auto &n = static_cast<const ScalarMulParamExpression &>(node);
        reference_backward(*n.operand(), g * n.scalar(), gradient);
        break;
    }
    case CONSTANT_EXPRESSION:
        break;
    case VARIABLE_EXPRESSION:
        // The gradient is indexed by the Variable's flat element index.
        gradient[static_cast<const VariableParamExpression &>(node).variable()->index] += g;
        break;
    }
}

// Sums are parenthesized and products are not. Numbers use %g, six significant digits, the same
// form as the default stream output the text test expects.
std::string reference_text(const ParamExpressionInterface &node)
{
    switch (node.kind()) {
    case ADD_EXPRESSION: {
        const auto &n = static_cast<const AddParamExpression &>(node);
        return "(" + reference_text(*n.left()) + "+" + reference_text(*n.right()) + ")";
    }
    case MUL_EXPRESSION: {
        const auto &n = static_cast<const MulParamExpression &>(node);
        return reference_text(*n.left()) + "*" + reference_text(*n.right());
    }
    case SCALAR_MUL_EXPRESSION: {
        const auto &n = static_cast<const ScalarMulParamExpression &>(node);
        char number[32];
        // The 32-byte buffer holds any %g rendering of a double, the longest being about a dozen
        // characters.
        std::snprintf(number, sizeof number, "%g", n.scalar());
        return number + std::string("*") + reference_text(*n.operand());
    }
    case CONSTANT_EXPRESSION: {
        char number[32];
        std::snprintf(number, sizeof number, "%g", node.value());
        return number;
    }
    case VARIABLE_EXPRESSION:
        return static_cast<const VariableParamExpression &>(node).variable()->get_name();
    }
    return {};
}

TEST(ParamExpressionDepth, WalksMatchTheRecursiveRulesBitForBit)
{
    auto p = make_parameter(5);
    // A fixed seed makes every trial repeatable.
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> number(-2.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 5);

    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A pool of nodes that later nodes reuse, so operands are shared.
        std::vector<ParamExpression> pool;
        for (std::uint64_t i = 0; i < 5; ++i)
            pool.push_back(make_variable_expression(p, i));
        // Few nodes: the reference walks every path, and shared operands multiply them.
        for (int k = 0; k < 16; ++k) {
            // Operands come only from the last six pool entries, so new nodes reuse recent ones
            // and shared subtrees arise. The pool always has at least five entries, so the range
            // is never empty.
            std::uniform_int_distribution<std::size_t> from(pool.size() > 6 ? pool.size() - 6 : 0, pool.size() - 1);
            const ParamExpression &a = pool[from(rng)];
            const ParamExpression &b = pool[from(rng)];
            switch (pick(rng)) {
            // Sums get two of the six outcomes, twice the weight of each other kind.
            case 0: case 1: pool.push_back(a + b); break;
            case 2: pool.push_back(a * b); break;
            case 3: pool.push_back(a * number(rng)); break;
            case 4: pool.push_back(a + number(rng)); break;
            // Outcome 5: a weighted sum whose two scalar products both survive, since 0.5 and 0.25
            // are above the drop threshold.
            default: pool.push_back(a * 0.5 + b * 0.25); break;
            }
        }
        const ParamExpression &root = pool.back();

        std::vector<double> values(5);
        for (double &v : values)
            v = number(rng);
        p->bind_data(values.data());
        // A gradient already present makes the order of the additions visible.
        std::vector<double> expected(5);
        for (std::uint64_t i = 0; i < 5; ++i) {
            const double start = number(rng) * 1e3;
            // Added after the binding, since bind_data resets the gradients to zero. `expected`
            // starts from the same values.
            p->add_gradient(i, start);
            expected[i] = start;
        }

        root.calculate_expression_val();
        // The value is compared bit for bit, not within a tolerance.
        EXPECT_TRUE(same_bits(root.get_expression_val(), reference_forward(*root.node())));
        const double g = number(rng);
        root.calculate_gradient_val(g);
        // The reference adds its terms onto `expected`, in the same order the walk should use.
        reference_backward(*root.node(), g, expected);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_TRUE(same_bits(p->get_gradients()[i], expected[i]))
                << "element " << i << ": " << p->get_gradients()[i] << " vs " << expected[i];
        // The text must match exactly, including how numbers are rounded.
        EXPECT_EQ(root.to_string(), reference_text(*root.node()));
    }
}

} // namespace
