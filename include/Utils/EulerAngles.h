#pragma once

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// Rotation angles and global phase of a one-qubit unitary (radians).
struct EulerAngles {
    double theta = 0;
    double phi = 0;
    double lambda = 0;
    double phase = 0;
};

/// U = e^{i phase} RZ(phi) RY(theta) RZ(lambda); U is taken to be unitary.
EulerAngles zyz_angles(const QMatrix2cd &u);

/// U = e^{i phase} RX(phi) RY(theta) RX(lambda); U is taken to be unitary.
EulerAngles conjugated_zyz_angles(const QMatrix2cd &u);

} // namespace Hexlume
