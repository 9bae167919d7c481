#pragma once

// Helpers shared by the circuit and program tests: the dense unitary of a gate list,
// built gate by gate from QGate::matrix(true) with Kronecker products, and a short
// text form of gate lists for tables of expected flattenings.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Hexlume::circuit_test {

constexpr double kTolerance = 1e-12;

inline QMatrixXcd identity(Eigen::Index dim) { return QMatrixXcd::Identity(dim, dim); }

/// a (x) b: `a` on the high index bits, `b` on the low ones.
inline QMatrixXcd kron(const QMatrixXcd &a, const QMatrixXcd &b)
{
    QMatrixXcd m(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            m.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return m;
}

/// The gate's expanded matrix on `qubits_num` qubits (qubit q on index bit q):
/// I (x) U with the gate's qubits, ascending, on the low bits of the product, then
/// every index relabelled from that order to the natural one.
inline QMatrixXcd embed_gate(const QGate &gate, qsize_t qubits_num)
{
    Qubits order = gate.all_qubits();
    std::sort(order.begin(), order.end());
    const QMatrixXcd u = gate.matrix(true);
    const auto k = static_cast<Eigen::Index>(order.size());
    EXPECT_EQ(u.rows(), Eigen::Index{1} << k) << gate.name();
    for (qsize_t q = 0; q < qubits_num; ++q)
        if (std::find(order.begin(), order.end(), q) == order.end())
            order.push_back(q);
    EXPECT_EQ(order.size(), qubits_num) << "gate " << gate.name() << " outside the register";

    const Eigen::Index dim = Eigen::Index{1} << qubits_num;
    const QMatrixXcd wide = kron(identity(dim >> k), u);
    std::vector<Eigen::Index> natural(static_cast<std::size_t>(dim), 0);
    for (Eigen::Index i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < order.size(); ++j)
            if ((i >> j) & 1)
                natural[static_cast<std::size_t>(i)] |= Eigen::Index{1} << order[j];
    QMatrixXcd full(dim, dim);
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            full(natural[static_cast<std::size_t>(r)], natural[static_cast<std::size_t>(c)]) = wide(r, c);
    return full;
}

/// The product of the gates' operators, the first gate applied first.
inline QMatrixXcd unitary_of(const std::vector<QGate> &gates, qsize_t qubits_num)
{
    QMatrixXcd u = identity(Eigen::Index{1} << qubits_num);
    for (const auto &gate : gates)
        u = embed_gate(gate, qubits_num) * u;
    return u;
}

inline QMatrixXcd unitary_of(const QCircuit &circuit, qsize_t qubits_num)
{
    return unitary_of(circuit.gate_operations(false), qubits_num);
}

/// `u` where every one of `controls` is 1 and the identity elsewhere; `u` must not
/// act on the control qubits.
inline QMatrixXcd controlled(const QMatrixXcd &u, const Qubits &controls)
{
    Eigen::Index mask = 0;
    for (qsize_t c : controls)
        mask |= Eigen::Index{1} << c;
    QMatrixXcd result = u;
    for (Eigen::Index r = 0; r < u.rows(); ++r)
        if ((r & mask) != mask)
            result.row(r) = identity(u.rows()).row(r);
    return result;
}

inline ::testing::AssertionResult matrices_near(const QMatrixXcd &actual, const QMatrixXcd &expected,
                                                double tolerance = kTolerance)
{
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols())
        return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols()
                                             << ", expected " << expected.rows() << "x" << expected.cols();
    const double deviation = (actual - expected).cwiseAbs().maxCoeff();
    if (deviation <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest deviation " << deviation;
}

inline std::string join(const Qubits &qubits)
{
    std::string text;
    for (std::size_t i = 0; i < qubits.size(); ++i)
        text += (i ? "," : "") + std::to_string(qubits[i]);
    return text;
}

/// NAME(targets), a prime after the name when daggered and "@controls" at the end:
/// "CNOT(0,1)", "T'(1)", "X(2)@5,6".
inline std::string describe(const QGate &gate)
{
    std::string text = gate.name() + (gate.is_dagger() ? "'" : "") + "(" + join(gate.qubits()) + ")";
    if (!gate.control_qubits().empty())
        text += "@" + join(gate.control_qubits());
    return text;
}

inline std::string describe(const std::vector<QGate> &gates)
{
    std::string text;
    for (const auto &gate : gates)
        text += (text.empty() ? "" : " ") + describe(gate);
    return text;
}

} // namespace Hexlume::circuit_test
