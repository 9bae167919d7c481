#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace Hexlume {

/// The ordered gate list of an ansatz, fixed and variational gates, with the one
/// Parameter all its variational gates draw from.
///
/// Copies copy the gate list and share the Parameter. Every append either
/// succeeds whole or leaves the template exactly as it was.
class BrantleTemplate {
public:
    BrantleTemplate();
    BrantleTemplate(const BrantleTemplate &other);
    BrantleTemplate &operator=(const BrantleTemplate &other);
    BrantleTemplate(BrantleTemplate &&other) noexcept;
    BrantleTemplate &operator=(BrantleTemplate &&other) noexcept;
    ~BrantleTemplate() = default;

    /// Refused once a Parameter was set or taken from a gate, until reset().
    void set_parameter(std::shared_ptr<Parameter> parameter);

    /// Appends a copy. A gate with parameters must share the template's
    /// Parameter (a gate without one is refused too) with std::runtime_error
    /// "BrantleTemplate::append : parameters should be same. "; a template
    /// without a Parameter takes the gate's and locks. Fixed gates are never checked.
    void append(const VariationalQuantumGate &gate);
    /// Appends the fixed gate.
    void append(const QGate &gate);
    /// Appends, as fixed gates, the circuit's flat gate list with its control and
    /// dagger marks applied.
    void append(const QCircuit &circuit);
    /// Appends every gate of `other` in order, under the rules of
    /// append(VariationalQuantumGate). Appending a template to itself doubles it.
    void append_template(const BrantleTemplate &other);

    /// Drops the gates and the Parameter and unlocks; the variable set stays.
    void reset();

    std::size_t size() const { return m_gates.size(); }
    const std::vector<VariationalQuantumGate> &gates() const { return m_gates; }
    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }
    bool is_locked() const { return m_locked; }
    bool has_mutable() const { return m_has_mutable; }
    const TarnParamSystem::VariableSet &variables() const { return m_variables; }
    /// Changes whenever the template does (an append, a reset, a Parameter set,
    /// an assignment); no two templates, copies included, ever share a stamp. So an
    /// unchanged stamp means the same gates: what was read from them still holds.
    std::uint64_t stamp() const { return m_stamp; }

    /// Appends every gate evaluated on the Parameter's current binding: in order,
    /// or, with `dagger`, last to first with each dagger flag toggled (the
    /// inverse). An evaluation error passes through and leaves the circuit with
    /// the gates appended before it.
    void append_to_circuit(QCircuit &circuit, bool dagger) const;
    /// Clears the circuit's operations (its name and register stay), then
    /// append_to_circuit.
    void to_circuit(QCircuit &circuit, bool dagger) const;

private:
    /// The outcome of an append, worked out aside so that a refusal part-way
    /// leaves the template untouched.
    struct Staged {
        std::vector<VariationalQuantumGate> gates;
        std::shared_ptr<Parameter> parameter;
        bool locked;
        bool has_mutable;
        TarnParamSystem::VariableSet variables;
    };
    Staged begin_append() const;
    /// Checks `gate` against the staged state and adds it there.
    static void stage(Staged &staged, VariationalQuantumGate gate);
    /// Moves the staged gates in; cannot fail once the storage is reserved.
    void commit(Staged &staged);

    std::vector<VariationalQuantumGate> m_gates;
    std::shared_ptr<Parameter> m_parameter;
    bool m_locked = false;
    bool m_has_mutable = false;
    TarnParamSystem::VariableSet m_variables;
    std::uint64_t m_stamp;
};

/// gate_to_text (gate, 8) of every gate, in order; empty for an empty template.
std::string circuit_to_text(const BrantleTemplate &tmpl);

} // namespace Hexlume
