#pragma once

#include <cstddef>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

/// One node of a noisy program: which list it lives in and where.
struct NoisyNode {
    enum class Kind { gate, pauli_error, kraus, measure };
    Kind kind = Kind::gate;
    std::size_t index = 0;
};

/// The noisy copy of a program (see NoiseCircuit) built once for every shot:
/// the gates as the copy holds them, each Pauli error as the table its draw
/// reads (drawn per shot, not when the copy is made), each Kraus error as its
/// node and each measurement with its readout matrix, in the copy's order.
struct NoisyProgram {
    std::vector<NoisyNode> nodes;
    std::vector<QGate> gates;
    std::vector<PauliErrorDraw> pauli_errors;
    std::vector<QKarus> krauses;
    std::vector<QMeasure> measures;

    /// Whether any node draws besides the measurements.
    bool has_errors() const { return !pauli_errors.empty() || !krauses.empty(); }
};

/// Walks `prog` as make_noisy_prog does, with the same lookups and refusals in
/// the same order, but draws nothing.
NoisyProgram compile_noisy_program(const QProg &prog, const NoiseModel &model);

} // namespace Hexlume
