#pragma once

// The pieces of QProg::collect_nq_blocks, which fuses runs of one- and two-qubit
// gates into dense blocks so that a simulator makes fewer passes over the state.

#include <cstddef>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

/// As-soon-as-possible layers: each gate lands in the layer after the latest
/// earlier gate that shares a qubit with it. `gate_qubits[g]` lists the qubits of
/// gate g. Returns the layers in order, each holding gate indices in increasing
/// order; a gate with no qubits is placed in no layer.
std::vector<std::vector<std::size_t>> compute_gate_layers(const std::vector<Qubits> &gate_qubits);

/// Applies one- and two-qubit `gates`, in order, to `state`, a vector over the
/// block `qubits` in which qubits[i] sits on index bit positions[i]. Each gate's
/// matrix is taken over its qubits in ascending order (QGate::matrix(true)).
void get_circuit_state(std::vector<qcomplex_t> &state, const std::vector<QGate> &gates, const Qubits &qubits,
                       const std::vector<std::size_t> &positions);

/// One gate equal to the product of `gates` (the first applied first) on the block
/// `qubits`, which is sorted ascending in place: a U4 gate for one qubit, else an
/// ORACLE gate whose index bit i belongs to the i-th smallest qubit.
QGate block_to_gate(const std::vector<QGate> &gates, Qubits &qubits);

} // namespace Hexlume
