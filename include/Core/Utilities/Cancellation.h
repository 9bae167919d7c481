#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace Hexlume {

/// Thrown at a safe point of a long run when the calling thread's stop check
/// asked it to stop. Everything the run allocated is released on the way out;
/// objects the run was about to update keep their earlier contents.
class OperationCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "the run was stopped at a safe point"; }
};

/// A thread's stop check: returns true to stop the run. It runs on the thread
/// that installed it, never inside a parallel loop (but see team_stop_point).
using StopCheck = bool (*)(void *context);

/// Installs `check` on the calling thread for the scope's life; an earlier
/// check on the thread comes back when the scope ends. The check is consulted
/// at the safe points of runs on this thread (between gates, shots, parameter
/// sets, terms and state passes), at most once per `interval` of wall time and
/// only after some work has been done since the last look; an interval of zero
/// consults it at every safe point.
class StopCheckScope {
public:
    StopCheckScope(StopCheck check, void *context,
                   std::chrono::microseconds interval = std::chrono::microseconds(2000));
    ~StopCheckScope();
    StopCheckScope(const StopCheckScope &) = delete;
    StopCheckScope &operator=(const StopCheckScope &) = delete;

private:
    StopCheck m_check;
    void *m_context;
    std::chrono::microseconds m_interval;
};

/// A safe point. `work` is about the number of amplitudes touched since the
/// previous one. Throws OperationCancelled when the thread's check says stop;
/// without a check on the thread (a team's other threads, plain C++ callers), or
/// inside a parallel loop (in_parallel_loop), it costs a thread-local load.
void cancellation_point(std::uint64_t work = 1);

/// A safe point inside the parts of a parallel loop, which must run on a call's
/// team (run_parts_on_a_team): consulted like cancellation_point, but a stop is
/// returned as true instead of thrown, so the loop can end in order. Only the
/// thread that installed the check (the one that runs the call) ever sees true;
/// every other thread gets false for a thread-local load.
bool team_stop_point(std::uint64_t work = 1);

/// For the scope's life, the safe points (cancellation_point) that the thread that
/// installed the check passes in the part of a call team's loop it runs now
/// consult the check and throw, as outside any loop: for a part whose body catches
/// OperationCancelled itself, as a batch's program does, so that a long program
/// stops inside. Parallel regions opened inside the part, and other threads, keep
/// their safe points quiet.
class SafePointsInThisPart {
public:
    SafePointsInThisPart();
    ~SafePointsInThisPart();
    SafePointsInThisPart(const SafePointsInThisPart &) = delete;
    SafePointsInThisPart &operator=(const SafePointsInThisPart &) = delete;

private:
    int m_outer;
};

/// Work a loop over small pieces may add up itself before it passes a safe
/// point: a safe point is a thread-local load, which this keeps off the loops
/// over small states and blocks.
constexpr std::uint64_t kWorkBetweenLooks = std::uint64_t{1} << 14;

/// At most this much work (a few ms of one core) is done without a look: a
/// shorter loop runs as a plain one, without a team of its own or looks inside.
constexpr std::uint64_t kWorkWithoutLooks = std::uint64_t{1} << 22;

/// True when the calling thread has a stop check and a stop may leave from here
/// by an exception: outside any parallel loop, or in a call team's part whose
/// safe points throw (SafePointsInThisPart). A loop that looks for a stop inside
/// is started only where this holds, as its stop is thrown after the loop.
bool stop_may_throw_here();

/// The work of one gate's step in a pass over a gate list (rewriting, linking,
/// copying or fusing it), in the units of cancellation_point: such a step costs
/// about as much as touching this many amplitudes.
constexpr std::uint64_t kGateStepWork = 64;

/// Notes `work` (in the units of cancellation_point) that a state kernel has just
/// done on the calling thread: a thread-local sum that testing_hooks::kernel_work
/// reads. Kernels without safe points of their own count a gate at a time; those
/// with them count between their looks.
void count_kernel_work(std::uint64_t work);

namespace testing_hooks {
/// What count_kernel_work has summed on the calling thread: read in a stop check,
/// it gives the kernels' work between two looks of that thread.
std::uint64_t kernel_work();
} // namespace testing_hooks

/// How long a wait for a lock goes between two safe points.
constexpr std::chrono::milliseconds kLockWaitBetweenLooks{20};

/// Takes `mutex` (a timed mutex), passing a safe point at every
/// kLockWaitBetweenLooks of waiting: a call waiting for an object that another
/// thread's call holds stops like a running one. The safe point counts as
/// enough work for the check to be consulted.
template <class TimedMutex>
void lock_at_safe_points(TimedMutex &mutex)
{
    while (!mutex.try_lock_for(kLockWaitBetweenLooks))
        cancellation_point(kWorkBetweenLooks);
}

/// A stop seen by every thread of a loop's team: the thread that installed the
/// check raises it at team_stop_point, every thread reads it (a relaxed load) to
/// leave its share of the loop, and after the loop throw_if_raised ends the run
/// the usual way.
class TeamStop {
public:
    /// A team safe point: true once the team must leave its loop.
    bool poll(std::uint64_t work)
    {
        if (team_stop_point(work))
            m_raised.store(true, std::memory_order_relaxed);
        return raised();
    }
    bool raised() const { return m_raised.load(std::memory_order_relaxed); }
    /// After the loop: throws OperationCancelled when the team was stopped.
    void throw_if_raised() const
    {
        if (raised())
            throw OperationCancelled();
    }

private:
    std::atomic<bool> m_raised{false};
};

} // namespace Hexlume
