#pragma once

// The AVX2/FMA kernels for dense gates on three, four and five targets. Their source
// is compiled with -mavx2 -mfma, so this interface stays free of Eigen and of any
// other header whose inline code would then exist in two instruction-set variants:
// only raw pointers and integers cross it. Call it only when the processor has AVX2
// and FMA (cpu_supports_avx2_fma).

#include <cstdint>

namespace Hexlume {

/// Applies a dense 2^k x 2^k matrix, k = `target_count` in 3 .. 5, to the state
/// `amplitudes` (2^`qubits_num` complex numbers as interleaved real and imaginary
/// parts) in place.
///
/// `matrix` holds 4^k complex numbers, interleaved, row-major. Bit i of a row or column
/// index belongs to `targets[i]` as listed; the targets are distinct and below
/// `qubits_num`, and `targets` itself is only read. With `dagger` the conjugate
/// transpose is applied. Runs on kernel_thread_count(2^(qubits_num - k)) threads;
/// with `serial`, only on the calling thread (for callers already inside a team).
///
/// With `work_between_looks` above 0 (not with `serial`), the loop runs on a call's
/// team (run_shares_on_a_team), and each thread counts its work (count_kernel_work,
/// 2^(k-1) per amplitude) and passes a team safe point after about that much of it.
/// Returns true when a stop ended the loop, with the gate applied to some groups
/// only; the caller throws OperationCancelled. Without looks it returns false.
bool apply_multi_gate_avx2(double *amplitudes, std::uint64_t qubits_num, const std::uint64_t *targets,
                           unsigned target_count, const double *matrix, bool dagger, bool serial = false,
                           std::uint64_t work_between_looks = 0);

} // namespace Hexlume
