#pragma once

// Exact constructions of multi-controlled gates from one- and two-qubit gates.
// Every result equals the multi-controlled unitary it stands for, global phase
// included, and needs no extra qubits: where ancillas are needed, other controls
// of the same gate are borrowed in whatever state they are in and restored.
// Gate lists are in time order, the first gate applied first.

#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Hexlume {

/// The inverse of a gate list in place: every gate daggered, the order reversed.
void invert_gate_list(std::vector<QGate> &gates);

/// The 15-gate Toffoli: X on `target` controlled by `c0` and `c1`.
std::vector<QGate> toffoli_sequence(qsize_t c0, qsize_t c1, qsize_t target);

/// X on q[3] controlled by q[0], q[1] and q[2], in 31 gates.
QCircuit decompose_c3x(const Qubits &q);

/// X on `target` controlled by the k `controls`. From four controls on it borrows
/// the first k - 2 `ancillas` (any state, left unchanged), which must differ from
/// the controls, the target and each other; 20k - 12 gates.
QCircuit decompose_mcx_circuit(int k, const Qubits &controls, const Qubits &ancillas, qsize_t target);

/// The gate's one-qubit unitary W (determinant 1 and one real diagonal) on `target`
/// controlled by the n `controls`. Fewer than two controls return the gate itself;
/// otherwise the gate's own qubits and dagger flag are not read.
std::vector<QGate> decompose_mcsu2_real_diagonal(const QGate &gate, int n, const Qubits &controls,
                                                 qsize_t target);

/// P(lambda) on `target` controlled by `controls`, lambda the gate's first
/// parameter; the gate's dagger flag inverts the result.
std::vector<QGate> decompose_mcphase_gates(const QGate &gate, const Qubits &controls, qsize_t target);

/// X on `target` controlled by `controls`; only the gate's dagger flag is read.
std::vector<QGate> decompose_mcx_gates(const QGate &gate, const Qubits &controls, qsize_t target);

/// The gate's one-qubit unitary on `target` controlled by `controls`; the gate's
/// dagger flag inverts the result.
std::vector<QGate> decompose_mcu_gates(const QGate &gate, const Qubits &controls, qsize_t target);

} // namespace Hexlume
