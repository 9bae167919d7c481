#pragma once

// Fusion and block synthesis replace products of gate matrices by unitary gates,
// which is only sound for a product that is unitary: an ORACLE is built without
// checks and may hold any matrix, and projectors are never unitary.

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// A product of unitary gate matrices stays unitary far within this.
constexpr double kUnitaryTolerance = 1e-8;

/// Whether M is square and every entry of M^H M - I lies within
/// kUnitaryTolerance (false when an entry is NaN).
template <class Matrix>
bool is_unitary_matrix(const Matrix &m)
{
    return m.rows() == m.cols() &&
           (m.adjoint() * m - Matrix::Identity(m.rows(), m.cols())).cwiseAbs().maxCoeff() <= kUnitaryTolerance;
}

} // namespace Hexlume
