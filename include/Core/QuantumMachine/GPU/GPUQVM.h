#pragma once

#include <cstdint>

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
};

} // namespace Hexlume
