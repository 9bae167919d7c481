/*
 * Works out CUDA launch sizes for a number of tasks and which run of task indices a slice of
 * amplitudes covers, and maps integer gate type codes to kernel families. Any code not listed maps
 * to GateKernel::unknown.
 */
#include "Core/QuantumMachine/GPU/GateLaunch.h"

#include <algorithm>
#include <cmath>

namespace QCuda {

LaunchShape launch_shape(std::uint64_t tasks)
{
    std::uint64_t threads = 1024;
    // For at most 1024 tasks, use a thirty-second of the tasks as threads, rounded up. For 100
    // tasks that is ceil(3.125) = 4 threads, and 2000 tasks keep 1024.
    if (tasks <= 1024)
        threads = static_cast<std::uint64_t>(std::ceil(static_cast<float>(static_cast<double>(tasks) * 0.03125)));
    // Zero tasks would give zero threads, so clamp to one.
    if (threads == 0)
        threads = 1;
    // Round up so that every task gets a thread. For 100 tasks and 4 threads, (100 + 3) / 4 gives
    // 25 blocks.
    const std::uint64_t blocks = (tasks + threads - 1) / threads;
    // Even zero tasks launch one block.
    return {static_cast<std::uint32_t>(blocks == 0 ? 1 : blocks), static_cast<std::uint32_t>(threads)};
}

TaskWindow task_window(std::uint64_t offset, std::uint64_t amplitudes, std::uint64_t target_count,
                       std::uint64_t tasks, bool last_slice)
{
    // Rounding both ends down makes the window of one slice end where the next begins.
    const std::uint64_t first = std::min(offset >> target_count, tasks);
    // The last slice takes every remaining task. For target_count 1, offset 6 and 4 amplitudes,
    // the window is tasks 3 to 5, a count of 2.
    const std::uint64_t end = last_slice ? tasks : std::min((offset + amplitudes) >> target_count, tasks);
    return {first, end > first ? end - first : 0};
}

GateKernel gate_kernel_of(int gate_type)
{
    switch (gate_type) {
    case 0: case 1: case 6: case 7: case 14: case 15: case 17: case 19: case 20: case 21: return GateKernel::single;
    case 2: case 53: return GateKernel::none;
    case 3: return GateKernel::x;
    case 4: return GateKernel::y;
    case 5: return GateKernel::z;
    case 8: case 16: return GateKernel::rz;
    case 9: return GateKernel::h;
    case 10: case 18: return GateKernel::u1;
    case 11: return GateKernel::s;
    case 13: return GateKernel::p;
    case 22: case 23: case 28: case 29: case 30: case 31: case 32: return GateKernel::double_gate;
    case 24: return GateKernel::cnot;
    case 25: return GateKernel::cz;
    case 26: return GateKernel::cu;
    case 27: return GateKernel::cp;
    case 33: return GateKernel::iswap;
    case 34: return GateKernel::iswap_theta;
    case 35: return GateKernel::swap;
    case 36: return GateKernel::oracle;
    default: return GateKernel::unknown;
    }
}

} // namespace QCuda
