#include "Core/Variational/ParamExpression.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Core/Utilities/CheckedAccess.h"

namespace Hexlume {
namespace TarnParamSystem {

namespace {

// Default stream formatting (%g, 6 significant digits); the classic locale keeps
// the decimal point whatever the global locale is.
std::string format_number(double x)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << x;
    return os.str();
}

const ParamExpressionInterface &require_operand(const ExpressionNode &node, const char *class_name)
{
    if (!node)
        throw std::runtime_error(std::string(class_name) + " : operand is empty");
    return *node;
}

} // namespace

// ---- Variable ----

double Variable::get_val() const
{
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::get_val : parameter should be set.");
    return parameter->data_at(index);
}

double Variable::accumulate_gradient(double g) const
{
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::accumulate_gradient : parameter should be set.");
    return parameter->add_gradient(index, g);
}

std::string Variable::get_name() const
{
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::get_name : parameter should be set.");
    std::string label = parameter->label_at(index);
    if (!label.empty())
        return label;
    std::string name = "Param([";
    const auto digits = parameter->multi_index(index);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0)
            name += ',';
        name += std::to_string(digits[i]);
    }
    return name + "])";
}

Variable Variable::clone_substituted(std::shared_ptr<Parameter> other, const IndexMap &map) const
{
    return Variable(std::move(other), checked_lookup(map, index));
}

// ---- ParamExpressionInterface ----

void ParamExpressionInterface::collect_variables(const ParamExpressionInterface &operand)
{
    if (!m_parameter)
        m_parameter = operand.m_parameter;
    else if (!operand.m_is_constant && operand.m_parameter != m_parameter)
        throw std::runtime_error("ParamExpressionInterface::collect_variables : parameters should be same");
    m_variables.insert(operand.m_variables.begin(), operand.m_variables.end());
}

void ParamExpressionInterface::take_operands(const ParamExpressionInterface &left,
                                             const ParamExpressionInterface &right,
                                             const std::string &class_name)
{
    if (left.m_parameter && right.m_parameter && left.m_parameter != right.m_parameter)
        throw std::runtime_error(class_name + " : left operand and right operand should have same parameter.");
    m_parameter = left.m_parameter ? left.m_parameter : right.m_parameter;
    try {
        collect_variables(left);
        collect_variables(right);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(class_name + ": collect_variables failed");
    }
    m_is_constant = left.m_is_constant && right.m_is_constant;
}

// ---- AddParamExpression ----

AddParamExpression::AddParamExpression(ExpressionNode left, ExpressionNode right)
    : ParamExpressionInterface(ADD_EXPRESSION), m_left(std::move(left)), m_right(std::move(right))
{
    take_operands(require_operand(m_left, "AddParamExpression"), require_operand(m_right, "AddParamExpression"),
                  "AddParamExpression");
}

void AddParamExpression::forward()
{
    m_left->forward();
    m_right->forward();
    m_value = m_left->value() + m_right->value();
}

void AddParamExpression::backward(double g)
{
    m_left->backward(g);
    m_right->backward(g);
}

std::string AddParamExpression::to_string() const
{
    return "(" + m_left->to_string() + "+" + m_right->to_string() + ")";
}

ExpressionNode AddParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                     const IndexMap &map) const
{
    auto left = m_left->clone_substituted(parameter, map);
    auto right = m_right->clone_substituted(parameter, map);
    return std::make_shared<AddParamExpression>(std::move(left), std::move(right));
}

// ---- MulParamExpression ----

MulParamExpression::MulParamExpression(ExpressionNode left, ExpressionNode right)
    : ParamExpressionInterface(MUL_EXPRESSION), m_left(std::move(left)), m_right(std::move(right))
{
    take_operands(require_operand(m_left, "MulParamExpression"), require_operand(m_right, "MulParamExpression"),
                  "MulParamExpression");
}

void MulParamExpression::forward()
{
    m_left->forward();
    m_right->forward();
    m_value = m_left->value() * m_right->value();
}

void MulParamExpression::backward(double g)
{
    forward();
    // Read both factors before descending: the operands may share nodes whose
    // backward passes refresh cached values.
    const double left_value = m_left->value();
    const double right_value = m_right->value();
    m_right->backward(g * left_value);
    m_left->backward(g * right_value);
}

std::string MulParamExpression::to_string() const
{
    return m_left->to_string() + "*" + m_right->to_string();
}

ExpressionNode MulParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                     const IndexMap &map) const
{
    auto left = m_left->clone_substituted(parameter, map);
    auto right = m_right->clone_substituted(parameter, map);
    return std::make_shared<MulParamExpression>(std::move(left), std::move(right));
}

// ---- ScalarMulParamExpression ----

ScalarMulParamExpression::ScalarMulParamExpression(double scalar, ExpressionNode operand)
    : ParamExpressionInterface(SCALAR_MUL_EXPRESSION), m_scalar(scalar), m_operand(std::move(operand))
{
    const auto &op = require_operand(m_operand, "ScalarMulParamExpression");
    m_parameter = op.parameter();
    try {
        collect_variables(op);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("ScalarMulParamExpression: collect_variables failed");
    }
    m_is_constant = std::abs(scalar) < 1e-20 || op.is_constant();
}

void ScalarMulParamExpression::forward()
{
    m_operand->forward();
    m_value = m_scalar * m_operand->value();
}

void ScalarMulParamExpression::backward(double g)
{
    m_operand->backward(g * m_scalar);
}

std::string ScalarMulParamExpression::to_string() const
{
    return format_number(m_scalar) + "*" + m_operand->to_string();
}

ExpressionNode ScalarMulParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                           const IndexMap &map) const
{
    return std::make_shared<ScalarMulParamExpression>(m_scalar, m_operand->clone_substituted(parameter, map));
}

// ---- ConstantFunctionParamExpression ----

ConstantFunctionParamExpression::ConstantFunctionParamExpression(double value)
    : ParamExpressionInterface(CONSTANT_EXPRESSION)
{
    m_value = value;
    m_is_constant = true;
}

std::string ConstantFunctionParamExpression::to_string() const
{
    return format_number(m_value);
}

ExpressionNode ConstantFunctionParamExpression::clone_substituted(const std::shared_ptr<Parameter> &,
                                                                  const IndexMap &) const
{
    return std::make_shared<ConstantFunctionParamExpression>(m_value);
}

// ---- VariableParamExpression ----

VariableParamExpression::VariableParamExpression(const Variable &variable)
    : ParamExpressionInterface(VARIABLE_EXPRESSION), m_variable(std::make_shared<Variable>(variable))
{
    m_parameter = m_variable->parameter;
    m_variables.insert(m_variable);
}

void VariableParamExpression::forward()
{
    m_value = m_variable->get_val();
}

void VariableParamExpression::backward(double g)
{
    m_variable->accumulate_gradient(g);
}

std::string VariableParamExpression::to_string() const
{
    return m_variable->get_name();
}

ExpressionNode VariableParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                          const IndexMap &map) const
{
    return std::make_shared<VariableParamExpression>(m_variable->clone_substituted(parameter, map));
}

// ---- ParamExpression ----

const ExpressionNode &ParamExpression::checked_node(const char *operation) const
{
    if (!m_node)
        throw std::runtime_error(std::string("ParamExpression::") + operation +
                                 " : the expression is empty (it has no node)");
    return m_node;
}

void ParamExpression::calculate_expression_val() const
{
    checked_node("calculate_expression_val")->forward();
}

double ParamExpression::get_expression_val() const
{
    return checked_node("get_expression_val")->value();
}

void ParamExpression::calculate_gradient_val(double g) const
{
    checked_node("calculate_gradient_val")->backward(g);
}

std::string ParamExpression::to_string() const
{
    return checked_node("to_string")->to_string();
}

bool ParamExpression::is_variable(Variable &out) const
{
    const auto *node = dynamic_cast<const VariableParamExpression *>(m_node.get());
    if (node == nullptr)
        return false;
    out = *node->variable();
    return true;
}

ParamExpression ParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                   const IndexMap &map) const
{
    return ParamExpression(checked_node("clone_substituted")->clone_substituted(parameter, map));
}

ParamExpression ParamExpression::operator*(const ParamExpression &other) const
{
    return ParamExpression(
        std::make_shared<MulParamExpression>(checked_node("operator*"), other.checked_node("operator*")));
}

ParamExpression ParamExpression::operator*(double x) const
{
    const auto &node = checked_node("operator*");
    if (std::abs(x) < 1e-15)
        return ParamExpression(std::make_shared<ConstantFunctionParamExpression>(0.0));
    return ParamExpression(std::make_shared<ScalarMulParamExpression>(x, node));
}

ParamExpression ParamExpression::operator+(const ParamExpression &other) const
{
    return ParamExpression(
        std::make_shared<AddParamExpression>(checked_node("operator+"), other.checked_node("operator+")));
}

ParamExpression ParamExpression::operator+(double x) const
{
    return ParamExpression(std::make_shared<AddParamExpression>(
        checked_node("operator+"), std::make_shared<ConstantFunctionParamExpression>(x)));
}

ParamExpression make_variable_expression(std::shared_ptr<Parameter> parameter, std::uint64_t index)
{
    return ParamExpression(std::make_shared<VariableParamExpression>(Variable(std::move(parameter), index)));
}

} // namespace TarnParamSystem
} // namespace Hexlume
