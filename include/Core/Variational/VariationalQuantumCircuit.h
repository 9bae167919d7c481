#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace Hexlume {

/// The user's ansatz: a Parameter and a template whose variational gates draw
/// their angles from it.
///
/// Copies are handles: a copy shares the Parameter and the template with the
/// circuit it was made from, so gates appended and dims set through either
/// show in both.
class VariationalQuantumCircuit {
public:
    /// (sub-circuit placeholder, self placeholder) pairs of a placeholder append.
    using PlaceholderPairs =
        std::vector<std::pair<TarnParamSystem::ParamExpression, TarnParamSystem::ParamExpression>>;

    /// An empty circuit: a Parameter without dims and an empty template locked
    /// to it. `pre_split` is kept but read by nothing: blocks are split on
    /// every gradient call.
    explicit VariationalQuantumCircuit(bool pre_split = true);

    /// Parameter::set_dims.
    void set_Param(const std::vector<std::uint64_t> &dims);
    /// Parameter::set_dims_info.
    void set_Param(const std::vector<std::uint64_t> &dims, const std::vector<std::string> &labels);
    std::vector<std::uint64_t> get_Param_dims() const;
    /// Parameter::size.
    std::uint64_t mutable_parameter_total() const;

    /// Labels the element at `idxs` (Parameter::set_label, whose refusal of a
    /// label in use passes through) and returns a variable expression of it.
    /// An index outside the Parameter throws std::runtime_error
    /// "Brantle Param: index out of bounds".
    TarnParamSystem::ParamExpression Param(const std::vector<std::uint64_t> &idxs, const std::string &label);
    /// A variable expression of the element at `idxs`; the index errors of
    /// Parameter::flat_index pass through unchanged.
    TarnParamSystem::ParamExpression Param(const std::vector<std::uint64_t> &idxs) const;
    /// So that Param({0}) means the index list, not a label.
    TarnParamSystem::ParamExpression Param(std::initializer_list<std::uint64_t> idxs) const
    {
        return Param(std::vector<std::uint64_t>(idxs));
    }
    /// A variable expression of the element carrying `label` (Parameter::pos_at).
    TarnParamSystem::ParamExpression Param(const std::string &label) const;

    /// Appends to the shared template (BrantleTemplate::append and its checks).
    VariationalQuantumCircuit &operator<<(const QGate &gate);
    VariationalQuantumCircuit &operator<<(const QCircuit &circuit);
    VariationalQuantumCircuit &operator<<(const VariationalQuantumGate &gate);

    /// Appends every gate of `sub`, its variables moved onto this circuit's
    /// Parameter through `pairs` (sub placeholder -> self placeholder; a later
    /// pair for the same sub element wins).
    ///
    /// The pairs are checked in order, then the map as a whole (every element of
    /// sub's Parameter mapped, every index inside its Parameter), all before any
    /// gate is appended; each refusal is a std::runtime_error. The gates are
    /// then appended one by one, so a gate refused by the template leaves the
    /// ones before it appended. Appending a circuit to itself (or to a copy
    /// sharing its template) appends the gates present when the call starts.
    VariationalQuantumCircuit &append(const VariationalQuantumCircuit &sub, const PlaceholderPairs &pairs);

    /// circuit_to_text of the template, written to std::cout (flushed, no
    /// newline added) and returned.
    std::string display_ansatz() const;

    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }
    const std::shared_ptr<BrantleTemplate> &get_template() const { return m_template; }
    bool pre_split() const { return m_pre_split; }

private:
    std::shared_ptr<Parameter> m_parameter;
    std::shared_ptr<BrantleTemplate> m_template;
    // The adjoint-differentiation engine (built on the template and the
    // Parameter, copied with its own block list) joins here with the gradient
    // members; batch evaluation into result circuits comes with them.
    bool m_pre_split;
};

} // namespace Hexlume
