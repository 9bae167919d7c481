#pragma once

// One complex number as a two-lane vector (real, imaginary): one SSE2 register, so
// complex products need no scalar shuffling and avoid std::complex's slow NaN path.
//
// The helpers have internal linkage on purpose: files that call them from functions
// built for other instruction sets must each keep their own copy.

#include <cstring>

namespace Hexlume {
namespace {

typedef double Lanes __attribute__((vector_size(16)));
typedef long long LaneIndex __attribute__((vector_size(16)));

inline Lanes load(const double *p)
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline Lanes swap_parts(Lanes v)
{
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 1, 0);
#else
    return __builtin_shuffle(v, LaneIndex{1, 0});
#endif
}

/// A matrix entry m prepared for m * x = (m.re x.re - m.im x.im, m.re x.im + m.im x.re):
/// re = (m.re, m.re), im = (-m.im, m.im), applied to x and to x with its parts swapped.
struct Factor {
    Lanes re, im;
};

inline Factor lane_factor(double re, double im) { return {Lanes{re, re}, Lanes{-im, im}}; }

inline Lanes times(const Factor &m, Lanes x) { return m.re * x + m.im * swap_parts(x); }

} // namespace
} // namespace Hexlume
