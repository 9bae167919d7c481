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
std::atomic<bool> sized_at_any_time{false};

using Clock = std::chrono::steady_clock;
// When the last call with a team ended (its workers may spin for a while after it).
std::atomic<Clock::rep> last_team_end{Clock::time_point::min().time_since_epoch().count()};
constexpr std::chrono::milliseconds kWorkersAsleepAfter{10};

/// Whether this process's own workers have surely stopped spinning: under the
/// runtime's own spin of at most a few milliseconds, some time after the last
/// call with a team.
bool own_workers_asleep()
{
    if (sized_at_any_time.load(std::memory_order_relaxed))
        return true;
    if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
        return false;
    const Clock::time_point last{Clock::duration{last_team_end.load(std::memory_order_relaxed)}};
    return Clock::now() - last > kWorkersAsleepAfter;
}

/// Threads the system runs at this moment besides the caller (the fourth field
/// of /proc/loadavg, "running/total", counts the caller too); 0 when unknown.
std::size_t others_running()
{
    std::FILE *file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr)
        return 0;
    double one = 0, five = 0, fifteen = 0;
    unsigned long running = 0, total = 0;
    const int read = std::fscanf(file, "%lf %lf %lf %lu/%lu", &one, &five, &fifteen, &running, &total);
    std::fclose(file);
    return read == 5 && running > 1 ? running - 1 : 0;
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

CallTeamPlacement::CallTeamPlacement(unsigned threads) : m_threads(threads), m_team(threads)
{
    if (threads <= 1 || omp_in_parallel())
        return;
    const bool user_placement = user_chose_placement();
    m_mask = own_mask();
    if (m_mask.empty())
        return;
    if (!beside_any_work.load(std::memory_order_relaxed)) {
        const std::size_t others = others_running();
        if (others + threads > m_mask.size()) {
            // The processors the others leave free, the caller's among them.
            const std::size_t free = others < m_mask.size() ? m_mask.size() - others : 1;
            if (free < threads && own_workers_asleep()) {
                m_team = static_cast<unsigned>(free);
                m_smaller_team.emplace(m_team);
            }
            return;
        }
    }
    if (user_placement || m_mask.size() < threads)
        return;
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
    if (m_threads > 1 && !omp_in_parallel())
        last_team_end.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (!m_placed)
        return;
    active = m_outer;
    const std::vector<int> &mask = m_mask;
#pragma omp parallel num_threads(m_threads)
    hold_on(mask);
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
void size_teams_at_any_time(bool on) { sized_at_any_time.store(on, std::memory_order_relaxed); }
} // namespace testing_hooks

} // namespace Hexlume
