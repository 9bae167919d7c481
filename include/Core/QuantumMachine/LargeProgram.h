#pragma once

// Where runs of many qubits are prepared before they reach the state: in large
// programs, and large circuits of many gates, the runs of one- and two-qubit
// gates pass through the transpiler (which merges the gates on each pair) and
// are then fused into dense blocks of at most four qubits, so that long gate
// sequences cost few passes over the state. A gate on more than two qubits is
// applied as it stands between the runs: taken apart it would cost more passes
// than it saves. A run whose blocks would apply more matrix entries than its
// gates do stays as written. The prepared program computes the same operation up
// to a global phase, to rounding: every rewrite on the way runs as an exact
// synthesis.

#include <cstddef>
#include <cstdint>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Hexlume {

/// Programs of at least this many qubits (highest used index + 1) are prepared.
constexpr std::uint64_t kTranspileQubitThreshold = 18;
/// A circuit of kTranspileQubitThreshold or more used qubits is prepared only
/// when it holds more than this many gates.
constexpr std::size_t kFuseGateThreshold = 1000;
/// Widest fused block.
constexpr int kFusedBlockQubits = 4;
/// The optimisation level of the preparation.
constexpr int kTranspileOptimizationLevel = 2;

/// Whether a run of `prog` goes through prepare_large_program.
bool program_needs_preparation(const QProg &prog);
/// Whether applying `circuit` goes through prepare_large_circuit.
bool circuit_needs_preparation(const QCircuit &circuit);

/// Whether the preparation may take `prog`: static (no branch chosen at run
/// time), free of Kraus nodes, which the transpiler would drop, and free of
/// projectors on three or more qubits and of ORACLEs whose matrix is not unitary
/// to rounding, which the expansion and the fusion cannot carry exactly, and of
/// ORACLEs on more than kFusedBlockQubits qubits (controls included), which cost
/// more to take apart than to apply. A program refused
/// here runs as it stands, as it would below the threshold.
bool can_prepare(const QProg &prog);

/// The program to run in place of `prog`: its runs of one- and two-qubit gates
/// transpiled and fused where that makes them cheaper, and its wider gates as
/// written, when can_prepare; else `prog` itself. Measurements keep their place
/// among the blocks.
QProg prepare_large_program(const QProg &prog);
/// The same for a circuit: the circuit itself when it holds such a projector or ORACLE.
QCircuit prepare_large_circuit(const QCircuit &circuit);

/// How many programs and circuits this process has prepared so far; lets tests
/// tell which path a run took.
std::uint64_t large_program_fusion_count();

} // namespace Hexlume
