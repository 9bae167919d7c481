#include "Core/Utilities/CallTeamPlacement.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Hexlume {

namespace {

// The placement in force on this thread, for Pause.
thread_local const CallTeamPlacement *active = nullptr;

std::atomic<bool> beside_any_work{false};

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

CallTeamPlacement::CallTeamPlacement(unsigned threads) : m_threads(threads)
{
    if (threads <= 1 || omp_in_parallel() || user_chose_placement())
        return;
    m_mask = own_mask();
    if (m_mask.size() < threads)
        return;
    if (!beside_any_work.load(std::memory_order_relaxed) && others_running() + threads > m_mask.size())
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
} // namespace testing_hooks

} // namespace Hexlume
