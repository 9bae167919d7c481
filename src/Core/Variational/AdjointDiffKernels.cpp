// The gate kernels of the adjoint sweeps. Complex products are written out on
// two-lane vectors (real, imaginary): std::complex's operator* calls a slow
// routine to handle NaN, and one lane pair per amplitude keeps every loop
// vectorised whatever the target bit.

#include "Core/Variational/AdjointDiffKernels.h"
#include "Core/Utilities/ComplexLanes.h"

#include <cstring>
#include <vector>

namespace Hexlume {
namespace adjoint {

namespace {

inline Factor factor(const Complex &m) { return lane_factor(m.real(), m.imag()); }

/// Calls body(base, length) for every run of consecutive indices i < 2^bits whose
/// `fixed` bits equal `set`, in increasing order: the runs are the indices below
/// the lowest fixed bit.
template <class Body>
inline void for_each_run(unsigned bits, std::uint64_t fixed, std::uint64_t set, Body body)
{
    const std::uint64_t all = (std::uint64_t{1} << bits) - 1;
    const unsigned low = fixed ? static_cast<unsigned>(__builtin_ctzll(fixed)) : bits;
    const std::uint64_t run = std::uint64_t{1} << low;
    const std::uint64_t high = all & ~fixed & ~(run - 1);
    std::uint64_t free_bits = 0;
    do {
        body(free_bits | set, run);
        // The next pattern of the free high bits: carry through the others.
        free_bits = ((free_bits | ~high) + 1) & high;
    } while (free_bits != 0);
}

/// body(x0, x1) for every pair of the target bit (x0 at bit 0, x1 at bit 1, as
/// double pointers) whose controls are all 1.
template <class Body>
inline void for_each_pair(double *a, unsigned bits, unsigned target, std::uint64_t controls, Body body)
{
    const std::uint64_t step = std::uint64_t{2} << target;
    for_each_run(bits, controls | (std::uint64_t{1} << target), controls,
                 [a, step, &body](std::uint64_t base, std::uint64_t length) {
                     double *x = a + 2 * base;
                     for (std::uint64_t j = 0; j < 2 * length; j += 2)
                         body(x + j, x + j + step);
                 });
}

void apply_x(double *a, unsigned bits, unsigned target, std::uint64_t controls)
{
    for_each_pair(a, bits, target, controls, [](double *x0, double *x1) {
        const Lanes v = load(x0);
        store(x0, load(x1));
        store(x1, v);
    });
}

void apply_diag(double *a, unsigned bits, unsigned target, std::uint64_t controls, const Complex *m)
{
    const Factor f0 = factor(m[0]), f3 = factor(m[3]);
    if (m[0] == Complex(1.0, 0.0)) {
        for_each_pair(a, bits, target, controls, [f3](double *, double *x1) { store(x1, times(f3, load(x1))); });
        return;
    }
    for_each_pair(a, bits, target, controls, [f0, f3](double *x0, double *x1) {
        store(x0, times(f0, load(x0)));
        store(x1, times(f3, load(x1)));
    });
}

void apply_matrix1(double *a, unsigned bits, unsigned target, std::uint64_t controls, const Complex *m)
{
    const Factor f0 = factor(m[0]), f1 = factor(m[1]), f2 = factor(m[2]), f3 = factor(m[3]);
    for_each_pair(a, bits, target, controls, [f0, f1, f2, f3](double *x0, double *x1) {
        const Lanes v0 = load(x0), v1 = load(x1);
        store(x0, times(f0, v0) + times(f1, v1));
        store(x1, times(f2, v0) + times(f3, v1));
    });
}

void apply_matrix2(double *a, unsigned bits, unsigned t0, unsigned t1, std::uint64_t controls, const Complex *m)
{
    Factor f[16];
    for (int e = 0; e < 16; ++e)
        f[e] = factor(m[e]);
    const std::uint64_t o1 = std::uint64_t{2} << t0, o2 = std::uint64_t{2} << t1, o3 = o1 + o2;
    const std::uint64_t fixed = controls | (std::uint64_t{1} << t0) | (std::uint64_t{1} << t1);
    for_each_run(bits, fixed, controls, [&](std::uint64_t base, std::uint64_t length) {
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * length; j += 2) {
            double *p = x + j;
            const Lanes v0 = load(p), v1 = load(p + o1), v2 = load(p + o2), v3 = load(p + o3);
            store(p, times(f[0], v0) + times(f[1], v1) + times(f[2], v2) + times(f[3], v3));
            store(p + o1, times(f[4], v0) + times(f[5], v1) + times(f[6], v2) + times(f[7], v3));
            store(p + o2, times(f[8], v0) + times(f[9], v1) + times(f[10], v2) + times(f[11], v3));
            store(p + o3, times(f[12], v0) + times(f[13], v1) + times(f[14], v2) + times(f[15], v3));
        }
    });
}

void apply_dense(double *a, unsigned bits, const std::uint32_t *targets, std::uint32_t k, std::uint64_t controls,
                 const Complex *m)
{
    const std::uint64_t d = std::uint64_t{1} << k;
    std::vector<std::uint64_t> offsets(d, 0);
    std::uint64_t fixed = controls;
    for (std::uint32_t i = 0; i < k; ++i)
        fixed |= std::uint64_t{1} << targets[i];
    for (std::uint64_t j = 1; j < d; ++j) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(j));
        offsets[j] = offsets[j & (j - 1)] | (std::uint64_t{2} << targets[bit]);
    }
    std::vector<Factor> f(d * d);
    for (std::uint64_t e = 0; e < d * d; ++e)
        f[e] = factor(m[e]);
    std::vector<Lanes> v(d);
    for_each_run(bits, fixed, controls, [&](std::uint64_t base, std::uint64_t length) {
        for (std::uint64_t j = 0; j < length; ++j) {
            double *p = a + 2 * (base + j);
            for (std::uint64_t c = 0; c < d; ++c)
                v[c] = load(p + offsets[c]);
            for (std::uint64_t r = 0; r < d; ++r) {
                Lanes sum = times(f[r * d], v[0]);
                for (std::uint64_t c = 1; c < d; ++c)
                    sum += times(f[r * d + c], v[c]);
                store(p + offsets[r], sum);
            }
        }
    });
}


// ---- AVX2 forms ----
//
// Two amplitudes per register for targets whose pairs come in runs of two or more
// (no target or control on bit 0). They compute the same products and sums per
// amplitude as the forms above, without fused multiply-adds, so the states come
// out identical; only a rotation's sum adds its terms in another order. Everything
// they use is defined inside this region, so no code of the baseline set is built
// for AVX2 or the other way round.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HEXLUME_ADJOINT_AVX2 1

bool cpu_has_avx2()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#pragma GCC push_options
#pragma GCC target("avx2")

namespace wide {

typedef double Quad __attribute__((vector_size(32)));
typedef long long QuadIndex __attribute__((vector_size(32)));

inline Quad load(const double *p)
{
    Quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double *p, Quad v) { std::memcpy(p, &v, sizeof v); }

inline Quad swap_parts(Quad v) { return __builtin_shuffle(v, QuadIndex{1, 0, 3, 2}); }

struct Factor {
    Quad re, im;
};

inline Factor factor(const Complex &m)
{
    return {Quad{m.real(), m.real(), m.real(), m.real()}, Quad{-m.imag(), m.imag(), -m.imag(), m.imag()}};
}

inline Quad times(const Factor &m, Quad x) { return m.re * x + m.im * swap_parts(x); }

inline Quad splat(double x) { return Quad{x, x, x, x}; }

/// for_each_pair for runs of even length: body(x0, x1) covers two neighbouring pairs.
template <class Body>
inline void for_each_pair(double *a, unsigned bits, unsigned target, std::uint64_t controls, Body body)
{
    const std::uint64_t fixed = controls | (std::uint64_t{1} << target);
    const std::uint64_t step = std::uint64_t{2} << target;
    const std::uint64_t all = (std::uint64_t{1} << bits) - 1;
    const unsigned low = static_cast<unsigned>(__builtin_ctzll(fixed));
    const std::uint64_t run = std::uint64_t{1} << low;
    const std::uint64_t high = all & ~fixed & ~(run - 1);
    std::uint64_t free_bits = 0;
    do {
        double *x = a + 2 * (free_bits | controls);
        for (std::uint64_t j = 0; j < 2 * run; j += 4)
            body(x + j, x + j + step);
        free_bits = ((free_bits | ~high) + 1) & high;
    } while (free_bits != 0);
}

void apply_x(double *a, unsigned bits, unsigned target, std::uint64_t controls)
{
    for_each_pair(a, bits, target, controls, [](double *x0, double *x1) {
        const Quad v = load(x0);
        store(x0, load(x1));
        store(x1, v);
    });
}

void apply_diag(double *a, unsigned bits, unsigned target, std::uint64_t controls, const Complex *m)
{
    const Factor f0 = factor(m[0]), f3 = factor(m[3]);
    if (m[0] == Complex(1.0, 0.0)) {
        for_each_pair(a, bits, target, controls, [f3](double *, double *x1) { store(x1, times(f3, load(x1))); });
        return;
    }
    for_each_pair(a, bits, target, controls, [f0, f3](double *x0, double *x1) {
        store(x0, times(f0, load(x0)));
        store(x1, times(f3, load(x1)));
    });
}

void apply_matrix1(double *a, unsigned bits, unsigned target, std::uint64_t controls, const Complex *m)
{
    const Factor f0 = factor(m[0]), f1 = factor(m[1]), f2 = factor(m[2]), f3 = factor(m[3]);
    for_each_pair(a, bits, target, controls, [f0, f1, f2, f3](double *x0, double *x1) {
        const Quad v0 = load(x0), v1 = load(x1);
        store(x0, times(f0, v0) + times(f1, v1));
        store(x1, times(f2, v0) + times(f3, v1));
    });
}

double rotation_backward(double *a, double *l, unsigned bits, const LocalOp &op)
{
    const Complex *inv = op.inverse;
    const Quad cc = splat(inv[0].real());
    Quad acc = splat(0.0);
    switch (op.kind) {
    case OpKind::RotX: {
        const double s = inv[1].imag();
        const Quad is = {-s, s, -s, s};
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            double *l0p = l + (a0p - a), *l1p = l + (a1p - a);
            const Quad a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            acc += l0 * swap_parts(a1) + l1 * swap_parts(a0);
            store(a0p, cc * a0 + is * swap_parts(a1));
            store(a1p, is * swap_parts(a0) + cc * a1);
            store(l0p, cc * l0 + is * swap_parts(l1));
            store(l1p, is * swap_parts(l0) + cc * l1);
        });
        return (acc[0] - acc[1]) + (acc[2] - acc[3]);
    }
    case OpKind::RotY: {
        const Quad ss = splat(inv[1].real());
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            double *l0p = l + (a0p - a), *l1p = l + (a1p - a);
            const Quad a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            acc += l1 * a0 - l0 * a1;
            store(a0p, cc * a0 + ss * a1);
            store(a1p, cc * a1 - ss * a0);
            store(l0p, cc * l0 + ss * l1);
            store(l1p, cc * l1 - ss * l0);
        });
        return (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }
    case OpKind::RotZ: {
        const Factor f0 = factor(inv[0]), f3 = factor(inv[3]);
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            double *l0p = l + (a0p - a), *l1p = l + (a1p - a);
            const Quad a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            acc += l0 * swap_parts(a0) - l1 * swap_parts(a1);
            store(a0p, times(f0, a0));
            store(a1p, times(f3, a1));
            store(l0p, times(f0, l0));
            store(l1p, times(f3, l1));
        });
        return (acc[0] - acc[1]) + (acc[2] - acc[3]);
    }
    default:
        return 0.0;
    }
}

} // namespace wide

#pragma GCC pop_options

/// Whether an operation on `target` under `controls` can take the AVX2 forms.
bool wide_pairs(unsigned target, std::uint64_t controls)
{
    return cpu_has_avx2() && ((controls | (std::uint64_t{1} << target)) & 1) == 0;
}

#endif

void apply_matrix(double *a, unsigned bits, const LocalOp &op, const Complex *m)
{
#ifdef HEXLUME_ADJOINT_AVX2
    if (wide_pairs(op.t0, op.controls)) {
        switch (op.kind) {
        case OpKind::X:
            return wide::apply_x(a, bits, op.t0, op.controls);
        case OpKind::Diag:
        case OpKind::RotZ:
            return wide::apply_diag(a, bits, op.t0, op.controls, m);
        case OpKind::Matrix1:
        case OpKind::RotX:
        case OpKind::RotY:
            return wide::apply_matrix1(a, bits, op.t0, op.controls, m);
        default:
            break;
        }
    }
#endif
    switch (op.kind) {
    case OpKind::X:
        return apply_x(a, bits, op.t0, op.controls);
    case OpKind::Diag:
    case OpKind::RotZ:
        return apply_diag(a, bits, op.t0, op.controls, m);
    case OpKind::Matrix1:
    case OpKind::RotX:
    case OpKind::RotY:
        return apply_matrix1(a, bits, op.t0, op.controls, m);
    case OpKind::Matrix2:
        return apply_matrix2(a, bits, op.t0, op.t1, op.controls, m);
    case OpKind::Dense:
        return apply_dense(a, bits, op.targets, op.target_count, op.controls, m);
    }
}

} // namespace

void apply_forward(double *a, unsigned bits, const LocalOp &op) { apply_matrix(a, bits, op, op.matrix); }

void apply_inverse(double *a, unsigned bits, const LocalOp &op) { apply_matrix(a, bits, op, op.inverse); }

double rotation_backward(double *a, double *l, unsigned bits, const LocalOp &op)
{
#ifdef HEXLUME_ADJOINT_AVX2
    if (wide_pairs(op.t0, op.controls))
        return wide::rotation_backward(a, l, bits, op);
#endif
    // The inverse of exp(-i t P / 2) with c = cos(t/2), s = sin(t/2):
    //   X: [[c, i s], [i s, c]]   Y: [[c, s], [-s, c]]   Z: diag(c + i s, c - i s).
    const Complex *inv = op.inverse;
    const double c = inv[0].real();
    Lanes acc = {0.0, 0.0};
    const Lanes cc = {c, c};
    switch (op.kind) {
    case OpKind::RotX: {
        const double s = inv[1].imag();
        // i s z = (-s z.im, s z.re) = swap(z) * (-s, s).
        const Lanes is = {-s, s};
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            const std::ptrdiff_t offset = a0p - a;
            double *l0p = l + offset, *l1p = l + (a1p - a);
            const Lanes a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            // Im(conj(l) a) = l.re a.im - l.im a.re: lane 0 minus lane 1 of l * swap(a).
            acc += l0 * swap_parts(a1) + l1 * swap_parts(a0);
            store(a0p, cc * a0 + is * swap_parts(a1));
            store(a1p, is * swap_parts(a0) + cc * a1);
            store(l0p, cc * l0 + is * swap_parts(l1));
            store(l1p, is * swap_parts(l0) + cc * l1);
        });
        return acc[0] - acc[1];
    }
    case OpKind::RotY: {
        const double s = inv[1].real();
        const Lanes ss = {s, s};
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            double *l0p = l + (a0p - a), *l1p = l + (a1p - a);
            const Lanes a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            // <l|Y|a> has imaginary part Re(conj(l1) a0) - Re(conj(l0) a1).
            acc += l1 * a0 - l0 * a1;
            store(a0p, cc * a0 + ss * a1);
            store(a1p, cc * a1 - ss * a0);
            store(l0p, cc * l0 + ss * l1);
            store(l1p, cc * l1 - ss * l0);
        });
        return acc[0] + acc[1];
    }
    case OpKind::RotZ: {
        const Factor f0 = factor(inv[0]), f3 = factor(inv[3]);
        for_each_pair(a, bits, op.t0, op.controls, [&](double *a0p, double *a1p) {
            double *l0p = l + (a0p - a), *l1p = l + (a1p - a);
            const Lanes a0 = load(a0p), a1 = load(a1p), l0 = load(l0p), l1 = load(l1p);
            // Im(conj(l0) a0) - Im(conj(l1) a1).
            acc += l0 * swap_parts(a0) - l1 * swap_parts(a1);
            store(a0p, times(f0, a0));
            store(a1p, times(f3, a1));
            store(l0p, times(f0, l0));
            store(l1p, times(f3, l1));
        });
        return acc[0] - acc[1];
    }
    default:
        return 0.0;
    }
}

} // namespace adjoint
} // namespace Hexlume
