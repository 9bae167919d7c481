#pragma once

// Internal to adjoint differentiation: the gate kernels of its sweeps. They act
// on an amplitude array of 2^bits complex numbers stored as interleaved doubles
// (real, imaginary), qubit position k on bit k of the index: either a whole
// state or a block of it gathered into a buffer. Every kernel is serial; the
// callers parallelise over blocks.

#include <complex>
#include <cstdint>

namespace Hexlume {
namespace adjoint {

using Complex = std::complex<double>;

enum class OpKind : std::uint8_t {
    X,       ///< exchange of the pair (no matrix read)
    Diag,    ///< diagonal 2 x 2
    Matrix1, ///< general 2 x 2
    Matrix2, ///< 4 x 4 on (t0, t1), row/column index bit(t0) + 2 bit(t1)
    Dense,   ///< 2^k x 2^k on targets[0..k-1], index bit i on targets[i]
    RotX,    ///< exp(-i theta X / 2), applied through its 2 x 2
    RotY,
    RotZ,
};

/// One gate in the positions of the array it acts on. The matrices are flat and
/// row-major; a controlled gate acts where every bit of `controls` is 1.
struct LocalOp {
    OpKind kind = OpKind::Matrix1;
    std::uint32_t t0 = 0;
    std::uint32_t t1 = 0;
    std::uint64_t controls = 0;
    const Complex *matrix = nullptr;  ///< the gate as applied forward
    const Complex *inverse = nullptr; ///< its conjugate transpose
    const std::uint32_t *targets = nullptr; ///< Dense only
    std::uint32_t target_count = 0;         ///< Dense only
    std::int32_t slot = -1; ///< rotations: the gradient slot within the block
};

/// The gate applied to `a`.
void apply_forward(double *a, unsigned bits, const LocalOp &op);
/// Its inverse applied to `a`.
void apply_inverse(double *a, unsigned bits, const LocalOp &op);

/// For a rotation exp(-i t P / 2) on t0 under `controls`, with `a` the state
/// after it and `l` the adjoint state at the same point: returns
/// Im <l| Pc P |a> (Pc projects onto the controls at 1), then applies the
/// rotation's inverse to both arrays, in one pass over the pairs.
double rotation_backward(double *a, double *l, unsigned bits, const LocalOp &op);

} // namespace adjoint
} // namespace Hexlume
