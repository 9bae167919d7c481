// What a fork inside a part of a long loop waits for, on a team of four: the
// fork comes at a look of the calling thread's stop check inside a part, as a
// signal handler's fork does, and fork() is timed in the parent (the child
// leaves at once); the parent then stops the run. Before the fork returns, the
// team's other threads finish the pieces they began. Loops: an ORACLE's
// unitarity check (11 qubits, tiles of 64 x 64 columns), the fusion of 40,000
// random one- and two-qubit gates on 24 qubits into blocks of four qubits
// (eight blocks to a piece), and a dense 8-qubit gate on 22 qubits (parts of a
// sixteenth of the gate). The fork comes at a random look among the first
// half or so of the calling thread's (one per tile, block or group of
// amplitudes). Reported time: the fork's, mean per fork, with its median and
// maximum.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <omp.h>

#include <Eigen/Dense>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/OracleUnitarity.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"

using namespace Hexlume;

namespace {

/// Forks at the `fork_at`-th look inside a parallel loop and times the fork;
/// stops the run there.
struct ForkAtALook {
    int fork_at;
    int looks = 0;
    double fork_seconds = -1;

    static bool check(void *context)
    {
        auto &self = *static_cast<ForkAtALook *>(context);
        if (!in_parallel_loop() || self.fork_seconds >= 0)
            return self.fork_seconds >= 0;
        if (++self.looks < self.fork_at)
            return false;
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        self.fork_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        waitpid(child, nullptr, 0);
        return true;
    }
};

/// Times forks inside `run` at random looks below `looks`, on four threads.
void fork_inside(benchmark::State &state, int looks, const std::function<void()> &run)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    std::mt19937 rng(11);
    std::vector<double> forks;
    for (auto _ : state) {
        ForkAtALook fork_at{std::uniform_int_distribution<int>(1, looks)(rng)};
        {
            const StopCheckScope check(&ForkAtALook::check, &fork_at, std::chrono::microseconds(0));
            try {
                run();
            } catch (const OperationCancelled &) {
            }
        }
        if (fork_at.fork_seconds < 0) {
            state.SkipWithError("the run ended before the fork");
            break;
        }
        state.SetIterationTime(fork_at.fork_seconds);
        forks.push_back(1e3 * fork_at.fork_seconds);
    }
    omp_set_num_threads(saved);
    if (forks.empty())
        return;
    std::sort(forks.begin(), forks.end());
    state.counters["median_ms"] = forks[forks.size() / 2];
    state.counters["max_ms"] = forks.back();
}

void BM_ForkInsideOracleCheck(benchmark::State &state)
{
    const QMatrixXcd identity = QMatrixXcd::Identity(2048, 2048);
    // 528 tiles, about a quarter of them the calling thread's.
    fork_inside(state, 60, [&] { benchmark::DoNotOptimize(is_oracle_unitary(identity)); });
}
BENCHMARK(BM_ForkInsideOracleCheck)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ForkInsideFusion(benchmark::State &state)
{
    constexpr qsize_t kQubits = 24;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<qsize_t> pick_qubit(0, kQubits - 1);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    QProg program;
    for (int g = 0; g < 40000; ++g) {
        const qsize_t a = pick_qubit(rng);
        qsize_t b = pick_qubit(rng);
        while (b == a)
            b = pick_qubit(rng);
        switch (rng() % 4) {
        case 0: program << u3_gate(a, pick_angle(rng), pick_angle(rng), pick_angle(rng)); break;
        case 1: program << rz_gate(a, pick_angle(rng)); break;
        case 2: program << cnot_gate(a, b); break;
        default: program << gate_implementation.implement(RZZ_GATE, {a, b}, {}, {pick_angle(rng)}); break;
        }
    }
    fork_inside(state, 700, [&] { benchmark::DoNotOptimize(QProg::collect_nq_blocks(program, 4)); });
}
BENCHMARK(BM_ForkInsideFusion)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ForkInsideDenseGate(benchmark::State &state)
{
    constexpr std::uint64_t kQubits = 22;
    QStateCPU<double> qs;
    qs.qubits_num = kQubits;
    qs.amplitudes.assign(std::size_t{1} << kQubits, std::complex<double>(0, 0));
    qs.amplitudes[0] = 1;
    std::mt19937_64 rng(8);
    std::normal_distribution<double> gauss;
    Eigen::MatrixXcd g(256, 256);
    for (Eigen::Index r = 0; r < 256; ++r)
        for (Eigen::Index c = 0; c < 256; ++c)
            g(r, c) = {gauss(rng), gauss(rng)};
    const Eigen::MatrixXcd q = Eigen::HouseholderQR<Eigen::MatrixXcd>(g).householderQ();
    FlatMatrix matrix;
    for (Eigen::Index r = 0; r < 256; ++r)
        for (Eigen::Index c = 0; c < 256; ++c)
            matrix.push_back(q(r, c));
    StateQubits targets;
    for (std::uint64_t t = kQubits - 8; t < kQubits; ++t)
        targets.push_back(t);
    // 16,384 groups of 256 amplitudes, about a quarter of them the calling thread's.
    fork_inside(state, 2000, [&] { qs.apply_multi_gate(targets, matrix, false); });
}
BENCHMARK(BM_ForkInsideDenseGate)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
