#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "Core/Variational/Parameter.h"

namespace Hexlume {
namespace TarnParamSystem {

/// Flat index in one Parameter -> flat index in another, for cloning expressions.
using IndexMap = std::unordered_map<std::uint64_t, std::uint64_t>;

/// One element of a Parameter.
class Variable {
public:
    Variable() = default;
    Variable(std::shared_ptr<Parameter> parameter, std::uint64_t index)
        : parameter(std::move(parameter)), index(index)
    {
    }

    /// Parameter::data_at of the element (0.0 while the Parameter is not bound).
    double get_val() const;
    /// Parameter::add_gradient of the element; returns the new gradient entry.
    double accumulate_gradient(double g) const;
    /// The element's label, else "Param([d0,d1,...])" from its multi-index.
    std::string get_name() const;
    /// The element map.at(index) of `other`; a missing index throws
    /// std::out_of_range "invalid unordered_map<K, T> key".
    Variable clone_substituted(std::shared_ptr<Parameter> other, const IndexMap &map) const;

    std::shared_ptr<Parameter> parameter; ///< may be null
    std::uint64_t index = 0;              ///< flat position of the element
};

/// Ordered by pointer identity: two Variables of the same element are two entries.
using VariableSet = std::set<std::shared_ptr<Variable>>;

enum ExpressionKind : int {
    ADD_EXPRESSION = 0,
    MUL_EXPRESSION = 1,
    SCALAR_MUL_EXPRESSION = 2,
    CONSTANT_EXPRESSION = 3,
    VARIABLE_EXPRESSION = 4,
};

class ParamExpressionInterface;
using ExpressionNode = std::shared_ptr<ParamExpressionInterface>;

namespace detail {
/// The walks over expression trees (evaluation, gradient, text, cloning,
/// release). They keep their own stacks, so a chain of any depth costs heap,
/// never call stack.
struct NodeAccess;
} // namespace detail

/// A node of an expression over the elements of one Parameter. Nodes are
/// immutable after construction apart from the value cached by `forward`, and
/// are shared through shared pointers made for their concrete class.
///
/// A node stores only its operands: its variables are gathered on request, so
/// an expression costs memory linear in its node count however deep it is.
class ParamExpressionInterface {
public:
    /// Evaluates the subtree from the Parameter's bound values, caching every value.
    virtual void forward() = 0;
    /// Adds the gradient of the node's value, scaled by g, to the Parameter's
    /// gradient buffer (reverse mode).
    virtual void backward(double g) = 0;
    virtual std::string to_string() const = 0;
    /// A new tree whose variables are moved onto `parameter` through `map`.
    virtual ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                             const IndexMap &map) const = 0;

    ExpressionKind kind() const { return m_kind; }
    /// Value of the last forward (a constant's number from construction; 0.0
    /// before the first forward of any other node).
    double value() const { return m_value; }
    /// Every variable under the node, gathered by a walk of its operands.
    VariableSet variables() const;
    bool is_constant() const { return m_is_constant; }
    /// The one Parameter of the node's variables; null for constants.
    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }

protected:
    explicit ParamExpressionInterface(ExpressionKind kind) : m_kind(kind) {}
    // Not virtual: the table of virtual functions holds exactly the four above.
    // Protected, so no node is ever deleted through this type; shared pointers
    // made for the concrete class delete it as what it is.
    ~ParamExpressionInterface() = default;
    ParamExpressionInterface(const ParamExpressionInterface &) = default;
    ParamExpressionInterface &operator=(const ParamExpressionInterface &) = default;

    /// Takes the operand's Parameter when the node has none yet; otherwise a
    /// non-constant operand of another Parameter throws.
    void collect_variables(const ParamExpressionInterface &operand);
    /// The construction rules shared by the sum and the product: one Parameter
    /// for both operands, constant when both are.
    void take_operands(const ParamExpressionInterface &left, const ParamExpressionInterface &right,
                       const std::string &class_name);

    ExpressionKind m_kind;
    double m_value = 0.0;
    bool m_is_constant = false;
    std::shared_ptr<Parameter> m_parameter;

private:
    friend struct detail::NodeAccess;
};

/// left + right.
class AddParamExpression final : public ParamExpressionInterface {
public:
    AddParamExpression(ExpressionNode left, ExpressionNode right);
    /// Releases a deep chain of operands without recursion.
    ~AddParamExpression();
    AddParamExpression(const AddParamExpression &) = delete;
    AddParamExpression &operator=(const AddParamExpression &) = delete;

    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                     const IndexMap &map) const override;

    const ExpressionNode &left() const { return m_left; }
    const ExpressionNode &right() const { return m_right; }

private:
    friend struct detail::NodeAccess;
    ExpressionNode m_left;
    ExpressionNode m_right;
};

/// left * right.
class MulParamExpression final : public ParamExpressionInterface {
public:
    MulParamExpression(ExpressionNode left, ExpressionNode right);
    /// Releases a deep chain of operands without recursion.
    ~MulParamExpression();
    MulParamExpression(const MulParamExpression &) = delete;
    MulParamExpression &operator=(const MulParamExpression &) = delete;

    void forward() override;
    /// Re-evaluates the subtree first, so the operand values are the current ones.
    void backward(double g) override;
    std::string to_string() const override;
    ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                     const IndexMap &map) const override;

    const ExpressionNode &left() const { return m_left; }
    const ExpressionNode &right() const { return m_right; }

private:
    friend struct detail::NodeAccess;
    ExpressionNode m_left;
    ExpressionNode m_right;
};

/// scalar * operand.
class ScalarMulParamExpression final : public ParamExpressionInterface {
public:
    ScalarMulParamExpression(double scalar, ExpressionNode operand);
    /// Releases a deep chain of operands without recursion.
    ~ScalarMulParamExpression();
    ScalarMulParamExpression(const ScalarMulParamExpression &) = delete;
    ScalarMulParamExpression &operator=(const ScalarMulParamExpression &) = delete;

    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                     const IndexMap &map) const override;

    double scalar() const { return m_scalar; }
    const ExpressionNode &operand() const { return m_operand; }

private:
    friend struct detail::NodeAccess;
    double m_scalar;
    ExpressionNode m_operand;
};

/// A number; it holds no Parameter and combines with any expression.
class ConstantFunctionParamExpression final : public ParamExpressionInterface {
public:
    explicit ConstantFunctionParamExpression(double value);

    void forward() override {}
    void backward(double) override {}
    std::string to_string() const override;
    ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                     const IndexMap &map) const override;
};

/// One element of a Parameter.
class VariableParamExpression final : public ParamExpressionInterface {
public:
    /// Keeps its own shared copy of `variable`.
    explicit VariableParamExpression(const Variable &variable);

    void forward() override;
    void backward(double g) override;
    std::string to_string() const override;
    ExpressionNode clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                     const IndexMap &map) const override;

    const std::shared_ptr<Variable> &variable() const { return m_variable; }

private:
    std::shared_ptr<Variable> m_variable;
};

/// The user-facing expression: a shared handle on one node; copies share it.
///
/// A default-constructed expression has no node. It can be copied, assigned,
/// destroyed and asked `is_variable` (false); every other use throws
/// std::runtime_error.
class ParamExpression {
public:
    ParamExpression() = default;
    explicit ParamExpression(ExpressionNode node) : m_node(std::move(node)) {}

    /// Runs `forward` on the node. The evaluation members are const: they leave
    /// the handle alone and write only the shared nodes' caches and gradients.
    void calculate_expression_val() const;
    /// The node's cached value; nothing is evaluated.
    double get_expression_val() const;
    /// Runs `backward` (g) on the node.
    void calculate_gradient_val(double g) const;
    std::string to_string() const;
    /// True, with a copy of the node's Variable in `out`, for a single-variable node.
    bool is_variable(Variable &out) const;
    ParamExpression clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                      const IndexMap &map) const;

    ParamExpression operator*(const ParamExpression &other) const;
    /// A number below 1e-15 in magnitude drops the expression: the constant 0.
    ParamExpression operator*(double x) const;
    ParamExpression operator+(const ParamExpression &other) const;
    /// A sum with a constant node, also for 0.
    ParamExpression operator+(double x) const;

    /// The node, null for an empty expression.
    const ExpressionNode &node() const { return m_node; }
    bool empty() const { return m_node == nullptr; }

private:
    const ExpressionNode &checked_node(const char *operation) const;

    ExpressionNode m_node;
};

/// A number on the left builds the same nodes as on the right.
inline ParamExpression operator*(double x, const ParamExpression &e) { return e * x; }
inline ParamExpression operator+(double x, const ParamExpression &e) { return e + x; }

/// An expression of the single element `index` of `parameter`.
ParamExpression make_variable_expression(std::shared_ptr<Parameter> parameter, std::uint64_t index);

} // namespace TarnParamSystem
} // namespace Hexlume
