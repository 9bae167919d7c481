/*
 * Builds and walks expression trees over one Parameter. Leaves are variables (an index into the
 * parameter) and constants; inner nodes are sums, products and products with a scalar.
 * ParamExpression wraps a root and builds new nodes through its operators. Every walk (evaluation,
 * gradient, text, copying, gathering variables) runs in NodeAccess on an explicit stack, and
 * destruction unwinds deep chains in a loop, so tree depth does not grow the call stack. forward
 * caches each node's value in m_value. backward spreads a gradient to the variables, refreshing
 * product values itself. Operands are shared pointers, so one node may sit under several parents.
 */
#include "Core/Variational/ParamExpression.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
    // With the default six significant digits, 3.14159265 is written as 3.14159.
    os << x;
    return os.str();
}

const ParamExpressionInterface &require_operand(const ExpressionNode &node, const char *class_name)
{
    // A null operand is refused at construction, so the walks dereference operands without checks.
    if (!node)
        throw std::runtime_error(std::string(class_name) + " : operand is empty");
    return *node;
}

} // namespace

// ---- Variable ----

double Variable::get_val() const
{
    // Reads the element at `index` of the parameter's data.
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::get_val : parameter should be set.");
    return parameter->data_at(index);
}

double Variable::accumulate_gradient(double g) const
{
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::accumulate_gradient : parameter should be set.");
    // Returns whatever add_gradient returns for the element.
    return parameter->add_gradient(index, g);
}

std::string Variable::get_name() const
{
    if (!parameter)
        throw std::runtime_error("TarnParamSystem::Variable::get_name : parameter should be set.");
    // A non-empty label wins. Otherwise the name is built from the multi-index digits; digits 1
    // and 2 give Param([1,2]).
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
    // Same variable but in `other`, at the index the map gives for the old index.
    return Variable(std::move(other), checked_lookup(map, index));
}

// ---- walks over the tree ----
//
// Every operation that visits the operands runs here on an explicit stack, in
// the order a recursive descent would take (sum: left then right; product
// backward: right then left), so the values, the order of the gradient sums and
// the first error are those of the recursive definition. A node owned by more
// than one pointer may be reached twice; walks that only compute (evaluation,
// cloning, gathering variables) visit it once.

namespace detail {

// Every walk switches on m_kind and static_casts to the node class that kind names, so a node's
// m_kind must match its real type.
struct NodeAccess {
    using Node = ParamExpressionInterface;

    /// A node on a walk's stack and how many pointers own it (1 for the root,
    /// which no operand pointer of the walk owns).
    struct Reached {
        Node *node;
        // use_count of the pointer the walk came through. This counts every owner, including
        // owners outside the tree.
        long owners;
    };

    static Reached reach(const ExpressionNode &pointer) { return {pointer.get(), pointer.use_count()}; }

    static const Variable &variable_of(const Node &node)
    {
        // Valid only for a node whose kind is VARIABLE_EXPRESSION.
        return *static_cast<const VariableParamExpression &>(node).variable();
    }

    /// Nodes evaluated by the current walk, kept only where a node can be
    /// reached again: shared nodes, and for the gradient walk the products,
    /// which refresh their subtree.
    class Fresh {
    public:
        explicit Fresh(bool keep_products) : m_keep_products(keep_products) {}
        // False for any node the set does not track, so such a node is evaluated each time it is
        // reached.
        bool kept(const Reached &r) const { return wanted(r) && m_nodes.count(r.node) != 0; }
        void keep(const Reached &r)
        {
            if (wanted(r))
                m_nodes.insert(r.node);
        }

    private:
        bool wanted(const Reached &r) const
        {
            // A node with one owner is reached at most once per walk, so it need not be recorded.
            // In the gradient walk, products are kept as well: propagate evaluates each product's
            // subtree, and that subtree may hold further products propagate will reach again.
            return r.owners > 1 || (m_keep_products && r.node->m_kind == MUL_EXPRESSION);
        }
        bool m_keep_products;
        std::unordered_set<const Node *> m_nodes;
    };

    /// Caches the value of every node under `root`, operands first, left before right.
    static void evaluate(Reached root, Fresh &fresh)
    {
        struct Frame {
            Reached at;
            bool operands_done;
        };
        std::vector<Frame> stack{{root, false}};
        while (!stack.empty()) {
            const Frame frame = stack.back();
            Node *node = frame.at.node;
            // A node already evaluated in this walk is skipped before its operands are pushed.
            if (!frame.operands_done && fresh.kept(frame.at)) {
                stack.pop_back();
                continue;
            }
            switch (node->m_kind) {
            case VARIABLE_EXPRESSION:
                // Variables read the parameter. Constants keep the value set at construction.
                node->m_value = variable_of(*node).get_val();
                break;
            case CONSTANT_EXPRESSION:
                break;
            case ADD_EXPRESSION:
            case MUL_EXPRESSION: {
                const auto &left = node->m_kind == ADD_EXPRESSION ? static_cast<AddParamExpression *>(node)->m_left
                                                                  : static_cast<MulParamExpression *>(node)->m_left;
                const auto &right = node->m_kind == ADD_EXPRESSION
                                        ? static_cast<AddParamExpression *>(node)->m_right
                                        : static_cast<MulParamExpression *>(node)->m_right;
                if (!frame.operands_done) {
                    // The flag is set through stack.back() before the pushes, which may reallocate
                    // the stack. Right goes on first so that left is evaluated first.
                    stack.back().operands_done = true;
                    stack.push_back({reach(right), false});
                    stack.push_back({reach(left), false});
                    continue;
                }
                // Reached again with its operands done, so both operand values are fresh.
                node->m_value = node->m_kind == ADD_EXPRESSION ? left->m_value + right->m_value
                                                               : left->m_value * right->m_value;
                break;
            }
            case SCALAR_MUL_EXPRESSION: {
                auto *scaled = static_cast<ScalarMulParamExpression *>(node);
                if (!frame.operands_done) {
                    stack.back().operands_done = true;
                    stack.push_back({reach(scaled->m_operand), false});
                    continue;
                }
                node->m_value = scaled->m_scalar * scaled->m_operand->m_value;
                break;
            }
            }
            // Recorded only when Fresh wants the node.
            fresh.keep(frame.at);
            stack.pop_back();
        }
    }

    /// Passes g down every path to the variables. A product first refreshes its
    /// subtree (once per walk: nothing the walk does changes a value).
    static void propagate(Node &root, double g)
    {
        struct Item {
            Reached at;
            double g;
        };
        // One Fresh per call, so each product's subtree is evaluated at most once per backward
        // pass.
        Fresh fresh(true);
        std::vector<Item> stack{{{&root, 1}, g}};
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            Node *node = item.at.node;
            switch (node->m_kind) {
            case VARIABLE_EXPRESSION:
                // A variable reached along several paths accumulates once per path, which sums the
                // chain-rule contributions.
                variable_of(*node).accumulate_gradient(item.g);
                break;
            case CONSTANT_EXPRESSION:
                break;
            case ADD_EXPRESSION: {
                auto *sum = static_cast<AddParamExpression *>(node);
                // Right is pushed first so the left operand receives its gradient first.
                stack.push_back({reach(sum->m_right), item.g});
                stack.push_back({reach(sum->m_left), item.g});
                break;
            }
            case MUL_EXPRESSION: {
                auto *product = static_cast<MulParamExpression *>(node);
                // Products need their operand values, so backward does not rely on an earlier
                // forward. An inner product already evaluated by an outer product's refresh is not
                // evaluated again.
                if (!fresh.kept(item.at))
                    evaluate(item.at, fresh);
                const double left_value = product->m_left->m_value;
                const double right_value = product->m_right->m_value;
                // Each side gets g times the other side's value: for x·y with x = 2, y = 3 and g =
                // 1, x gets 3 and y gets 2. Right is pushed last, so it is handled first.
                stack.push_back({reach(product->m_left), item.g * right_value});
                stack.push_back({reach(product->m_right), item.g * left_value});
                break;
            }
            case SCALAR_MUL_EXPRESSION: {
                auto *scaled = static_cast<ScalarMulParamExpression *>(node);
                // d(s·u)/du = s, so the operand gets g·s.
                stack.push_back({reach(scaled->m_operand), item.g * scaled->m_scalar});
                break;
            }
            }
        }
    }

    // Nothing is deduplicated, so a shared node is written once per path that reaches it.
    static std::string text(const Node &root)
    {
        // Either a node to write or a fixed piece of text.
        struct Piece {
            const Node *node;
            const char *text;
        };
        std::string out;
        std::vector<Piece> stack{{&root, nullptr}};
        while (!stack.empty()) {
            const Piece piece = stack.back();
            stack.pop_back();
            // A piece with no node is fixed text.
            if (piece.node == nullptr) {
                out += piece.text;
                continue;
            }
            const Node *node = piece.node;
            switch (node->m_kind) {
            case VARIABLE_EXPRESSION:
                out += variable_of(*node).get_name();
                break;
            case CONSTANT_EXPRESSION:
                out += format_number(node->m_value);
                break;
            // Sums are bracketed and products are not. Add(x, 1) scaled by 2 prints 2*(x+1), and
            // the product of x and y scaled by 2 prints 2*x*y.
            case ADD_EXPRESSION: {
                const auto *sum = static_cast<const AddParamExpression *>(node);
                out += '(';
                // Pushed in reverse, so popping writes left, '+', right, ')'.
                stack.push_back({nullptr, ")"});
                stack.push_back({sum->m_right.get(), nullptr});
                stack.push_back({nullptr, "+"});
                stack.push_back({sum->m_left.get(), nullptr});
                break;
            }
            case MUL_EXPRESSION: {
                const auto *product = static_cast<const MulParamExpression *>(node);
                stack.push_back({product->m_right.get(), nullptr});
                stack.push_back({nullptr, "*"});
                stack.push_back({product->m_left.get(), nullptr});
                break;
            }
            case SCALAR_MUL_EXPRESSION: {
                const auto *scaled = static_cast<const ScalarMulParamExpression *>(node);
                out += format_number(scaled->m_scalar);
                out += '*';
                stack.push_back({scaled->m_operand.get(), nullptr});
                break;
            }
            }
        }
        return out;
    }

    /// Builds the copy operands first, left before right, through the node
    /// constructors; a shared node is copied once and its copy shared alike.
    static ExpressionNode clone(const Node &root, const std::shared_ptr<Parameter> &parameter, const IndexMap &map)
    {
        struct Frame {
            Reached at;
            bool operands_done;
        };
        // const_cast only fits the root into Reached; clone changes no source node.
        std::vector<Frame> stack{{{const_cast<Node *>(&root), 1}, false}};
        std::vector<ExpressionNode> built;
        std::unordered_map<const Node *, ExpressionNode> shared_copies;
        while (!stack.empty()) {
            const Frame frame = stack.back();
            const Node *node = frame.at.node;
            // A shared node that was already copied is reused, so the copy keeps the original's
            // sharing.
            if (!frame.operands_done && frame.at.owners > 1) {
                auto found = shared_copies.find(node);
                if (found != shared_copies.end()) {
                    built.push_back(found->second);
                    stack.pop_back();
                    continue;
                }
            }
            ExpressionNode copy;
            switch (node->m_kind) {
            case VARIABLE_EXPRESSION:
                // Variables are rebuilt on the new parameter through the index map. Constants copy
                // their value.
                copy = std::make_shared<VariableParamExpression>(variable_of(*node).clone_substituted(parameter, map));
                break;
            case CONSTANT_EXPRESSION:
                copy = std::make_shared<ConstantFunctionParamExpression>(node->m_value);
                break;
            case ADD_EXPRESSION:
            case MUL_EXPRESSION: {
                const bool is_sum = node->m_kind == ADD_EXPRESSION;
                if (!frame.operands_done) {
                    const auto &left = is_sum ? static_cast<const AddParamExpression *>(node)->m_left
                                              : static_cast<const MulParamExpression *>(node)->m_left;
                    const auto &right = is_sum ? static_cast<const AddParamExpression *>(node)->m_right
                                               : static_cast<const MulParamExpression *>(node)->m_right;
                    stack.back().operands_done = true;
                    stack.push_back({reach(right), false});
                    stack.push_back({reach(left), false});
                    continue;
                }
                // Operands were pushed right then left, so left finished first and right sits on
                // top of `built`.
                ExpressionNode right = std::move(built.back());
                built.pop_back();
                ExpressionNode left = std::move(built.back());
                built.pop_back();
                if (is_sum)
                    copy = std::make_shared<AddParamExpression>(std::move(left), std::move(right));
                else
                    copy = std::make_shared<MulParamExpression>(std::move(left), std::move(right));
                break;
            }
            case SCALAR_MUL_EXPRESSION: {
                const auto *scaled = static_cast<const ScalarMulParamExpression *>(node);
                if (!frame.operands_done) {
                    stack.back().operands_done = true;
                    stack.push_back({reach(scaled->m_operand), false});
                    continue;
                }
                ExpressionNode operand = std::move(built.back());
                built.pop_back();
                copy = std::make_shared<ScalarMulParamExpression>(scaled->m_scalar, std::move(operand));
                break;
            }
            }
            // Recorded after building so that later paths to the same node reuse this copy.
            if (frame.at.owners > 1)
                shared_copies.emplace(node, copy);
            built.push_back(std::move(copy));
            stack.pop_back();
        }
        // Only the root's copy is left on `built`.
        return std::move(built.back());
    }

    static VariableSet variables(const Node &root)
    {
        VariableSet found;
        std::unordered_set<const Node *> seen_shared;
        std::vector<Reached> stack{{const_cast<Node *>(&root), 1}};
        while (!stack.empty()) {
            const Reached at = stack.back();
            stack.pop_back();
            // A node with more than one owner is entered only the first time, so a shared subtree
            // is not walked again.
            if (at.owners > 1 && !seen_shared.insert(at.node).second)
                continue;
            switch (at.node->m_kind) {
            case VARIABLE_EXPRESSION:
                found.insert(static_cast<const VariableParamExpression *>(at.node)->variable());
                break;
            case CONSTANT_EXPRESSION:
                break;
            case ADD_EXPRESSION: {
                const auto *sum = static_cast<const AddParamExpression *>(at.node);
                stack.push_back(reach(sum->m_left));
                stack.push_back(reach(sum->m_right));
                break;
            }
            case MUL_EXPRESSION: {
                const auto *product = static_cast<const MulParamExpression *>(at.node);
                stack.push_back(reach(product->m_left));
                stack.push_back(reach(product->m_right));
                break;
            }
            case SCALAR_MUL_EXPRESSION:
                stack.push_back(reach(static_cast<const ScalarMulParamExpression *>(at.node)->m_operand));
                break;
            }
        }
        return found;
    }

    /// Moves the operands of a node about to be destroyed onto `pending`.
    static void detach_operands(Node &node, std::vector<ExpressionNode> &pending)
    {
        switch (node.m_kind) {
        case ADD_EXPRESSION: {
            auto &sum = static_cast<AddParamExpression &>(node);
            pending.push_back(std::move(sum.m_left));
            pending.push_back(std::move(sum.m_right));
            break;
        }
        case MUL_EXPRESSION: {
            auto &product = static_cast<MulParamExpression &>(node);
            pending.push_back(std::move(product.m_left));
            pending.push_back(std::move(product.m_right));
            break;
        }
        case SCALAR_MUL_EXPRESSION:
            pending.push_back(std::move(static_cast<ScalarMulParamExpression &>(node).m_operand));
            break;
        default:
            break;
        }
    }

    static bool has_operands(const ExpressionNode &node)
    {
        // False for null pointers, variables and constants.
        return node && (node->m_kind == ADD_EXPRESSION || node->m_kind == MUL_EXPRESSION ||
                        node->m_kind == SCALAR_MUL_EXPRESSION);
    }

    /// Releases the operands of a dying node. An operand whose last owner this is
    /// gives up its own operands first, so each destructor finds nothing left to
    /// release and a chain unwinds in a loop rather than a nest of destructors.
    static void release(ExpressionNode &a, ExpressionNode &b)
    {
        // Deep means this pointer is the last owner of a node with operands, so dropping it would
        // destroy the node and recurse into those operands.
        const auto deep = [](const ExpressionNode &n) { return has_operands(n) && n.use_count() == 1; };
        // If neither operand is deep, the member destructors go at most one level down, so no loop
        // is needed.
        if (!deep(a) && !deep(b))
            return;
        std::vector<ExpressionNode> pending;
        pending.push_back(std::move(a));
        pending.push_back(std::move(b));
        while (!pending.empty()) {
            // Moved out before popping, so the node dies at the end of this iteration, after its
            // operands are already on `pending`. A shared operand only loses this one owner.
            ExpressionNode node = std::move(pending.back());
            pending.pop_back();
            if (deep(node))
                detach_operands(*node, pending);
        }
    }
};

} // namespace detail

using detail::NodeAccess;

// ---- ParamExpressionInterface ----

VariableSet ParamExpressionInterface::variables() const { return NodeAccess::variables(*this); }

// The first parameter seen is adopted. After that, any non-constant operand must hold the same
// parameter pointer; constants pass whatever they hold.
void ParamExpressionInterface::collect_variables(const ParamExpressionInterface &operand)
{
    if (!m_parameter)
        m_parameter = operand.m_parameter;
    else if (!operand.m_is_constant && operand.m_parameter != m_parameter)
        throw std::runtime_error("ParamExpressionInterface::collect_variables : parameters should be same");
}

void ParamExpressionInterface::take_operands(const ParamExpressionInterface &left,
                                             const ParamExpressionInterface &right,
                                             const std::string &class_name)
{
    // Two set parameters must be the same pointer. A side with none, such as a constant, takes the
    // other side's.
    if (left.m_parameter && right.m_parameter && left.m_parameter != right.m_parameter)
        throw std::runtime_error(class_name + " : left operand and right operand should have same parameter.");
    m_parameter = left.m_parameter ? left.m_parameter : right.m_parameter;
    // A mismatch found by collect_variables is rethrown under the class name.
    try {
        collect_variables(left);
        collect_variables(right);
    } catch (const std::runtime_error &) {
        throw std::runtime_error(class_name + ": collect_variables failed");
    }
    // The sum or product is constant only if both sides are.
    m_is_constant = left.m_is_constant && right.m_is_constant;
}

// ---- AddParamExpression ----

AddParamExpression::AddParamExpression(ExpressionNode left, ExpressionNode right)
    : ParamExpressionInterface(ADD_EXPRESSION), m_left(std::move(left)), m_right(std::move(right))
{
    // Operands are checked non-null before take_operands reads them. The members already own them,
    // so a throw here releases them through member destruction.
    take_operands(require_operand(m_left, "AddParamExpression"), require_operand(m_right, "AddParamExpression"),
                  "AddParamExpression");
}

// Unwinds long operand chains in a loop; see release.
AddParamExpression::~AddParamExpression() { NodeAccess::release(m_left, m_right); }

void AddParamExpression::forward()
{
    // With products not kept, only shared nodes are cached, so forward evaluates each shared
    // subtree once.
    NodeAccess::Fresh fresh(false);
    NodeAccess::evaluate({this, 1}, fresh);
}

void AddParamExpression::backward(double g) { NodeAccess::propagate(*this, g); }

std::string AddParamExpression::to_string() const { return NodeAccess::text(*this); }

ExpressionNode AddParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                     const IndexMap &map) const
{
    return NodeAccess::clone(*this, parameter, map);
}

// ---- MulParamExpression ----

MulParamExpression::MulParamExpression(ExpressionNode left, ExpressionNode right)
    : ParamExpressionInterface(MUL_EXPRESSION), m_left(std::move(left)), m_right(std::move(right))
{
    take_operands(require_operand(m_left, "MulParamExpression"), require_operand(m_right, "MulParamExpression"),
                  "MulParamExpression");
}

MulParamExpression::~MulParamExpression() { NodeAccess::release(m_left, m_right); }

void MulParamExpression::forward()
{
    NodeAccess::Fresh fresh(false);
    NodeAccess::evaluate({this, 1}, fresh);
}

void MulParamExpression::backward(double g) { NodeAccess::propagate(*this, g); }

std::string MulParamExpression::to_string() const { return NodeAccess::text(*this); }

ExpressionNode MulParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                     const IndexMap &map) const
{
    return NodeAccess::clone(*this, parameter, map);
}

// ---- ScalarMulParamExpression ----

ScalarMulParamExpression::ScalarMulParamExpression(double scalar, ExpressionNode operand)
    : ParamExpressionInterface(SCALAR_MUL_EXPRESSION), m_scalar(scalar), m_operand(std::move(operand))
{
    // Unlike sums and products, the parameter is taken straight from the operand before the check.
    const auto &op = require_operand(m_operand, "ScalarMulParamExpression");
    m_parameter = op.parameter();
    try {
        collect_variables(op);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("ScalarMulParamExpression: collect_variables failed");
    }
    // A scalar below 1e-20 in magnitude makes the node count as constant, even over a variable.
    m_is_constant = std::abs(scalar) < 1e-20 || op.is_constant();
}

ScalarMulParamExpression::~ScalarMulParamExpression()
{
    // Empty second pointer, because release takes two.
    ExpressionNode none;
    NodeAccess::release(m_operand, none);
}

void ScalarMulParamExpression::forward()
{
    NodeAccess::Fresh fresh(false);
    NodeAccess::evaluate({this, 1}, fresh);
}

void ScalarMulParamExpression::backward(double g) { NodeAccess::propagate(*this, g); }

std::string ScalarMulParamExpression::to_string() const { return NodeAccess::text(*this); }

ExpressionNode ScalarMulParamExpression::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                           const IndexMap &map) const
{
    return NodeAccess::clone(*this, parameter, map);
}

// ---- ConstantFunctionParamExpression ----

ConstantFunctionParamExpression::ConstantFunctionParamExpression(double value)
    : ParamExpressionInterface(CONSTANT_EXPRESSION)
{
    // evaluate leaves constants' cached value untouched, so this is the value every walk sees.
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
    // The parameter and map are ignored, since a constant has no variable to move.
    return std::make_shared<ConstantFunctionParamExpression>(m_value);
}

// ---- VariableParamExpression ----

VariableParamExpression::VariableParamExpression(const Variable &variable)
    : ParamExpressionInterface(VARIABLE_EXPRESSION), m_variable(std::make_shared<Variable>(variable))
{
    // The node owns its own copy of the Variable and takes that variable's parameter.
    m_parameter = m_variable->parameter;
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
    // Returns the value cached by the last evaluation that reached this node; it does not
    // evaluate. Call calculate_expression_val first for a current value.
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
    // Only a root that is itself a variable matches. `out` is left unchanged otherwise, including
    // for an empty expression.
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
    // The new node shares both operand nodes rather than copying them, so they gain owners and
    // later walks treat them as shared.
    return ParamExpression(
        std::make_shared<MulParamExpression>(checked_node("operator*"), other.checked_node("operator*")));
}

ParamExpression ParamExpression::operator*(double x) const
{
    const auto &node = checked_node("operator*");
    // A factor below 1e-15 in magnitude gives the constant 0, dropping the variables and their
    // gradient: x*1e-16 becomes 0.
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
    // The number becomes a constant right operand, which adds nothing to the gradient.
    return ParamExpression(std::make_shared<AddParamExpression>(
        checked_node("operator+"), std::make_shared<ConstantFunctionParamExpression>(x)));
}

ParamExpression make_variable_expression(std::shared_ptr<Parameter> parameter, std::uint64_t index)
{
    return ParamExpression(std::make_shared<VariableParamExpression>(Variable(std::move(parameter), index)));
}

} // namespace TarnParamSystem
} // namespace Hexlume
