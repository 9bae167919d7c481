#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace Hexlume {

/// How the exact values of a batch of programs share the OpenMP threads.
enum class BatchThreads {
    /// Across the programs when their states are small (batch_runs_across), else inside each state.
    automatic,
    /// One program per thread, each with one-thread kernels and sums.
    across_programs,
    /// The programs one after another, each with the threads inside its state.
    inside_states,
};

/// Whether `automatic` runs `programs` programs of at most `qubits` qubits
/// across the programs, given `threads` threads for the call (after clamping to
/// the OpenMP maximum). The bounds come from measured crossovers.
bool batch_runs_across(std::uint64_t qubits, std::size_t programs, std::uint64_t threads);

/// The exact expectation of `op` on each program's final state, in order, on
/// the processor: value i is bit for bit `expval_pauli_operator_on_prog(
/// programs[i], op, 1, NoiseModel(), used_threads, "CPU")`, whichever way the
/// threads are shared (the state sums have a fixed slicing, independent of the
/// thread count).
///
/// Across the programs, min(used_threads, OpenMP maximum, programs) threads
/// take the programs in turn. A failing program ends the call with the error
/// of the lowest failing index, the one the loop in order would have thrown;
/// programs after it are not started. A stop asked through the calling thread's
/// stop check ends the call with OperationCancelled between programs.
std::vector<double> exact_batch_values(const std::vector<QProg> &programs, const PauliOperator &op,
                                       std::uint64_t used_threads, BatchThreads threads = BatchThreads::automatic);
/// As above, each circuit run as a program of its own (QProg(circuit), made on
/// the thread that runs it: one program name per circuit, no copy of the batch).
std::vector<double> exact_batch_values(const std::vector<QCircuit> &circuits, const PauliOperator &op,
                                       std::uint64_t used_threads, BatchThreads threads = BatchThreads::automatic);

} // namespace Hexlume
