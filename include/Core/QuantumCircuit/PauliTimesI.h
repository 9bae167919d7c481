#pragma once

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// The Pauli matrices multiplied by i, used by the two-qubit decomposition.
inline const QMatrix2cd ix_matrix = (QMatrix2cd() << 0, qcomplex_t(0, 1), qcomplex_t(0, 1), 0).finished();
inline const QMatrix2cd iy_matrix = (QMatrix2cd() << 0, 1, -1, 0).finished();
inline const QMatrix2cd iz_matrix = (QMatrix2cd() << qcomplex_t(0, 1), 0, 0, qcomplex_t(0, -1)).finished();

} // namespace Hexlume
