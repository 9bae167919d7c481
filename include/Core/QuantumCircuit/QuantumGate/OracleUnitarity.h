#pragma once

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// Whether `matrix` passes the column test of an ORACLE's matrix: square, each
/// column's squared norm within a relative kUnitaryTolerance of 1 and the product
/// of any two columns within kUnitaryTolerance of 0 (so a non-finite entry fails).
/// Costs about half a matrix product, shared by the calling run's team, and passes
/// a safe point between tiles of it: may throw OperationCancelled.
bool is_oracle_unitary(const QMatrixXcd &matrix);

} // namespace Hexlume
