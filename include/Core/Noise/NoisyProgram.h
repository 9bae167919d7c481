#pragma once

#include <cstddef>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

/// One node of a noisy program: which list it lives in and where. A Pauli
/// error's index counts the Pauli errors before it (its draw in the shot), and
/// `table` is its entry in `pauli_errors`, which errors of one model entry on
/// the same qubits share.
struct NoisyNode {
    enum class Kind { gate, pauli_error, kraus, measure };
    Kind kind = Kind::gate;
    std::size_t index = 0;
    std::size_t table = 0;
};

/// The noisy copy of a program (see NoiseCircuit) built once for every shot:
/// the gates as the copy holds them, each Pauli error as the table its draw
/// reads (drawn per shot, not when the copy is made), each Kraus error as its
/// node and each measurement with its readout matrix, in the copy's order.
struct NoisyProgram {
    std::vector<NoisyNode> nodes;
    std::size_t pauli_draws = 0;
    std::vector<QGate> gates;
    std::vector<PauliErrorDraw> pauli_errors;
    std::vector<QKarus> krauses;
    std::vector<QMeasure> measures;

    /// Whether any node draws besides the measurements.
    bool has_errors() const { return pauli_draws > 0 || !krauses.empty(); }
};

/// Walks `prog` as make_noisy_prog does, with the same lookups and refusals in
/// the same order, but draws nothing.
NoisyProgram compile_noisy_program(const QProg &prog, const NoiseModel &model);
/// The same for a program's node list (`QProg::operations`), already at hand.
NoisyProgram compile_noisy_program(const std::vector<QProgNode> &nodes, const NoiseModel &model);

} // namespace Hexlume
