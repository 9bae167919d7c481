#pragma once

// Declarations, and templates over the caller's own types only: the AVX2 kernels'
// file includes this one, and an inline function compiled there could be the copy
// that every other file then runs. So no standard header with inline code either.
#include <cstdint>
#include <type_traits>

namespace Hexlume {

/// The share [first, last) of `count` items split into `parts` contiguous shares,
/// share `part` of them (a static schedule).
struct Share {
    std::uint64_t first, last;
};

Share share_of(std::uint64_t count, std::uint64_t parts, std::uint64_t part);

namespace call_team_detail {
using PartFunction = void (*)(const void *body, std::uint64_t part, std::uint64_t parts, unsigned slot);
/// On a call's team, a loop has at least `least_parts` parts (and four per thread).
void run_parts(unsigned threads, std::uint64_t least_parts, PartFunction run, const void *body);
void with_call_team(unsigned threads, void (*run)(void *call), void *call);
/// What a fork does first on the thread that runs a call with a team (see
/// with_call_team); elsewhere nothing. Called by the fork's own preparation.
void send_team_away_before_fork();
} // namespace call_team_detail

/// Runs body(part, parts, slot) once for every part of a loop split over at most
/// `threads` threads; 1 or less runs the loop as one part on the calling thread.
/// A slot is the index of the thread that runs the part, below `threads`: a slot
/// runs its parts one after another, so scratch indexed by slot is its own. How
/// many parts there are is the loop's business only through share_of; results
/// must not depend on it (sums run over fixed slices).
///
/// In a call that with_call_team serves, the parts go to that call's team, whose
/// threads take them one by one as they come, so a thread that starts late or
/// shares its processor with other work takes fewer. Elsewhere the loop is one
/// OpenMP region with one part per thread. The body must not pass team safe
/// points (TeamStop): see run_parts_on_a_team. It must not throw, but on a
/// call's team its parts on the calling thread may (a stop check run there may
/// throw): the team then hands out no more parts, the parts its threads took
/// finish, and the exception passes on.
template <class Body>
void run_parts(unsigned threads, const Body &body, std::uint64_t least_parts = 0)
{
    if (threads <= 1) {
        body(std::uint64_t{0}, std::uint64_t{1}, 0u);
        return;
    }
    call_team_detail::run_parts(
        threads, least_parts,
        [](const void *b, std::uint64_t part, std::uint64_t parts, unsigned slot) {
            (*static_cast<const Body *>(b))(part, parts, slot);
        },
        &body);
}

/// run_parts over `count` items: body(first, last, slot) for each part's share.
template <class Body>
void run_shares(unsigned threads, std::uint64_t count, const Body &body, std::uint64_t least_parts = 0)
{
    run_parts(
        threads,
        [&](std::uint64_t part, std::uint64_t parts, unsigned slot) {
            const Share share = share_of(count, parts, part);
            if (share.first < share.last)
                body(share.first, share.last, slot);
        },
        least_parts);
}

/// run_parts for a loop whose parts pass team safe points (TeamStop): the calling
/// thread's stop check, run there, may run code that forks (a signal handler). The
/// loop runs on a call's team, the team of the call in progress or else one of the
/// loop's own, which a fork there sends away in order (see with_call_team).
template <class Body>
void run_parts_on_a_team(unsigned threads, const Body &body)
{
    with_call_team(threads, [&] { run_parts(threads, body); });
}

/// run_shares for a loop whose parts pass team safe points, as run_parts_on_a_team.
template <class Body>
void run_shares_on_a_team(unsigned threads, std::uint64_t count, const Body &body)
{
    with_call_team(threads, [&] { run_shares(threads, count, body); });
}

/// body(item, slot) for every item below `count`, as run_shares_on_a_team, for few
/// items of uneven or large cost (a batch of programs): on the team each item is
/// a part of its own, so the threads take them one by one as they come.
template <class Body>
void run_items_on_a_team(unsigned threads, std::uint64_t count, const Body &body)
{
    with_call_team(threads, [&] {
        run_shares(
            threads, count,
            [&](std::uint64_t first, std::uint64_t last, unsigned slot) {
                for (std::uint64_t item = first; item < last; ++item)
                    body(item, slot);
            },
            count);
    });
}

/// Runs `call` on the calling thread while a team of `threads` threads (the
/// calling one among them) stands by for the parallel loops of the call: the
/// team is woken once, its threads wait for the next loop by spinning and
/// yielding their processor while the call runs, and go back to the OpenMP
/// runtime's wait when it returns. With 1 thread or less, inside another
/// parallel region, or inside a call that a team serves already, `call` runs
/// as it is. An exception from `call` passes through after the team has ended;
/// a cancellation of the calling thread asked for during the call acts then too.
///
/// A fork on the calling thread during the call (a signal handler run at one of
/// its safe points) sends the team away first: the team hands out no more parts
/// and its threads finish those they took and leave the call, which both parent
/// and child finish on the calling thread alone. In the child that thread then
/// runs every loop alone, without the OpenMP runtime (forked_this_process).
template <class Call>
void with_call_team(unsigned threads, Call &&call)
{
    using C = std::remove_reference_t<Call>;
    call_team_detail::with_call_team(threads, [](void *c) { (*static_cast<C *>(c))(); },
                                     const_cast<void *>(static_cast<const void *>(&call)));
}

/// In a call that a team serves, outside its loops: the OpenMP thread maximum in
/// force where the call began, which counts for its loops (inside the team's
/// region the runtime gives the next entry of a nested thread list). 0 elsewhere.
unsigned thread_maximum_of_call();

namespace testing_hooks {
/// Has a fork inside a call on a team call `closed` on the forking thread as soon
/// as the team hands out no more parts, before the fork waits for the parts the
/// team's threads took (nullptr: nothing is called).
void on_team_closed_for_fork(void (*closed)());
} // namespace testing_hooks

/// True inside a parallel loop: on a team thread, on the thread that runs a
/// call's own code while it takes part in one of the call's loops or inside a
/// parallel region of its own, and inside any other active parallel region.
/// Outside any loop, also in the code of a call that a team serves, false.
bool in_parallel_loop();

} // namespace Hexlume
