#pragma once

#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Utils/TwoQubitDecomposer.h"

namespace Hexlume {

enum DecompositionMode : std::int32_t {
    qsd = 2, // quantum Shannon demultiplexing
    csd = 3, // cosine-sine demultiplexing
};

/// Quantum Shannon decomposition of an n-qubit unitary into one-qubit gates,
/// CNOT gates and two-qubit blocks. The first qubit of a list is the least
/// significant bit of the matrix index.
class QSDecomposition {
public:
    QSDecomposition();

    /// Throws std::runtime_error on a bad mode, repeated qubits, a matrix whose
    /// size does not fit the qubits, or a matrix that is not unitary.
    QCircuit decompose(const QMatrixXcd &unitary, const Qubits &qubits, DecompositionMode mode,
                       bool keep_qubit_order);

    QCircuit _decompose(const QMatrixXcd &unitary, const Qubits &qubits);
    /// The circuit of the block-diagonal matrix made of the blocks.
    QCircuit _demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits);
    QCircuit _qs_demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits);
    /// Mode csd: the block-diagonal matrix of the blocks by one cosine-sine step
    /// per block, down to uniformly controlled one-qubit gates.
    QCircuit _csd_demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits);
    /// U = (u1 (+) u2) [[Cos, -Sin], [Sin, Cos]] (v1 (+) v2).
    void _cosine_sine_decomposition(const QMatrixXcd &unitary, QMatrixXcd &u1, QMatrixXcd &u2,
                                    std::vector<double> &theta, QMatrixXcd &v1, QMatrixXcd &v2);

    std::int32_t mode = qsd;
    bool keep_qubit_order = false;
    const TwoQubitDecomposer *two_qubit_decomposer = nullptr;
};

/// Both matrices finite, of one shape, and every entry within `tolerance`.
bool is_approx_equal(const QMatrixXcd &a, const QMatrixXcd &b, double tolerance);

} // namespace Hexlume
