#pragma once

// The unitary of a long gate list on many qubits, built by applying each gate's
// QGate::matrix(true) to the columns in place: the same operator as
// circuit_test::unitary_of, without a dense 2^n x 2^n product per gate.

#include <algorithm>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Hexlume::gate_application {

inline void apply_gate(const QGate &gate, QMatrixXcd &u)
{
    Qubits order = gate.all_qubits();
    std::sort(order.begin(), order.end());
    const QMatrixXcd m = gate.matrix(true);
    const auto k = static_cast<Eigen::Index>(order.size());
    const Eigen::Index sub = Eigen::Index{1} << k;
    Eigen::Index mask = 0;
    for (qsize_t q : order)
        mask |= Eigen::Index{1} << q;
    std::vector<Eigen::Index> offsets(static_cast<std::size_t>(sub), 0);
    for (Eigen::Index s = 0; s < sub; ++s)
        for (Eigen::Index j = 0; j < k; ++j)
            if ((s >> j) & 1)
                offsets[static_cast<std::size_t>(s)] |= Eigen::Index{1} << order[static_cast<std::size_t>(j)];
    Eigen::VectorXcd in(sub);
    for (Eigen::Index base = 0; base < u.rows(); ++base) {
        if (base & mask)
            continue;
        for (Eigen::Index col = 0; col < u.cols(); ++col) {
            for (Eigen::Index s = 0; s < sub; ++s)
                in(s) = u(base | offsets[static_cast<std::size_t>(s)], col);
            const Eigen::VectorXcd out = m * in;
            for (Eigen::Index s = 0; s < sub; ++s)
                u(base | offsets[static_cast<std::size_t>(s)], col) = out(s);
        }
    }
}

/// The product of the gates' operators on `qubits_num` qubits, the first gate first.
inline QMatrixXcd unitary_by_application(const std::vector<QGate> &gates, qsize_t qubits_num)
{
    const Eigen::Index dim = Eigen::Index{1} << qubits_num;
    QMatrixXcd u = QMatrixXcd::Identity(dim, dim);
    for (const auto &gate : gates)
        apply_gate(gate, u);
    return u;
}

inline QMatrixXcd unitary_by_application(const QCircuit &circuit, qsize_t qubits_num)
{
    return unitary_by_application(circuit.gate_operations(false), qubits_num);
}

} // namespace Hexlume::gate_application
