#include "Core/Utilities/CallTeamPlacement.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/ProcessorClaims.h"

namespace Hexlume {

namespace {

// The placement in force on this thread, for Pause.
thread_local const CallTeamPlacement *active = nullptr;
// Pauses open on this thread: a team is not cut while the caller runs with its whole mask.
thread_local unsigned pauses = 0;

std::atomic<bool> beside_any_work{false};

// After another process's call its threads spin for a few milliseconds (3.7 ms
// after an 8-thread call of a peer library here): busy processors seen at a
// call's start count only when they are still busy this long into the call.
constexpr std::chrono::nanoseconds kBusyRecheckAfter = std::chrono::milliseconds(5);
std::atomic<std::chrono::nanoseconds::rep> busy_recheck_after{kBusyRecheckAfter.count()};

std::atomic<std::size_t (*)()> running_threads_reader{nullptr};
std::atomic<std::size_t> machine_processors_set{0};

// What the last reading 5 ms into a call found: the processors other processes
// left free (0: none taken), and when. A call that finds processors taken at its
// start, soon after such a reading found them taken, is cut from its start: in
// an optimiser's loop the busy processes of one call are those of the next. Ten
// seconds, so that calls seconds apart (each beside the same busy processes,
// each too short to read again itself) keep it. Once the busy processes are
// gone, one call is cut at most: its own reading, 5 ms in or at its end, finds
// the processors free and clears what was kept.
constexpr std::chrono::seconds kBusyRemembered{10};
std::atomic<unsigned> free_found{0};
std::atomic<std::chrono::steady_clock::rep> free_found_at{0};

void remember_free(unsigned free)
{
    free_found.store(free, std::memory_order_relaxed);
    free_found_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

/// The free processors the last reading into a call found taken by others,
/// if it was recent; 0 otherwise.
unsigned recently_free()
{
    const std::chrono::steady_clock::time_point at{
        std::chrono::steady_clock::duration{free_found_at.load(std::memory_order_relaxed)}};
    if (std::chrono::steady_clock::now() - at > kBusyRemembered)
        return 0;
    return free_found.load(std::memory_order_relaxed);
}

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

/// The processors of a mask of `processors` that `others` running threads leave
/// free: at least one, the caller's.
unsigned free_beside(std::size_t others, std::size_t processors)
{
    return static_cast<unsigned>(others < processors ? processors - others : 1);
}

/// What a reading that found `others` running threads beside a team leaves for
/// the next call: the processors they leave free, or 0 when none was taken.
unsigned free_to_keep(std::size_t others, std::size_t processors)
{
    return others == 0 ? 0u : free_beside(others, processors);
}

/// Threads the system runs at this moment besides a team of `members` (the
/// caller among them) that runs too. A thread moving between processors may be
/// counted twice: the fewer of two readings.
std::size_t others_beside(std::size_t members)
{
    const std::size_t running = std::min(running_threads(), running_threads());
    return running > members ? running - members : 0;
}

/// Threads the system runs at this moment besides the caller.
std::size_t others_running()
{
    const std::size_t running = running_threads();
    return running > 1 ? running - 1 : 0;
}

/// The processors the system runs threads on.
std::size_t machine_processors()
{
    if (const std::size_t set = machine_processors_set.load(std::memory_order_relaxed); set != 0)
        return set;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

/// Whether the count of running threads tells what runs on a mask of `processors`:
/// only when the mask spans the machine. A process confined to part of it
/// (taskset, cpusets of a batch system or a container) cannot tell the threads on
/// its own processors from those on the others, and runs its team as asked.
bool readings_see(std::size_t processors) { return processors >= machine_processors(); }

/// Any of these variables, even OMP_PROC_BIND=false ("threads are not bound"),
/// hands the threads' placement to the user and the OpenMP runtime.
bool user_chose_placement()
{
    return omp_get_proc_bind() != omp_proc_bind_false || std::getenv("OMP_PROC_BIND") != nullptr ||
           std::getenv("OMP_PLACES") != nullptr || std::getenv("GOMP_CPU_AFFINITY") != nullptr;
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
    if (!beside_any_work.load(std::memory_order_relaxed) && readings_see(m_mask.size())) {
        const std::size_t others = others_running();
        if (others + threads > m_mask.size()) {
            // Read again later, and cut then if the processors stay taken.
            m_others_at_start = others;
            m_recheck_at = std::chrono::steady_clock::now() +
                           std::chrono::nanoseconds(busy_recheck_after.load(std::memory_order_relaxed));
            m_watching = true;
            m_watch.emplace(static_cast<ThreadBudgetWatch *>(this));
            // Taken a moment ago too: cut now, to the more processors of the two
            // readings (this one may count this process's own workers, still
            // spinning after its last call), and hold the team that runs.
            if (const unsigned recent = recently_free(); recent != 0) {
                const unsigned fits = free_beside(others, m_mask.size());
                const unsigned team = std::min(threads, std::max(recent, fits));
                if (team < threads)
                    m_limit = team;
                if (team > 1)
                    hold_team(team);
            }
            return;
        }
    }
    hold_team(threads);
}

std::size_t CallTeamPlacement::first_processor() const
{
    // The team starts at the processor the caller is on, so the caller does not move,
    // and teams of processes started side by side tend to take different processors.
    const auto at = std::find(m_mask.begin(), m_mask.end(), sched_getcpu());
    return at == m_mask.end() ? 0 : static_cast<std::size_t>(at - m_mask.begin());
}

void CallTeamPlacement::hold_team(unsigned threads)
{
    std::vector<int> claimed = claim_processors(m_mask, first_processor(), threads);
    if (claimed.empty())
        return; // another team holds some of them: this one is left to the system
    const std::vector<int> &held = claimed;
#pragma omp parallel num_threads(threads)
    hold_on({held[static_cast<std::size_t>(omp_get_thread_num())]});
    mark_held(std::move(claimed));
}

void CallTeamPlacement::mark_held(std::vector<int> claimed)
{
    m_held = std::move(claimed);
    if (m_placed)
        return;
    m_placed = true;
    m_outer = active;
    active = this;
}

CallTeamPlacement::~CallTeamPlacement()
{
    if (m_watching)
        read_at_end();
    if (!m_placed)
        return;
    active = m_outer;
    const std::vector<int> &mask = m_mask;
    // The call's loops may have run on fewer threads than it asked for, and
    // more may no longer fit under the address-space limit.
#pragma omp parallel num_threads(team_within_address_space(m_threads))
    hold_on(mask);
    release_processors(m_held);
}

unsigned CallTeamPlacement::limit()
{
    // Inside a region of its own the caller cannot gather its team to read, and
    // inside a pause threads started meanwhile must not take a held mask.
    if (!m_watching || omp_in_parallel() || pauses > 0 || std::chrono::steady_clock::now() < m_recheck_at)
        return m_limit;
    m_watching = false;
    // The team reads the processors while every thread of it runs: a thread
    // just woken may not be counted yet, so the reading waits for all of them,
    // and they wait for it in a loop rather than asleep. Then the team that
    // runs on, cut or not, is held in place as on a quiet machine, in the same
    // region: left to the system a cut team kept landing beside the busy
    // threads (18 qubits: 31 ms against 10 ms held). A team held from the start
    // keeps as many of its processors as it still needs and frees the rest.
    const std::size_t first = first_processor();
    const std::vector<int> &mask = m_mask;
    const std::size_t at_start = m_others_at_start;
    const unsigned wanted = team_within_address_space(team_in_force());
    const bool was_held = m_placed;
    std::vector<int> held = m_held; // by rank, from the reading on
    std::vector<int> freed;
    std::atomic<int> arrived{0};
    std::atomic<bool> decided{false};
    std::size_t others = 0;
    unsigned cut = 0;
#pragma omp parallel num_threads(wanted)
    {
        arrived.fetch_add(1, std::memory_order_acq_rel);
        const int rank = omp_get_thread_num();
        if (rank == 0) {
            const int team = omp_get_num_threads();
            while (arrived.load(std::memory_order_acquire) < team) {
            }
            // The fewer of this and the call's first reading: threads that were
            // about to stop at the start, or that join only now, cut nothing.
            others = std::min(at_start, others_beside(static_cast<std::size_t>(team)));
            if (others + wanted > mask.size())
                cut = free_beside(others, mask.size());
            const unsigned runs_on = cut != 0 ? cut : wanted;
            if (was_held) {
                const std::size_t kept = std::min<std::size_t>(runs_on, held.size());
                freed.assign(held.begin() + static_cast<std::ptrdiff_t>(kept), held.end());
                held.resize(kept);
            } else if (runs_on > 1) {
                held = claim_processors(mask, first, runs_on);
            }
            decided.store(true, std::memory_order_release);
        } else {
            while (!decided.load(std::memory_order_acquire)) {
            }
        }
        // The team that runs on, smaller or not, now has processors of its own;
        // threads it no longer takes get the caller's mask back.
        const auto place = static_cast<std::size_t>(rank);
        if (place < held.size())
            hold_on({held[place]});
        else if (was_held)
            hold_on(mask);
    }
    remember_free(free_to_keep(others, mask.size()));
    release_processors(freed);
    if (cut != 0)
        m_limit = cut;
    if (!held.empty())
        mark_held(std::move(held));
    return m_limit;
}

void CallTeamPlacement::read_at_end() const
{
    // A call too short to read again leaves what its end finds to the next
    // call. Right after its last loop the team's workers still spin, so the
    // team is taken off as a whole; a worker already asleep makes the others
    // seem fewer, which cuts nothing. Past the recheck time the threads that
    // were about to stop at the start have stopped, and the reading counts as
    // one taken during the call. Earlier it may still count them, and only
    // serves to show processors freed since the last reading.
    const bool past_recheck = std::chrono::steady_clock::now() >= m_recheck_at;
    const unsigned recent = recently_free();
    if (!past_recheck && recent == 0)
        return;
    const std::size_t others = std::min(m_others_at_start, others_beside(team_in_force()));
    const unsigned left_free = free_to_keep(others, m_mask.size());
    if (past_recheck || left_free == 0 || left_free > recent)
        remember_free(left_free);
}

CallTeamPlacement::Pause::Pause() : m_placement(active)
{
    ++pauses;
    if (m_placement != nullptr)
        hold_on(m_placement->m_mask);
}

CallTeamPlacement::Pause::~Pause()
{
    --pauses;
    if (m_placement != nullptr)
        hold_on({m_placement->m_held.front()});
}

namespace testing_hooks {
void place_teams_beside_any_work(bool on) { beside_any_work.store(on, std::memory_order_relaxed); }

void recheck_busy_processors_after(std::chrono::nanoseconds delay)
{
    busy_recheck_after.store((delay.count() < 0 ? kBusyRecheckAfter : delay).count(), std::memory_order_relaxed);
}

void count_running_threads_with(std::size_t (*reader)()) { running_threads_reader.store(reader, std::memory_order_relaxed); }

void forget_busy_processors() { free_found_at.store(0, std::memory_order_relaxed); }

void count_machine_processors_as(std::size_t processors)
{
    machine_processors_set.store(processors, std::memory_order_relaxed);
}

void reset_team_placement()
{
    place_teams_beside_any_work(false);
    recheck_busy_processors_after(std::chrono::nanoseconds(-1));
    count_running_threads_with(nullptr);
    count_machine_processors_as(0);
    forget_busy_processors();
}
} // namespace testing_hooks

} // namespace Hexlume
