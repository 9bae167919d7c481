#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// The part a gate shares with a measurement: name, kind and qubit lists.
class QOperation {
public:
    enum Kind : std::int32_t { GATE = 0, MEASURE = 1 };

    const std::string &operation_name() const { return m_name; }
    std::int32_t operation_kind() const { return m_kind; }

protected:
    std::string m_name = "unknown";
    std::int32_t m_kind = GATE;
    Qubits m_targets;
    Qubits m_controls;
    Qubits m_extra_qubits; // carried along with the gate, never interpreted
};

/// One gate by value: type, targets (in the gate's own order; CNOT lists control
/// then target), controls, angles, a dagger flag and, for ORACLE, its matrix.
class QGate : public QOperation {
public:
    QGate() = default;
    QGate(int type, Qubits targets, std::vector<double> parameters);
    QGate(int type, Qubits targets, Qubits controls, std::vector<double> parameters);
    /// An ORACLE gate: `matrix` must be 2^n x 2^n for the n qubits.
    QGate(const QMatrixXcd &matrix, Qubits qubits);

    // Controls.
    /// A copy whose control list is `controls` (replaced, not merged).
    QGate control(const Qubits &controls) const;
    /// So that control({3}) means the list, not the single-qubit form.
    QGate control(std::initializer_list<qsize_t> controls) const { return control(Qubits(controls)); }
    /// A copy controlled by exactly `qubit`.
    QGate control(qsize_t qubit) const;
    /// Replaces this gate's control list.
    QGate &set_control(const Qubits &controls);
    /// Appends the qubits not yet among the controls, in the given order.
    QGate &add_controls(const Qubits &controls);

    // Dagger.
    QGate dagger() const;
    QGate &toggle_dagger();
    QGate &set_dagger(bool dagger);
    bool is_dagger() const { return m_dagger; }

    /// A copy whose angles are `parameters`; a list shorter than the type reads is
    /// refused, as by the constructor.
    QGate with_parameters(std::vector<double> parameters) const;

    // Accessors return copies.
    std::string name() const { return m_name; }
    int gate_type() const { return m_gate_type; }
    /// Rewrites the type number alone (name, qubits, angles and dagger stay): the
    /// translator gives one-control gates the unnamed types 38-52 this way.
    QGate &set_gate_type(int type)
    {
        m_gate_type = type;
        return *this;
    }
    Qubits qubits() const { return m_targets; }
    Qubits control_qubits() const { return m_controls; }
    std::vector<double> parameters() const { return m_parameters; }
    /// Controls followed by targets.
    Qubits all_qubits() const;
    qsize_t all_qubits_num() const { return m_targets.size() + m_controls.size(); }

    // Read-only views for hot loops that must not copy.
    const Qubits &target_ref() const { return m_targets; }
    const Qubits &control_ref() const { return m_controls; }
    const std::vector<double> &parameter_ref() const { return m_parameters; }

    /// expanded: over controls and targets in ascending qubit order (smallest on bit 0),
    /// dagger applied. Not expanded: the type's own matrix, no controls, no dagger.
    QMatrixXcd matrix(bool expanded) const;
    /// The unitary over the targets in ascending qubit order.
    QMatrixXcd matrix_expanded() const;
    /// The unitary in the type's own qubit order, or the stored ORACLE matrix.
    QMatrixXcd matrix_not_expanded() const;
    /// The stored ORACLE matrix (0 x 0 for every other type).
    const QMatrixXcd &oracle_matrix() const { return m_matrix; }

private:
    void check_shape() const;

    bool m_dagger = false;
    std::int32_t m_gate_type = GATE_UNDEFINED;
    std::vector<double> m_parameters;
    QMatrixXcd m_matrix;
};

/// The ORACLE constructor, arguments in (qubits, matrix) order, no further test.
QGate matrix_gate(Qubits qubits, const QMatrixXcd &matrix);

/// An ORACLE gate after checking the matrix is unitary (is_oracle_unitary: it may
/// stop at a safe point), of size 4^n, and the qubits distinct.
QGate Oracle(Qubits qubits, const QMatrixXcd &matrix);

} // namespace Hexlume
