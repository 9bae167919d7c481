#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

/// A quantum error that follows a noisy gate: a Pauli error (kind 2), drawn as
/// X, Y and Z gates, or a Kraus error, simulated as a Kraus channel.
struct QuantumError {
    static constexpr int kPauliError = 2;
    static constexpr int kKrausError = 0;

    /// The qubits the error acts on: 1 or 2.
    std::uint64_t qubits_num = 1;
    int error_kind = kKrausError;
    /// Kraus operators, each a flat row-major 4^qubits_num matrix.
    std::vector<FlatMatrix> karus_ops;
    /// Pauli strings (one letter of I, X, Y, Z per qubit) and their probabilities.
    std::unordered_map<std::string, double> pauli_probs;
};

} // namespace Hexlume
