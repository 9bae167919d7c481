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
    const std::uint64_t chunk = item_work >= kWorkBetweenLooks ? 1 : kWorkBetweenLooks / (item_work ? item_work : 1);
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

} // namespace Hexlume
