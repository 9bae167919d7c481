#include "Core/Utilities/ThreadBudget.h"

#include <omp.h>

#include <algorithm>

namespace Hexlume {

namespace {

// 0: no scope on this thread, the OpenMP maximum holds.
thread_local unsigned scoped_budget = 0;

unsigned openmp_maximum() { return static_cast<unsigned>(std::max(1, omp_get_max_threads())); }

} // namespace

unsigned thread_budget()
{
    const unsigned most = openmp_maximum();
    return scoped_budget == 0 ? most : std::min(scoped_budget, most);
}

ThreadBudgetScope::ThreadBudgetScope(std::uint64_t threads) : m_previous(scoped_budget)
{
    const auto wanted = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, openmp_maximum()));
    scoped_budget = m_previous == 0 ? wanted : std::min(m_previous, wanted);
}

ThreadBudgetScope::~ThreadBudgetScope() { scoped_budget = m_previous; }

unsigned kernel_thread_count(std::uint64_t loop_length)
{
    return loop_length <= kSerialLoopLength ? 1 : thread_budget();
}

} // namespace Hexlume
