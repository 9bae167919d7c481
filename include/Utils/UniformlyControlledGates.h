#pragma once

#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"

namespace Hexlume {

// Index convention: bit b of an index into a list of 2^k angles is the state of
// controls[b].

/// Uniformly controlled RY: for each state i of the controls, RY(angles[i]) on
/// the target. 2^k CNOT gates and at most 2^k rotations (those whose transformed
/// angle exceeds 1e-10 in modulus). Throws std::runtime_error unless the list
/// holds 2^k angles for k controls.
QCircuit ucry_decomposition(Qubits controls, qsize_t target, std::vector<double> angles);

/// Uniformly controlled RZ, the same walk with RZ gates.
QCircuit ucrz_decomposition(Qubits controls, qsize_t target, std::vector<double> angles);

/// The rotation angles of the Gray-code walk:
/// t_j = sum_i (-1)^popcount(i & g_j) angles_i / N, g_j = j ^ (j >> 1).
/// Throws std::runtime_error unless the list size is a power of 2.
std::vector<double> uc_angle_transform(std::vector<double> angles);

/// g_i = i ^ (i >> 1) for i in [0, 2^k). Throws std::runtime_error unless 0 <= k <= 30.
std::vector<std::int32_t> gray_code_table(std::int32_t k);

/// For each Gray code entry, the bit in which it differs from the next one
/// (the last entry compares with the first).
std::vector<std::int32_t> control_index_table(const std::vector<std::int32_t> &gray_codes);

} // namespace Hexlume
