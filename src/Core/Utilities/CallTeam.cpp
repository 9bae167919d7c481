#include "Core/Utilities/CallTeam.h"

#include "Core/Utilities/ForkedChild.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Why a call keeps its team: the OpenMP runtime lets a thread that has no work
// spin briefly and then sleep, and the loader keeps that spin short so that
// spinning threads do not take turns from busy ones. A call of many short loops
// then meets sleeping threads at every loop whenever one loop runs long (a
// thread woke late, or the system placed two threads on one processor), and a
// sleeping thread is slow to wake on a virtual machine. Here the team is woken
// once per call; between the call's loops its threads look for the next loop,
// yielding their processor to whatever else is runnable there, and take the
// loop's parts one by one, so that a late or crowded thread takes fewer.

namespace Hexlume {

namespace {

/// Parts per thread of a loop on a call's team: enough for the others to take
/// over from a thread that shares its processor, few enough to keep the
/// per-part cost (one atomic step) far below a part's work.
constexpr std::uint64_t kPartsPerThread = 4;

// The ticket holds the job's generation in its high bits and the next part to
// take in its low bits; a part is taken by moving the ticket on by one, which
// fails for a thread that read an older job. A finished job is closed before the
// next is written, so nobody takes a part of a job being written.
constexpr int kNextBits = 24;
constexpr std::uint64_t kNextMask = (std::uint64_t{1} << kNextBits) - 1;
constexpr std::uint64_t kClosed = kNextMask;
constexpr std::uint64_t kMostParts = kClosed - 1;

/// Pause instructions before a waiting thread starts yielding its processor.
constexpr int kSpinsBeforeYield = 64;
/// A team thread that has found no work for this long (a long stretch of the
/// call's own code, or the call waiting for a lock) sleeps until the next loop.
constexpr std::chrono::milliseconds kSleepAfter{2};

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

struct Team {
    alignas(64) std::atomic<std::uint64_t> ticket{kClosed};
    // The job: parts in the low half, the slots that may take them in the high half.
    std::atomic<std::uint64_t> shape{0};
    call_team_detail::PartFunction run = nullptr;
    const void *body = nullptr;
    // The first part of the job that nobody took when a fork closed it early;
    // the job's part count otherwise. Read and written by the calling thread.
    std::uint64_t untaken = 0;
    alignas(64) std::atomic<std::uint64_t> finished{0};
    alignas(64) std::atomic<std::uint32_t> bell{0};
    std::atomic<std::uint32_t> sleepers{0};
    std::atomic<bool> over{false};
    // Team threads that have left the call, and each one's thread id (by slot).
    std::atomic<unsigned> departed{0};
    std::unique_ptr<std::atomic<pid_t>[]> thread_ids;
    // Read and written by the calling thread only.
    unsigned size = 1;
    int level = 0;        // the calling thread's OpenMP nesting level in the call
    unsigned maximum = 1; // its OpenMP thread maximum where the call began
    bool in_job = false;
};

/// The team serving the call that runs on this thread, if any.
thread_local Team *owned = nullptr;

/// Takes parts of the open job while there are any for `slot`.
void take_parts(Team &team, unsigned slot)
{
    std::uint64_t ticket = team.ticket.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t next = ticket & kNextMask;
        if (next == kClosed)
            return;
        // A shape newer than the ticket read belongs to a job written after this
        // one was closed, and then the step below fails.
        const std::uint64_t shape = team.shape.load(std::memory_order_acquire);
        const std::uint64_t parts = shape & 0xffffffffu;
        if (slot >= (shape >> 32) || next >= parts)
            return;
        if (!team.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
            continue;
        team.run(team.body, next, parts, slot);
        team.finished.fetch_add(1, std::memory_order_release);
        ticket = team.ticket.load(std::memory_order_acquire);
    }
}

void ring(Team &team)
{
    team.bell.fetch_add(1, std::memory_order_seq_cst);
    if (team.sleepers.load(std::memory_order_seq_cst) != 0)
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&team.bell), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
}

/// Sleeps until the ticket moves on from `seen` or the call is over.
void sleep_until_rung(Team &team, std::uint64_t seen)
{
    team.sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t bell = team.bell.load(std::memory_order_seq_cst);
    if (team.ticket.load(std::memory_order_seq_cst) == seen && !team.over.load(std::memory_order_seq_cst))
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&team.bell), FUTEX_WAIT_PRIVATE, bell, nullptr,
                nullptr, 0);
    team.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

/// A team thread's life in the call: take parts, wait for more, until the call is over.
void serve(Team &team, unsigned slot)
{
    using Clock = std::chrono::steady_clock;
    int spins = 0;
    Clock::time_point idle_since = Clock::now();
    team.thread_ids[slot].store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    // No ticket holds this value, so a job posted before the thread came is taken.
    std::uint64_t seen = ~std::uint64_t{0};
    while (!team.over.load(std::memory_order_acquire)) {
        const std::uint64_t ticket = team.ticket.load(std::memory_order_acquire);
        if (ticket != seen) {
            take_parts(team, slot);
            seen = ticket;
            spins = 0;
            idle_since = Clock::now();
            continue;
        }
        if (++spins < kSpinsBeforeYield) {
            relax();
            continue;
        }
        if (Clock::now() - idle_since < kSleepAfter) {
            sched_yield();
            continue;
        }
        sleep_until_rung(team, seen);
        spins = 0;
        idle_since = Clock::now();
    }
    team.departed.fetch_add(1, std::memory_order_release);
}

/// True once the thread `tid` of this process sleeps (or is gone). A state that
/// cannot be read (no file descriptor left) is taken as running: a thread let go
/// too early would hang the child at the region's end, a wait taken too long
/// only costs the fork its deadline.
bool asleep(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno == ENOENT;
    char line[512];
    const ssize_t length = read(file, line, sizeof line - 1);
    close(file);
    if (length <= 0)
        return false;
    line[length] = '\0';
    // The state follows the command name, which ends at the last ')'.
    const char *end = std::strrchr(line, ')');
    return end != nullptr && end[1] == ' ' && end[2] != '\0' && end[2] != 'R';
}

/// Closes the open job: no part is handed out any more. Returns the first part
/// nobody took (the job's part count once all were taken).
std::uint64_t close_job(Team &team)
{
    std::uint64_t ticket = team.ticket.load(std::memory_order_acquire);
    while (!team.ticket.compare_exchange_weak(ticket, ticket | kClosed, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
    }
    if ((ticket & kNextMask) != kClosed)
        team.untaken = std::min(team.untaken, ticket & kNextMask);
    return team.untaken;
}

std::atomic<void (*)()> closed_for_fork_hook{nullptr};

/// Waits until `begun` parts of the open job have finished, and ends the job.
void end_job(Team &team, std::uint64_t generation, std::uint64_t begun)
{
    for (int spins = 0; team.finished.load(std::memory_order_acquire) != begun;)
        if (++spins < kSpinsBeforeYield)
            relax();
        else
            sched_yield();
    team.in_job = false;
    team.ticket.store((generation << kNextBits) | kClosed, std::memory_order_release);
}

/// Runs one loop on the team of the calling thread's call.
void post(Team &team, unsigned threads, std::uint64_t least_parts, call_team_detail::PartFunction run,
          const void *body)
{
    const unsigned slots = std::min(threads, team.size);
    const std::uint64_t parts =
        std::min<std::uint64_t>(std::max<std::uint64_t>(std::uint64_t{slots} * kPartsPerThread, least_parts), kMostParts);
    const std::uint64_t generation = (team.ticket.load(std::memory_order_relaxed) >> kNextBits) + 1;
    team.run = run;
    team.body = body;
    team.untaken = parts;
    team.finished.store(0, std::memory_order_relaxed);
    team.shape.store(parts | (std::uint64_t{slots} << 32), std::memory_order_release);
    team.ticket.store(generation << kNextBits, std::memory_order_seq_cst);
    ring(team);
    team.in_job = true;
    std::uint64_t part = 0;
    try {
        take_parts(team, 0);
        for (part = team.untaken; part < parts; ++part) {
            run(body, part, parts, 0);
            team.finished.fetch_add(1, std::memory_order_release);
        }
    } catch (...) {
        // An exception on this thread (its stop check may throw): the other
        // threads must not run a body whose frame it leaves, so it leaves once
        // the parts handed out by then are done. Rethrown as it is: a thread's
        // cancellation must unwind on, and is no exception a pointer can hold.
        team.finished.fetch_add(1, std::memory_order_release);
        end_job(team, generation, std::max(close_job(team), std::min(part + 1, parts)));
        throw;
    }
    end_job(team, generation, parts);
}

} // namespace

Share share_of(std::uint64_t count, std::uint64_t parts, std::uint64_t part)
{
    const std::uint64_t size = count / parts, extra = count % parts;
    const std::uint64_t first = part * size + (part < extra ? part : extra);
    return {first, first + size + (part < extra ? 1 : 0)};
}

namespace call_team_detail {

// A fork from the thread that runs a call with a team (a signal handler that
// forks, run at one of the call's safe points, in the call's own code or in a
// part of one of its loops): the child has that thread alone, and it would wait
// for ever, at the end of the call, for the team's threads to leave the team's
// OpenMP region, and for the parts of a loop that they had taken. So before the
// fork the team hands out no more parts, its threads finish the parts they took
// and leave the call, and they are seen asleep at the region's end, where the
// runtime counts them as arrived (with a wait policy that never lets them sleep,
// that look gives up after a second). The call goes on without them, in the
// parent and in the child alike: the calling thread runs the parts of the open
// loop that nobody took (post). A part may take the locks that a fork holds
// across itself, so the fork takes those only after this.
void send_team_away_before_fork()
{
    Team *team = owned;
    if (team == nullptr || team->size <= 1)
        return;
    close_job(*team);
    if (const auto closed = closed_for_fork_hook.load(std::memory_order_acquire))
        closed();
    team->over.store(true, std::memory_order_seq_cst);
    ring(*team);
    // A part ends in finite time: no deadline here.
    const unsigned others = team->size - 1;
    while (team->departed.load(std::memory_order_acquire) != others)
        sched_yield();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    for (unsigned slot = 1; slot < team->size; ++slot) {
        const pid_t tid = team->thread_ids[slot].load(std::memory_order_acquire);
        while (tid != 0 && !asleep(tid) && Clock::now() < deadline)
            sched_yield();
    }
    team->size = 1;
}

void run_parts(unsigned threads, std::uint64_t least_parts, PartFunction run, const void *body)
{
    // The workers of this thread's OpenMP teams are gone in the child it forked.
    if (forked_this_process()) {
        run(body, 0, 1, 0);
        return;
    }
    Team *team = owned;
    if (team != nullptr && !team->in_job) {
        post(*team, threads, least_parts, run, body);
        return;
    }
#pragma omp parallel num_threads(threads)
    run(body, static_cast<std::uint64_t>(omp_get_thread_num()), static_cast<std::uint64_t>(omp_get_num_threads()),
        static_cast<unsigned>(omp_get_thread_num()));
}

void with_call_team(unsigned threads, void (*run)(void *call), void *call)
{
    if (threads <= 1 || owned != nullptr || omp_in_parallel() || forked_this_process()) {
        run(call);
        return;
    }
    Team team;
    // Inside the region the runtime gives the next entry of a nested thread list
    // (OMP_NUM_THREADS=8,1): the one in force here counts for the call's loops.
    team.maximum = static_cast<unsigned>(std::max(1, omp_get_max_threads()));
    team.thread_ids = std::make_unique<std::atomic<pid_t>[]>(threads); // zeros: not come yet
    // Nothing unwinds out of an OpenMP region: an exception of the call passes
    // it in a pointer, and a thread's cancellation, which no pointer holds, would
    // end the process there. One asked for during the call acts when the team ends.
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    std::exception_ptr failure;
#pragma omp parallel num_threads(threads)
    {
        const int me = omp_get_thread_num();
        if (me == 0) {
            team.size = static_cast<unsigned>(omp_get_num_threads());
            team.level = omp_get_level();
            owned = &team;
            try {
                run(call);
            } catch (...) {
                failure = std::current_exception();
            }
            owned = nullptr;
            team.over.store(true, std::memory_order_seq_cst);
            ring(team);
        } else {
            serve(team, static_cast<unsigned>(me));
        }
    }
    // A fork inside the call left the child's count of one thread to the region.
    keep_forking_thread_alone();
    pthread_setcancelstate(cancel_state, nullptr);
    pthread_testcancel();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace call_team_detail

namespace testing_hooks {
void on_team_closed_for_fork(void (*closed)()) { closed_for_fork_hook.store(closed, std::memory_order_release); }
} // namespace testing_hooks

unsigned thread_maximum_of_call()
{
    const Team *team = owned;
    return team != nullptr && !team->in_job ? team->maximum : 0;
}

bool in_parallel_loop()
{
    const Team *team = owned;
    if (team == nullptr)
        return omp_in_parallel();
    // The call's own code runs at the team's level; a part, or a region the
    // call's code opened itself, is a loop.
    return team->in_job || omp_get_level() != team->level;
}

} // namespace Hexlume
