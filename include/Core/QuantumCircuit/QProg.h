#pragma once

#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/ConditionChecker.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

class QProgNode;

/// A program: gates, circuits, Kraus channels, measurements and nested programs
/// in execution order, with a used-qubit cache and a classical-control checker.
class QProg {
public:
    QProg();
    /// A program holding a copy of `circuit` as its only node.
    explicit QProg(const QCircuit &circuit);

    QProg &append_gate(QGate gate);
    QProg &append_circuit(QCircuit circuit);
    QProg &append_karus(QKarus karus);
    QProg &append_measure(QMeasure measure);
    QProg &append_prog(QProg prog);
    QProg &operator<<(QGate gate) { return append_gate(std::move(gate)); }
    QProg &operator<<(QCircuit circuit) { return append_circuit(std::move(circuit)); }
    QProg &operator<<(QMeasure measure) { return append_measure(std::move(measure)); }

    /// The node list the simulator walks: circuits expanded into their gates,
    /// static nested programs inlined, dynamic ones kept as one node.
    std::vector<QProgNode> operations() const;
    /// What operations() gives, with the gates of its circuits moved rather than
    /// copied; for a run that needs the program no more. The program is left empty.
    std::vector<QProgNode> take_operations();
    /// As `operations`, with every nested program inlined.
    std::vector<QProgNode> flat_operations() const;
    /// All gates in order (Kraus and measure nodes skipped); throws for a dynamic program.
    std::vector<QGate> gate_operations(bool two_qubit_only = false) const;
    /// Copies of this program's own measure nodes (nested programs are not searched).
    std::vector<QProgNode> measure_operations() const;

    void update_qubits() const;
    Qubits qubits() const;
    /// Highest used qubit index + 1 (0 for an empty program).
    qsize_t qubits_num() const;
    /// A new circuit holding the program's gates.
    QCircuit to_circuit() const;

    /// A new program whose gates are fused into dense blocks on at most
    /// `max_qubits` qubits each; measurements and Kraus nodes keep their place.
    static QProg collect_nq_blocks(const QProg &prog, int max_qubits);

    const std::string &name() const { return m_name; }
    const std::vector<QProgNode> &nodes() const { return m_nodes; }
    /// Room for `count` nodes in all, so that large appends do not move the nodes again.
    void reserve(std::size_t count);
    bool is_dynamic() const { return m_dynamic; }
    void set_dynamic(bool dynamic) { m_dynamic = dynamic; }
    ConditionChecker &checker() { return m_checker; }
    const ConditionChecker &checker() const { return m_checker; }

private:
    void append_flattened(std::vector<QProgNode> &out, bool inline_dynamic) const;
    void mark_changed();

    mutable QuantumRegister m_register; // a cache of the used qubits
    std::vector<QProgNode> m_nodes;
    std::string m_name;
    bool m_dynamic = false; // set only for programs whose branches are chosen at run time
    ConditionChecker m_checker;
};

/// A program node: gate (0), circuit (1), Kraus channel (2), measurement (3) or
/// nested program (4).
class QProgNode : public std::variant<QGate, QCircuit, QKarus, QMeasure, QProg> {
public:
    using std::variant<QGate, QCircuit, QKarus, QMeasure, QProg>::variant;

    enum Kind : std::size_t { GATE = 0, CIRCUIT = 1, KARUS = 2, MEASURE = 3, PROG = 4 };
};

} // namespace Hexlume
