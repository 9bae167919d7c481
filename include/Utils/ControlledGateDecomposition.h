#pragma once

// Ancilla-free decomposition of gates with control qubits into one- and
// two-qubit gates. In every qubit list Q the last entry is the target and all
// entries before it are controls. The construction is exponential in |Q| (1, 5,
// 17, 53 gates for 2 to 5 qubits): it is meant for gates with few controls.

#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Hexlume {

/// The gate (controls and dagger flag included) as a list of one- and two-qubit
/// gates with the same unitary, global phase included (the gates handed to the
/// Shannon decomposition within its tolerances). I and BARRIER give nothing.
/// Throws std::runtime_error for a gate on more than 32 qubits.
std::vector<QGate> decompose_controlled_gate(const QGate &gate);

/// U on Q's last qubit controlled by all the others, exactly. Throws
/// std::runtime_error for an empty list or more than 32 qubits.
QCircuit decompose_multi_controlled_unitary(const Qubits &qubits, const QMatrix2cd &unitary, bool invert);

/// RX(pi) = -iX on Q's last qubit controlled by all the others, exactly.
QCircuit decompose_multi_controlled_x(const Qubits &qubits);

/// decompose_multi_controlled_x of the prefixes of Q of lengths 2 to |Q| - 1.
QCircuit multi_controlled_x_prefixes(const Qubits &qubits, bool invert);

/// RX(pi / 2^(m - i)) on Q[m] controlled by Q[i], i = 1 .. m - 1, m = |Q| - 1.
QCircuit controlled_rx_ladder(const Qubits &qubits, bool invert);

/// U^(1 / 2^(m - i)) on Q[m] controlled by Q[i], i = 1 .. m - 1, m = |Q| - 1.
QCircuit controlled_root_ladder(const Qubits &qubits, const QMatrix2cd &unitary, bool invert);

/// A U4 gate equal to U^(1/d) (principal roots of U's eigenvalues, taken in the
/// unitary Schur basis of U) on `target`, controlled by `control`. Throws
/// std::runtime_error unless d >= 1.
QGate controlled_root_gate(qsize_t target, qsize_t control, const QMatrix2cd &unitary, std::int32_t d);

/// U4(a, b, c, d) = e^{ia} RZ(b) RY(c) RZ(d) on the qubit.
QGate u4_gate(qsize_t qubit, double a, double b, double c, double d);

} // namespace Hexlume
