#include "Core/Variational/VariationalQuantumCircuit.h"

#include <iostream>
#include <stdexcept>

#include "Core/Variational/IndexOutOfBoundsException.h"

namespace Hexlume {

using TarnParamSystem::IndexMap;
using TarnParamSystem::ParamExpression;
using TarnParamSystem::Variable;

VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(std::make_shared<Parameter>()), m_template(std::make_shared<BrantleTemplate>()),
      m_pre_split(pre_split)
{
    m_template->set_parameter(m_parameter);
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::uint64_t> &dims) { m_parameter->set_dims(dims); }

void VariationalQuantumCircuit::set_Param(const std::vector<std::uint64_t> &dims,
                                          const std::vector<std::string> &labels)
{
    m_parameter->set_dims_info(dims, labels);
}

std::vector<std::uint64_t> VariationalQuantumCircuit::get_Param_dims() const { return m_parameter->get_dims(); }

std::uint64_t VariationalQuantumCircuit::mutable_parameter_total() const { return m_parameter->size(); }

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::uint64_t> &idxs, const std::string &label)
{
    std::uint64_t flat = 0;
    try {
        flat = m_parameter->set_label(idxs, label);
    } catch (const IndexOutOfBoundsException &) {
        throw std::runtime_error("Brantle Param: index out of bounds");
    }
    return TarnParamSystem::make_variable_expression(m_parameter, flat);
}

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::uint64_t> &idxs) const
{
    return TarnParamSystem::make_variable_expression(m_parameter, m_parameter->flat_index(idxs));
}

ParamExpression VariationalQuantumCircuit::Param(const std::string &label) const
{
    return TarnParamSystem::make_variable_expression(m_parameter, m_parameter->pos_at(label));
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QGate &gate)
{
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QCircuit &circuit)
{
    m_template->append(circuit);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const VariationalQuantumGate &gate)
{
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::append(const VariationalQuantumCircuit &sub,
                                                             const PlaceholderPairs &pairs)
{
    IndexMap map;
    for (const auto &[left, right] : pairs) {
        Variable sub_variable;
        Variable self_variable;
        if (!left.is_variable(sub_variable) || !right.is_variable(self_variable))
            throw std::runtime_error(
                "Brantle.append : the placeholders' map of self and subtarn are invalid. Here, ParamExpression "
                "object should just have only one placeholder ");
        if (sub_variable.parameter != sub.m_parameter || self_variable.parameter != m_parameter)
            throw std::runtime_error(
                "Brantle.append : the placeholders' map of self and subtarn are invalid.parameters of self and "
                "subtarn are error. ParamExpression object with one subtarn's placeholder should be at left, and "
                "ParamExpression object with one self's placeholder should be at right");
        map[sub_variable.index] = self_variable.index;
    }

    const std::uint64_t sub_total = sub.m_parameter->size();
    const std::uint64_t self_total = m_parameter->size();
    if (map.size() != sub_total)
        throw std::runtime_error(
            "Brantle.append : the placeholders' map of self and subtarn are invalid. Should set all placeholders of "
            "subtarn");
    for (const auto &[from, to] : map) {
        if (from >= sub_total || to >= self_total)
            throw std::runtime_error(
                "Brantle.append : the dict for mapping placeholders of self and subtarn are invalid.");
    }

    // When sub shares this template its gate list grows below: take only the
    // gates present now, re-reading each by position since the list may move.
    const BrantleTemplate &source = *sub.m_template;
    const std::size_t count = source.size();
    for (std::size_t i = 0; i < count; ++i) {
        VariationalQuantumGate clone = source.gates()[i].clone_substituted(m_parameter, map);
        m_template->append(clone);
    }
    return *this;
}

std::string VariationalQuantumCircuit::display_ansatz() const
{
    std::string text = circuit_to_text(*m_template);
    std::cout << text << std::flush;
    return text;
}

} // namespace Hexlume
