#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

/// The errors that follow a noisy one-qubit gate of one type; qubit -1 means any qubit.
struct SingleQubitErrorEntry {
    std::vector<QuantumError> errors;
    int qubit = -1;
    int gate_type = 0;
};

/// The errors that follow a noisy two-qubit gate of one type on an ordered pair
/// (the gate's first and second qubit); (-1, -1) means any pair.
struct DoubleQubitErrorEntry {
    std::vector<QuantumError> errors;
    std::pair<int, int> qubits{-1, -1};
    int gate_type = 0;
};

/// The noise under which a program runs. The default model has no noise.
struct NoiseModel {
    /// Noisy one-qubit gate types and their qubits (empty: every qubit).
    std::map<int, std::vector<std::uint64_t>> single_qubit_gates;
    /// Noisy two-qubit gate types and their qubits (empty: every qubit).
    std::map<int, std::vector<std::uint64_t>> double_qubit_gates;
    /// Readout matrix per measured qubit; key -1 serves any qubit.
    std::map<int, ReadoutMatrix> readout_errors;
    std::vector<SingleQubitErrorEntry> single_qubit_errors;
    std::vector<DoubleQubitErrorEntry> double_qubit_errors;
};

} // namespace Hexlume
