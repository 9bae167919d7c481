#include "Core/Utilities/CallTeamPlacement.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace Hexlume {

namespace {

// The placement in force on this thread, for Pause.
thread_local const CallTeamPlacement *active = nullptr;

std::atomic<bool> beside_any_work{false};

// After another process's call its threads spin for a few milliseconds (3.7 ms
// after an 8-thread call of a peer library here): busy processors seen at a
// call's start count only when they are still busy this long into the call.
constexpr std::chrono::nanoseconds kBusyRecheckAfter = std::chrono::milliseconds(5);
std::atomic<std::chrono::nanoseconds::rep> busy_recheck_after{kBusyRecheckAfter.count()};

std::atomic<std::size_t (*)()> running_threads_reader{nullptr};

/// Threads the system runs (or has ready to run) at this moment, the caller
/// among them: the fourth field of /proc/loadavg, "running/total"; 0 when unknown.
std::size_t running_threads()
{
    if (const auto reader = running_threads_reader.load(std::memory_order_relaxed))
        return reader();
    std::FILE *file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return 0;
    double one = 0, five = 0, fifteen = 0;
    unsigned long running = 0, total = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %lu/%lu", &one, &five, &fifteen, &running, &total);
    std::fclose(file);
    return read == 5 ? running : 0;
}

/// Threads the system runs at this moment besides the caller.
std::size_t others_running()
{
    const std::size_t running = running_threads();
    return running > 1 ? running - 1 : 0;
}

/// Threads the system runs besides a team of `threads`, read once every thread
/// of the team runs: a thread just woken may not be counted yet, so the reading
/// waits for all of them, and they wait for it in a loop rather than asleep.
std::size_t others_running_beside_team(unsigned threads)
{
    std::atomic<int> arrived{0};
    std::atomic<bool> read{false};
    std::size_t running = 0;
    std::size_t members = 1;
#pragma omp parallel num_threads(threads)
    {
        arrived.fetch_add(1, std::memory_order_acq_rel);
        if (omp_get_thread_num() == 0) {
            const int team = omp_get_num_threads();
            while (arrived.load(std::memory_order_acquire) < team) {
            }
            members = static_cast<std::size_t>(team);
            // A thread moving between processors may be counted twice: the
            // fewer of two readings.
            running = running_threads();
            running = std::min(running, running_threads());
            read.store(true, std::memory_order_release);
        } else {
            while (!read.load(std::memory_order_acquire)) {
            }
        }
    }
    return running > members ? running - members : 0;
}

bool user_chose_placement()
{
    return omp_get_proc_bind() != omp_proc_bind_false || std::getenv("OMP_PLACES") != nullptr ||
           std::getenv("GOMP_CPU_AFFINITY") != nullptr;
}

std::vector<int> own_mask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0)
        return {};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

void hold_on(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    // Best effort: a refused mask leaves the thread where it was.
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

} // namespace

CallTeamPlacement::CallTeamPlacement(unsigned threads) : m_threads(threads)
{
    if (threads <= 1 || omp_in_parallel() || user_chose_placement())
        return;
    m_mask = own_mask();
    if (m_mask.size() < threads)
        return;
    if (!beside_any_work.load(std::memory_order_relaxed)) {
        const std::size_t others = others_running();
        if (others + threads > m_mask.size()) {
            // Left to the system; cut later if the processors stay taken.
            m_others_at_start = others;
            m_recheck_at = std::chrono::steady_clock::now() +
                           std::chrono::nanoseconds(busy_recheck_after.load(std::memory_order_relaxed));
            m_watching = true;
            m_watch.emplace(static_cast<ThreadBudgetWatch *>(this));
            return;
        }
    }
    // The team starts at the processor the caller is on, so the caller does not move,
    // and teams of processes started side by side tend to take different processors.
    const int here = sched_getcpu();
    const auto at = std::find(m_mask.begin(), m_mask.end(), here);
    const std::size_t first = at == m_mask.end() ? 0 : static_cast<std::size_t>(at - m_mask.begin());
    const std::vector<int> &mask = m_mask;
#pragma omp parallel num_threads(threads)
    {
        const auto rank = static_cast<std::size_t>(omp_get_thread_num());
        hold_on({mask[(first + rank) % mask.size()]});
    }
    m_here = mask[first];
    m_placed = true;
    m_outer = active;
    active = this;
}

CallTeamPlacement::~CallTeamPlacement()
{
    if (!m_placed)
        return;
    active = m_outer;
    const std::vector<int> &mask = m_mask;
#pragma omp parallel num_threads(m_threads)
    hold_on(mask);
}

unsigned CallTeamPlacement::limit()
{
    // Inside a region of its own the caller cannot gather its team to read.
    if (!m_watching || omp_in_parallel() || std::chrono::steady_clock::now() < m_recheck_at)
        return m_limit;
    m_watching = false;
    // The fewer of the two readings: threads that were about to stop at the
    // start, or that join only now, do not cut the team.
    const std::size_t others = std::min(m_others_at_start, others_running_beside_team(m_threads));
    if (others + m_threads > m_mask.size())
        m_limit = static_cast<unsigned>(others < m_mask.size() ? m_mask.size() - others : 1);
    return m_limit;
}

CallTeamPlacement::Pause::Pause() : m_placement(active)
{
    if (m_placement != nullptr)
        hold_on(m_placement->m_mask);
}

CallTeamPlacement::Pause::~Pause()
{
    if (m_placement != nullptr)
        hold_on({m_placement->m_here});
}

namespace testing_hooks {
void place_teams_beside_any_work(bool on) { beside_any_work.store(on, std::memory_order_relaxed); }

void recheck_busy_processors_after(std::chrono::nanoseconds delay)
{
    busy_recheck_after.store((delay.count() < 0 ? kBusyRecheckAfter : delay).count(), std::memory_order_relaxed);
}

void count_running_threads_with(std::size_t (*reader)()) { running_threads_reader.store(reader, std::memory_order_relaxed); }
} // namespace testing_hooks

} // namespace Hexlume
