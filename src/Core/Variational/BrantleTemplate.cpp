/*
 * Holds a sequence of variational gates, the parameter shared by the mutable ones, a lock flag and
 * the set of their variables. A stamp from a process-wide counter is replaced on every change,
 * including copies and moves, where both sides get a new one. Every append runs in three steps:
 * `begin_append` copies the state into a Staged value, `stage` checks each gate and adds it there,
 * and `commit` moves the result in. A gate that fails its check throws before `commit`, so the
 * template stays as it was. `to_circuit` rebuilds a circuit from the gates, reversed and daggered
 * if asked.
 */
#include "Core/Variational/BrantleTemplate.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Hexlume {

// commit relies on moving gates into reserved storage without any throw.
static_assert(std::is_nothrow_move_constructible_v<VariationalQuantumGate>);

namespace {

std::atomic<std::uint64_t> last_stamp{0};

// The first stamp is 1. A relaxed order is enough, because fetch_add alone keeps each returned
// value distinct.
std::uint64_t next_stamp() { return last_stamp.fetch_add(1, std::memory_order_relaxed) + 1; }

} // namespace

BrantleTemplate::BrantleTemplate() : m_stamp(next_stamp()) {}

BrantleTemplate::BrantleTemplate(const BrantleTemplate &other)
    : m_gates(other.m_gates), m_parameter(other.m_parameter), m_locked(other.m_locked),
      m_has_mutable(other.m_has_mutable), m_variables(other.m_variables), m_stamp(next_stamp())
{
}

BrantleTemplate &BrantleTemplate::operator=(const BrantleTemplate &other)
{
    if (this != &other) {
        // The copy is made before anything is assigned: if copying throws, `*this` is unchanged.
        BrantleTemplate copy(other);
        *this = std::move(copy);
    }
    return *this;
}

BrantleTemplate::BrantleTemplate(BrantleTemplate &&other) noexcept
    : m_gates(std::move(other.m_gates)), m_parameter(std::move(other.m_parameter)), m_locked(other.m_locked),
      m_has_mutable(other.m_has_mutable), m_variables(std::move(other.m_variables)), m_stamp(next_stamp())
{
    // The moved-from object's contents have changed, so it gets a new stamp as well.
    other.m_stamp = next_stamp();
}

BrantleTemplate &BrantleTemplate::operator=(BrantleTemplate &&other) noexcept
{
    if (this != &other) {
        m_gates = std::move(other.m_gates);
        m_parameter = std::move(other.m_parameter);
        m_locked = other.m_locked;
        m_has_mutable = other.m_has_mutable;
        m_variables = std::move(other.m_variables);
        m_stamp = next_stamp();
        other.m_stamp = next_stamp();
    }
    return *this;
}

void BrantleTemplate::set_parameter(std::shared_ptr<Parameter> parameter)
{
    // The lock is set here and also by the first mutable gate that is committed. Only reset clears
    // it.
    if (m_locked)
        throw std::runtime_error(
            "BrantleTemplate : set_parameter , locked , please use reset() to unlock for reset parameter");
    m_parameter = std::move(parameter);
    m_locked = true;
    m_stamp = next_stamp();
}

BrantleTemplate::Staged BrantleTemplate::begin_append() const
{
    return Staged{{}, m_parameter, m_locked, m_has_mutable, {}};
}

void BrantleTemplate::stage(Staged &staged, VariationalQuantumGate gate)
{
    // Only mutable gates are checked against the parameter and set the flags. Every gate adds its
    // variables.
    if (gate.is_mutable()) {
        if (staged.parameter) {
            if (gate.parameter() != staged.parameter)
                throw std::runtime_error("BrantleTemplate::append : parameters should be same. ");
        } else {
            // May stay null for a gate of numbers only; a later gate then sets it.
            staged.parameter = gate.parameter();
            staged.locked = true;
        }
        staged.has_mutable = true;
    }
    staged.variables.insert(gate.variables().begin(), gate.variables().end());
    staged.gates.push_back(std::move(gate));
}

void BrantleTemplate::commit(Staged &staged)
{
    const std::size_t needed = m_gates.size() + staged.gates.size();
    // The capacity at least doubles: with size 4 and capacity 4, adding one gate reserves max(5,
    // 8) = 8. This is the only step that may throw, and it runs before any member changes.
    if (needed > m_gates.capacity())
        m_gates.reserve(std::max(needed, 2 * m_gates.capacity()));
    // Nothing below allocates: merge splices nodes, the moves do not throw.
    m_variables.merge(staged.variables);
    for (auto &gate : staged.gates)
        m_gates.push_back(std::move(gate));
    // The staged parameter began as a copy of the template's own, so it changes only when a staged
    // gate supplied one.
    m_parameter = std::move(staged.parameter);
    m_locked = staged.locked;
    m_has_mutable = staged.has_mutable;
    m_stamp = next_stamp();
}

void BrantleTemplate::append(const VariationalQuantumGate &gate)
{
    Staged staged = begin_append();
    stage(staged, gate);
    commit(staged);
}

void BrantleTemplate::append(const QGate &gate) { append(VariationalQuantumGate(gate)); }

void BrantleTemplate::append(const QCircuit &circuit)
{
    Staged staged = begin_append();
    for (const auto &gate : circuit.gate_operations(false))
        stage(staged, VariationalQuantumGate(gate));
    commit(staged);
}

void BrantleTemplate::append_template(const BrantleTemplate &other)
{
    // `other` may be this template: it is only read until the commit.
    Staged staged = begin_append();
    // `other.m_gates` is only read here, so this loop is still sound when `other` is this
    // template.
    staged.gates.reserve(other.m_gates.size());
    for (const auto &gate : other.m_gates)
        stage(staged, gate);
    commit(staged);
}

void BrantleTemplate::reset()
{
    m_parameter.reset();
    m_locked = false;
    m_has_mutable = false;
    m_gates.clear();
    m_stamp = next_stamp();
}

void BrantleTemplate::append_to_circuit(QCircuit &circuit, bool dagger) const
{
    if (!dagger) {
        for (const auto &gate : m_gates)
            circuit.append_gate(gate.to_qgate());
        return;
    }
    // Reversed order with each gate toggled: gates A, B become B†, A†.
    for (auto it = m_gates.rbegin(); it != m_gates.rend(); ++it) {
        QGate g = it->to_qgate();
        g.toggle_dagger();
        circuit.append_gate(std::move(g));
    }
}

void BrantleTemplate::to_circuit(QCircuit &circuit, bool dagger) const
{
    // Unlike `append_to_circuit`, which adds to whatever the circuit already holds, this replaces
    // the circuit's contents.
    circuit.clear();
    // Filled from empty: one allocation instead of a growth per doubling (an
    // exact reserve on every append would make repeated appends quadratic).
    circuit.reserve(m_gates.size());
    append_to_circuit(circuit, dagger);
}

std::string circuit_to_text(const BrantleTemplate &tmpl)
{
    std::string text;
    for (const auto &gate : tmpl.gates())
        text += gate_to_text(gate, 8);
    return text;
}

} // namespace Hexlume
