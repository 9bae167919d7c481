// QStateCPU::apply_multi_gate: a dense 2^k x 2^k matrix on k targets, no controls.
//
// Every path reads the matrix the same way: bit i of a row or column index belongs to
// targets[i] as the caller listed them, the first listed target being the lowest bit
// (the order of an ORACLE gate's own matrix). Three, four and five targets go to the
// AVX2/FMA kernels when the processor has them, else to the plain kernels; any other
// count takes the general path below. The vector and general paths work on the targets
// in ascending order, so they permute the matrix's rows and columns once per call; the
// caller's list is never reordered.

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "GateKernels.h"
#include "GateRuns.h"
#include "MultiGateAvx2.h"

namespace Hexlume {

namespace {

using Amplitude = std::complex<double>;

std::atomic<bool> vector_kernels_enabled{true};

/// Throws std::runtime_error before anything is touched unless the targets are
/// distinct qubits of the register and the matrix is 2^k x 2^k (which also keeps 4^k
/// countable). The state's own size comes last, so the argument checks stand for any
/// register size.
void check_arguments(const std::vector<Amplitude> &amplitudes, std::uint64_t qubits_num,
                     const StateQubits &targets, const FlatMatrix &matrix)
{
    if (qubits_num >= 64)
        check_state_layout(qubits_num, amplitudes.size());
    if (targets.empty())
        throw std::runtime_error("QStateCPU::apply_multi_gate: no target qubits.");
    check_gate_qubits(qubits_num, targets, {});
    check_matrix_size(matrix, targets.size());
    check_state_layout(qubits_num, amplitudes.size());
}

/// Any number of targets: the matrix in ascending-target order in a dense array, then
/// per group a gather of its D amplitudes and D row products.
void apply_general(Amplitude *amplitudes, std::uint64_t qubits_num, const StateQubits &targets,
                   const FlatMatrix &matrix, bool dagger)
{
    const std::size_t k = targets.size();
    const std::uint64_t D = std::uint64_t{1} << k;

    // (target, position in the caller's list), ascending by target.
    std::vector<std::pair<std::uint64_t, std::size_t>> order(k);
    for (std::size_t i = 0; i < k; ++i)
        order[i] = {targets[i], i};
    std::sort(order.begin(), order.end());

    // For a local index with bit i on the i-th smallest target: the caller's index and
    // the offset from the group's base index.
    std::vector<std::uint64_t> listed(D), offset(D);
    for (std::uint64_t j = 0; j < D; ++j) {
        std::uint64_t index = 0, off = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if ((j >> i) & 1u) {
                index |= std::uint64_t{1} << order[i].second;
                off += std::uint64_t{1} << order[i].first;
            }
        }
        listed[j] = index;
        offset[j] = off;
    }

    std::vector<Amplitude> local(D * D); // row-major; may throw std::bad_alloc, state untouched
    for (std::uint64_t r = 0; r < D; ++r) {
        for (std::uint64_t e = 0; e < D; ++e) {
            local[r * D + e] = dagger ? std::conj(matrix[listed[e] * D + listed[r]])
                                      : matrix[listed[r] * D + listed[e]];
        }
    }

    std::uint64_t sorted[64];
    for (std::size_t i = 0; i < k; ++i)
        sorted[i] = order[i].first;

    const std::uint64_t groups = std::uint64_t{1} << (qubits_num - k);
    const unsigned threads = std::max(1u, kernel_thread_count(groups));
    // One gather buffer per thread, allocated here so nothing in the parallel region throws.
    std::vector<Amplitude> gathered(std::uint64_t{threads} * D);

    // A group's work is its D amplitudes times D / 2, as for every kernel.
    const std::uint64_t group_work = D * D / 2;
    const auto share = [&](std::uint64_t first, std::uint64_t last, unsigned slot) {
        Amplitude *v = gathered.data() + std::uint64_t{slot} * D;
        for (std::uint64_t g = first; g < last; ++g) {
            std::uint64_t base = g;
            for (std::size_t i = 0; i < k; ++i) {
                const std::uint64_t t = sorted[i];
                base = ((base >> t) << (t + 1)) | (base & ((std::uint64_t{1} << t) - 1));
            }
            for (std::uint64_t j = 0; j < D; ++j)
                v[j] = amplitudes[base + offset[j]];
            for (std::uint64_t r = 0; r < D; ++r) {
                const Amplitude *row = local.data() + r * D;
                double re = 0, im = 0;
                for (std::uint64_t e = 0; e < D; ++e) {
                    re += row[e].real() * v[e].real() - row[e].imag() * v[e].imag();
                    im += row[e].real() * v[e].imag() + row[e].imag() * v[e].real();
                }
                amplitudes[base + offset[r]] = Amplitude(re, im);
            }
        }
    };
    // A gate on ten qubits of a large state takes seconds: it looks for a stop
    // between chunks of its groups (a group each, on many targets), and the run
    // it belongs to ends after the loop.
    if (loop_wants_looks(groups, group_work)) {
        run_shares_with_looks(threads, groups, group_work, share);
        return;
    }
    count_kernel_work(groups * group_work);
    run_shares(threads, groups, share);
}

} // namespace

bool cpu_supports_avx2_fma()
{
    // libgcc's test also requires the operating system to save the YMM registers.
    static const bool supported = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
        return false;
#endif
    }();
    return supported;
}

void set_vector_kernels_enabled(bool enabled) { vector_kernels_enabled.store(enabled); }

bool multi_gate_uses_vector_kernels(std::size_t target_count)
{
    return target_count >= 3 && target_count <= 5 && vector_kernels_enabled.load() && cpu_supports_avx2_fma();
}

template <typename T>
void QStateCPU<T>::apply_multi_gate(const StateQubits &targets, const FlatMatrix &matrix, bool dagger)
{
    check_arguments(amplitudes, qubits_num, targets, matrix);
    const std::size_t k = targets.size();
    if (k < 3 || k > 5) {
        apply_general(amplitudes.data(), qubits_num, targets, matrix, dagger);
        return;
    }
    const bool vector = multi_gate_uses_vector_kernels(k);
    const std::uint64_t cost = std::uint64_t{1} << (k - 1);
    if (vector && work_wants_looks(qubits_num, cost) && stop_may_throw_here()) {
        // A gate of more than a few ms of work looks for a stop as it goes, and a
        // stop ends the run it belongs to, as on more targets. Where a stop may
        // not leave by an exception, the gate runs as a plain loop.
        if (apply_multi_gate_avx2(reinterpret_cast<double *>(amplitudes.data()), qubits_num, targets.data(),
                                  static_cast<unsigned>(k), reinterpret_cast<const double *>(matrix.data()), dagger,
                                  false, kWorkBetweenLooks))
            throw OperationCancelled();
        return;
    }
    if (vector) {
        count_kernel_work((std::uint64_t{1} << std::min<std::uint64_t>(qubits_num, 40)) * cost);
        // std::complex<double> is laid out as double[2].
        apply_multi_gate_avx2(reinterpret_cast<double *>(amplitudes.data()), qubits_num, targets.data(),
                              static_cast<unsigned>(k), reinterpret_cast<const double *>(matrix.data()), dagger);
        return;
    }
    // The plain kernels count their work, and on a large state look for a stop as
    // they go. Never destroyed: a call still running at exit goes on reading it.
    static const StateQubits &no_controls = *new StateQubits;
    switch (k) {
    case 3: return apply_three_qubit_matrix(targets, matrix, dagger, no_controls);
    case 4: return apply_four_qubit_matrix(targets, matrix, dagger, no_controls);
    default: return apply_five_qubit_matrix(targets, matrix, dagger, no_controls);
    }
}

// The class is instantiated in QStateCPU.cpp, which does not define this member; its
// one instantiation is this one.
template void QStateCPU<double>::apply_multi_gate(const StateQubits &, const FlatMatrix &, bool);

} // namespace Hexlume
