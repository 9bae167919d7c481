#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Hexlume {

/// Forks this process descends through: 0 in the process that loaded the
/// library, one more in each child made by fork(). A lock a thread of the
/// parent held at the fork may be held for ever in the child, whose only
/// thread is the one that forked.
///
/// In a child the forking thread runs its calls on one thread. GNU OpenMP
/// keeps the workers of a thread's last team for its next one; in the child
/// they do not exist, and a team the forking thread starts would wait for them
/// for ever. Whether that thread ever started a team (ours or any other
/// library's) cannot be told, so the limit holds in every child. Threads the
/// child starts later get teams. (LLVM's OpenMP runtime starts afresh in a
/// child, and its thread count is left as it sets it there.)
std::uint64_t fork_generation();

/// True on the thread that made this process by fork(), in the child: its loops
/// run on it alone, without the OpenMP runtime (run_parts, with_call_team), and
/// on GNU OpenMP its OpenMP thread count is 1. Threads the child starts are not
/// that thread.
bool forked_this_process();

/// A number naming the calling thread, which no other thread of this process
/// has had or will have: a thread the process starts later gets a new one, also
/// in a child made by fork(), where the thread that forked keeps its own. (The
/// C library hands a pthread_t on to a later thread, and in a child to a new
/// thread from a thread of the parent the child lacks.) Never 0.
std::uint64_t thread_serial();

/// In a child made by fork(), the thread_serial of the thread that forked it:
/// the one thread of the parent the child has. 0 in the process that loaded the
/// library.
std::uint64_t forking_thread_serial();

/// On the thread that made this process by fork(), sets its OpenMP thread count
/// to 1 again; elsewhere does nothing. A parallel region open at the fork (a call's
/// team, when a signal handler forked at one of the call's safe points) took the
/// count set then for itself alone: call this after such a region.
void keep_forking_thread_alone();

/// Has every fork wait until `mutex` (a process-wide lock held briefly, never
/// across a call) is free, and hand it free to both processes: the child then
/// finds what the lock guards whole. At most a few such locks in all. Register
/// a lock while the library loads, before any thread can take it: one made and
/// registered on first use could be half made, or held unregistered, when
/// another thread forks meanwhile.
void hold_across_forks(std::mutex &mutex);

/// Registers `mutex` with hold_across_forks as it is made: declared at namespace
/// scope right after a namespace-scope lock, it does so while the library loads.
struct HeldAcrossForks {
    explicit HeldAcrossForks(std::mutex &mutex) { hold_across_forks(mutex); }
};

namespace testing_hooks {
/// Has a fork that finds a registered lock held call `seen` with it, on the
/// forking thread before it waits (nullptr: nothing is called), so that a test
/// can free the lock at the moment the fork waits for it.
void on_fork_waiting_for(void (*seen)(const std::mutex &));
/// How many locks are registered with hold_across_forks.
std::size_t locks_held_across_forks();
} // namespace testing_hooks

} // namespace Hexlume
