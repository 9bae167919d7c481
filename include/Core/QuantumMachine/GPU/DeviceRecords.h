#pragma once

// Plain records read by the device code. They are compiled both by nvcc (for the
// cards) and by the host compiler (for the emulated cards), so they hold nothing
// but fixed-size fields.

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define HEXLUME_HOST_DEVICE __host__ __device__
#else
#define HEXLUME_HOST_DEVICE
#endif

namespace QCuda {

/// One double-precision complex amplitude as the cards store it (the layout of
/// std::complex<double>).
struct alignas(16) device_complex {
    double real;
    double imag;
};
static_assert(sizeof(device_complex) == 16, "an amplitude is two doubles");

/// One entry of a card's slice table: where slice g of the state lives.
struct device_data_ptr {
    std::uint64_t count;    ///< amplitudes in the slice
    std::uint64_t offset;   ///< global index of the slice's first amplitude
    device_complex *data;   ///< the slice's first amplitude, on its own card
    device_data_ptr *next;  ///< the following entry of this same table, null in the last
};
static_assert(sizeof(device_data_ptr) == 32, "the kernels read 32-byte slice entries");
static_assert(offsetof(device_data_ptr, count) == 0, "slice entry layout");
static_assert(offsetof(device_data_ptr, offset) == 8, "slice entry layout");
static_assert(offsetof(device_data_ptr, data) == 16, "slice entry layout");
static_assert(offsetof(device_data_ptr, next) == 24, "slice entry layout");

/// The amplitude with global index j, found by walking the table from `entry`.
HEXLUME_HOST_DEVICE inline device_complex *amplitude_at(const device_data_ptr *entry, std::uint64_t j)
{
    while (j - entry->offset >= entry->count && entry->next != nullptr)
        entry = entry->next;
    return entry->data + (j - entry->offset);
}

/// Launch geometry of one kernel: a one-dimensional grid of blocks.
struct LaunchShape {
    std::uint32_t blocks;
    std::uint32_t threads;
};

/// The guard every kernel applies to thread g of the grid: it works only on the
/// tasks of its card's range [first, first + count) below the task total.
template <class Functor>
HEXLUME_HOST_DEVICE inline void run_task(Functor &f, std::uint64_t g, std::uint64_t tasks, std::uint64_t first,
                                         std::uint64_t count)
{
    if (g < tasks && g >= first && g - first < count)
        f(g);
}

/// Multiplies every amplitude of the state by `factor`, reaching it through the
/// slice table: the smallest kernel that shows launches, streams and the table.
struct ScaleFun {
    const device_data_ptr *slice_table;
    double factor;

    HEXLUME_HOST_DEVICE void operator()(std::uint64_t j) const
    {
        device_complex *a = amplitude_at(slice_table, j);
        a->real *= factor;
        a->imag *= factor;
    }
};

/// |amplitude j|^2, summed by a reduction into the norm of the state.
struct SquaredModulusFun {
    const device_data_ptr *slice_table;

    HEXLUME_HOST_DEVICE double operator()(std::uint64_t j) const
    {
        const device_complex *a = amplitude_at(slice_table, j);
        return a->real * a->real + a->imag * a->imag;
    }
};

} // namespace QCuda

// The functor classes each backend builds its device code for: kernels launched
// over a grid, for-each passes and sum reductions over a counting sequence.
#define HEXLUME_KERNEL_FUNCTORS(X)                                                                                 \
    X(ScaleFun)                                                                                                    \
    X(SingleGateRecord) X(XRecord) X(YRecord) X(ZRecord) X(RZRecord) X(SRecord) X(HRecord) X(U1Record) X(PRecord) \
    X(DoubleGateRecord) X(CNOTRecord) X(CZRecord) X(CRRecord) X(CPRecord) X(SWAPRecord) X(ISWAPRecord)             \
    X(ISWAPThetaRecord) X(CURecord) HEXLUME_TARGET_COUNTS(X, ORACLERecord) HEXLUME_TARGET_COUNTS(X, CORACLERecord)
// One kernel of a k-target record per target count 1 to kMaxDeviceTargets.
#define HEXLUME_TARGET_COUNTS(X, R) X(R<1>) X(R<2>) X(R<3>) X(R<4>) X(R<5>) X(R<6>) X(R<7>) X(R<8>)
#define HEXLUME_FOR_EACH_FUNCTORS(X) X(ScaleFun) X(NormlizeRecord)
#define HEXLUME_REDUCE_FUNCTORS(X) X(SquaredModulusFun) X(MeasureRecord)
