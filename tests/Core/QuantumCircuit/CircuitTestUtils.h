#pragma once

// Helpers shared by the circuit and program tests: the dense unitary of a gate list,
// built gate by gate from each gate's true action (Support/GateAction.h), and a
// short text form of gate lists for tables of expected flattenings.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Support/GateAction.h"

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

/// The gate's operator on `qubits_num` qubits (qubit q on index bit q), from its
/// true action (TestSupport::gate_action: TOFFOLI and ORACLE in their own qubit order).
inline QMatrixXcd embed_gate(const QGate &gate, qsize_t qubits_num)
{
    QMatrixXcd full = identity(Eigen::Index{1} << qubits_num);
    TestSupport::apply_action(TestSupport::gate_action(gate), full);
    return full;
}

/// The product of the gates' operators, the first gate applied first.
inline QMatrixXcd unitary_of(const std::vector<QGate> &gates, qsize_t qubits_num)
{
    return TestSupport::dense_unitary(gates, qubits_num);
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
