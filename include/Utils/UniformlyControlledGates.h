#pragma once

#include <cstdint>
#include <string>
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

/// A uniformly controlled one-qubit unitary: blocks[i] on the target for the
/// state i of the controls. 2^k U4 gates and 2^k - 1 CNOT gates, then (unless
/// `up_to_diagonal`) the diagonal on [target, controls...] as a nested circuit,
/// so the whole equals the multiplexed unitary up to a global phase. Throws
/// std::runtime_error unless there are 2^k unitary 2x2 blocks for k controls.
QCircuit uc_decomposition(Qubits controls, qsize_t target, const std::vector<QMatrixXcd> &blocks,
                          bool up_to_diagonal);

/// Splits 2^k blocks into the one-qubit matrices of the CNOT walk and the
/// 2^(k+1) phases of the diagonal that remains. Fewer than two blocks are copied.
/// Throws std::runtime_error unless there are 2^k blocks (or none), each 2x2.
void uc_demultiplex(const std::vector<QMatrixXcd> &blocks, std::vector<QMatrixXcd> &gates,
                    std::vector<qcomplex_t> &diagonal);

/// The diagonal unitary diag(d) on the qubits (bit i of an index on qubits[i]),
/// up to a global phase: layers of uniformly controlled RZ, 2^k - 2 CNOTs for
/// k qubits. Throws std::runtime_error unless d holds 2^k entries of modulus 1
/// and the list has at least k qubits.
QCircuit diagonal_decomposition(Qubits qubits, std::vector<qcomplex_t> diagonal);

/// (1/sqrt 2) [[1, 1], [1, -1]].
QMatrix2cd hadamard_matrix();

/// diag(e^{ix/2}, e^{-ix/2}), the RZ matrix of angle -x.
QMatrix2cd rz_phase_matrix(double x);

/// Base-2 digits, most significant first ("0" for 0). Throws std::runtime_error
/// for a negative number.
std::string int_to_binary_string(std::int32_t a);

} // namespace Hexlume
