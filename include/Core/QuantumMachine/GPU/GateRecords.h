#pragma once

// The gate functors as the device code sees them: plain records, passed to the
// kernels by value, with the arithmetic of one task. The host wrappers of
// GateFunctors.h fill them in; a record holds no virtual function, because a
// kernel argument may not.

#include <cstdint>

#include "Core/QuantumMachine/GPU/DeviceRecords.h"

namespace QCuda {

/// The most targets a gate on the cards may have: a task keeps its 2^k
/// amplitudes in the thread's own memory (at most 16 << k bytes per thread).
constexpr std::uint64_t kMaxDeviceTargets = 8;

// Loop unrolling of the device code; the host compiler does not know the pragma.
#if defined(__CUDA_ARCH__)
#define HEXLUME_PRAGMA(text) _Pragma(#text)
#define HEXLUME_UNROLL(count) HEXLUME_PRAGMA(unroll count)
#else
#define HEXLUME_UNROLL(count)
#endif

HEXLUME_HOST_DEVICE inline device_complex cmul(const device_complex &a, const device_complex &b)
{
    return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}

HEXLUME_HOST_DEVICE inline device_complex cadd(const device_complex &a, const device_complex &b)
{
    return {a.real + b.real, a.imag + b.imag};
}

/// `index` with a 0 bit inserted at the position of the single-bit `mask`.
HEXLUME_HOST_DEVICE inline std::uint64_t insert_zero(std::uint64_t index, std::uint64_t mask)
{
    const std::uint64_t low = index & (mask - 1);
    return ((index - low) << 1) | low;
}

/// The fields every functor shares, in the order the host fills them.
struct GateRecord {
    std::uint64_t control_mask;
    std::uint64_t target_mask;
    std::uint64_t second_target_mask;
    std::uint8_t dagger;
    std::uint64_t qubit_count;
    std::uint64_t reserved[2];
    device_data_ptr *slice_table;  ///< several cards: the card's table of every slice
    device_complex *slice_data;    ///< one card: the whole state
    device_complex *matrix_buffer;
    std::uint64_t *qubit_buffer;   ///< targets in list order, then the same targets ascending

    /// The amplitude with global index j.
    HEXLUME_HOST_DEVICE device_complex &at(std::uint64_t j) const
    {
        return slice_data != nullptr ? slice_data[j] : *amplitude_at(slice_table, j);
    }
    HEXLUME_HOST_DEVICE bool controls_hold(std::uint64_t b) const { return (b & control_mask) == control_mask; }
    /// Base index of one-target task i.
    HEXLUME_HOST_DEVICE std::uint64_t insert(std::uint64_t i) const { return insert_zero(i, target_mask); }
    /// Base index of two-target task i, the lower target's bit inserted first.
    HEXLUME_HOST_DEVICE std::uint64_t insert2(std::uint64_t i) const
    {
        const std::uint64_t lo = target_mask < second_target_mask ? target_mask : second_target_mask;
        const std::uint64_t hi = target_mask < second_target_mask ? second_target_mask : target_mask;
        return insert_zero(insert_zero(i, lo), hi);
    }
};

// One target: a0 = amplitude b, a1 = amplitude b | t.

struct SingleGateRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &p = at(b), &q = at(b | target_mask);
        const device_complex a0 = p, a1 = q;
        const device_complex *m = matrix_buffer;
        p = cadd(cmul(m[0], a0), cmul(m[1], a1));
        q = cadd(cmul(m[2], a0), cmul(m[3], a1));
    }
};

struct XRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &p = at(b), &q = at(b | target_mask);
        const device_complex a0 = p;
        p = q;
        q = a0;
    }
};

struct YRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &p = at(b), &q = at(b | target_mask);
        const device_complex a0 = p, a1 = q;
        p = {a1.imag, -a1.real};   // -i a1
        q = {-a0.imag, a0.real};   // i a0
    }
};

struct ZRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &q = at(b | target_mask);
        q = {-q.real, -q.imag};
    }
};

struct SRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &q = at(b | target_mask);
        const device_complex a1 = q;
        q = dagger ? device_complex{a1.imag, -a1.real} : device_complex{-a1.imag, a1.real};
    }
};

struct HRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const double kSqrt2 = 0.7071067811865476;
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &p = at(b), &q = at(b | target_mask);
        const device_complex a0 = p, a1 = q;
        p = {kSqrt2 * (a0.real + a1.real), kSqrt2 * (a0.imag + a1.imag)};
        q = {kSqrt2 * (a0.real - a1.real), kSqrt2 * (a0.imag - a1.imag)};
    }
};

struct RZRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &p = at(b), &q = at(b | target_mask);
        p = cmul(matrix_buffer[0], p);
        q = cmul(matrix_buffer[3], q);
    }
};

/// U1 and P: a1 <- m3 a1.
struct PhaseRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        if (!controls_hold(b))
            return;
        device_complex &q = at(b | target_mask);
        q = cmul(matrix_buffer[3], q);
    }
};
struct U1Record : PhaseRecord {};
struct PRecord : PhaseRecord {};

/// The squared modulus of amplitude b (outcome 0) or b | t (outcome 1) of task
/// i: summed over every task, the probability of that outcome.
struct MeasureRecord : GateRecord {
    std::uint8_t outcome;

    HEXLUME_HOST_DEVICE double operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        const device_complex &a = at(outcome != 0 ? b | target_mask : b);
        return a.real * a.real + a.imag * a.imag;
    }
};

/// Collapses onto `outcome` and scales the kept amplitude by `factor`.
struct NormlizeRecord : GateRecord {
    double factor;
    std::uint8_t outcome;

    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert(i);
        device_complex &p = at(b), &q = at(b | target_mask);
        device_complex &kept = outcome != 0 ? q : p;
        device_complex &dropped = outcome != 0 ? p : q;
        kept = {factor * kept.real, factor * kept.imag};
        dropped = {0.0, 0.0};
    }
};

// Two targets: first target bit t, second u; amplitudes b, b|t, b|u, b|t|u.

struct DoubleGateRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex *a[4] = {&at(b), &at(b | target_mask), &at(b | second_target_mask),
                                &at(b | target_mask | second_target_mask)};
        const device_complex old[4] = {*a[0], *a[1], *a[2], *a[3]};
        for (int r = 0; r < 4; ++r) {
            device_complex sum{0.0, 0.0};
            for (int c = 0; c < 4; ++c)
                sum = cadd(sum, cmul(matrix_buffer[4 * r + c], old[c]));
            *a[r] = sum;
        }
    }
};

struct CNOTRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &x = at(b | target_mask), &y = at(b | target_mask | second_target_mask);
        const device_complex old = x;
        x = y;
        y = old;
    }
};

struct CZRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &y = at(b | target_mask | second_target_mask);
        y = {-y.real, -y.imag};
    }
};

struct SWAPRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &x = at(b | target_mask), &y = at(b | second_target_mask);
        const device_complex old = x;
        x = y;
        y = old;
    }
};

/// CP and CR: amplitude b|t|u times m15.
struct ControlledPhaseRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &y = at(b | target_mask | second_target_mask);
        y = cmul(matrix_buffer[15], y);
    }
};
struct CPRecord : ControlledPhaseRecord {};
struct CRRecord : ControlledPhaseRecord {};

struct CURecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &x = at(b | target_mask), &y = at(b | target_mask | second_target_mask);
        const device_complex ox = x, oy = y;
        const device_complex *m = matrix_buffer;
        x = cadd(cmul(m[10], ox), cmul(m[11], oy));
        y = cadd(cmul(m[14], ox), cmul(m[15], oy));
    }
};

struct ISWAPRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &x = at(b | target_mask), &y = at(b | second_target_mask);
        const device_complex ox = x, oy = y;
        y = cmul(matrix_buffer[6], ox);
        x = cmul(matrix_buffer[9], oy);
    }
};

struct ISWAPThetaRecord : GateRecord {
    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        const std::uint64_t b = insert2(i);
        if (!controls_hold(b))
            return;
        device_complex &x = at(b | target_mask), &y = at(b | second_target_mask);
        const device_complex ox = x, oy = y;
        const device_complex *m = matrix_buffer;
        y = cadd(cmul(m[5], oy), cmul(m[6], ox));
        x = cadd(cmul(m[9], oy), cmul(m[10], ox));
    }
};

/// K targets read from the qubit buffer; block index bit j on the j-th listed
/// target. One kernel per target count: a task keeps only its own 2^K
/// amplitudes, because the driver reserves a thread's local memory for every
/// thread the card can hold, and a frame sized for the widest gate would not
/// fit beside a full card. The controlled form differs only in the control mask
/// it carries.
template <std::uint64_t K>
struct ORACLERecord : GateRecord {
    static_assert(K >= 1 && K <= kMaxDeviceTargets, "a gate on the cards has 1 to kMaxDeviceTargets targets");
    /// Amplitudes a task keeps in the thread's own memory: the thread's local
    /// memory is at most these 16 << K bytes.
    static constexpr std::uint64_t kept_amplitudes = std::uint64_t{1} << K;
    /// Up to 32 amplitudes the loops unroll and the amplitudes stay in
    /// registers; wider, unrolled loops spill beyond the array itself.
    static constexpr int kUnroll = K <= 5 ? int{1} << K : 1;

    /// The index offset of block index c: bit j of c moved to the j-th target.
    HEXLUME_HOST_DEVICE std::uint64_t spread(std::uint64_t c) const
    {
        std::uint64_t offset = 0;
        for (std::uint64_t j = 0; j < K; ++j)
            offset |= ((c >> j) & 1u) << qubit_buffer[j];
        return offset;
    }

    HEXLUME_HOST_DEVICE void operator()(std::uint64_t i) const
    {
        std::uint64_t b = i;
        for (std::uint64_t j = 0; j < K; ++j)
            b = insert_zero(b, std::uint64_t{1} << qubit_buffer[K + j]);
        if (!controls_hold(b))
            return;
        constexpr std::uint64_t d = kept_amplitudes;
        device_complex old[d];
        HEXLUME_UNROLL(kUnroll)
        for (std::uint64_t c = 0; c < d; ++c)
            old[c] = at(b + spread(c));
        HEXLUME_UNROLL(kUnroll)
        for (std::uint64_t r = 0; r < d; ++r) {
            device_complex sum{0.0, 0.0};
            const device_complex *row = matrix_buffer + r * d;
            HEXLUME_UNROLL(kUnroll)
            for (std::uint64_t c = 0; c < d; ++c)
                sum = cadd(sum, cmul(row[c], old[c]));
            at(b + spread(r)) = sum;
        }
    }
};
template <std::uint64_t K>
struct CORACLERecord : ORACLERecord<K> {};

} // namespace QCuda
