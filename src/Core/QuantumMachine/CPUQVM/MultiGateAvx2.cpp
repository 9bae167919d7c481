// Dense gates on three, four and five targets with AVX2 and FMA (compiled with
// -mavx2 -mfma; see MultiGateAvx2.h for what may be included here).
//
// The state is read and written in runs of four consecutive amplitudes, as two
// unaligned 256-bit accesses at state index T and T + 2. Which groups such a run holds
// depends on whether qubits 0 and 1 are targets, and that decides the arrangement:
//
//   one-group   both are targets:        four local amplitudes of one group;
//   two-group   exactly one is a target: two local amplitudes of each of two groups;
//   four-group  neither is a target:     the same local amplitude of four groups.
//
// A kernel call handles one (two for three targets), two or four groups: it gathers
// all of their amplitudes, then computes and stores every row. Each lane of a result
// holds one (group, row) pair, so every lane does useful work in all three
// arrangements: the one-group kernel multiplies a broadcast amplitude by four rows of
// a matrix column, the two-group kernel a pair of rows by the amplitudes of two
// groups, the four-group kernel a broadcast matrix entry by the amplitudes of four
// groups. Whatever the arrangement and
// lane, an output element is the sum over columns e, in ascending order, of
// m(r, e) * a_e with the same sequence of multiplies and fused multiply-adds, so results
// depend neither on the thread count nor on which groups share a call.

#include "MultiGateAvx2.h"

#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/ThreadBudget.h"

#include <cstdint>

#include <immintrin.h>
namespace Hexlume {

// Declared in Cancellation.h, whose inline code (std::atomic, std::chrono) must not
// be compiled here: the team's stop flag below uses the __atomic builtins instead.
bool team_stop_point(std::uint64_t work);
void count_kernel_work(std::uint64_t work);

namespace {

// Everything in this file except the entry point has internal linkage, and nothing
// here instantiates a library template: code built for AVX2 must never be the copy
// the linker keeps of an inline function that the other files use too.

using u64 = std::uint64_t;

enum class Arrangement {
    one_group,
    two_group_bit0, // qubit 0 is a target, qubit 1 is free: the groups are b and b + 2
    two_group_bit1, // qubit 1 is a target, qubit 0 is free: the groups are b and b + 1
    four_group,
};

/// What all kernel calls of one gate share, read-only.
template <unsigned K>
struct LocalGate {
    static constexpr unsigned D = 1u << K;
    // The matrix with its bits in ascending-target order and the dagger applied, split
    // into real and imaginary parts and stored column by column: entry (r, e) at
    // e * D + slot(r). slot(r) = r, except in the one-group arrangement, which swaps rows
    // 1 and 2 of every block of four so that a column block loads in its result lane order.
    alignas(32) double re[D * D];
    alignas(32) double im[D * D];
    /// Offset of local index j from its group's base index.
    u64 offset[D];
    /// The targets in ascending order.
    u64 sorted[K];
};

/// A vector of four complex numbers in split form.
struct Split {
    __m256d re, im;
};

// acc = a * m, and acc += a * m, for four complex lanes. The order of the four roundings
// is the same everywhere in this file.
inline void multiply(Split &acc, __m256d a_re, __m256d a_im, __m256d m_re, __m256d m_im)
{
    acc.re = _mm256_mul_pd(a_re, m_re);
    acc.im = _mm256_mul_pd(a_re, m_im);
    acc.re = _mm256_fnmadd_pd(a_im, m_im, acc.re);
    acc.im = _mm256_fmadd_pd(a_im, m_re, acc.im);
}

inline void multiply_add(Split &acc, __m256d a_re, __m256d a_im, __m256d m_re, __m256d m_im)
{
    acc.re = _mm256_fmadd_pd(a_re, m_re, acc.re);
    acc.im = _mm256_fmadd_pd(a_re, m_im, acc.im);
    acc.re = _mm256_fnmadd_pd(a_im, m_im, acc.re);
    acc.im = _mm256_fmadd_pd(a_im, m_re, acc.im);
}

/// Writes lanes (0, 2) to p[0 .. 3] and lanes (1, 3) to p[4 .. 7] as interleaved pairs.
inline void store_interleaved(double *p, const Split &v)
{
    _mm256_storeu_pd(p, _mm256_unpacklo_pd(v.re, v.im));
    _mm256_storeu_pd(p + 4, _mm256_unpackhi_pd(v.re, v.im));
}

inline __m256d broadcast_pair(const double *p)
{
    return _mm256_broadcast_pd(reinterpret_cast<const __m128d *>(p));
}

/// Qubits 0 and 1 are targets: local amplitudes 4q .. 4q + 3 of a group are consecutive
/// in the state. Each result vector holds rows 4q, 4q + 2, 4q + 1, 4q + 3 of one group.
/// G groups per call: with three targets one group has only two result vectors, too few
/// independent sums to keep the multiply-add units busy, so two groups share a call.
template <unsigned K, unsigned G>
void nq_gate_avx2_one_group(const LocalGate<K> &g, const u64 (&bases)[G], double *amplitudes)
{
    constexpr unsigned D = LocalGate<K>::D;
    constexpr unsigned blocks = D / 4;          // result vectors per group
    constexpr unsigned S = G * blocks;          // result vectors per call
    constexpr unsigned R = S < 4 ? S : 4;       // result vectors computed together
    alignas(32) double a[G][2 * D];             // the groups' amplitudes, interleaved
    for (unsigned h = 0; h < G; ++h) {
        for (unsigned j = 0; j < D; j += 4) {
            const double *p = amplitudes + 2 * (bases[h] + g.offset[j]);
            _mm256_store_pd(a[h] + 2 * j, _mm256_loadu_pd(p));
            _mm256_store_pd(a[h] + 2 * j + 4, _mm256_loadu_pd(p + 4));
        }
    }
    for (unsigned s = 0; s < S; s += R) {
        Split acc[R];
        for (unsigned i = 0; i < R; ++i) {
            const double *x = a[(s + i) / blocks];
            const unsigned q = (s + i) % blocks;
            multiply(acc[i], _mm256_broadcast_sd(x), _mm256_broadcast_sd(x + 1), _mm256_load_pd(g.re + 4 * q),
                     _mm256_load_pd(g.im + 4 * q));
        }
        for (unsigned e = 1; e < D; ++e) {
            const double *m_re = g.re + e * D, *m_im = g.im + e * D;
            for (unsigned i = 0; i < R; ++i) {
                const double *x = a[(s + i) / blocks] + 2 * e;
                const unsigned q = (s + i) % blocks;
                multiply_add(acc[i], _mm256_broadcast_sd(x), _mm256_broadcast_sd(x + 1),
                             _mm256_load_pd(m_re + 4 * q), _mm256_load_pd(m_im + 4 * q));
            }
        }
        for (unsigned i = 0; i < R; ++i) {
            const unsigned q = (s + i) % blocks;
            store_interleaved(amplitudes + 2 * (bases[(s + i) / blocks] + g.offset[4 * q]), acc[i]);
        }
    }
}

/// Exactly one of qubits 0 and 1 is a target; the call handles groups g0 and g1. Each
/// result vector holds rows r and r + 1 (r even) of g0, then the same rows of g1.
template <unsigned K, bool Bit0Target>
void nq_gate_avx2_two_group(const LocalGate<K> &g, u64 base, double *amplitudes)
{
    constexpr unsigned D = LocalGate<K>::D;
    constexpr unsigned R = 4; // D / 2 result vectors, at least 4
    // Column e as lanes (g0, g0, g1, g1).
    __m256d a_re[D], a_im[D];
    for (unsigned j = 0; j < D; j += 2) {
        const double *p = amplitudes + 2 * (base + g.offset[j]);
        const __m256d x = _mm256_loadu_pd(p), y = _mm256_loadu_pd(p + 4);
        __m256d even, odd; // (g0, g1) of local amplitudes j and j + 1
        if constexpr (Bit0Target) {
            // x = (g0 j, g0 j+1), y = (g1 j, g1 j+1)
            even = _mm256_permute2f128_pd(x, y, 0x20);
            odd = _mm256_permute2f128_pd(x, y, 0x31);
        } else {
            // x = (g0 j, g1 j), y = (g0 j+1, g1 j+1)
            even = x;
            odd = y;
        }
        a_re[j] = _mm256_unpacklo_pd(even, even);
        a_im[j] = _mm256_unpackhi_pd(even, even);
        a_re[j + 1] = _mm256_unpacklo_pd(odd, odd);
        a_im[j + 1] = _mm256_unpackhi_pd(odd, odd);
    }
    for (unsigned o = 0; o < D / 2; o += R) {
        Split acc[R];
        for (unsigned i = 0; i < R; ++i)
            multiply(acc[i], a_re[0], a_im[0], broadcast_pair(g.re + 2 * (o + i)),
                     broadcast_pair(g.im + 2 * (o + i)));
        for (unsigned e = 1; e < D; ++e) {
            const double *m_re = g.re + e * D, *m_im = g.im + e * D;
            for (unsigned i = 0; i < R; ++i)
                multiply_add(acc[i], a_re[e], a_im[e], broadcast_pair(m_re + 2 * (o + i)),
                             broadcast_pair(m_im + 2 * (o + i)));
        }
        for (unsigned i = 0; i < R; ++i) {
            double *p = amplitudes + 2 * (base + g.offset[2 * (o + i)]);
            const __m256d rows_r = _mm256_unpacklo_pd(acc[i].re, acc[i].im);  // (g0 r, g1 r)
            const __m256d rows_r1 = _mm256_unpackhi_pd(acc[i].re, acc[i].im); // (g0 r+1, g1 r+1)
            if constexpr (Bit0Target) {
                _mm256_storeu_pd(p, _mm256_permute2f128_pd(rows_r, rows_r1, 0x20));
                _mm256_storeu_pd(p + 4, _mm256_permute2f128_pd(rows_r, rows_r1, 0x31));
            } else {
                _mm256_storeu_pd(p, rows_r);
                _mm256_storeu_pd(p + 4, rows_r1);
            }
        }
    }
}

/// Neither qubit 0 nor 1 is a target: groups b .. b + 3, one per lane (in the order
/// 0, 2, 1, 3 that splitting a run of four yields, undone again by the store).
template <unsigned K>
void nq_gate_avx2_four_group(const LocalGate<K> &g, u64 base, double *amplitudes)
{
    constexpr unsigned D = LocalGate<K>::D;
    constexpr unsigned R = 4; // rows computed together
    __m256d a_re[D], a_im[D];
    for (unsigned e = 0; e < D; ++e) {
        const double *p = amplitudes + 2 * (base + g.offset[e]);
        const __m256d x = _mm256_loadu_pd(p), y = _mm256_loadu_pd(p + 4);
        a_re[e] = _mm256_unpacklo_pd(x, y);
        a_im[e] = _mm256_unpackhi_pd(x, y);
    }
    for (unsigned r = 0; r < D; r += R) {
        Split acc[R];
        for (unsigned i = 0; i < R; ++i)
            multiply(acc[i], a_re[0], a_im[0], _mm256_broadcast_sd(g.re + r + i), _mm256_broadcast_sd(g.im + r + i));
        for (unsigned e = 1; e < D; ++e) {
            const double *m_re = g.re + e * D, *m_im = g.im + e * D;
            for (unsigned i = 0; i < R; ++i)
                multiply_add(acc[i], a_re[e], a_im[e], _mm256_broadcast_sd(m_re + r + i),
                             _mm256_broadcast_sd(m_im + r + i));
        }
        for (unsigned i = 0; i < R; ++i)
            store_interleaved(amplitudes + 2 * (base + g.offset[r + i]), acc[i]);
    }
}

/// Group index -> base index: a zero bit inserted at every target, lowest first.
template <unsigned K>
inline u64 base_index(u64 group, const u64 (&sorted)[K])
{
    for (unsigned i = 0; i < K; ++i) {
        const u64 t = sorted[i];
        group = ((group >> t) << (t + 1)) | (group & ((u64{1} << t) - 1));
    }
    return group;
}

/// Sorts the targets, fixes the arrangement, and fills the offsets and the matrix.
template <unsigned K>
Arrangement prepare(LocalGate<K> &g, const u64 *targets, const double *matrix, bool dagger)
{
    constexpr unsigned D = LocalGate<K>::D;
    unsigned listed_at[K]; // position in the caller's list of the i-th smallest target
    for (unsigned i = 0; i < K; ++i) {
        u64 t = targets[i];
        unsigned at = i, j = i;
        for (; j > 0 && g.sorted[j - 1] > t; --j) {
            g.sorted[j] = g.sorted[j - 1];
            listed_at[j] = listed_at[j - 1];
        }
        g.sorted[j] = t;
        listed_at[j] = at;
    }

    Arrangement arrangement;
    if (g.sorted[1] == 1)
        arrangement = Arrangement::one_group;
    else if (g.sorted[0] >= 2)
        arrangement = Arrangement::four_group;
    else if (g.sorted[0] == 0)
        arrangement = Arrangement::two_group_bit0;
    else
        arrangement = Arrangement::two_group_bit1;

    // Local index with bit i on the i-th smallest target -> the caller's index.
    unsigned listed[D];
    for (unsigned j = 0; j < D; ++j) {
        unsigned index = 0;
        u64 offset = 0;
        for (unsigned i = 0; i < K; ++i) {
            if ((j >> i) & 1u) {
                index |= 1u << listed_at[i];
                offset += u64{1} << g.sorted[i];
            }
        }
        listed[j] = index;
        g.offset[j] = offset;
    }

    const bool swap_rows_1_2 = arrangement == Arrangement::one_group;
    for (unsigned r = 0; r < D; ++r) {
        unsigned slot = r;
        if (swap_rows_1_2 && ((r & 3u) == 1u || (r & 3u) == 2u))
            slot = r ^ 3u;
        for (unsigned e = 0; e < D; ++e) {
            const unsigned row = listed[r], col = listed[e];
            if (dagger) {
                const double *m = matrix + 2 * (u64{col} * D + row);
                g.re[e * D + slot] = m[0];
                g.im[e * D + slot] = -m[1];
            } else {
                const double *m = matrix + 2 * (u64{row} * D + col);
                g.re[e * D + slot] = m[0];
                g.im[e * D + slot] = m[1];
            }
        }
    }
    return arrangement;
}

/// Groups a kernel call handles; G is the number of one-group groups per call.
template <Arrangement A, unsigned G>
constexpr u64 kStep = A == Arrangement::one_group ? G : A == Arrangement::four_group ? 4 : 2;

/// The kernel call on the groups from `first` on.
template <unsigned K, Arrangement A, unsigned G>
inline void call_at(const LocalGate<K> &g, u64 first, double *amplitudes)
{
    if constexpr (A == Arrangement::one_group) {
        u64 bases[G];
        for (unsigned h = 0; h < G; ++h)
            bases[h] = base_index(first + h, g.sorted);
        nq_gate_avx2_one_group<K, G>(g, bases, amplitudes);
    } else if constexpr (A == Arrangement::two_group_bit0) {
        nq_gate_avx2_two_group<K, true>(g, base_index(first, g.sorted), amplitudes);
    } else if constexpr (A == Arrangement::two_group_bit1) {
        nq_gate_avx2_two_group<K, false>(g, base_index(first, g.sorted), amplitudes);
    } else {
        nq_gate_avx2_four_group(g, base_index(first, g.sorted), amplitudes);
    }
}

/// The loop of run with looks (see apply_multi_gate_avx2), apart so that the loop
/// without them stays as lean as it was. Returns true when stopped.
template <unsigned K, Arrangement A, unsigned G>
__attribute__((noinline)) bool run_with_looks(const LocalGate<K> &g, u64 calls, unsigned threads,
                                              double *amplitudes, u64 work_between_looks)
{
    constexpr u64 step = kStep<A, G>;
    // A gate on five targets of a large state takes a good part of a second: each
    // thread looks after a chunk of calls, and a stop ends every thread's share at
    // its next chunk.
    constexpr u64 call_work = step * LocalGate<K>::D * LocalGate<K>::D / 2;
    const u64 chunk = work_between_looks > call_work ? work_between_looks / call_work : 1;
    bool stopped = false;
    run_shares_on_a_team(threads, calls, [&](u64 first, u64 last, unsigned) {
        for (u64 c = first; c < last;) {
            const u64 end = last - c > chunk ? c + chunk : last;
            const u64 work = (end - c) * call_work;
            for (; c < end; ++c)
                call_at<K, A, G>(g, c * step, amplitudes);
            count_kernel_work(work);
            if (team_stop_point(work))
                __atomic_store_n(&stopped, true, __ATOMIC_RELAXED);
            if (__atomic_load_n(&stopped, __ATOMIC_RELAXED))
                return;
        }
    });
    return stopped;
}

/// The parallel loop over kernel calls; G is the number of one-group groups per call.
/// With `work_between_looks`, see apply_multi_gate_avx2; returns true when stopped.
template <unsigned K, Arrangement A, unsigned G = 1>
bool run(const LocalGate<K> &g, u64 groups, double *amplitudes, bool serial, u64 work_between_looks)
{
    constexpr u64 step = kStep<A, G>;
    const u64 calls = groups / step;
    const unsigned threads = serial ? 1 : kernel_thread_count(groups);
    if (!serial && work_between_looks > 0)
        return run_with_looks<K, A, G>(g, calls, threads, amplitudes, work_between_looks);
    run_shares(threads, calls, [&](u64 first, u64 last, unsigned) {
        for (u64 c = first; c < last; ++c)
            call_at<K, A, G>(g, c * step, amplitudes);
    });
    return false;
}

template <unsigned K>
bool apply_nq_gate_avx2(double *amplitudes, u64 qubits_num, const u64 *targets, const double *matrix, bool dagger,
                        bool serial, u64 looks)
{
    LocalGate<K> g;
    const Arrangement arrangement = prepare(g, targets, matrix, dagger);
    // A power of two; the two- and four-group arrangements leave the lowest one or two
    // bits of the group index free, so it is a multiple of their loop step.
    const u64 groups = u64{1} << (qubits_num - K);
    switch (arrangement) {
    case Arrangement::one_group:
        if (K == 3 && groups >= 2) // two groups per call, see nq_gate_avx2_one_group
            return run<K, Arrangement::one_group, 2>(g, groups, amplitudes, serial, looks);
        return run<K, Arrangement::one_group>(g, groups, amplitudes, serial, looks);
    case Arrangement::two_group_bit0: return run<K, Arrangement::two_group_bit0>(g, groups, amplitudes, serial, looks);
    case Arrangement::two_group_bit1: return run<K, Arrangement::two_group_bit1>(g, groups, amplitudes, serial, looks);
    case Arrangement::four_group: return run<K, Arrangement::four_group>(g, groups, amplitudes, serial, looks);
    }
    return false;
}

} // namespace

bool apply_multi_gate_avx2(double *amplitudes, std::uint64_t qubits_num, const std::uint64_t *targets,
                           unsigned target_count, const double *matrix, bool dagger, bool serial,
                           std::uint64_t work_between_looks)
{
    switch (target_count) {
    case 3: return apply_nq_gate_avx2<3>(amplitudes, qubits_num, targets, matrix, dagger, serial, work_between_looks);
    case 4: return apply_nq_gate_avx2<4>(amplitudes, qubits_num, targets, matrix, dagger, serial, work_between_looks);
    case 5: return apply_nq_gate_avx2<5>(amplitudes, qubits_num, targets, matrix, dagger, serial, work_between_looks);
    default: return false;
    }
}

} // namespace Hexlume
