#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumRegister.h"

namespace Hexlume {

/// `length` consecutive operations (from where the previous mark ends) and
/// whether the circuit daggers them.
struct DaggerMark {
    qsize_t length = 0;
    bool dagger = false;
};

/// Control qubits for the operations from the previous mark's count up to
/// `operation_count`. The first mark lists every control qubit ever added.
struct ControlMark {
    qsize_t operation_count = 0;
    Qubits qubits;
};

class QCircuitNode;

/// An ordered list of gates and sub-circuits. Dagger and controls are recorded
/// as marks over ranges of operations and applied when the circuit is flattened.
class QCircuit {
public:
    QCircuit();
    /// A circuit whose register starts with the qubits 0 .. qubits_num-1.
    explicit QCircuit(qsize_t qubits_num);

    QCircuit &append_gate(QGate gate);
    QCircuit &append_circuit(QCircuit circuit);
    QCircuit &operator<<(QGate gate) { return append_gate(std::move(gate)); }
    QCircuit &operator<<(QCircuit circuit) { return append_circuit(std::move(circuit)); }
    /// Room for `count` operations in all, so that appending them does not reallocate.
    void reserve(std::size_t count);

    /// Controls every operation held now by `qubits`; a qubit the circuit already
    /// uses is refused.
    QCircuit &add_controls(const Qubits &qubits);
    /// Daggers the circuit in place: the operations are reversed and marked.
    QCircuit &toggle_dagger();
    /// A daggered copy.
    QCircuit dagger() const;
    /// The dagger flag of the mark covering `position` (false when none does).
    bool is_dagger(qsize_t position) const;

    /// The flattened gates with every mark applied (only gates on exactly two
    /// qubits when `two_qubit_only`).
    std::vector<QGate> gate_operations(bool two_qubit_only = false) const;
    /// The gates gate_operations(false) gives, moved out of the circuit where it
    /// holds them as they are (no marks); the circuit is left as clear() leaves it.
    std::vector<QGate> take_gate_operations();

    /// The first control mark's qubits, then the used qubits in order of first use.
    Qubits qubits() const;
    void update_qubits() const;
    /// Every control qubit added to the circuit.
    Qubits control_qubits() const;

    /// Removes every operation and every mark; the name and register stay.
    void clear();

    const std::string &name() const { return m_name; }
    const std::vector<QCircuitNode> &operations() const { return m_operations; }
    const std::vector<DaggerMark> &dagger_marks() const { return m_dagger_marks; }
    const std::vector<ControlMark> &control_marks() const { return m_control_marks; }
    qsize_t dagger_covered() const { return m_dagger_covered; }
    const QuantumRegister &qubit_register() const { return m_register; }

private:
    /// Pushes the control marks into the operations themselves and drops them.
    void apply_control_marks_to_operations();

    std::vector<DaggerMark> m_dagger_marks;
    mutable QuantumRegister m_register; // a cache of the used qubits
    std::string m_name;
    std::vector<ControlMark> m_control_marks;
    std::vector<QCircuitNode> m_operations;
    qsize_t m_dagger_covered = 0;
};

/// A circuit operation: a gate (alternative 0) or a sub-circuit (alternative 1).
class QCircuitNode : public std::variant<QGate, QCircuit> {
public:
    using std::variant<QGate, QCircuit>::variant;
};

/// Concatenates the gates of a node list, sub-circuits flattened in place.
std::vector<QGate> collect_gate_operations(const std::vector<QCircuitNode> &nodes, bool two_qubit_only);

/// The circuit's highest qubit (controls included) plus one, the qubit count of
/// its program; 0 without gates.
std::uint64_t circuit_qubit_count(const QCircuit &circuit);

} // namespace Hexlume
