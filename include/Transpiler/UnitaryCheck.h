#pragma once

// Fusion and block synthesis replace products of gate matrices by unitary gates,
// which is only sound for a product that is unitary: an ORACLE is built without
// checks and may hold any matrix, and projectors are never unitary.

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// What the library takes as unitary: the test the ORACLE constructor and the
/// expansion of wide gates apply, so that a matrix one of them accepts (one from
/// single-precision data, say) is carried by the others too.
constexpr double kUnitaryTolerance = 1e-6;

/// Unitary to rounding: a matrix a program may replace by unitary gates without
/// changing its values beyond rounding.
constexpr double kExactUnitaryTolerance = 1e-12;

/// Whether M is square and every entry of M^H M - I lies within `tolerance`
/// (false when an entry is NaN).
template <class Matrix>
bool is_unitary_matrix(const Matrix &m, double tolerance = kUnitaryTolerance)
{
    return m.rows() == m.cols() &&
           (m.adjoint() * m - Matrix::Identity(m.rows(), m.cols())).cwiseAbs().maxCoeff() <= tolerance;
}

} // namespace Hexlume
