#pragma once

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QProgProcessor.h"

namespace Hexlume {

/// Writes the noisy copy of a program: a flat program where every gate is
/// followed by the errors the model attaches to it, and every measurement
/// carries the readout matrix of its qubit.
///
/// Gates inherit the walk's dagger and controls (the copy holds the gate as it
/// acts, its controls sorted without duplicates), while their errors are looked
/// up and applied on the gate's own qubits (`QGate::all_qubits`: own controls,
/// then targets). `make_noisy_prog` walks `QProg::operations`, where circuits
/// are already flattened with their marks applied, so there a circuit's
/// controls are its gates' own; the inherited ones matter when a circuit is
/// walked with `process_circuit`.
///
/// Markers (BARRIER and above) are left out. A Pauli error becomes a circuit of
/// X, Y and Z gates drawn now; a Kraus error becomes a Kraus node. An error that
/// does not fit its gate is refused (see `QuantumError::error_circuit` and
/// `QuantumError::make_karus_node`), and so is a Kraus node already in the
/// program (the base's `process_karus`). A failed copy leaves `output` partly
/// written; the next call starts afresh.
class NoiseCircuit : public QProgProcessor {
public:
    void process_gate(const QGate &gate) override;
    void process_measure(const QMeasure &measure) override;

    /// The noisy copy being written.
    QProg output;
    /// The model of the copy being written.
    NoiseModel model;
};

/// The gate as the noisy copy holds it under the walk's dagger and controls.
QGate noisy_gate_copy(const QGate &gate, bool walk_dagger, const Qubits &walk_controls);
/// The measurement as the noisy copy holds it: the model's readout matrix for
/// its qubit, else the model's matrix for any qubit (-1), else its own.
QMeasure noisy_measure_copy(const QMeasure &measure, const NoiseModel &model);

/// The noise circuit of the calling thread, built on its first use there: each
/// thread writes its noisy copies into its own.
NoiseCircuit &get_noise_circuit();

/// Builds the noisy copy of `prog` under `model` with the process-wide noise
/// circuit and returns its `output`, valid until the next call on the same
/// thread. Pauli errors are
/// drawn anew on every call.
QProg &make_noisy_prog(const QProg &prog, const NoiseModel &model);

} // namespace Hexlume
