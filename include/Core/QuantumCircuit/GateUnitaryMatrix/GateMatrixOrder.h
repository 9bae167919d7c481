#pragma once

#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

class QGate;

/// A gate's unitary over its targets (no controls, no dagger) with index bit k on the
/// k-th smallest target. TOFFOLI keeps its controls on b2, b1; an ORACLE on other
/// than two qubits keeps its stored order.
QMatrixXcd get_unitary_matrix_order(const QGate &gate, std::vector<double> parameters);

/// 1 at (0,0) and (2,2); U acts on b1 when b0 = 1.
QMatrix4cd make_controlled_4x4_reversed(const QMatrix2cd &u);

} // namespace Hexlume
