/*
 * Runs a program on the graphics-card state vector and fills `result`, and decides whether an
 * emulated card may serve as the GPU backend. `run_program` resets the walk, preprocesses the
 * nodes and sizes the result to one entry per qubit. It then either evolves the state once and
 * samples every shot from it, or re-initialises and re-runs the state for each shot.
 * `require_gpu_backend` refuses an emulated runtime unless an `EmulationServesGpuBackend` object
 * is alive to set the shared flag.
 */
#include "Core/QuantumMachine/GPU/GPUQVM.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

namespace Hexlume {

namespace {

// A function-local static, so the flag exists before any call and is shared by every caller; only
// the testing guard below changes it.
bool &emulation_serves_backend()
{
    static bool serves = false;
    return serves;
}

} // namespace

// A machine runtime passes whatever the flag says. An emulated one passes only while the flag is
// set.
void require_gpu_backend()
{
    if (QCuda::device_runtime().emulated() && !emulation_serves_backend())
        throw std::runtime_error("can't find gpu.");
}

namespace testing {

// Setting on construction and clearing on destruction scopes the permission to the guard's
// lifetime; guards don't nest, since the first one destroyed clears the flag.
EmulationServesGpuBackend::EmulationServesGpuBackend() { emulation_serves_backend() = true; }

EmulationServesGpuBackend::~EmulationServesGpuBackend() { emulation_serves_backend() = false; }

} // namespace testing

void GPUQVM::process_and_store_state(const std::vector<QProgNode> &nodes, bool backward)
{
    process_operations(nodes, backward);
    result.set_state(state.get_state());
}

void GPUQVM::run_program(QProg prog, std::uint64_t shots, NoiseModel noise)
{
    reset_walk();
    const std::vector<QProgNode> nodes = prog.operations();
    pre_process_operations(nodes);
    const std::uint64_t qubits_num = prog.qubits_num();
    // Masks are built as 1 << qubit in 64 bits, so qubit counts of 64 or more are refused before
    // any state is allocated.
    if (qubits_num >= 64)
        throw std::runtime_error("GPUQVM::run_program: the program uses " + std::to_string(qubits_num) +
                                 " qubits; a state holds at most 63.");
    const bool noisy = noise.is_enabled();

    result.qubits.resize(qubits_num);
    for (std::uint64_t q = 0; q < qubits_num; ++q)
        result.qubits[q] = q;
    result.clear();

    // Without noise every shot sees the same final state, so one pass plus sampling replaces
    // `shots` passes.
    if (sample_at_end && !noisy) {
        state.qubits_num = qubits_num;
        state.init_state();
        process_and_store_state(nodes, false);
        sample_from_state(shots);
        return;
    }

    for (std::uint64_t shot = 0; shot < shots; ++shot) {
        state.qubits_num = qubits_num;
        state.init_state();
        if (noisy) {
            // Noise forces per-shot runs, and the flag stays cleared on the object after this call
            // returns.
            sample_at_end = false;
            const QProg &noisy_prog = make_noisy_prog(prog, noise);
            process_and_store_state(noisy_prog.operations(), false);
        } else {
            process_and_store_state(nodes, false);
        }
        result.record_shot();
    }
}

} // namespace Hexlume
