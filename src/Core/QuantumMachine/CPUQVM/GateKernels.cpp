// Gate dispatch and the kernels behind it. Every kernel walks only the groups whose
// control bits are 1 (controls enter the walk as fixed bits, so skipped groups cost
// nothing), and a controlled two-qubit type is the one-qubit kernel of its target
// with the first qubit as one more control. Complex products are written out on
// (real, imaginary) vectors: std::complex's operator* calls a slow routine to handle
// NaN. The library builds in ISO mode, so nothing is contracted into fused
// multiply-adds and every path, vector width and thread count rounds the same way.

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/Utilities/ComplexLanes.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "GateKernels.h"
#include "MultiGateAvx2.h"

namespace Hexlume {

void check_state_layout(std::uint64_t qubits_num, std::size_t amplitude_count)
{
    if (qubits_num >= 64 || amplitude_count != (std::uint64_t{1} << qubits_num))
        throw std::runtime_error("QStateCPU: the state holds " + std::to_string(amplitude_count) +
                                 " amplitudes, not 2^" + std::to_string(qubits_num) +
                                 "; call init_state or set_init_state first.");
}

namespace {

template <class Qubits>
void check_in_range(std::uint64_t qubits_num, const Qubits &qubits)
{
    for (std::uint64_t q : qubits)
        if (q >= qubits_num)
            throw std::runtime_error("qubit " + std::to_string(q) + " is out of range for a state of " +
                                     std::to_string(qubits_num) + " qubits.");
}

/// Targets and controls below qubits_num, no qubit twice. Any list of targets:
/// the one- and two-target kernels pass theirs without building a vector.
template <class Targets>
void check_distinct_gate_qubits(std::uint64_t qubits_num, const Targets &targets, const StateQubits &controls)
{
    check_in_range(qubits_num, targets);
    check_in_range(qubits_num, controls);
    std::uint64_t control_mask = 0, target_mask = 0;
    for (std::uint64_t c : controls)
        control_mask |= std::uint64_t{1} << c;
    for (std::uint64_t t : targets) {
        const std::uint64_t bit = std::uint64_t{1} << t;
        if ((target_mask | control_mask) & bit)
            throw std::runtime_error("Repeated qubit positions found.");
        target_mask |= bit;
    }
}

void check_few_targets(std::uint64_t qubits_num, std::initializer_list<std::uint64_t> targets,
                       const StateQubits &controls)
{
    check_distinct_gate_qubits(qubits_num, targets, controls);
}

} // namespace

void check_qubits_in_range(std::uint64_t qubits_num, const StateQubits &qubits) { check_in_range(qubits_num, qubits); }

void check_gate_qubits(std::uint64_t qubits_num, const StateQubits &targets, const StateQubits &controls)
{
    check_distinct_gate_qubits(qubits_num, targets, controls);
}

void check_matrix_size(const FlatMatrix &matrix, std::size_t target_count)
{
    if (target_count < 32 && matrix.size() == std::size_t{1} << (2 * target_count))
        return;
    throw std::runtime_error("QStateCPU: a gate on " + std::to_string(target_count) +
                             " qubits needs a matrix of 4^" + std::to_string(target_count) + " entries, not " +
                             std::to_string(matrix.size()) + ".");
}

namespace {

using Complex = std::complex<double>;

// 1/sqrt(2) as the nearest double, not 1/std::sqrt(2.0), which is one ulp lower.
constexpr double kSqrtHalf = 0.7071067811865476;

std::uint64_t mask_of(const StateQubits &qubits)
{
    std::uint64_t mask = 0;
    for (std::uint64_t q : qubits)
        mask |= std::uint64_t{1} << q;
    return mask;
}

struct Entry {
    double re, im;
};

Entry entry(const Complex &c) { return {c.real(), c.imag()}; }
Entry conj(const Entry &e) { return {e.re, -e.im}; }

// A loop over the state: the group layout, its thread count and the amplitudes as
// interleaved doubles (real, imaginary), the layout std::complex guarantees.
// group_work is the work of a group in the units of cancellation_point: its 2^k
// amplitudes times 2^(k-1) for k targets. A sweep over a block of a gate run has
// none: the run counts and looks for it, and a block must not throw.
struct Sweep {
    double *a;
    GroupLayout groups;
    unsigned threads;
    std::uint64_t qubits;
    std::uint64_t group_work;
};

Sweep make_sweep(Complex *amps, std::uint64_t qubits_num, std::uint64_t fixed, std::uint64_t set,
                 std::uint64_t loop_length)
{
    const auto k = static_cast<unsigned>(__builtin_popcountll(fixed & ~set));
    return {reinterpret_cast<double *>(amps), group_layout(qubits_num, fixed, set),
            kernel_thread_count(loop_length), qubits_num, (std::uint64_t{1} << k) << (k - 1)};
}

// Every loop of a kernel over its sweep: share(first, last, slot) over items
// 0 .. count-1, an item being 1/count of the sweep's groups (a group, a block of
// groups, a pair of groups). A loop of more work than kWorkWithoutLooks, where a
// stop may leave, runs in chunks that count their work and look for a stop (a pass
// over 2^28 amplitudes takes a good part of a second); a stop is thrown after it
// as OperationCancelled. Chunks split shares at item boundaries only, and every
// item's arithmetic is its own, so the bits are those of one plain pass. Other
// loops count their work up front and run as before.
template <class ShareBody>
void sweep_shares(const Sweep &s, std::uint64_t count, const ShareBody &share)
{
    if (s.group_work != 0) {
        const std::uint64_t item_work = s.group_work * (s.groups.count / count);
        if (loop_wants_looks(count, item_work)) {
            run_shares_with_looks(s.threads, count, item_work, share);
            return;
        }
        count_kernel_work(count * item_work);
    }
    // A serial sweep (a block of a gate run, inside its team) opens no region.
    if (s.threads <= 1 || count < 2) {
        share(std::uint64_t{0}, count, 0u);
        return;
    }
    run_shares(s.threads, count, share);
}

// body(base, n) over the groups of `g`, the sweep's groups or its blocks (see
// walk_groups), as sweep_shares walks them.
template <class Body>
void sweep_groups(const Sweep &s, const GroupLayout &g, Body body)
{
    sweep_shares(s, g.count,
                 [&](std::uint64_t first, std::uint64_t last, unsigned) { walk_groups(g, first, last, body); });
}

// Requests the cache line 2 KiB past p. The loops here do more work per
// byte than a plain stream, and the hardware prefetcher alone then falls behind:
// this is worth 10 to 30 % on states beyond the L2 cache. Integer arithmetic: the
// address may lie past the state, and a prefetch never faults.
inline void prefetch_ahead(const double *p)
{
    __builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(p) + 2048), 1);
}

Factor factor(Entry m) { return lane_factor(m.re, m.im); }

// Low targets without a control below them walk whole blocks of 2^(target+1)
// amplitudes, free of per-group bookkeeping. From this target on, runs are long
// enough for the group walk, which also splits a run between threads (a high target
// has too few blocks to share out).
constexpr std::uint64_t kFirstRunTarget = 6;

bool walks_blocks(const Sweep &s, std::uint64_t target)
{
    return target < kFirstRunTarget && s.groups.low == target;
}

// One-target kernels: core(x, y) for every pair, x pointing at a0 = base and y at
// a1 = base + 2^target (as doubles).
template <class Core>
void for_each_pair(const Sweep &s, std::uint64_t target, Core core)
{
    double *a = s.a;
    const std::uint64_t b = std::uint64_t{2} << target;
    if (!walks_blocks(s, target)) {
        sweep_groups(s, s.groups, [a, b, core](std::uint64_t base, std::uint64_t n) {
            double *x = a + 2 * base;
            for (std::uint64_t j = 0; j < 2 * n; j += 2) {
                if ((j & 6) == 0) {
                    prefetch_ahead(x + j);
                    prefetch_ahead(x + j + b);
                }
                core(x + j, x + j + b);
            }
        });
    } else if (target == 0) {
        sweep_groups(s, block_layout(s.groups), [a, core](std::uint64_t first, std::uint64_t n) {
            double *x = a + 4 * first;
            for (std::uint64_t j = 0; j < 4 * n; j += 4) {
                prefetch_ahead(x + j);
                core(x + j, x + j + 2);
            }
        });
    } else {
        sweep_groups(s, block_layout(s.groups), [a, b, core](std::uint64_t first, std::uint64_t n) {
            double *x = a + 2 * b * first;
            for (std::uint64_t i = 0; i < n; ++i, x += 2 * b)
                for (std::uint64_t j = 0; j < b; j += 2) {
                    if ((j & 6) == 0) {
                        prefetch_ahead(x + j);
                        prefetch_ahead(x + j + b);
                    }
                    core(x + j, x + j + b);
                }
        });
    }
}

void kernel_x(const Sweep &s, std::uint64_t target)
{
    for_each_pair(s, target, [](double *x, double *y) {
        const Lanes v = load(x);
        store(x, load(y));
        store(y, v);
    });
}

void kernel_y(const Sweep &s, std::uint64_t target)
{
    for_each_pair(s, target, [](double *x, double *y) {
        const double r0 = x[0], i0 = x[1], r1 = y[0], i1 = y[1];
        x[0] = i1; // -i * a1
        x[1] = -r1;
        y[0] = -i0; // i * a0
        y[1] = r0;
    });
}

void kernel_z(const Sweep &s, std::uint64_t target)
{
    for_each_pair(s, target, [](double *, double *y) { store(y, -load(y)); });
}

// a1 = i * a1, or -i * a1 when `inverse`.
void kernel_s(const Sweep &s, std::uint64_t target, bool inverse)
{
    if (!inverse) {
        for_each_pair(s, target, [](double *, double *y) {
            const double r = y[0], i = y[1];
            y[0] = -i;
            y[1] = r;
        });
    } else {
        for_each_pair(s, target, [](double *, double *y) {
            const double r = y[0], i = y[1];
            y[0] = i;
            y[1] = -r;
        });
    }
}

void kernel_h(const Sweep &s, std::uint64_t target)
{
    for_each_pair(s, target, [](double *x, double *y) {
        const Lanes v0 = load(x), v1 = load(y);
        store(x, (v0 + v1) * kSqrtHalf);
        store(y, (v0 - v1) * kSqrtHalf);
    });
}

// a1 = m * a1.
void kernel_phase(const Sweep &s, std::uint64_t target, Entry m)
{
    const Factor f = factor(m);
    for_each_pair(s, target, [f](double *, double *y) { store(y, times(f, load(y))); });
}

// (a0, a1) = (m0 * a0, m3 * a1).
void kernel_diagonal(const Sweep &s, std::uint64_t target, Entry m0, Entry m3)
{
    const Factor f0 = factor(m0), f3 = factor(m3);
    for_each_pair(s, target, [f0, f3](double *x, double *y) {
        store(x, times(f0, load(x)));
        store(y, times(f3, load(y)));
    });
}

// Row r of a D x D matrix applied to the group at x (amplitudes at x + off[c]):
// sum over c of m[r D + c] * v[c], in increasing c. Two lanes, one group.
template <unsigned D>
inline void small_dense_lanes(double *x, const std::uint64_t *off, const Factor *m)
{
    Lanes v[D];
#pragma GCC unroll 4
    for (unsigned c = 0; c < D; ++c)
        v[c] = load(x + off[c]);
#pragma GCC unroll 4
    for (unsigned r = 0; r < D; ++r) {
        Lanes sum = times(m[r * D], v[0]);
#pragma GCC unroll 4
        for (unsigned c = 1; c < D; ++c)
            sum += times(m[r * D + c], v[c]);
        store(x + off[r], sum);
    }
}

std::atomic<bool> vector_kernels_wanted{true};

// The AVX2 forms exist on x86-64 builds by GCC (vector extensions and per-function
// targets); elsewhere every kernel takes its two-lane form.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HEXLUME_GATE_AVX2 1
bool cpu_has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#else
#define HEXLUME_GATE_AVX2 0
bool cpu_has_avx2() { return false; }
#endif

bool use_avx2() { return cpu_has_avx2() && vector_kernels_wanted.load(std::memory_order_relaxed); }

#if HEXLUME_GATE_AVX2

// Two complex numbers in one AVX register. Only the kernels compiled for AVX2 below
// touch these, and only inside their own bodies: no such value crosses into code
// built for the baseline instruction set.
typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadIndex __attribute__((vector_size(32)));

// The AVX2 forms below compute the same products and sums in the same order as the
// two-lane forms, so results are identical bit for bit; only the width differs.
// They are written without lambdas: code built for AVX2 must not be handed to the
// baseline templates of the walk.

// A whole-block walk for one target below kFirstRunTarget (see for_each_pair): one
// thread's share of the blocks.
__attribute__((target("avx2"))) void kernel_matrix_blocks_avx2_share(const Sweep &s, std::uint64_t target,
                                                                     Entry m0, Entry m1, Entry m2, Entry m3,
                                                                     Share mine)
{
    double *a = s.a;
    const std::uint64_t b = std::uint64_t{2} << target;
    const GroupLayout g = block_layout(s.groups);
    {
        const QuadIndex parts = {1, 0, 3, 2}, halves = {2, 3, 0, 1};
        if (target == 0) {
            // A block is one pair, one register (a0 | a1); with its halves exchanged,
            // (a1 | a0). The diagonal entries (m0 | m3) take the first, the others
            // (m1 | m2) the second.
            const Quad dr = {m0.re, m0.re, m3.re, m3.re}, di = {-m0.im, m0.im, -m3.im, m3.im};
            const Quad orr = {m1.re, m1.re, m2.re, m2.re}, oi = {-m1.im, m1.im, -m2.im, m2.im};
            for (RunCursor c(g, mine.first, mine.last); c.next();) {
                double *x = a + 4 * c.base;
                for (std::uint64_t j = 0; j < 4 * c.count; j += 4) {
                    prefetch_ahead(x + j);
                    Quad v;
                    std::memcpy(&v, x + j, sizeof v);
                    const Quad w = __builtin_shuffle(v, halves);
                    const Quad out = (dr * v + di * __builtin_shuffle(v, parts)) +
                                     (orr * w + oi * __builtin_shuffle(w, parts));
                    std::memcpy(x + j, &out, sizeof out);
                }
            }
        } else {
            // Two neighbouring groups per register; a block holds an even number.
            const Quad r0 = {m0.re, m0.re, m0.re, m0.re}, i0 = {-m0.im, m0.im, -m0.im, m0.im};
            const Quad r1 = {m1.re, m1.re, m1.re, m1.re}, i1 = {-m1.im, m1.im, -m1.im, m1.im};
            const Quad r2 = {m2.re, m2.re, m2.re, m2.re}, i2 = {-m2.im, m2.im, -m2.im, m2.im};
            const Quad r3 = {m3.re, m3.re, m3.re, m3.re}, i3 = {-m3.im, m3.im, -m3.im, m3.im};
            for (RunCursor c(g, mine.first, mine.last); c.next();) {
                double *x = a + 2 * b * c.base;
                for (std::uint64_t block = 0; block < 2 * b * c.count; block += 2 * b)
                    for (std::uint64_t j = block; j < block + b; j += 4) {
                        prefetch_ahead(x + j);
                        prefetch_ahead(x + j + b);
                        Quad v0, v1;
                        std::memcpy(&v0, x + j, sizeof v0);
                        std::memcpy(&v1, x + j + b, sizeof v1);
                        const Quad w0 = __builtin_shuffle(v0, parts), w1 = __builtin_shuffle(v1, parts);
                        const Quad y0 = (r0 * v0 + i0 * w0) + (r1 * v1 + i1 * w1);
                        const Quad y1 = (r2 * v0 + i2 * w0) + (r3 * v1 + i3 * w1);
                        std::memcpy(x + j, &y0, sizeof y0);
                        std::memcpy(x + j + b, &y1, sizeof y1);
                    }
            }
        }
    }
}

// Baseline code: it only hands shares to the AVX2 form.
void kernel_matrix_blocks_avx2(const Sweep &s, std::uint64_t target, Entry m0, Entry m1, Entry m2, Entry m3)
{
    sweep_shares(s, block_layout(s.groups).count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        kernel_matrix_blocks_avx2_share(s, target, m0, m1, m2, m3, Share{first, last});
    });
}

// The same for two groups at once: the group at x and its partner `partner` doubles
// further, neighbours (partner 2) or not.
template <unsigned D, bool Neighbours>
__attribute__((target("avx2"), always_inline)) inline void small_dense_quads(double *x, const std::uint64_t *off,
                                                                             std::uint64_t partner, const Quad *mr,
                                                                             const Quad *mi)
{
    // Fully unrolled, so that v and w live in registers: a vector written to memory in
    // halves and read back whole stalls on store forwarding.
    const QuadIndex parts = {1, 0, 3, 2};
    Quad v[D], w[D];
#pragma GCC unroll 4
    for (unsigned c = 0; c < D; ++c) {
        Quad t;
        if (Neighbours) {
            std::memcpy(&t, x + off[c], sizeof t);
        } else {
            const Lanes lo = load(x + off[c]), hi = load(x + off[c] + partner);
            t = Quad{lo[0], lo[1], hi[0], hi[1]};
        }
        v[c] = t;
        w[c] = __builtin_shuffle(t, parts);
    }
#pragma GCC unroll 4
    for (unsigned r = 0; r < D; ++r) {
        Quad sum = mr[r * D] * v[0] + mi[r * D] * w[0];
#pragma GCC unroll 4
        for (unsigned c = 1; c < D; ++c)
            sum += mr[r * D + c] * v[c] + mi[r * D + c] * w[c];
        if (Neighbours) {
            std::memcpy(x + off[r], &sum, sizeof sum);
        } else {
            store(x + off[r], Lanes{sum[0], sum[1]});
            store(x + off[r] + partner, Lanes{sum[2], sum[3]});
        }
    }
}

// The units of work of a sweep for small_dense_avx2: a group, or without neighbours
// a pair of groups (bases with the partner bit 0).
inline GroupLayout small_dense_units(const GroupLayout &g)
{
    const std::uint64_t free_bits = ((std::uint64_t{1} << g.qubits) - 1) & ~g.fixed;
    const std::uint64_t partner_bit = free_bits & (~free_bits + 1); // 0: a single group
    return partner_bit == 1 || partner_bit == 0 ? g : group_layout(g.qubits, g.fixed | partner_bit, g.set);
}

// One thread's share of the units.
template <unsigned D>
__attribute__((target("avx2"))) void small_dense_avx2_share(const Sweep &s, const std::uint64_t (&offsets)[D],
                                                            const Entry (&m)[D * D], Share mine)
{
    double *a = s.a;
    const GroupLayout g = s.groups;
    const std::uint64_t free_bits = ((std::uint64_t{1} << g.qubits) - 1) & ~g.fixed;
    const std::uint64_t partner_bit = free_bits & (~free_bits + 1); // 0: a single group
    const bool neighbours = partner_bit == 1;
    const GroupLayout units = small_dense_units(g);
    const std::uint64_t partner = 2 * partner_bit;
    {
        std::uint64_t off[D];
        Factor f[D * D];
        Quad mr[D * D], mi[D * D];
        for (unsigned e = 0; e < D * D; ++e) {
            f[e] = factor(m[e]);
            mr[e] = Quad{m[e].re, m[e].re, m[e].re, m[e].re};
            mi[e] = Quad{-m[e].im, m[e].im, -m[e].im, m[e].im};
        }
        for (unsigned c = 0; c < D; ++c)
            off[c] = offsets[c];
        if (partner_bit == 0) {
            // The gate covers every qubit: one group.
            if (mine.first < mine.last)
                small_dense_lanes<D>(a + 2 * g.set, off, f);
        } else if (neighbours) {
            for (RunCursor c(units, mine.first, mine.last); c.next();) {
                double *x = a + 2 * c.base;
                std::uint64_t j = 0;
                for (; j + 2 <= c.count; j += 2) {
                    for (unsigned k = 0; k < D; ++k)
                        prefetch_ahead(x + 2 * j + off[k]);
                    small_dense_quads<D, true>(x + 2 * j, off, 2, mr, mi);
                }
                if (j < c.count) // a share may end inside a run
                    small_dense_lanes<D>(x + 2 * j, off, f);
            }
        } else {
            GroupStepper step(units, mine.first);
            for (std::uint64_t u = mine.first; u < mine.last; ++u, step.next()) {
                double *x = a + 2 * step.base();
                for (unsigned k = 0; k < D; ++k)
                    prefetch_ahead(x + off[k]);
                small_dense_quads<D, false>(x, off, partner, mr, mi);
            }
        }
    }
}

// A D x D matrix (D = 2 or 4) on the groups of a sweep, the amplitudes of a group at
// base + off[c] (in doubles). Baseline code: it only hands shares to the AVX2 form.
template <unsigned D>
void small_dense_avx2(const Sweep &s, const std::uint64_t (&offsets)[D], const Entry (&m)[D * D])
{
    sweep_shares(s, small_dense_units(s.groups).count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        small_dense_avx2_share<D>(s, offsets, m, Share{first, last});
    });
}

#endif // HEXLUME_GATE_AVX2

// (a0, a1) = (m0 a0 + m1 a1, m2 a0 + m3 a1).
void kernel_matrix(const Sweep &s, std::uint64_t target, Entry m0, Entry m1, Entry m2, Entry m3)
{
#if HEXLUME_GATE_AVX2
    if (use_avx2()) {
        if (walks_blocks(s, target))
            return kernel_matrix_blocks_avx2(s, target, m0, m1, m2, m3);
        return small_dense_avx2<2>(s, {0, std::uint64_t{2} << target}, {m0, m1, m2, m3});
    }
#endif
    const Factor f0 = factor(m0), f1 = factor(m1), f2 = factor(m2), f3 = factor(m3);
    for_each_pair(s, target, [f0, f1, f2, f3](double *x, double *y) {
        const Lanes v0 = load(x), v1 = load(y);
        const Lanes w0 = swap_parts(v0), w1 = swap_parts(v1);
        store(x, (f0.re * v0 + f0.im * w0) + (f1.re * v1 + f1.im * w1));
        store(y, (f2.re * v0 + f2.im * w0) + (f3.re * v1 + f3.im * w1));
    });
}

// Two-target kernels on (first, second): f and s are the double offsets of aF and aS.

void kernel_swap(const Sweep &sw, std::uint64_t first, std::uint64_t second)
{
    const std::uint64_t f = std::uint64_t{2} << first, s = std::uint64_t{2} << second;
    double *a = sw.a;
    sweep_groups(sw, sw.groups, [a, f, s](std::uint64_t base, std::uint64_t n) {
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            double *pf = x + j + f, *ps = x + j + s;
            if ((j & 6) == 0) {
                prefetch_ahead(pf);
                prefetch_ahead(ps);
            }
            const double r = pf[0], i = pf[1];
            pf[0] = ps[0];
            pf[1] = ps[1];
            ps[0] = r;
            ps[1] = i;
        }
    });
}

// aS = ms * aS + mf * aF, aF = ns * aS + nf * aF (old values on the right): the
// ISWAP and SQISWAP block in rows and columns 1 (aS) and 2 (aF).
void kernel_exchange_block(const Sweep &sw, std::uint64_t first, std::uint64_t second, Entry ms, Entry mf,
                           Entry ns, Entry nf)
{
    const std::uint64_t f = std::uint64_t{2} << first, s = std::uint64_t{2} << second;
    double *a = sw.a;
    const Factor fs = factor(ms), ff = factor(mf), gs = factor(ns), gf = factor(nf);
    sweep_groups(sw, sw.groups, [=](std::uint64_t base, std::uint64_t n) {
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            double *pf = x + j + f, *ps = x + j + s;
            if ((j & 6) == 0) {
                prefetch_ahead(pf);
                prefetch_ahead(ps);
            }
            const Lanes vs = load(ps), vf = load(pf);
            store(ps, times(fs, vs) + times(ff, vf));
            store(pf, times(gs, vs) + times(gf, vf));
        }
    });
}

// ISWAP: no diagonal terms within the block, a pure exchange with phases.
void kernel_iswap(const Sweep &sw, std::uint64_t first, std::uint64_t second, Entry mf, Entry ns)
{
    const std::uint64_t f = std::uint64_t{2} << first, s = std::uint64_t{2} << second;
    double *a = sw.a;
    const Factor ff = factor(mf), gs = factor(ns);
    sweep_groups(sw, sw.groups, [=](std::uint64_t base, std::uint64_t n) {
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            double *pf = x + j + f, *ps = x + j + s;
            if ((j & 6) == 0) {
                prefetch_ahead(pf);
                prefetch_ahead(ps);
            }
            const Lanes vs = load(ps), vf = load(pf);
            store(ps, times(ff, vf));
            store(pf, times(gs, vs));
        }
    });
}

// v = (a00, aF, aS, aFS) becomes M v, M row-major 4x4 with index bit(first) + 2 bit(second).
void kernel_two_qubit_matrix(const Sweep &sw, std::uint64_t first, std::uint64_t second, const Entry (&m)[16])
{
    const std::uint64_t f = std::uint64_t{2} << first, s = std::uint64_t{2} << second;
#if HEXLUME_GATE_AVX2
    const std::uint64_t off[4] = {0, f, s, f + s};
    if (use_avx2())
        return small_dense_avx2<4>(sw, off, m);
#endif
    double *a = sw.a;
    std::array<Factor, 16> fm;
    for (int e = 0; e < 16; ++e)
        fm[e] = factor(m[e]);
    sweep_groups(sw, sw.groups, [a, f, s, fm](std::uint64_t base, std::uint64_t n) {
        const std::uint64_t offsets[4] = {0, f, s, f + s};
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            if ((j & 6) == 0)
                for (int c = 0; c < 4; ++c)
                    prefetch_ahead(x + j + offsets[c]);
            small_dense_lanes<4>(x + j, offsets, fm.data());
        }
    });
}

// Dense k-target kernel. The matrix is held split and column by column (re[c * d + r])
// so each column updates all rows at once; every row still sums its columns in
// increasing order. offsets[j] is the index offset of local index j.
template <unsigned D>
void kernel_dense_fixed(const Sweep &sw, const std::vector<double> &re, const std::vector<double> &im,
                        const std::vector<std::uint64_t> &offsets)
{
    double *a = sw.a;
    sweep_groups(sw, sw.groups, [a, &re, &im, &offsets](std::uint64_t base, std::uint64_t n) {
        std::uint64_t off[D];
        for (unsigned j = 0; j < D; ++j)
            off[j] = 2 * offsets[j];
        const double *mr = re.data(), *mi = im.data();
        for (std::uint64_t g = 0; g < n; ++g) {
            double *x = a + 2 * (base + g);
            double vr[D], vi[D], yr[D], yi[D];
            for (unsigned c = 0; c < D; ++c) {
                vr[c] = x[off[c]];
                vi[c] = x[off[c] + 1];
            }
            for (unsigned r = 0; r < D; ++r) {
                yr[r] = mr[r] * vr[0] - mi[r] * vi[0];
                yi[r] = mr[r] * vi[0] + mi[r] * vr[0];
            }
            for (unsigned c = 1; c < D; ++c)
                for (unsigned r = 0; r < D; ++r) {
                    yr[r] += mr[c * D + r] * vr[c] - mi[c * D + r] * vi[c];
                    yi[r] += mr[c * D + r] * vi[c] + mi[c * D + r] * vr[c];
                }
            for (unsigned r = 0; r < D; ++r) {
                x[off[r]] = yr[r];
                x[off[r] + 1] = yi[r];
            }
        }
    });
}

// Any d: per-thread scratch of 4d doubles, allocated once per call before the loop.
void kernel_dense_general(const Sweep &sw, std::uint64_t d, const std::vector<double> &re,
                          const std::vector<double> &im, const std::vector<std::uint64_t> &offsets)
{
    const unsigned slots = std::max(sw.threads, 1u);
    std::vector<double> scratch(slots * 4 * d);
    double *a = sw.a;
    // The loop body working in one thread's scratch.
    auto body_with = [&, a, d](double *buf) {
        return [=, &re, &im, &offsets](std::uint64_t base, std::uint64_t n) {
            double *vr = buf, *vi = buf + d, *yr = buf + 2 * d, *yi = buf + 3 * d;
            const double *mr = re.data(), *mi = im.data();
            for (std::uint64_t g = 0; g < n; ++g) {
                double *x = a + 2 * (base + g);
                for (std::uint64_t c = 0; c < d; ++c) {
                    vr[c] = x[2 * offsets[c]];
                    vi[c] = x[2 * offsets[c] + 1];
                }
                for (std::uint64_t r = 0; r < d; ++r) {
                    yr[r] = mr[r] * vr[0] - mi[r] * vi[0];
                    yi[r] = mr[r] * vi[0] + mi[r] * vr[0];
                }
                for (std::uint64_t c = 1; c < d; ++c)
                    for (std::uint64_t r = 0; r < d; ++r) {
                        yr[r] += mr[c * d + r] * vr[c] - mi[c * d + r] * vi[c];
                        yi[r] += mr[c * d + r] * vi[c] + mi[c * d + r] * vr[c];
                    }
                for (std::uint64_t r = 0; r < d; ++r) {
                    x[2 * offsets[r]] = yr[r];
                    x[2 * offsets[r] + 1] = yi[r];
                }
            }
        };
    };
    const GroupLayout &g = sw.groups;
    sweep_shares(sw, g.count, [&](std::uint64_t first, std::uint64_t last, unsigned slot) {
        walk_groups(g, first, last, body_with(scratch.data() + std::uint64_t{slot} * 4 * d));
    });
}

[[noreturn]] void throw_gate_type(int gate_type)
{
    throw std::runtime_error("Error: gate type: " + std::to_string(gate_type));
}

enum class OneTargetKernel { none, x, y, z, h, s, phase, diagonal, matrix };

// The kernel of a one-target type; false for a type without one.
bool find_one_target_kernel(int gate_type, OneTargetKernel &kind)
{
    switch (gate_type) {
    case I_GATE: case BARRIER_GATE: case ECHO_GATE:
        kind = OneTargetKernel::none; return true;
    case PAULI_X_GATE: kind = OneTargetKernel::x; return true;
    case PAULI_Y_GATE: kind = OneTargetKernel::y; return true;
    case PAULI_Z_GATE: kind = OneTargetKernel::z; return true;
    case HADAMARD_GATE: kind = OneTargetKernel::h; return true;
    case S_GATE: kind = OneTargetKernel::s; return true;
    case T_GATE: case P_GATE: case U1_GATE:
        kind = OneTargetKernel::phase; return true;
    case Z_HALF_PI: case RZ_GATE:
        kind = OneTargetKernel::diagonal; return true;
    case P0_GATE: case P1_GATE: case X_HALF_PI: case Y_HALF_PI: case RX_GATE: case RY_GATE: case RPHI_GATE:
    case U2_GATE: case U3_GATE: case U4_GATE: case ORACLE_GATE:
        kind = OneTargetKernel::matrix; return true;
    default:
        return false;
    }
}

OneTargetKernel one_target_kernel(int gate_type)
{
    OneTargetKernel kind{};
    if (!find_one_target_kernel(gate_type, kind))
        throw_gate_type(gate_type);
    return kind;
}

bool reads_matrix(OneTargetKernel kind)
{
    return kind == OneTargetKernel::phase || kind == OneTargetKernel::diagonal || kind == OneTargetKernel::matrix;
}

// Runs a one-target kernel on the groups whose `controls` bits are all 1 (`controls`
// as a mask); `loop_length` is the group count the thread rule is taken from.
void run_one_target_on(const Sweep &s, std::uint64_t target, OneTargetKernel kind, const std::array<Complex, 4> &m,
                       bool dagger)
{
    switch (kind) {
    case OneTargetKernel::none:
        return;
    case OneTargetKernel::x:
        return kernel_x(s, target);
    case OneTargetKernel::y:
        return kernel_y(s, target);
    case OneTargetKernel::z:
        return kernel_z(s, target);
    case OneTargetKernel::h:
        return kernel_h(s, target);
    case OneTargetKernel::s:
        return kernel_s(s, target, dagger);
    case OneTargetKernel::phase: {
        const Entry m3 = entry(m[3]);
        return kernel_phase(s, target, dagger ? conj(m3) : m3);
    }
    case OneTargetKernel::diagonal: {
        const Entry m0 = entry(m[0]), m3 = entry(m[3]);
        return dagger ? kernel_diagonal(s, target, conj(m0), conj(m3)) : kernel_diagonal(s, target, m0, m3);
    }
    case OneTargetKernel::matrix: {
        const Entry m0 = entry(m[0]), m1 = entry(m[1]), m2 = entry(m[2]), m3 = entry(m[3]);
        if (dagger)
            return kernel_matrix(s, target, conj(m0), conj(m2), conj(m1), conj(m3));
        return kernel_matrix(s, target, m0, m1, m2, m3);
    }
    }
}

void run_one_target(Complex *amps, std::uint64_t qubits_num, std::uint64_t target, std::uint64_t controls,
                    OneTargetKernel kind, const std::array<Complex, 4> &m, bool dagger, std::uint64_t loop_length)
{
    run_one_target_on(make_sweep(amps, qubits_num, controls | (std::uint64_t{1} << target), controls, loop_length),
                      target, kind, m, dagger);
}

/// The checks of a one-target kernel, in the dispatcher's order; returns the matrix
/// entries the kernel reads (none without `matrix`).
std::array<Complex, 4> checked_one_target(const std::vector<Complex> &amps, std::uint64_t qubits_num,
                                          std::uint64_t target, const StateQubits &controls,
                                          const FlatMatrix *matrix)
{
    check_state_layout(qubits_num, amps.size());
    check_few_targets(qubits_num, {target}, controls);
    std::array<Complex, 4> entries{};
    if (matrix) {
        check_matrix_size(*matrix, 1);
        std::copy(matrix->begin(), matrix->end(), entries.begin());
    }
    return entries;
}

void one_target(std::vector<Complex> &amps, std::uint64_t qubits_num, std::uint64_t target,
                const StateQubits &controls, OneTargetKernel kind, const FlatMatrix *matrix, bool dagger)
{
    const std::array<Complex, 4> m = checked_one_target(amps, qubits_num, target, controls, matrix);
    run_one_target(amps.data(), qubits_num, target, mask_of(controls), kind, m, dagger,
                   std::uint64_t{1} << (qubits_num - 1));
}

/// What a two-target kernel needs after its checks (in the dispatcher's order).
struct TwoTargets {
    std::uint64_t loop_length; // groups of the two targets: the thread rule's count
    std::uint64_t cmask;
    std::uint64_t with_first; // the controls and `first`
    std::uint64_t both;       // the controls and both targets
};

TwoTargets checked_two_targets(const std::vector<Complex> &amps, std::uint64_t qubits_num, std::uint64_t first,
                               std::uint64_t second, const StateQubits &controls, const FlatMatrix *matrix)
{
    check_state_layout(qubits_num, amps.size());
    check_few_targets(qubits_num, {first, second}, controls);
    if (matrix)
        check_matrix_size(*matrix, 2);
    const std::uint64_t cmask = mask_of(controls);
    const std::uint64_t with_first = cmask | (std::uint64_t{1} << first);
    return {std::uint64_t{1} << (qubits_num - 2), cmask, with_first, with_first | (std::uint64_t{1} << second)};
}

// The kernels of the controlled two-qubit types: index 2*bit(first) + bit(second),
// so the first qubit controls a one-qubit block on the second.

void cnot(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
          const StateQubits &controls)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, nullptr);
    run_one_target(amps.data(), n, second, t.with_first, OneTargetKernel::x, {}, false, t.loop_length);
}

void cz(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
        const StateQubits &controls)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, nullptr);
    run_one_target(amps.data(), n, second, t.with_first, OneTargetKernel::z, {}, false, t.loop_length);
}

void cp(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
        const StateQubits &controls, const FlatMatrix &m, bool dagger)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, &m);
    run_one_target(amps.data(), n, second, t.with_first, OneTargetKernel::phase,
                   {Complex{}, Complex{}, Complex{}, m[15]}, dagger, t.loop_length);
}

void cu(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
        const StateQubits &controls, const FlatMatrix &m, bool dagger)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, &m);
    run_one_target(amps.data(), n, second, t.with_first, OneTargetKernel::matrix, {m[10], m[11], m[14], m[15]},
                   dagger, t.loop_length);
}

void swap_pair(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
               const StateQubits &controls)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, nullptr);
    kernel_swap(make_sweep(amps.data(), n, t.both, t.cmask, t.loop_length), first, second);
}

// The kernels of a two-target gate on a given sweep, after the checks.
void iswap_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m, bool dagger);
void sqiswap_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m, bool dagger);
void two_qubit_matrix_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m,
                         bool dagger);

void iswap(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
           const StateQubits &controls, const FlatMatrix &m, bool dagger)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, &m);
    iswap_on(make_sweep(amps.data(), n, t.both, t.cmask, t.loop_length), first, second, m, dagger);
}

void iswap_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m, bool dagger)
{
    // Row 1 is aS and row 2 is aF; the inverse is the conjugate transpose of that block.
    const Entry m6 = entry(m[6]), m9 = entry(m[9]);
    if (dagger)
        kernel_iswap(s, first, second, conj(m9), conj(m6));
    else
        kernel_iswap(s, first, second, m6, m9);
}

void sqiswap(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
             const StateQubits &controls, const FlatMatrix &m, bool dagger)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, &m);
    sqiswap_on(make_sweep(amps.data(), n, t.both, t.cmask, t.loop_length), first, second, m, dagger);
}

void sqiswap_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m, bool dagger)
{
    const Entry m5 = entry(m[5]), m6 = entry(m[6]), m9 = entry(m[9]), m10 = entry(m[10]);
    if (dagger)
        kernel_exchange_block(s, first, second, conj(m5), conj(m9), conj(m6), conj(m10));
    else
        kernel_exchange_block(s, first, second, m5, m6, m9, m10);
}

// General kernel, index bit(first) + 2*bit(second).
void two_qubit_matrix(std::vector<Complex> &amps, std::uint64_t n, std::uint64_t first, std::uint64_t second,
                      const StateQubits &controls, const FlatMatrix &m, bool dagger)
{
    const TwoTargets t = checked_two_targets(amps, n, first, second, controls, &m);
    two_qubit_matrix_on(make_sweep(amps.data(), n, t.both, t.cmask, t.loop_length), first, second, m, dagger);
}

void two_qubit_matrix_on(const Sweep &s, std::uint64_t first, std::uint64_t second, const FlatMatrix &m,
                         bool dagger)
{
    Entry mm[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            mm[4 * r + c] = dagger ? conj(entry(m[4 * c + r])) : entry(m[4 * r + c]);
    kernel_two_qubit_matrix(s, first, second, mm);
}

/// A multi-target kernel of exactly `k` targets.
void fixed_count_targets(std::vector<Complex> &amps, std::uint64_t n, const StateQubits &targets,
                         const FlatMatrix &matrix, bool dagger, const StateQubits &controls, std::size_t k,
                         const char *operation)
{
    check_state_layout(n, amps.size());
    if (targets.size() != k)
        throw std::runtime_error(std::string("QStateCPU::") + operation + ": " + std::to_string(k) +
                                 " target qubits needed, " + std::to_string(targets.size()) + " given.");
    apply_plain_multi_target(amps.data(), n, targets, matrix, dagger, controls);
}

} // namespace

bool gate_vector_kernels_enabled() { return use_avx2(); }

void set_gate_vector_kernels_enabled(bool enabled) { vector_kernels_wanted.store(enabled, std::memory_order_relaxed); }

DenseKernelMatrix dense_kernel_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger)
{
    // Local index j addresses the amplitude at offset sum of 2^targets[i] over the bits i
    // of j: the listed order, whatever the order of the qubits. The walk itself only
    // needs the set of targets.
    DenseKernelMatrix dense;
    const std::uint64_t d = std::uint64_t{1} << targets.size();
    dense.d = d;
    dense.offsets.assign(d, 0);
    for (std::uint64_t j = 1; j < d; ++j) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(j));
        dense.offsets[j] = dense.offsets[j & (j - 1)] | (std::uint64_t{1} << targets[bit]);
    }
    dense.re.resize(d * d);
    dense.im.resize(d * d);
    for (std::uint64_t r = 0; r < d; ++r)
        for (std::uint64_t c = 0; c < d; ++c) {
            const Complex &e = dagger ? matrix[c * d + r] : matrix[r * d + c];
            dense.re[c * d + r] = e.real();
            dense.im[c * d + r] = dagger ? -e.imag() : e.imag();
        }
    return dense;
}

namespace {

void dense_on(const Sweep &s, const DenseKernelMatrix &dense)
{
    switch (dense.d) {
    case 8:
        return kernel_dense_fixed<8>(s, dense.re, dense.im, dense.offsets);
    case 16:
        return kernel_dense_fixed<16>(s, dense.re, dense.im, dense.offsets);
    case 32:
        return kernel_dense_fixed<32>(s, dense.re, dense.im, dense.offsets);
    default:
        return kernel_dense_general(s, dense.d, dense.re, dense.im, dense.offsets);
    }
}

} // namespace

void apply_plain_multi_target(std::complex<double> *amps, std::uint64_t qubits_num, const StateQubits &targets,
                              const FlatMatrix &matrix, bool dagger, const StateQubits &controls)
{
    check_gate_qubits(qubits_num, targets, controls);
    const std::size_t k = targets.size();
    check_matrix_size(matrix, k);
    const DenseKernelMatrix dense = dense_kernel_matrix(targets, matrix, dagger);
    const std::uint64_t cmask = mask_of(controls);
    dense_on(make_sweep(amps, qubits_num, cmask | mask_of(targets), cmask, std::uint64_t{1} << (qubits_num - k)),
             dense);
}

bool prepare_block_gate(std::uint64_t qubits_num, std::uint64_t block_bits, int type, bool dagger,
                        const StateQubits &targets, const StateQubits &controls, const FlatMatrix &matrix,
                        BlockGate &gate)
{
    using Family = BlockGate::Family;
    if (qubits_num >= 64 || block_bits > qubits_num || targets.empty())
        return false;
    // The dispatchers' own refusals stay theirs: qubits out of range or repeated.
    std::uint64_t control_mask = 0, target_mask = 0;
    for (std::uint64_t c : controls) {
        if (c >= qubits_num)
            return false;
        control_mask |= std::uint64_t{1} << c;
    }
    for (std::uint64_t t : targets) {
        if (t >= qubits_num || ((control_mask | target_mask) >> t & 1))
            return false;
        target_mask |= std::uint64_t{1} << t;
    }

    // Reset field by field: a queue slot keeps the capacity of its lists.
    gate.family = Family::none;
    gate.kind = 0;
    gate.dagger = dagger;
    gate.first = gate.second = 0;
    gate.controls = gate.block_controls = 0;
    gate.entries = {};
    gate.matrix.clear();
    gate.targets.clear();
    gate.dense.d = 0;
    gate.dense.re.clear();
    gate.dense.im.clear();
    gate.dense.offsets.clear();
    std::uint64_t changed = target_mask; // the qubits whose amplitudes the kernel exchanges or mixes
    switch (targets.size()) {
    case 1: {
        OneTargetKernel kind{};
        if (!find_one_target_kernel(type, kind))
            return false;
        if (reads_matrix(kind)) {
            if (matrix.size() != 4)
                return false;
            std::copy(matrix.begin(), matrix.end(), gate.entries.begin());
        }
        gate.family = kind == OneTargetKernel::none ? Family::none : Family::one_target;
        gate.kind = static_cast<int>(kind);
        gate.first = targets[0];
        break;
    }
    case 2: {
        if (type < P00_GATE || type > ORACLE_GATE)
            return false;
        const bool reads = type != CNOT_GATE && type != CZ_GATE && type != SWAP_GATE;
        if (reads && matrix.size() != 16)
            return false;
        gate.first = targets[0];
        gate.second = targets[1];
        // The controlled types are a one-target kernel on the second qubit with the
        // first as one more control (see cnot, cz, cp and cu).
        const auto controlled_one_target = [&](OneTargetKernel kind, std::array<Complex, 4> entries) {
            gate.family = Family::one_target;
            gate.kind = static_cast<int>(kind);
            gate.entries = entries;
            control_mask |= std::uint64_t{1} << targets[0];
            changed = std::uint64_t{1} << targets[1];
            gate.first = targets[1];
        };
        switch (type) {
        case CNOT_GATE: controlled_one_target(OneTargetKernel::x, {}); break;
        case CZ_GATE: controlled_one_target(OneTargetKernel::z, {}); break;
        case CP_GATE: controlled_one_target(OneTargetKernel::phase, {Complex{}, Complex{}, Complex{}, matrix[15]}); break;
        case CU_GATE:
            controlled_one_target(OneTargetKernel::matrix, {matrix[10], matrix[11], matrix[14], matrix[15]});
            break;
        case SWAP_GATE: gate.family = Family::swap; break;
        case ISWAP_GATE: gate.family = Family::iswap; break;
        case SQISWAP_GATE: gate.family = Family::sqiswap; break;
        default: gate.family = Family::two_qubit_matrix; break;
        }
        if (gate.family != Family::one_target)
            gate.matrix = matrix;
        break;
    }
    default: {
        const std::size_t k = targets.size();
        if (k > 5 || matrix.size() != std::size_t{1} << (2 * k))
            return false;
        // Without controls a gate runs on the vector kernels when they are on, with
        // controls always on the plain ones: the same choice as the dispatchers'.
        if (controls.empty() && multi_gate_uses_vector_kernels(k)) {
            gate.family = Family::dense_vector;
            gate.matrix = matrix;
        } else {
            gate.family = Family::dense_plain;
            gate.dense = dense_kernel_matrix(targets, matrix, dagger);
        }
        gate.targets = targets;
        break;
    }
    }
    const std::uint64_t low = (std::uint64_t{1} << block_bits) - 1;
    if (changed & ~low)
        return false;
    gate.controls = control_mask & low;
    gate.block_controls = control_mask & ~low;
    return true;
}

void apply_gate_to_block(std::complex<double> *block, std::uint64_t block_bits, const BlockGate &gate) noexcept
{
    using Family = BlockGate::Family;
    const std::uint64_t cm = gate.controls;
    const auto sweep = [&](std::uint64_t fixed) {
        return Sweep{reinterpret_cast<double *>(block), group_layout(block_bits, fixed | cm, cm), 1u, block_bits, 0};
    };
    const std::uint64_t f = std::uint64_t{1} << gate.first, s = std::uint64_t{1} << gate.second;
    switch (gate.family) {
    case Family::none:
        return;
    case Family::one_target:
        return run_one_target_on(sweep(f), gate.first, static_cast<OneTargetKernel>(gate.kind), gate.entries,
                                 gate.dagger);
    case Family::swap:
        return kernel_swap(sweep(f | s), gate.first, gate.second);
    case Family::iswap:
        return iswap_on(sweep(f | s), gate.first, gate.second, gate.matrix, gate.dagger);
    case Family::sqiswap:
        return sqiswap_on(sweep(f | s), gate.first, gate.second, gate.matrix, gate.dagger);
    case Family::two_qubit_matrix:
        return two_qubit_matrix_on(sweep(f | s), gate.first, gate.second, gate.matrix, gate.dagger);
    case Family::dense_vector:
        apply_multi_gate_avx2(reinterpret_cast<double *>(block), block_bits, gate.targets.data(),
                              static_cast<unsigned>(gate.targets.size()),
                              reinterpret_cast<const double *>(gate.matrix.data()), gate.dagger, true);
        return;
    case Family::dense_plain:
        return dense_on(sweep(mask_of(gate.targets)), gate.dense);
    }
}

// ---- the named kernels ----

namespace {
// Never destroyed: a call still running at exit goes on reading it.
const StateQubits &kNoControls = *new StateQubits;
} // namespace

template <typename T>
void QStateCPU<T>::apply_x(std::uint64_t target)
{
    static_assert(std::is_same_v<T, double>, "the kernels are written for double precision");
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::x, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_controlled_x(std::uint64_t target, const StateQubits &controls)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::x, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_y(std::uint64_t target)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::y, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_controlled_y(std::uint64_t target, const StateQubits &controls)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::y, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_z(std::uint64_t target)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::z, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_controlled_z(std::uint64_t target, const StateQubits &controls)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::z, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_h(std::uint64_t target)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::h, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_controlled_h(std::uint64_t target, const StateQubits &controls)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::h, nullptr, false);
}

template <typename T>
void QStateCPU<T>::apply_s(std::uint64_t target, bool dagger)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::s, nullptr, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_s(std::uint64_t target, const StateQubits &controls, bool dagger)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::s, nullptr, dagger);
}

template <typename T>
void QStateCPU<T>::apply_phase(std::uint64_t target, const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::phase, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_phase(std::uint64_t target, const StateQubits &controls,
                                          const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::phase, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_diagonal(std::uint64_t target, const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::diagonal, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_diagonal(std::uint64_t target, const StateQubits &controls,
                                             const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::diagonal, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_one_qubit_matrix(std::uint64_t target, const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, kNoControls, OneTargetKernel::matrix, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_one_qubit_matrix(std::uint64_t target, const StateQubits &controls,
                                                     const FlatMatrix &matrix, bool dagger)
{
    one_target(amplitudes, qubits_num, target, controls, OneTargetKernel::matrix, &matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_cnot(std::uint64_t first, std::uint64_t second)
{
    cnot(amplitudes, qubits_num, first, second, kNoControls);
}

template <typename T>
void QStateCPU<T>::apply_controlled_cnot(std::uint64_t first, std::uint64_t second, const StateQubits &controls)
{
    cnot(amplitudes, qubits_num, first, second, controls);
}

template <typename T>
void QStateCPU<T>::apply_cz(std::uint64_t first, std::uint64_t second)
{
    cz(amplitudes, qubits_num, first, second, kNoControls);
}

template <typename T>
void QStateCPU<T>::apply_controlled_cz(std::uint64_t first, std::uint64_t second, const StateQubits &controls)
{
    cz(amplitudes, qubits_num, first, second, controls);
}

template <typename T>
void QStateCPU<T>::apply_swap(std::uint64_t first, std::uint64_t second)
{
    swap_pair(amplitudes, qubits_num, first, second, kNoControls);
}

template <typename T>
void QStateCPU<T>::apply_controlled_swap(std::uint64_t first, std::uint64_t second, const StateQubits &controls)
{
    swap_pair(amplitudes, qubits_num, first, second, controls);
}

template <typename T>
void QStateCPU<T>::apply_cu(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger)
{
    cu(amplitudes, qubits_num, first, second, kNoControls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_cu(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                       const FlatMatrix &matrix, bool dagger)
{
    cu(amplitudes, qubits_num, first, second, controls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_cp(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger)
{
    cp(amplitudes, qubits_num, first, second, kNoControls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_cp(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                       const FlatMatrix &matrix, bool dagger)
{
    cp(amplitudes, qubits_num, first, second, controls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_iswap(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger)
{
    iswap(amplitudes, qubits_num, first, second, kNoControls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_iswap(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                          const FlatMatrix &matrix, bool dagger)
{
    iswap(amplitudes, qubits_num, first, second, controls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_sqiswap(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger)
{
    sqiswap(amplitudes, qubits_num, first, second, kNoControls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_sqiswap(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                            const FlatMatrix &matrix, bool dagger)
{
    sqiswap(amplitudes, qubits_num, first, second, controls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_two_qubit_matrix(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix,
                                          bool dagger)
{
    two_qubit_matrix(amplitudes, qubits_num, first, second, kNoControls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_controlled_two_qubit_matrix(std::uint64_t first, std::uint64_t second,
                                                     const StateQubits &controls, const FlatMatrix &matrix,
                                                     bool dagger)
{
    two_qubit_matrix(amplitudes, qubits_num, first, second, controls, matrix, dagger);
}

template <typename T>
void QStateCPU<T>::apply_three_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                            const StateQubits &controls)
{
    fixed_count_targets(amplitudes, qubits_num, targets, matrix, dagger, controls, 3, "apply_three_qubit_matrix");
}

template <typename T>
void QStateCPU<T>::apply_four_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                           const StateQubits &controls)
{
    fixed_count_targets(amplitudes, qubits_num, targets, matrix, dagger, controls, 4, "apply_four_qubit_matrix");
}

template <typename T>
void QStateCPU<T>::apply_five_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                           const StateQubits &controls)
{
    fixed_count_targets(amplitudes, qubits_num, targets, matrix, dagger, controls, 5, "apply_five_qubit_matrix");
}

// ---- the dispatchers ----

template <typename T>
void QStateCPU<T>::apply_single_gate(std::uint64_t target, const FlatMatrix &matrix, bool dagger, int gate_type)
{
    switch (one_target_kernel(gate_type)) {
    case OneTargetKernel::none:
        // Nothing to apply, but the same arguments are refused as for any gate.
        checked_one_target(amplitudes, qubits_num, target, kNoControls, nullptr);
        return;
    case OneTargetKernel::x: return apply_x(target);
    case OneTargetKernel::y: return apply_y(target);
    case OneTargetKernel::z: return apply_z(target);
    case OneTargetKernel::h: return apply_h(target);
    case OneTargetKernel::s: return apply_s(target, dagger);
    case OneTargetKernel::phase: return apply_phase(target, matrix, dagger);
    case OneTargetKernel::diagonal: return apply_diagonal(target, matrix, dagger);
    case OneTargetKernel::matrix: return apply_one_qubit_matrix(target, matrix, dagger);
    }
}

template <typename T>
void QStateCPU<T>::apply_controlled_single_gate(std::uint64_t target, const StateQubits &controls,
                                                const FlatMatrix &matrix, bool dagger, int gate_type)
{
    switch (one_target_kernel(gate_type)) {
    case OneTargetKernel::none:
        checked_one_target(amplitudes, qubits_num, target, controls, nullptr);
        return;
    case OneTargetKernel::x: return apply_controlled_x(target, controls);
    case OneTargetKernel::y: return apply_controlled_y(target, controls);
    case OneTargetKernel::z: return apply_controlled_z(target, controls);
    case OneTargetKernel::h: return apply_controlled_h(target, controls);
    case OneTargetKernel::s: return apply_controlled_s(target, controls, dagger);
    case OneTargetKernel::phase: return apply_controlled_phase(target, controls, matrix, dagger);
    case OneTargetKernel::diagonal: return apply_controlled_diagonal(target, controls, matrix, dagger);
    case OneTargetKernel::matrix: return apply_controlled_one_qubit_matrix(target, controls, matrix, dagger);
    }
}

template <typename T>
void QStateCPU<T>::apply_double_gate(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix,
                                     bool dagger, int gate_type)
{
    if (gate_type < P00_GATE || gate_type > ORACLE_GATE)
        throw_gate_type(gate_type);
    switch (gate_type) {
    case CNOT_GATE: return apply_cnot(first, second);
    case CZ_GATE: return apply_cz(first, second);
    case SWAP_GATE: return apply_swap(first, second);
    case CU_GATE: return apply_cu(first, second, matrix, dagger);
    case CP_GATE: return apply_cp(first, second, matrix, dagger);
    case ISWAP_GATE: return apply_iswap(first, second, matrix, dagger);
    case SQISWAP_GATE: return apply_sqiswap(first, second, matrix, dagger);
    default: return apply_two_qubit_matrix(first, second, matrix, dagger);
    }
}

template <typename T>
void QStateCPU<T>::apply_controlled_double_gate(std::uint64_t first, std::uint64_t second,
                                                const StateQubits &controls, const FlatMatrix &matrix,
                                                bool dagger, int gate_type)
{
    if (gate_type < P00_GATE || gate_type > ORACLE_GATE)
        throw_gate_type(gate_type);
    switch (gate_type) {
    case CNOT_GATE: return apply_controlled_cnot(first, second, controls);
    case CZ_GATE: return apply_controlled_cz(first, second, controls);
    case SWAP_GATE: return apply_controlled_swap(first, second, controls);
    case CU_GATE: return apply_controlled_cu(first, second, controls, matrix, dagger);
    case CP_GATE: return apply_controlled_cp(first, second, controls, matrix, dagger);
    case ISWAP_GATE: return apply_controlled_iswap(first, second, controls, matrix, dagger);
    case SQISWAP_GATE: return apply_controlled_sqiswap(first, second, controls, matrix, dagger);
    default: return apply_controlled_two_qubit_matrix(first, second, controls, matrix, dagger);
    }
}

template <typename T>
void QStateCPU<T>::apply_controlled_multi_gate(const StateQubits &targets, const StateQubits &controls,
                                               const FlatMatrix &matrix, bool dagger)
{
    switch (targets.size()) {
    case 3: return apply_three_qubit_matrix(targets, matrix, dagger, controls);
    case 4: return apply_four_qubit_matrix(targets, matrix, dagger, controls);
    case 5: return apply_five_qubit_matrix(targets, matrix, dagger, controls);
    default:
        check_state_layout(qubits_num, amplitudes.size());
        apply_plain_multi_target(amplitudes.data(), qubits_num, targets, matrix, dagger, controls);
    }
}

// The class is instantiated in QStateCPU.cpp, which does not define these members.
template void QStateCPU<double>::apply_x(std::uint64_t);
template void QStateCPU<double>::apply_controlled_x(std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_y(std::uint64_t);
template void QStateCPU<double>::apply_controlled_y(std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_z(std::uint64_t);
template void QStateCPU<double>::apply_controlled_z(std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_h(std::uint64_t);
template void QStateCPU<double>::apply_controlled_h(std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_s(std::uint64_t, bool);
template void QStateCPU<double>::apply_controlled_s(std::uint64_t, const StateQubits &, bool);
template void QStateCPU<double>::apply_phase(std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_phase(std::uint64_t, const StateQubits &, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_diagonal(std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_diagonal(std::uint64_t, const StateQubits &, const FlatMatrix &,
                                                           bool);
template void QStateCPU<double>::apply_one_qubit_matrix(std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_one_qubit_matrix(std::uint64_t, const StateQubits &,
                                                                   const FlatMatrix &, bool);
template void QStateCPU<double>::apply_cnot(std::uint64_t, std::uint64_t);
template void QStateCPU<double>::apply_controlled_cnot(std::uint64_t, std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_cz(std::uint64_t, std::uint64_t);
template void QStateCPU<double>::apply_controlled_cz(std::uint64_t, std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_swap(std::uint64_t, std::uint64_t);
template void QStateCPU<double>::apply_controlled_swap(std::uint64_t, std::uint64_t, const StateQubits &);
template void QStateCPU<double>::apply_cu(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_cu(std::uint64_t, std::uint64_t, const StateQubits &,
                                                     const FlatMatrix &, bool);
template void QStateCPU<double>::apply_cp(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_cp(std::uint64_t, std::uint64_t, const StateQubits &,
                                                     const FlatMatrix &, bool);
template void QStateCPU<double>::apply_iswap(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_iswap(std::uint64_t, std::uint64_t, const StateQubits &,
                                                        const FlatMatrix &, bool);
template void QStateCPU<double>::apply_sqiswap(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_sqiswap(std::uint64_t, std::uint64_t, const StateQubits &,
                                                          const FlatMatrix &, bool);
template void QStateCPU<double>::apply_two_qubit_matrix(std::uint64_t, std::uint64_t, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_controlled_two_qubit_matrix(std::uint64_t, std::uint64_t,
                                                                   const StateQubits &, const FlatMatrix &, bool);
template void QStateCPU<double>::apply_three_qubit_matrix(const StateQubits &, const FlatMatrix &, bool,
                                                          const StateQubits &);
template void QStateCPU<double>::apply_four_qubit_matrix(const StateQubits &, const FlatMatrix &, bool,
                                                         const StateQubits &);
template void QStateCPU<double>::apply_five_qubit_matrix(const StateQubits &, const FlatMatrix &, bool,
                                                         const StateQubits &);
template void QStateCPU<double>::apply_single_gate(std::uint64_t, const FlatMatrix &, bool, int);
template void QStateCPU<double>::apply_controlled_single_gate(std::uint64_t, const StateQubits &,
                                                              const FlatMatrix &, bool, int);
template void QStateCPU<double>::apply_double_gate(std::uint64_t, std::uint64_t, const FlatMatrix &, bool, int);
template void QStateCPU<double>::apply_controlled_double_gate(std::uint64_t, std::uint64_t, const StateQubits &,
                                                              const FlatMatrix &, bool, int);
template void QStateCPU<double>::apply_controlled_multi_gate(const StateQubits &, const StateQubits &,
                                                             const FlatMatrix &, bool);

} // namespace Hexlume
