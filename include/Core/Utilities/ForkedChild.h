#pragma once

#include <cstdint>
#include <mutex>

namespace Hexlume {

/// Forks this process descends through: 0 in the process that loaded the
/// library, one more in each child made by fork(). A lock a thread of the
/// parent held at the fork may be held for ever in the child, whose only
/// thread is the one that forked.
///
/// In a child the forking thread runs its calls on one thread: the OpenMP
/// runtime cannot start a team there from the workers the parent had, and
/// would wait for them for ever. Threads the child starts later get teams.
std::uint64_t fork_generation();

/// Has every fork wait until `mutex` (a process-wide lock held briefly, never
/// across a call) is free, and hand it free to both processes: the child then
/// finds what the lock guards whole. At most a few such locks in all.
void hold_across_forks(std::mutex &mutex);

} // namespace Hexlume
