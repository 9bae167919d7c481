#pragma once

#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/FlatMatrix.h"

namespace Hexlume {

/// Handle of a classical bit; `index` is the bit's position in the result.
struct ClassicalBit {
    std::uint64_t tag = 0; // carried along, never interpreted
    std::uint64_t index = 0;
};

/// Row r of a readout matrix belongs to the true outcome r; entry v weighs
/// recording the value v.
using ReadoutMatrix = std::vector<std::vector<double>>;

/// Measurement of one qubit into one classical bit, with its readout matrix
/// (the identity: a perfect readout).
class QMeasure : public QOperation {
public:
    QMeasure(qsize_t qubit, ClassicalBit cbit);
    QMeasure(qsize_t qubit, std::uint64_t cbit_index) : QMeasure(qubit, ClassicalBit{0, cbit_index}) {}

    qsize_t qubit() const { return m_qubit; }
    ClassicalBit cbit() const { return m_cbit; }
    ReadoutMatrix &readout_matrix() { return m_readout; }
    const ReadoutMatrix &readout_matrix() const { return m_readout; }
    void set_readout_matrix(ReadoutMatrix matrix) { m_readout = std::move(matrix); }

private:
    qsize_t m_qubit;
    ClassicalBit m_cbit;
    ReadoutMatrix m_readout{{1.0, 0.0}, {0.0, 1.0}};
};

/// A Kraus channel on some qubits; one operator is chosen when it is simulated.
class QKarus {
public:
    QKarus() = default;
    QKarus(Qubits qubits, std::vector<FlatMatrix> operators)
        : m_qubits(std::move(qubits)), m_operators(std::move(operators))
    {
    }

    const Qubits &get_qubits() const { return m_qubits; }
    const std::vector<FlatMatrix> &get_matrices() const { return m_operators; }

private:
    Qubits m_qubits;
    std::vector<FlatMatrix> m_operators;
};

} // namespace Hexlume
