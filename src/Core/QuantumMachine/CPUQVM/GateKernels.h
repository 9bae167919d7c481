#pragma once

// Internal to the processor simulator: the group walk every state loop uses, the
// checks of the dispatchers, and the dense multi-target kernel that
// apply_multi_gate shares. Include it only in files built for the baseline
// instruction set: its inline code must not also exist in an AVX2 variant.

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/LoopsWithLooks.h"

namespace Hexlume {

/// Throws std::runtime_error unless qubits_num is below 64 and the state holds
/// exactly 2^qubits_num amplitudes, so no kernel can run past the vector's end.
void check_state_layout(std::uint64_t qubits_num, std::size_t amplitude_count);

/// Throws std::runtime_error for the first qubit at or beyond `qubits_num`.
void check_qubits_in_range(std::uint64_t qubits_num, const StateQubits &qubits);

/// The range check for targets and controls, then "Repeated qubit positions found."
/// for a target listed twice or also given as a control. Controls may repeat.
void check_gate_qubits(std::uint64_t qubits_num, const StateQubits &targets, const StateQubits &controls);

/// Throws std::runtime_error unless `matrix` has 4^target_count entries.
void check_matrix_size(const FlatMatrix &matrix, std::size_t target_count);

/// A dense 2^k x 2^k matrix (row-major; bit i of its index on targets[i] as listed,
/// the first target on the lowest bit) applied to `amps` (2^qubits_num amplitudes)
/// where every control is 1; `dagger` applies its conjugate transpose. Any k works;
/// k = 3, 4, 5 use unrolled kernels. Validates qubits and the matrix size first.
/// Runs on kernel_thread_count(2^(qubits_num - k)) threads. Like every kernel of
/// the dispatchers, it counts its work and, on a large state, looks for a stop as
/// it goes: a stop throws OperationCancelled with the gate on some groups only.
void apply_plain_multi_target(std::complex<double> *amps, std::uint64_t qubits_num, const StateQubits &targets,
                              const FlatMatrix &matrix, bool dagger, const StateQubits &controls);

/// A dense matrix laid out for the plain multi-target kernels: real and imaginary
/// parts column by column (entry (r, c) at c * d + r, the dagger applied), and the
/// index offset of each local index (bit i on targets[i] as listed).
struct DenseKernelMatrix {
    std::uint64_t d = 0;
    std::vector<double> re, im;
    std::vector<std::uint64_t> offsets;
};

DenseKernelMatrix dense_kernel_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger);

/// One gate as the state's dispatchers would apply it, prepared for blocks of the
/// state: block i holds the 2^block_bits amplitudes from index i * 2^block_bits.
/// Every qubit the gate changes lies below block_bits; a control at or above it is
/// the same for a whole block, so the block either takes the gate or skips it.
/// Within a block the gate runs on the kernel (and so the arithmetic) its dispatcher
/// picks for the whole state.
struct BlockGate {
    enum class Family : std::uint8_t { none, one_target, swap, iswap, sqiswap, two_qubit_matrix, dense_vector, dense_plain };
    Family family = Family::none;
    int kind = 0; // the one-target kernel
    bool dagger = false;
    std::uint64_t first = 0, second = 0; // one target: `first`
    std::uint64_t controls = 0;          // controls below block_bits, as a mask
    std::uint64_t block_controls = 0;    // the others, as a mask of state index bits
    std::array<std::complex<double>, 4> entries{}; // what a one-target kernel reads
    FlatMatrix matrix;                   // the two-target and vector kernels
    StateQubits targets;                 // the multi-target kernels
    DenseKernelMatrix dense;             // the plain multi-target kernels

    /// Whether the block of state index `block_base` takes the gate.
    bool acts_on(std::uint64_t block_base) const { return (block_base & block_controls) == block_controls; }
};

/// Prepares the gate the dispatchers receive (type, dagger, targets as they read them,
/// distinct controls) for blocks of 2^block_bits amplitudes of a state of `qubits_num`
/// qubits. False, with nothing applied, for a gate that changes a qubit at or above
/// block_bits, has more than five targets, or would be refused by its dispatcher:
/// such a gate goes to the dispatcher itself.
bool prepare_block_gate(std::uint64_t qubits_num, std::uint64_t block_bits, int type, bool dagger,
                        const StateQubits &targets, const StateQubits &controls, const FlatMatrix &matrix,
                        BlockGate &gate);

/// Applies a prepared gate to one block (the caller checks acts_on) on the calling
/// thread only. Throws nothing.
void apply_gate_to_block(std::complex<double> *block, std::uint64_t block_bits, const BlockGate &gate) noexcept;

/// Whether apply_multi_gate runs `target_count` targets on the AVX2/FMA kernels.
bool multi_gate_uses_vector_kernels(std::size_t target_count);

/// Whether the one- and two-target kernels that have an AVX2 form use it (only ever
/// on a processor with AVX2). On by default; tests turn it off to check the baseline
/// form. Not meant to change while gates run.
bool gate_vector_kernels_enabled();
void set_gate_vector_kernels_enabled(bool enabled);

/// Bits of `value` placed on the set bits of `mask`, lowest first (a software pdep).
inline std::uint64_t deposit_bits(std::uint64_t value, std::uint64_t mask)
{
    std::uint64_t out = 0;
    for (; mask != 0 && value != 0; mask &= mask - 1, value >>= 1)
        if (value & 1)
            out |= mask & (~mask + 1);
    return out;
}

/// The groups of a kernel: their base indices are the indices whose fixed bits
/// (targets and controls) equal `set` (the controls at 1, the targets at 0), in
/// increasing order. Bases come in runs of `run` consecutive indices: the bits below
/// the lowest fixed one are free.
struct GroupLayout {
    std::uint64_t set = 0;
    std::uint64_t fixed = 0;
    std::uint64_t high = 0; // free bits above the lowest fixed one
    std::uint64_t run = 1;
    std::uint64_t count = 0;
    unsigned low = 0;
    unsigned qubits = 0;
};

inline GroupLayout group_layout(std::uint64_t qubits_num, std::uint64_t fixed, std::uint64_t set)
{
    GroupLayout g;
    const std::uint64_t all = (std::uint64_t{1} << qubits_num) - 1; // qubits_num < 64
    g.set = set;
    g.fixed = fixed & all;
    g.qubits = static_cast<unsigned>(qubits_num);
    g.low = fixed ? static_cast<unsigned>(__builtin_ctzll(fixed)) : static_cast<unsigned>(qubits_num);
    g.run = std::uint64_t{1} << g.low;
    g.high = all & ~fixed & ~(g.run - 1);
    g.count = std::uint64_t{1} << (qubits_num - static_cast<unsigned>(__builtin_popcountll(fixed & all)));
    return g;
}

/// For a layout whose lowest fixed bit t is a target (no control below it): the
/// layout of its blocks, block i being the 2^(t+1) amplitudes from i * 2^(t+1).
/// A block holds 2^t whole groups, and the blocks of a run are adjacent in memory,
/// so low targets need no per-group bookkeeping.
inline GroupLayout block_layout(const GroupLayout &g)
{
    const unsigned shift = g.low + 1;
    return group_layout(g.qubits - shift, g.fixed >> shift, g.set >> shift);
}

/// The groups first .. last-1 of a layout as runs of consecutive bases: after each
/// successful next(), `base` is the first base of the run and `count` its length.
/// Plain integer code, so kernels built for other instruction sets can inline it.
struct RunCursor {
    RunCursor(const GroupLayout &layout, std::uint64_t first, std::uint64_t last)
        : g(layout), left(first < last ? last - first : 0), offset(first & (layout.run - 1)),
          free_high(left ? deposit_bits(first >> layout.low, layout.high) : 0)
    {
    }

    bool next()
    {
        if (left == 0)
            return false;
        count = std::min(g.run - offset, left);
        base = (free_high | g.set) + offset;
        left -= count;
        offset = 0;
        // The next free-bit pattern: carry through the fixed bits by setting them first.
        free_high = ((free_high | ~g.high) + 1) & g.high;
        return true;
    }

    std::uint64_t base = 0, count = 0;

private:
    GroupLayout g;
    std::uint64_t left, offset, free_high;
};

/// The bases of a layout whose lowest bit is fixed (runs of one group), one at a
/// time from group `first`: four integer operations per step.
struct GroupStepper {
    GroupStepper(const GroupLayout &g, std::uint64_t first)
        : free_high(deposit_bits(first, g.high)), high(g.high), set(g.set)
    {
    }

    std::uint64_t base() const { return free_high | set; }
    // Carry through the fixed bits by setting them first.
    void next() { free_high = ((free_high | ~high) + 1) & high; }

private:
    std::uint64_t free_high, high, set;
};

/// Calls body(base, n) for the groups first .. last-1 of the layout, in order; each
/// call covers n groups with consecutive bases base, base + 1, ...
/// The body and layout are taken by value: as locals they stay in registers, where
/// stores through the amplitude pointer cannot force them to be reloaded.
template <class Body>
inline void walk_groups(const GroupLayout g, std::uint64_t first, std::uint64_t last, Body body)
{
    if (g.low == 0 && first < last) {
        // Runs of one: a tighter loop than the cursor's.
        for (GroupStepper step(g, first); first < last; ++first, step.next())
            body(step.base(), std::uint64_t{1});
        return;
    }
    for (RunCursor c(g, first, last); c.next();)
        body(c.base, c.count);
}

/// Groups split into contiguous shares (see run_parts); `threads` is requested for
/// this loop only. The body must not throw.
template <class Body>
inline void for_each_group(const GroupLayout &g, unsigned threads, Body body)
{
    if (threads <= 1 || g.count < 2) {
        walk_groups(g, 0, g.count, body);
        return;
    }
    run_shares(threads, g.count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        walk_groups(g, first, last, body);
    });
}

/// for_each_group over blocks (see block_layout): body(first, n) covers the n
/// adjacent blocks from block index `first`.
template <class Body>
inline void for_each_block(const GroupLayout &g, unsigned threads, Body body)
{
    for_each_group(block_layout(g), threads, body);
}

/// Sum of body(acc, base, n) over all groups, in an order that does not depend on
/// the thread count: up to 512 groups serially in increasing order, else 256 fixed
/// slices summed each in order, then the slice sums in order. Acc is a plain
/// aggregate with operator+=. A group's body touches `group_work` amplitudes (in
/// the units of cancellation_point); a long sum looks for a stop between pieces
/// of its slices (loop_wants_looks), each piece added on in order.
template <class Acc, class Body>
inline Acc sum_over_groups(const GroupLayout &g, unsigned threads, std::uint64_t group_work, Body body)
{
    // One compiled body for every path, so a slice summed in pieces rounds as one
    // summed at once.
    const auto range_sum = [&](std::uint64_t first, std::uint64_t last, Acc part) __attribute__((noinline)) {
        auto add = [&](std::uint64_t base, std::uint64_t n) { body(part, base, n); };
        walk_groups(g, first, last, add);
        return part;
    };
    if (g.count <= 512)
        return range_sum(0, g.count, Acc{});
    constexpr int kSlices = 256;
    std::array<Acc, kSlices> slices{};
    if (loop_wants_looks(g.count, group_work)) {
        sum_slices_with_looks(threads, g.count, kSlices, group_work, slices.data(), range_sum);
    } else {
        run_shares(threads, kSlices, [&](std::uint64_t first, std::uint64_t last, unsigned) {
            for (std::uint64_t s = first; s < last; ++s) {
                const Share slice = share_of(g.count, kSlices, s);
                slices[s] = range_sum(slice.first, slice.last, Acc{});
            }
        });
    }
    Acc total{};
    for (const Acc &part : slices)
        total += part;
    return total;
}

// Dense gates without controls (MultiGate.cpp).

/// True when the processor has AVX2 and FMA and the operating system saves the YMM
/// registers; tested once per process.
bool cpu_supports_avx2_fma();

/// With true (the default) apply_multi_gate runs three to five targets on the AVX2/FMA
/// kernels when the processor has them; false forces the plain kernels.
void set_vector_kernels_enabled(bool enabled);

} // namespace Hexlume
