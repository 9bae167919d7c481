#pragma once

// Parallel loops over a large state that look for a stop as they go: a pass of
// a gate, a sum or a copy over 2^28 amplitudes takes a good part of a second,
// and a stop (Ctrl-C) must not wait for its end.

#include <cstdint>

#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"

namespace Hexlume {

/// Whether a loop of `count` items of `item_work` each (in the units of
/// cancellation_point) should run with looks (run_shares_with_looks): more than
/// kWorkWithoutLooks of work in all, where a stop may end the call
/// (stop_may_throw_here). Other loops run as plain ones.
inline bool loop_wants_looks(std::uint64_t count, std::uint64_t item_work)
{
    return item_work > 0 && count > kWorkWithoutLooks / item_work && stop_may_throw_here();
}

/// Items of `item_work` each that make about kWorkBetweenLooks of work, one at least.
inline std::uint64_t items_per_look(std::uint64_t item_work)
{
    return item_work >= kWorkBetweenLooks ? 1 : kWorkBetweenLooks / (item_work ? item_work : 1);
}

/// run_shares on a call's team (run_shares_on_a_team), each share taken in chunks
/// of about kWorkBetweenLooks of work: body(first, last, slot) for each chunk,
/// after which the thread counts the chunk's work (count_kernel_work) and passes
/// a team safe point. A stop ends every thread's share at its next chunk and is
/// thrown after the loop as OperationCancelled; the items of the chunks not run
/// keep what they held. The body must not throw. The chunks of a share come in
/// order, so a body whose items are independent gives the bits of one plain pass.
template <class Body>
void run_shares_with_looks(unsigned threads, std::uint64_t count, std::uint64_t item_work, const Body &body)
{
    const std::uint64_t chunk = items_per_look(item_work);
    TeamStop stop;
    run_shares_on_a_team(threads, count, [&](std::uint64_t first, std::uint64_t last, unsigned slot) {
        while (first < last) {
            const std::uint64_t end = last - first > chunk ? first + chunk : last;
            body(first, end, slot);
            const std::uint64_t work = (end - first) * item_work;
            count_kernel_work(work);
            if (stop.poll(work))
                return;
            first = end;
        }
    });
    stop.throw_if_raised();
}

/// The looking form of a sum over `count` items in `slices` fixed slices
/// (share_of): sums[s] is the sum of slice s's items, added on in order as
/// range_sum(first, last, part) adds items first .. last-1 to `part` and returns
/// it. A slice is taken in pieces of about kWorkBetweenLooks of work, each
/// followed by its count (count_kernel_work) and a team safe point, so a caller
/// whose plain path runs range_sum once per slice gets the same additions in the
/// same order. A stop leaves `sums` unfinished and is thrown after the loop as
/// OperationCancelled.
template <class Acc, class RangeSum>
void sum_slices_with_looks(unsigned threads, std::uint64_t count, std::uint64_t slices, std::uint64_t item_work,
                           Acc *sums, const RangeSum &range_sum)
{
    const std::uint64_t piece = items_per_look(item_work);
    TeamStop stop;
    run_shares_on_a_team(threads, slices, [&](std::uint64_t first_slice, std::uint64_t last_slice, unsigned) {
        for (std::uint64_t s = first_slice; s < last_slice; ++s) {
            const Share slice = share_of(count, slices, s);
            Acc part{};
            for (std::uint64_t first = slice.first; first < slice.last;) {
                const std::uint64_t last = slice.last - first > piece ? first + piece : slice.last;
                part = range_sum(first, last, part);
                const std::uint64_t work = (last - first) * item_work;
                count_kernel_work(work);
                if (stop.poll(work))
                    return;
                first = last;
            }
            sums[s] = part;
        }
    });
    stop.throw_if_raised();
}

} // namespace Hexlume
