#pragma once

#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// A group of gates on two qubits found by DAGQCircuit::collect_2q_blocks.
struct TwoQubitBlock {
    /// The seed gate's qubits, controls first, then targets.
    Qubits qubits;
    /// Vertex ids of the block's gates, the earliest first.
    std::vector<qsize_t> ids;
};

} // namespace Hexlume
