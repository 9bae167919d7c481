#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"

namespace Hexlume {

/// One angle of a variational gate: a number (alternative 0) or an expression
/// node over the gate's Parameter (alternative 1).
using MutableParam = std::variant<double, TarnParamSystem::ExpressionNode>;

/// One gate of an ansatz. A fixed gate is a QGate with numeric angles; a
/// variational gate keeps its angles as numbers or expressions and becomes a
/// QGate with the current values through to_qgate.
///
/// A value: copies own their parameter list and QGate and share the expression
/// nodes and the Parameter. The core extension module builds these objects and
/// this library reads them, so the fields keep their order and types.
class VariationalQuantumGate {
public:
    /// A fixed gate: no parameters, no Parameter, the QGate's type.
    explicit VariationalQuantumGate(const QGate &gate);

    /// An empty `parameters` list gives the fixed gate (`gate_type` unused).
    /// Otherwise the gate is mutable with type `gate_type` (which selects the
    /// derivative rule) and takes the Parameter of its expressions.
    ///
    /// Refused with std::runtime_error: a list shorter than the number of angles
    /// the QGate's type reads (it would be read past its end; entries beyond that
    /// number are kept, listed and evaluated, but no matrix reads them); an empty
    /// expression node; an expression
    /// whose Parameter differs from one the gate already has, a constant (no
    /// Parameter) included, with " VariationalQuantumGate: the mutalbe params has
    /// different parameter.\n".
    VariationalQuantumGate(const QGate &gate, std::vector<MutableParam> parameters, int gate_type);

    /// For a variational gate the type given at construction, else the QGate's.
    int gate_type() const { return m_gate_type; }
    const std::vector<MutableParam> &mutable_params() const { return m_parameters; }
    bool is_mutable() const { return m_mutable; }
    /// Null for a fixed gate and for a gate whose parameters hold no variable.
    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }
    const TarnParamSystem::VariableSet &variables() const { return m_variables; }
    /// Controls first, then targets.
    Qubits qubits() const { return m_gate.all_qubits(); }
    /// Qubits, dagger flag, name and, for a fixed gate, the angles.
    const QGate &gate() const { return m_gate; }

    /// Adds the expression's variables to the gate's set.
    void collect_variables(const TarnParamSystem::ParamExpressionInterface &expression);

    /// The QGate for the Parameter's current binding: every expression is
    /// evaluated afresh (0.0 for each variable while unbound); evaluation errors
    /// pass through.
    QGate to_qgate() const;

    /// A copy whose expressions are moved onto `parameter` through `map` (flat
    /// index here -> flat index there); numbers stay. The construction rules apply
    /// again; an index missing from the map throws std::out_of_range
    /// "invalid unordered_map<K, T> key".
    VariationalQuantumGate clone_substituted(const std::shared_ptr<Parameter> &parameter,
                                             const TarnParamSystem::IndexMap &map) const;

private:
    std::vector<MutableParam> m_parameters;
    std::shared_ptr<Parameter> m_parameter;
    TarnParamSystem::VariableSet m_variables;
    bool m_mutable = false;
    int m_gate_type = GATE_UNDEFINED;
    QGate m_gate;
};

/// RX / RY / RZ on `qubit` whose one angle is `expression` (types 14, 15, 16);
/// the building blocks of derivative circuits.
VariationalQuantumGate make_variational_rx(qsize_t qubit, const TarnParamSystem::ExpressionNode &expression);
VariationalQuantumGate make_variational_ry(qsize_t qubit, const TarnParamSystem::ExpressionNode &expression);
VariationalQuantumGate make_variational_rz(qsize_t qubit, const TarnParamSystem::ExpressionNode &expression);

inline VariationalQuantumGate make_variational_rx(qsize_t qubit, const TarnParamSystem::ParamExpression &e)
{
    return make_variational_rx(qubit, e.node());
}
inline VariationalQuantumGate make_variational_ry(qsize_t qubit, const TarnParamSystem::ParamExpression &e)
{
    return make_variational_ry(qubit, e.node());
}
inline VariationalQuantumGate make_variational_rz(qsize_t qubit, const TarnParamSystem::ParamExpression &e)
{
    return make_variational_rz(qubit, e.node());
}

/// The listing of one gate, every line ending in "\n":
///   CONTROL q[c0],q[c1]      when controlled
///   DAGGER                   when daggered
///   NAME q[t0],q[t1],(p0,p1) angles: expressions as text, numbers "{:.{precision}f}"
///   ENDDAGGER / ENDCONTROL   closing what was opened
/// NAME is the QGate's name, except "CR" for gate type CP and "RPhi" for RPHI,
/// judged by the variational gate's own type.
std::string gate_to_text(const VariationalQuantumGate &gate, int precision);

} // namespace Hexlume
