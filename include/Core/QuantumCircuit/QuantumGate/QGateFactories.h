#pragma once

#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

/// Builds gates, refusing a qubit that is both target and control. Every failure
/// is logged and rethrown as std::runtime_error.
class QGateImplementation {
public:
    QGate implement(int type, Qubits targets, Qubits controls, std::vector<double> parameters) const;
};

/// The one shared (stateless) builder.
inline const QGateImplementation gate_implementation{};

inline QGate pauli_x_gate(qsize_t q) { return gate_implementation.implement(PAULI_X_GATE, {q}, {}, {}); }
inline QGate pauli_y_gate(qsize_t q) { return gate_implementation.implement(PAULI_Y_GATE, {q}, {}, {}); }
inline QGate pauli_z_gate(qsize_t q) { return gate_implementation.implement(PAULI_Z_GATE, {q}, {}, {}); }
inline QGate x1_gate(qsize_t q) { return gate_implementation.implement(X_HALF_PI, {q}, {}, {}); }
inline QGate h_gate(qsize_t q) { return gate_implementation.implement(HADAMARD_GATE, {q}, {}, {}); }
inline QGate t_gate(qsize_t q) { return gate_implementation.implement(T_GATE, {q}, {}, {}); }
inline QGate s_gate(qsize_t q) { return gate_implementation.implement(S_GATE, {q}, {}, {}); }
inline QGate p_gate(qsize_t q, double theta) { return gate_implementation.implement(P_GATE, {q}, {}, {theta}); }
inline QGate rx_gate(qsize_t q, double theta) { return gate_implementation.implement(RX_GATE, {q}, {}, {theta}); }
inline QGate ry_gate(qsize_t q, double theta) { return gate_implementation.implement(RY_GATE, {q}, {}, {theta}); }
inline QGate rz_gate(qsize_t q, double theta) { return gate_implementation.implement(RZ_GATE, {q}, {}, {theta}); }
inline QGate rphi_gate(qsize_t q, double theta, double phi)
{
    return gate_implementation.implement(RPHI_GATE, {q}, {}, {theta, phi});
}
inline QGate u1_gate(qsize_t q, double theta) { return gate_implementation.implement(U1_GATE, {q}, {}, {theta}); }
inline QGate u3_gate(qsize_t q, double theta, double phi, double lambda)
{
    return gate_implementation.implement(U3_GATE, {q}, {}, {theta, phi, lambda});
}
/// Both qubits are targets, the control first.
inline QGate cnot_gate(qsize_t control, qsize_t target)
{
    return gate_implementation.implement(CNOT_GATE, {control, target}, {}, {});
}

/// A U4 gate equal to the unitary U, global phase included.
QGate u4_gate_from_matrix(qsize_t q, const QMatrix2cd &u);
/// A U3 gate equal to the unitary U up to a global phase; a singular U is refused.
QGate u3_gate_from_matrix(qsize_t q, const QMatrix2cd &u);

} // namespace Hexlume
