// One- and two-qubit gate kernels against the memory bus: every iteration also times
// a plain streaming pass over the same state (every amplitude scaled by a constant,
// on all threads); x_stream is the median kernel time over the median pass time, and
// x_stream_same_threads the same against a pass on the kernel's own thread count.
//
// Cases: <gate>/q<qubits>/at<target>/threads:<OpenMP maximum>. Every gate acts on
// the target qubit; CNOT and CRZ take its neighbour as control (qubit 1 for target
// 0, else the qubit below). The kernels take the library's thread rule (the whole
// thread budget above 512 groups); the streaming pass takes all of it.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#include "BenchSupport.h"

namespace {

using namespace Hexlume;
using Clock = std::chrono::steady_clock;

QStateCPU<double> &state_of(std::uint64_t qubits) { return persistent_state(qubits); }

void stream_pass(std::vector<std::complex<double>> &amps, double factor, int threads)
{
    double *a = reinterpret_cast<double *>(amps.data());
    const auto length = static_cast<std::int64_t>(2 * amps.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < length; ++i)
        a[i] *= factor;
}

// Alternating factors keep the values where they are.
double next_factor(std::int64_t i) { return (i & 1) ? 0.5 : 2.0; }

enum class Gate { stream, h, rx, cnot, crz };

void run_case(benchmark::State &bm, Gate gate, std::uint64_t qubits, std::uint64_t target, int threads)
{
    omp_set_num_threads(threads);
    QStateCPU<double> &state = state_of(qubits);
    const FlatMatrix h = flat(HADAMARD_GATE, {}), rx = flat(RX_GATE, {0.3}), rz = flat(RZ_GATE, {0.7});
    const FlatMatrix cnot = flat(CNOT_GATE, {});
    const std::uint64_t neighbour = target == 0 ? 1 : target - 1;
    const StateQubits control{neighbour};
    std::int64_t step = 0;
    auto apply = [&] {
        switch (gate) {
        case Gate::stream: stream_pass(state.amplitudes, next_factor(step + 1), threads); break;
        case Gate::h: state.apply_single_gate(target, h, false, HADAMARD_GATE); break;
        case Gate::rx: state.apply_single_gate(target, rx, false, RX_GATE); break;
        case Gate::cnot: state.apply_double_gate(neighbour, target, cnot, false, CNOT_GATE); break;
        case Gate::crz: state.apply_controlled_single_gate(target, control, rz, false, RZ_GATE); break;
        }
        ++step;
    };
    apply(); // warm the thread team and the caches

    // Kernel and reference passes alternate, so all meet the same machine; ratios are
    // taken between medians, which a descheduled thread cannot drag far. The second
    // pass runs on the kernel's own thread count: it tells the thread rule's share.
    const int kernel_threads = static_cast<int>(kernel_thread_count(std::uint64_t{1} << (qubits - 1)));
    std::vector<double> kernel, stream, stream_same;
    std::int64_t pass = 0;
    for (auto _ : bm) {
        const auto start = Clock::now();
        apply();
        const auto middle = Clock::now();
        stream_pass(state.amplitudes, next_factor(pass++), threads);
        const auto end = Clock::now();
        stream_pass(state.amplitudes, next_factor(pass++), kernel_threads);
        const auto last = Clock::now();
        kernel.push_back(std::chrono::duration<double>(middle - start).count());
        stream.push_back(std::chrono::duration<double>(end - middle).count());
        stream_same.push_back(std::chrono::duration<double>(last - end).count());
        bm.SetIterationTime(kernel.back());
    }
    auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double kernel_median = median(kernel), stream_median = median(stream);
    bm.counters["x_stream"] = kernel_median / stream_median;
    bm.counters["x_stream_same_threads"] = kernel_median / median(stream_same);
    bm.counters["kernel_ms"] = kernel_median * 1e3;
    bm.counters["stream_ms"] = stream_median * 1e3;
    bm.counters["kernel_threads"] = kernel_threads;
    bm.SetBytesProcessed(bm.iterations() * static_cast<std::int64_t>(sizeof(std::complex<double>) << qubits));
}

const bool registered = [] {
    const int all = omp_get_num_procs();
    const std::pair<Gate, const char *> gates[] = {
        {Gate::stream, "Stream"}, {Gate::h, "H"}, {Gate::rx, "RX"}, {Gate::cnot, "CNOT"}, {Gate::crz, "CRZ"}};
    const std::pair<std::uint64_t, std::vector<std::uint64_t>> sizes[] = {
        {20, {0, 19}}, {24, {0, 23}}, {26, {0, 22, 25}}};
    for (const auto &[qubits, targets] : sizes)
        for (int threads : {1, all})
            for (std::uint64_t target : targets)
                for (const auto &[gate, name] : gates) {
                    if (gate == Gate::stream && target != targets.front())
                        continue; // the pass against itself: once per size and thread count
                    const std::string label = std::string(name) + "/q" + std::to_string(qubits) + "/at" +
                                              std::to_string(target) + "/threads:" + std::to_string(threads);
                    benchmark::RegisterBenchmark(label.c_str(),
                                                 [gate = gate, qubits = qubits, target, threads](benchmark::State &bm) {
                                                     run_case(bm, gate, qubits, target, threads);
                                                 })
                        ->UseManualTime()
                        ->MinTime(0.3)
                        ->Unit(benchmark::kMillisecond);
                }
    return true;
}();

} // namespace
