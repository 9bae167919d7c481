#pragma once

#include <string>
#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {
namespace GateUnitaryMatrixUtils {

/// The 2^n x 2^n matrix over controls and targets (index bit k on the k-th smallest
/// qubit) that applies U to the targets when every control is 1. U must be
/// 2^m x 2^m for the m targets, its bit j on the j-th smallest target.
QMatrixXcd get_multi_controlled_unitary(const QMatrixXcd &u, const Qubits &controls,
                                        const Qubits &targets);

} // namespace GateUnitaryMatrixUtils

/// Every string agreeing with `pattern` on its '1' positions, each '0' position set
/// to both values; the first '0' position varies slowest.
std::vector<std::string> enumerate_bit_strings(const std::string &pattern);

/// The recursive step of `enumerate_bit_strings`: sets positions[depth..] in turn.
void fill_bit_strings(std::string &bits, const std::vector<std::size_t> &positions, std::size_t depth,
                      std::vector<std::string> &output);

} // namespace Hexlume
