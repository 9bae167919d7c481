#pragma once

#include <string>

#include "Core/Utilities/CheckedMap.h"

namespace Hexlume {

/// Names of the noise channel kinds (the historic spellings are kept). Never
/// destroyed: a call still running at exit goes on reading them.
inline const CheckedMap<int, std::string> &kraus_operator_names = *new CheckedMap<int, std::string>{
    {0, "BITFLIP_KRAUS_OPERATOR"},     {1, "BIT_PHASE_FLIP_OPRATOR"},
    {2, "DAMPING_KRAUS_OPERATOR"},     {3, "DECOHERENCE_KRAUS_OPERATOR"},
    {4, "DEPHASING_KRAUS_OPERATOR"},   {5, "DEPOLARIZING_KRAUS_OPERATOR"},
    {6, "PHASE_DAMPING_OPRATOR"},
};

} // namespace Hexlume
