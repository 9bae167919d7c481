/*
 * Decides how many threads a loop or call may use: the OpenMP maximum, or the running call's own
 * maximum, narrowed by any budget scope on this thread and passed through
 * team_within_address_space. Loops no longer than the serial length run on one thread.
 */
#include "Core/Utilities/ThreadBudget.h"

#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/ForkedChild.h"
#include "Core/Utilities/MemoryBudget.h"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace Hexlume {

namespace {

// 0: no scope on this thread, the OpenMP maximum holds.
thread_local unsigned scoped_budget = 0;

std::atomic<std::uint64_t> serial_length{kSerialLoopLength};

} // namespace

unsigned openmp_thread_maximum()
{
    // Once forked_this_process() reports true, every budget is 1.
    if (forked_this_process())
        return 1;
    if (const unsigned in_call = thread_maximum_of_call())
        return in_call;
    return static_cast<unsigned>(std::max(1, omp_get_max_threads()));
}

unsigned thread_budget()
{
    const unsigned most = openmp_thread_maximum();
    return team_within_address_space(scoped_budget == 0 ? most : std::min(scoped_budget, most));
}

ThreadBudgetScope::ThreadBudgetScope(std::uint64_t threads) : m_previous(scoped_budget)
{
    const auto wanted = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, openmp_thread_maximum()));
    // Nested scopes only narrow: under an outer scope of 4, asking for 8 still gives 4.
    scoped_budget = m_previous == 0 ? wanted : std::min(m_previous, wanted);
}

ThreadBudgetScope::~ThreadBudgetScope() { scoped_budget = m_previous; }

std::uint64_t serial_loop_length() { return serial_length.load(std::memory_order_relaxed); }

unsigned kernel_thread_count(std::uint64_t loop_length)
{
    return loop_length <= serial_loop_length() ? 1 : thread_budget();
}

unsigned call_thread_count(std::uint64_t amplitudes)
{
    const unsigned budget = thread_budget();
    // A serial length lowered below the default gives each call the whole budget.
    if (serial_loop_length() < kSerialLoopLength)
        return budget;
    // For example, 5 shares of amplitudes under a budget of 4 give 4 threads, and less than one
    // share still gives 1.
    const std::uint64_t shares = amplitudes / kCallAmplitudesPerThread;
    return static_cast<unsigned>(std::clamp<std::uint64_t>(shares, 1, budget));
}

namespace testing_hooks {
void set_serial_loop_length(std::uint64_t length)
{
    // Zero restores the default length.
    serial_length.store(length == 0 ? kSerialLoopLength : length, std::memory_order_relaxed);
}
} // namespace testing_hooks

} // namespace Hexlume
