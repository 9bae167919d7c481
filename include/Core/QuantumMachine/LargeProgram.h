#pragma once

// Where runs of many qubits are prepared before they reach the state: large
// programs, and large circuits of many gates, are fused into dense blocks of at
// most four qubits so that long gate sequences cost few passes over the state.
//
// The transpiler, which will first reduce every gate to one or two qubits, plugs
// in here. Until it exists only programs whose gates already act on at most two
// qubits (controls counted) are fused, which is exact; any other program runs
// gate by gate, unchanged.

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

/// Whether a run of `prog` goes through prepare_large_program.
bool program_needs_preparation(const QProg &prog);
/// Whether applying `circuit` goes through prepare_large_circuit.
bool circuit_needs_preparation(const QCircuit &circuit);

/// Whether the fusion alone can take `prog`: static, and every gate that acts
/// on the state (type below BARRIER) on one or two qubits, controls counted.
bool can_fuse_directly(const QProg &prog);

/// The program to run in place of `prog`: its gates fused into blocks when
/// can_fuse_directly, else `prog` itself. Measurements and Kraus nodes keep
/// their place among the blocks.
QProg prepare_large_program(const QProg &prog);
/// The same for a circuit: the fused blocks as a circuit, or `circuit` itself.
QCircuit prepare_large_circuit(const QCircuit &circuit);

/// How many programs and circuits this process has fused so far; lets tests
/// tell which path a run took.
std::uint64_t large_program_fusion_count();

} // namespace Hexlume
