/*
 * Wraps a fixed gate together with an optional list of angle parameters. Each parameter is either
 * a constant or an expression over elements of one shared Parameter, and a concrete gate is made
 * by evaluating them in order. Substituted clones carry gates from one circuit's Parameter over to
 * another's. The text form shows expressions, not their values, for mutable gates. The rotation
 * factories build single-angle variational RX, RY and RZ gates.
 */
#include "Core/Variational/VariationalQuantumGate.h"

#include <fmt/format.h>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace Hexlume {

using TarnParamSystem::ExpressionNode;

namespace {

VariationalQuantumGate make_rotation(const QGate &gate, const ExpressionNode &expression)
{
    // The QGate's own type is kept, so the wrapper reports the rotation's type.
    return VariationalQuantumGate(gate, {MutableParam(expression)}, gate.gate_type());
}

void write_qubits(std::ostringstream &os, const Qubits &qubits)
{
    for (std::size_t i = 0; i < qubits.size(); ++i)
        os << (i ? "," : "") << "q[" << qubits[i] << "]";
}

} // namespace

VariationalQuantumGate::VariationalQuantumGate(const QGate &gate)
    : m_gate_type(gate.gate_type()), m_gate(gate)
{
}

VariationalQuantumGate::VariationalQuantumGate(const QGate &gate, std::vector<MutableParam> parameters,
                                               int gate_type)
    : VariationalQuantumGate(gate)
{
    // With no parameters the gate stays fixed and keeps the QGate's own type, and the gate_type
    // argument is ignored.
    if (parameters.empty())
        return;

    // Checked here rather than at evaluation, where a short list would be read
    // past its end; entries beyond the count are ignored there, as a QGate
    // ignores them. The count is the QGate's: a derivative type (46-48) sits on
    // an RX/RY/RZ QGate, since no QGate carries those types.
    const std::size_t needed = gate_parameter_count(gate.gate_type());
    if (parameters.size() < needed)
        throw std::runtime_error(
            fmt::format("VariationalQuantumGate: gate {} takes {} parameters, but {} were given.",
                        gate.name(), needed, parameters.size()));

    for (const auto &p : parameters) {
        // Index 0 holds a constant angle, which needs no Parameter.
        if (p.index() == 0)
            continue;
        const ExpressionNode &node = std::get<1>(p);
        if (!node)
            throw std::runtime_error("VariationalQuantumGate: a parameter expression is empty.");
        // A constant has no Parameter, so it differs from any the gate holds;
        // while the gate has none, a constant leaves it unset for a later one.
        if (m_parameter && node->parameter() != m_parameter)
            throw std::runtime_error(" VariationalQuantumGate: the mutalbe params has different parameter.\n");
        if (!m_parameter)
            m_parameter = node->parameter();
        // The gate keeps the union of the variables of all its expressions.
        collect_variables(*node);
    }
    m_parameters = std::move(parameters);
    // Members change only after every entry has passed. The type may differ from the QGate's, as
    // for derivative types.
    m_gate_type = gate_type;
    m_mutable = true;
}

void VariationalQuantumGate::collect_variables(const TarnParamSystem::ParamExpressionInterface &expression)
{
    m_variables.merge(expression.variables());
}

QGate VariationalQuantumGate::to_qgate() const
{
    if (m_parameters.empty())
        return m_gate;
    std::vector<double> values;
    values.reserve(m_parameters.size());
    for (const auto &p : m_parameters) {
        if (p.index() == 0) {
            values.push_back(std::get<0>(p));
        } else {
            const ExpressionNode &node = std::get<1>(p);
            // Each expression is evaluated again on every call, so the angle reflects the state at
            // the time of the call.
            node->forward();
            values.push_back(node->value());
        }
    }
    return m_gate.with_parameters(std::move(values));
}

VariationalQuantumGate VariationalQuantumGate::clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                                                 const TarnParamSystem::IndexMap &map) const
{
    std::vector<MutableParam> cloned;
    cloned.reserve(m_parameters.size());
    for (const auto &p : m_parameters) {
        // Constants are copied as they are. Expressions are rebuilt on parameter with their
        // indices translated through map.
        if (p.index() == 0)
            cloned.emplace_back(std::get<0>(p));
        else
            cloned.emplace_back(std::get<1>(p)->clone_substituted(parameter, map));
    }
    // Going through the checking constructor verifies that the clones share one Parameter.
    return VariationalQuantumGate(m_gate, std::move(cloned), m_gate_type);
}

VariationalQuantumGate make_variational_rx(qsize_t qubit, const ExpressionNode &expression)
{
    // The 0.0 angle is a placeholder that to_qgate replaces with the expression's value.
    return make_rotation(rx_gate(qubit, 0.0), expression);
}

VariationalQuantumGate make_variational_ry(qsize_t qubit, const ExpressionNode &expression)
{
    return make_rotation(ry_gate(qubit, 0.0), expression);
}

VariationalQuantumGate make_variational_rz(qsize_t qubit, const ExpressionNode &expression)
{
    return make_rotation(rz_gate(qubit, 0.0), expression);
}

std::string gate_to_text(const VariationalQuantumGate &gate, int precision)
{
    const QGate &g = gate.gate();
    const Qubits controls = g.control_qubits();
    std::ostringstream os;
    os.imbue(std::locale::classic()); // no digit grouping in qubit indices
    if (!controls.empty()) {
        os << "CONTROL ";
        write_qubits(os, controls);
        os << "\n";
    }
    if (g.is_dagger())
        os << "DAGGER\n";

    // Controlled-phase and RPhi gates print under the names CR and RPhi instead of the QGate's
    // name.
    if (gate.gate_type() == CP_GATE)
        os << "CR ";
    else if (gate.gate_type() == RPHI_GATE)
        os << "RPhi ";
    else
        os << g.name() << " ";
    write_qubits(os, g.qubits());

    // Fixed-point with the given number of digits, so precision 3 prints 1.5 as 1.500.
    auto number = [precision](double x) { return fmt::format("{:.{}f}", x, precision); };
    // A mutable gate prints its expressions as text and its constants as numbers. A fixed gate
    // prints its stored angles, and a gate with no angles prints no bracket.
    if (gate.is_mutable()) {
        os << ",(";
        const auto &params = gate.mutable_params();
        for (std::size_t i = 0; i < params.size(); ++i) {
            os << (i ? "," : "");
            if (params[i].index() == 0)
                os << number(std::get<0>(params[i]));
            else
                os << std::get<1>(params[i])->to_string();
        }
        os << ")";
    } else if (!g.parameter_ref().empty()) {
        os << ",(";
        const auto &params = g.parameter_ref();
        for (std::size_t i = 0; i < params.size(); ++i)
            os << (i ? "," : "") << number(params[i]);
        os << ")";
    }
    os << "\n";

    // Closing markers come in the reverse order of the opening ones, so DAGGER sits inside
    // CONTROL.
    if (g.is_dagger())
        os << "ENDDAGGER\n";
    if (!controls.empty())
        os << "ENDCONTROL\n";
    return os.str();
}

} // namespace Hexlume
