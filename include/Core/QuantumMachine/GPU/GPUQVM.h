#pragma once

#include <cstdint>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"
#include "Core/QuantumMachine/QuantumState.h"

namespace Hexlume {

/// The graphics-card virtual machine. Without a card every run that reaches
/// the state throws "can't find gpu.".
class GPUQVM : public QuantumState<QStateGPU> {
public:
    /// The steps of CPUQVM::run_program on the graphics-card state, without any
    /// preparation of large programs; after each walk `result.state` receives a
    /// host copy of the device state.
    void run_program(QProg prog, std::uint64_t shots, NoiseModel noise);
    /// Walks `nodes` on the cards and moves a host copy of the state into `result.state`.
    void process_and_store_state(const std::vector<QProgNode> &nodes, bool backward);
};

/// The "GPU" backend runs on the machine's cards only: under the emulated
/// cards of the tests it finds no card ("can't find gpu.") unless a test has
/// let the emulation serve it.
void require_gpu_backend();

namespace testing {

/// Lets the emulated cards serve the "GPU" backend while the object lives.
class EmulationServesGpuBackend {
public:
    EmulationServesGpuBackend();
    ~EmulationServesGpuBackend();
    EmulationServesGpuBackend(const EmulationServesGpuBackend &) = delete;
    EmulationServesGpuBackend &operator=(const EmulationServesGpuBackend &) = delete;
};

} // namespace testing

} // namespace Hexlume
