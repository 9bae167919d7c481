#include "Core/Utilities/Cancellation.h"

#include "Core/Utilities/CallTeam.h"

#include <omp.h>

namespace Hexlume {

namespace {

// Work done between two looks at the clock: a clock read costs about as much
// as touching a few hundred amplitudes.
constexpr std::uint64_t kWorkBetweenClockReads = std::uint64_t{1} << 14;
static_assert(kWorkBetweenLooks >= kWorkBetweenClockReads, "a lock wait's safe point must read the clock");

struct ThreadStopCheck {
    StopCheck check = nullptr;
    void *context = nullptr;
    std::chrono::microseconds interval{0};
    std::uint64_t work = 0;
    std::chrono::steady_clock::time_point last{};
};

thread_local ThreadStopCheck current;
thread_local std::uint64_t kernel_work_done = 0;
// The OpenMP level of the team part whose safe points throw (SafePointsInThisPart); -1: none.
thread_local int throwing_part_level = -1;

} // namespace

StopCheckScope::StopCheckScope(StopCheck check, void *context, std::chrono::microseconds interval)
    : m_check(current.check), m_context(current.context), m_interval(current.interval)
{
    current.check = check;
    current.context = context;
    current.interval = interval;
    current.work = 0;
    current.last = std::chrono::steady_clock::now();
}

StopCheckScope::~StopCheckScope()
{
    current.check = m_check;
    current.context = m_context;
    current.interval = m_interval;
    current.work = 0;
    current.last = std::chrono::steady_clock::now();
}

namespace {

bool check_says_stop(ThreadStopCheck &c, std::uint64_t work)
{
    if (c.interval.count() > 0) {
        c.work += work;
        if (c.work < kWorkBetweenClockReads)
            return false;
        c.work = 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - c.last < c.interval)
            return false;
        c.last = now;
    }
    return c.check(c.context);
}

} // namespace

void cancellation_point(std::uint64_t work)
{
    ThreadStopCheck &c = current;
    // Nothing may leave a parallel loop by an exception, not even on the thread
    // that installed the check (it is the team's first member), unless the part
    // catches it itself (SafePointsInThisPart). The code of a call that a team
    // serves is no loop: its exception leaves by with_call_team.
    if (c.check == nullptr || (in_parallel_loop() && throwing_part_level != omp_get_level()))
        return;
    if (check_says_stop(c, work))
        throw OperationCancelled();
}

bool team_stop_point(std::uint64_t work)
{
    ThreadStopCheck &c = current;
    return c.check != nullptr && check_says_stop(c, work);
}

bool stop_may_throw_here()
{
    return current.check != nullptr && (!in_parallel_loop() || throwing_part_level == omp_get_level());
}

SafePointsInThisPart::SafePointsInThisPart() : m_outer(throwing_part_level) { throwing_part_level = omp_get_level(); }

SafePointsInThisPart::~SafePointsInThisPart() { throwing_part_level = m_outer; }

void count_kernel_work(std::uint64_t work) { kernel_work_done += work; }

namespace testing_hooks {
std::uint64_t kernel_work() { return kernel_work_done; }
} // namespace testing_hooks

} // namespace Hexlume
