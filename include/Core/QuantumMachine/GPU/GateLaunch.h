#pragma once

// The pure parts of a gate launch: the grid of one gate, the range of tasks
// each card runs, and the functor class that serves each gate type.

#include <cstdint>

#include "Core/QuantumMachine/GPU/DeviceRecords.h"

namespace QCuda {

/// Threads: 1024 above 1024 tasks, else ceil(tasks / 32) (computed as the
/// cards' single-precision product); blocks: enough to cover every task.
LaunchShape launch_shape(std::uint64_t tasks);

/// The tasks one card runs: [first, first + count).
struct TaskWindow {
    std::uint64_t first;
    std::uint64_t count;
};

/// Card windows of a gate on `target_count` targets, for the slice at
/// `offset` holding `amplitudes` amplitudes. Consecutive slices get adjacent
/// windows and the last one ends at the task total, so every task runs exactly
/// once whatever the slice boundaries.
TaskWindow task_window(std::uint64_t offset, std::uint64_t amplitudes, std::uint64_t target_count,
                       std::uint64_t tasks, bool last_slice);

/// The functor class each gate type launches.
enum class GateKernel {
    none,  ///< qubits and matrix are set, nothing is launched (I, BARRIER)
    single, x, y, z, rz, h, u1, s, p,
    double_gate, cnot, cz, cu, cp, iswap, iswap_theta, swap, oracle,
    unknown,  ///< no class: "Error: gate type: " with the type
};

GateKernel gate_kernel_of(int gate_type);

} // namespace QCuda
