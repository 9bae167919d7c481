// Exact expectation values and H|psi> against the memory bus: every iteration also
// times a plain streaming pass over the same state (every amplitude scaled by a
// constant, on all threads); x_stream is the median time per term over the median
// pass time, and x_stream_same_threads the same against a pass on the kernel's own
// thread count.
//
// Cases: <operation>/<terms>/q<qubits>. expval sums expval_pauli_term over the terms
// on all OpenMP threads (as a program's expectation with used_threads at the
// maximum does); apply is apply_hamiltonian, which reads the state and updates an
// output of the state's size (one more stream than the pass) on its own thread rule;
// the output is sized once, so the timed calls only accumulate.
// Terms: z1 one Z-only term; xy1 one term flipping qubits 6 and up (contiguous
// runs); xylow1 one term flipping qubit 0 too; mix16 eight Z-only and eight X/Y terms.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;
using Clock = std::chrono::steady_clock;

// One state at a time (24 qubits is 256 MiB), kept across the cases of one size.
StateVector &state_of(std::uint64_t qubits)
{
    static StateVector state;
    if (state.size() != (std::uint64_t{1} << qubits)) {
        state = StateVector();
        // Unequal normal-range values: no zeros or subnormals to flatter or slow a loop.
        const double weight = std::pow(2.0, -0.5 * static_cast<double>(qubits));
        state.resize(std::uint64_t{1} << qubits);
        for (std::size_t i = 0; i < state.size(); ++i)
            state[i] = {weight * (1.0 + 0.25 * static_cast<double>(i % 5)), weight * 0.5};
    }
    return state;
}

void stream_pass(StateVector &amps, double factor, int threads)
{
    double *a = reinterpret_cast<double *>(amps.data());
    const auto length = static_cast<std::int64_t>(2 * amps.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < length; ++i)
        a[i] *= factor;
}

// Alternating factors keep the values where they are.
double next_factor(std::int64_t i) { return (i & 1) ? 0.5 : 2.0; }

enum class Terms { z1, xy1, xylow1, mix16 };
enum class Operation { expval, apply };

PauliOperator operator_of(Terms terms)
{
    switch (terms) {
    case Terms::z1: return PauliOperator::from_terms({{"Z0 Z3 Z12 Z19", 0.5}});
    case Terms::xy1: return PauliOperator::from_terms({{"X8 Y13 Z2 X19", 0.5}});
    case Terms::xylow1: return PauliOperator::from_terms({{"X0 Y13 Z2 X19", 0.5}});
    case Terms::mix16:
    default:
        return PauliOperator::from_terms({{"Z0", 0.1},          {"Z1 Z2", 0.2},         {"Z5 Z19", 0.3},
                                          {"Z3 Z4 Z10 Z15", 0.4}, {"Z7", 0.5},            {"Z11 Z12", 0.6},
                                          {"Z0 Z19", 0.7},       {"Z8 Z9", 0.8},         {"X0 X1", 0.9},
                                          {"Y0 Y1", 1.0},        {"X4 Y5 Z6", 1.1},      {"X10 X11", 1.2},
                                          {"Y12 Y13", 1.3},      {"X18 X19", 1.4},       {"Y2 Z3 Z4 X6", 1.5},
                                          {"X7 Y19 Z0", 1.6}});
    }
}

double median(std::vector<double> &v)
{
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void run_case(benchmark::State &bm, Operation operation, Terms terms, std::uint64_t qubits)
{
    const int threads = omp_get_max_threads();
    StateVector &state = state_of(qubits);
    const PauliOperator op = operator_of(terms);
    const auto term_count = static_cast<double>(op.size());
    StateVector out;
    double sink = 0;
    auto apply = [&] {
        if (operation == Operation::expval) {
            for (const auto &entry : op.terms())
                sink += expval_pauli_term(state, entry.second, static_cast<std::uint64_t>(threads), 1.0);
        } else {
            apply_hamiltonian(state, op, out); // sized by the first call, then accumulating
        }
    };
    apply(); // warm the thread team, the caches and the output's pages

    // Kernel and reference passes alternate, so all meet the same machine; ratios are
    // taken between medians, which a descheduled thread cannot drag far. The second
    // pass runs on the kernel's own thread count: it tells the thread rule's share.
    const int kernel_threads =
        operation == Operation::expval ? threads : static_cast<int>(kernel_thread_count(state.size()));
    std::vector<double> kernel, stream, stream_same;
    std::int64_t pass = 0;
    for (auto _ : bm) {
        const auto start = Clock::now();
        apply();
        const auto middle = Clock::now();
        stream_pass(state, next_factor(pass++), threads);
        const auto end = Clock::now();
        stream_pass(state, next_factor(pass++), kernel_threads);
        const auto last = Clock::now();
        kernel.push_back(std::chrono::duration<double>(middle - start).count());
        stream.push_back(std::chrono::duration<double>(end - middle).count());
        stream_same.push_back(std::chrono::duration<double>(last - end).count());
        bm.SetIterationTime(kernel.back());
    }
    benchmark::DoNotOptimize(sink);
    const double per_term = median(kernel) / term_count, stream_median = median(stream);
    bm.counters["x_stream"] = per_term / stream_median;
    bm.counters["x_stream_same_threads"] = per_term / median(stream_same);
    bm.counters["kernel_threads"] = kernel_threads;
    bm.counters["term_ms"] = per_term * 1e3;
    bm.counters["stream_ms"] = stream_median * 1e3;
    bm.SetBytesProcessed(bm.iterations() * static_cast<std::int64_t>(term_count) *
                         static_cast<std::int64_t>(sizeof(std::complex<double>) << qubits));
}

void register_cases()
{
    const struct {
        Terms terms;
        const char *name;
    } term_sets[] = {{Terms::z1, "z1"}, {Terms::xy1, "xy1"}, {Terms::xylow1, "xylow1"}, {Terms::mix16, "mix16"}};
    for (auto operation : {Operation::expval, Operation::apply})
        for (const auto &set : term_sets)
            for (std::uint64_t qubits : {20u, 24u}) {
                const std::string name = std::string(operation == Operation::expval ? "expval/" : "apply/") +
                                         set.name + "/q" + std::to_string(qubits);
                benchmark::RegisterBenchmark(name.c_str(), run_case, operation, set.terms, qubits)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.5);
            }
}

const bool registered = (register_cases(), true);

} // namespace
