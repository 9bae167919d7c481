// Gates and measurement on the graphics cards beside a plain streaming pass
// over the same state, and the time per gate beside the processor simulator.
// Without a card every benchmark reports that it was skipped.

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/GateLaunch.h"

namespace {

using Amplitudes = std::vector<std::complex<double>>;

// The four entries of the one-qubit gate matrix, shared by the card and processor gate benchmarks
// so that both apply the same matrix.
const Amplitudes kU3 = {{0.8, 0.0}, {-0.36, -0.48}, {0.36, 0.48}, {0.8, 0.0}};

// Builds a DeviceQPU only to read device_count; each benchmark calls this before any setup, so a
// machine without a card skips the case before init_state runs.
bool have_card()
{
    DeviceQPU probe;
    return probe.device_count > 0;
}

/// Bytes a pass over n qubits reads and writes.
double pass_bytes(std::int64_t n) { return 2.0 * 16.0 * static_cast<double>(std::uint64_t{1} << n); }

void BM_GpuOneQubitGate(benchmark::State &state)
{
    if (!have_card()) {
        state.SkipWithError("no graphics card");
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    // A nonzero second argument targets the highest qubit and zero targets qubit 0, so at 26
    // qubits the two cases act on qubit 25 and qubit 0.
    const std::uint64_t target = state.range(1) != 0 ? n - 1 : 0;
    DeviceQPU qpu;
    qpu.init_state(n, {});
    for (auto _ : state)
        qpu.apply_gate(Hexlume::U3_GATE, kU3, {target}, 1, false);
    // At 26 qubits pass_bytes gives 2 × 16 × 2^26 = 2,147,483,648 bytes per iteration, the same
    // figure BM_GpuStreamingPass reports, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(pass_bytes(state.range(0))) * state.iterations());
}
// Six cases, from qubit counts 26 to 28 crossed with the low and high target; wall time is used
// because the work runs on the card.
BENCHMARK(BM_GpuOneQubitGate)->ArgsProduct({{26, 27, 28}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuStreamingPass(benchmark::State &state)
{
    if (!have_card()) {
        state.SkipWithError("no graphics card");
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    DeviceQPU qpu;
    qpu.init_state(n, {});
    QCuda::DeviceRuntime &runtime = QCuda::device_runtime();
    const std::uint64_t amplitudes = std::uint64_t{1} << n;
    for (auto _ : state) {
        // Every context's launch is issued before the synchronize loop below, so an iteration ends
        // only once all slices are done.
        for (auto &c : qpu.contexts) {
            QCuda::check_device(runtime, runtime.set_device(c->id));
            // Scaling by 1.0 leaves the amplitudes unchanged across iterations while still reading
            // and writing each one.
            const QCuda::ScaleFun scale{c->slice_table.data(), 1.0};
            QCuda::check_device(runtime, runtime.launch(QCuda::launch_shape(amplitudes), c->stream, scale,
                                                        amplitudes, c->offset, c->count));
        }
        for (auto &c : qpu.contexts)
            QCuda::check_device(runtime, runtime.stream_synchronize(c->stream));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(pass_bytes(state.range(0))) * state.iterations());
}
BENCHMARK(BM_GpuStreamingPass)->DenseRange(26, 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuMeasure(benchmark::State &state)
{
    if (!have_card()) {
        state.SkipWithError("no graphics card");
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    DeviceQPU qpu;
    qpu.init_state(n, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(qpu.measure_qubit(n / 2));
    state.SetBytesProcessed(static_cast<std::int64_t>(pass_bytes(state.range(0))) * state.iterations());
}
BENCHMARK(BM_GpuMeasure)->DenseRange(26, 28)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The processor's time per gate, to set beside BM_GpuOneQubitGate at 24 to 28 qubits.
void BM_CpuOneQubitGateBesideGpu(benchmark::State &state)
{
    // Checks for a card although the work runs on the processor, so this row is skipped together
    // with the card rows it is set beside.
    if (!have_card()) {
        state.SkipWithError("no graphics card");
        return;
    }
    Hexlume::QStateCPU<double> cpu;
    // init_state takes no count, so qubits_num is assigned first.
    cpu.qubits_num = static_cast<std::uint64_t>(state.range(0));
    cpu.init_state();
    for (auto _ : state)
        cpu.apply_single_gate(cpu.qubits_num / 2, kU3, false, Hexlume::U3_GATE);
}
BENCHMARK(BM_CpuOneQubitGateBesideGpu)->DenseRange(24, 28)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GpuOneQubitGateBesideCpu(benchmark::State &state)
{
    if (!have_card()) {
        state.SkipWithError("no graphics card");
        return;
    }
    const auto n = static_cast<std::uint64_t>(state.range(0));
    DeviceQPU qpu;
    qpu.init_state(n, {});
    for (auto _ : state)
        qpu.apply_gate(Hexlume::U3_GATE, kU3, {n / 2}, 1, false);
}
BENCHMARK(BM_GpuOneQubitGateBesideCpu)->DenseRange(24, 28)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
