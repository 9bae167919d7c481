#pragma once

// Replacement of a two-qubit block by the fewest gates that carry its operator:
// two one-qubit U4 gates for a tensor product (a factor that is the identity up
// to a phase left out), otherwise one ORACLE on the two qubits. Inside an exact
// synthesis a product is split only where its factors give it back to rounding.

#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMatrix.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TwoQubitBlock.h"

namespace Hexlume {

/// One independent byte per block, so that worker threads never share a word.
using BlockFlags = std::vector<unsigned char>;

/// Writes the block's replacement into results[index] and sets flags[index], or
/// leaves both untouched when the block is skipped: a block holding a
/// barrier-like gate, a projector or any operator that is not unitary, or fewer
/// than two two-qubit gates. Inside an exact synthesis a block becomes two
/// one-qubit gates only when they give it back exactly, and leaves out only a
/// factor that is exactly a phase: else it becomes one two-qubit gate. Reads the
/// graph only.
void unitary_synthesis(const DAGQCircuit &dag, const TwoQubitBlock &block, int index,
                       std::vector<QCircuit> &results, BlockFlags &flags);

/// True when U is the tensor product of two 2x2 matrices (one singular value of
/// its realignment above 1e-6; above kExactSynthesisTolerance inside an exact
/// synthesis).
bool is_product_unitary(const QMatrix4cd &u);

/// U = A (x) B, A on the higher-numbered qubit; meaningful when is_product_unitary(U).
void split_product_unitary(const QMatrix4cd &u, QMatrix2cd &a, QMatrix2cd &b);

/// X (x) Y: entry (2i + k, 2j + m) = X(i, j) Y(k, m).
QMatrix4cd kron_2x2(const QMatrix2cd &x, const QMatrix2cd &y);

} // namespace Hexlume
