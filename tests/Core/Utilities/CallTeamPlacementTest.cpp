// Placing a call's team: each thread on a processor of its own while the call
// runs, every mask given back when it ends.
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Utilities/CallTeamPlacement.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Support/KnownTeamPlacement.h"
#include "Support/TakenProcessors.h"

namespace {

using namespace Hexlume;

std::vector<int> thread_mask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

/// The mask of every thread of a team of `threads`, by thread number.
std::vector<std::vector<int>> team_masks(unsigned threads)
{
    std::vector<std::vector<int>> masks(threads);
#pragma omp parallel num_threads(threads)
    masks[static_cast<std::size_t>(omp_get_thread_num())] = thread_mask();
    return masks;
}

/// Teams are placed for the scope's life whatever else the machine runs, as the
/// suite runs beside other tests.
class PlacedBesideAnyWork {
public:
    PlacedBesideAnyWork() { testing_hooks::place_teams_beside_any_work(true); }
    ~PlacedBesideAnyWork() { testing_hooks::place_teams_beside_any_work(false); }
};

/// `count` threads that spin, each keeping a processor busy, for the scope's life.
class Spinners {
public:
    explicit Spinners(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                m_started.fetch_add(1);
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
        while (m_started.load() < count) {
        }
    }
    ~Spinners()
    {
        m_stop.store(true);
        for (auto &thread : m_threads)
            thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_started{0};
    std::vector<std::thread> m_threads;
};

/// The running-thread counts a placement reads, in order, for the scope's
/// life, on a mask that spans the machine; the last one repeats.
class ScriptedReadings {
public:
    explicit ScriptedReadings(std::vector<std::size_t> readings)
    {
        script() = std::move(readings);
        taken() = 0;
        testing_hooks::forget_busy_processors();
        testing_hooks::count_machine_processors_as(1);
        testing_hooks::count_running_threads_with([]() -> std::size_t {
            const std::size_t at = std::min(taken()++, script().size() - 1);
            return script()[at];
        });
    }
    ~ScriptedReadings()
    {
        testing_hooks::count_machine_processors_as(0);
        testing_hooks::count_running_threads_with(nullptr);
        testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(-1));
        testing_hooks::forget_busy_processors();
    }
    /// Plays the readings again from the first.
    static void rewind() { taken() = 0; }
    /// How many readings were taken.
    static std::size_t &taken()
    {
        static std::size_t count = 0;
        return count;
    }

private:
    static std::vector<std::size_t> &script()
    {
        static std::vector<std::size_t> readings;
        return readings;
    }
};

/// Sets an environment variable for the scope's life; its earlier value comes back after.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char *name, const char *value) : m_name(name)
    {
        if (const char *earlier = std::getenv(name))
            m_earlier = earlier;
        setenv(name, value, 1);
    }
    ~EnvironmentVariable()
    {
        if (m_earlier)
            setenv(m_name, m_earlier->c_str(), 1);
        else
            unsetenv(m_name);
    }
    EnvironmentVariable(const EnvironmentVariable &) = delete;
    EnvironmentVariable &operator=(const EnvironmentVariable &) = delete;

private:
    const char *m_name;
    std::optional<std::string> m_earlier;
};

/// Whether a team as large as the mask, of `least` processors or more, can be
/// placed here: the OpenMP runtime has that many threads and binds none.
bool whole_mask_teams(std::size_t least)
{
    const std::size_t m = thread_mask().size();
    return m >= least && static_cast<std::size_t>(omp_get_max_threads()) >= m &&
           omp_get_proc_bind() == omp_proc_bind_false;
}

/// A team as large as the mask allows, at most four.
unsigned team_for(const std::vector<int> &mask) { return static_cast<unsigned>(std::min<std::size_t>(mask.size(), 4)); }

TEST(CallTeamPlacement, HoldsEachThreadOnAProcessorOfItsOwnAndGivesEveryMaskBack)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    if (before.size() < 2)
        GTEST_SKIP() << "a mask of one processor places no team";
    if (omp_get_proc_bind() != omp_proc_bind_false)
        GTEST_SKIP() << "the OpenMP runtime places the threads as the environment asks";
    const unsigned team = team_for(before);
    const PlacedBesideAnyWork anyway;
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        try {
            const int here = sched_getcpu();
            const CallTeamPlacement placement(team);
            ASSERT_TRUE(placement.placed());
            const auto held = team_masks(team);
            std::set<int> taken;
            for (const auto &mask : held) {
                ASSERT_EQ(mask.size(), 1u);
                EXPECT_NE(std::find(before.begin(), before.end(), mask[0]), before.end());
                taken.insert(mask[0]);
            }
            EXPECT_EQ(taken.size(), team);
            // The calling thread is held where it ran: it did not have to move.
            EXPECT_EQ(held[0], std::vector<int>{here});
            if (throws)
                throw std::runtime_error("stopped");
        } catch (const std::runtime_error &) {
        }
        EXPECT_EQ(thread_mask(), before);
        for (const auto &mask : team_masks(team))
            EXPECT_EQ(mask, before);
    }
}

TEST(CallTeamPlacement, APauseGivesThreadsStartedMeanwhileTheCallersWholeMask)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    {
        const CallTeamPlacement::Pause outside; // no placement: nothing to give back
        EXPECT_EQ(thread_mask(), before);
    }
    if (before.size() < 2 || omp_get_proc_bind() != omp_proc_bind_false)
        GTEST_SKIP() << "no team is placed here";
    const PlacedBesideAnyWork anyway;
    const CallTeamPlacement placement(2);
    ASSERT_TRUE(placement.placed());
    const std::vector<int> held = thread_mask();
    ASSERT_EQ(held.size(), 1u);
    {
        const CallTeamPlacement::Pause everywhere;
        EXPECT_EQ(thread_mask(), before);
        std::vector<int> started;
        std::thread([&] { started = thread_mask(); }).join();
        EXPECT_EQ(started, before);
    }
    EXPECT_EQ(thread_mask(), held);
}

TEST(CallTeamPlacement, HoldsNoTeamWhileOtherThreadsKeepItsProcessorsBusy)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    if (before.size() < 2 || omp_get_proc_bind() != omp_proc_bind_false)
        GTEST_SKIP() << "no team is placed here";
    testing_hooks::count_machine_processors_as(1); // the readings see this mask, whatever confines the tests
    bool placed = true;
    {
        // As many spinning threads as the mask has processors: every one is taken.
        const Spinners busy(before.size());
        placed = CallTeamPlacement(2).placed();
    }
    EXPECT_FALSE(placed);
    EXPECT_EQ(thread_mask(), before);
}

TEST(CallTeamPlacement, CutsATeamOnlyWhenTheProcessorsStayTaken)
{
    const TestSupport::KnownTeamPlacement known;
    const std::size_t m = thread_mask().size();
    const auto full = static_cast<unsigned>(m);
    if (!whole_mask_teams(3))
        GTEST_SKIP() << "needs a team as large as a mask of three processors or more";
    // Threads besides ours at the call's start and when read again while the
    // team runs; the team is left to the system when they are more than zero.
    struct Case {
        const char *what;
        std::size_t at_start, later;
        unsigned team;
    };
    const Case cases[] = {
        {"taken at the start and still", m - 1, m - 1, 1},
        {"two left free throughout", m - 2, m - 2, 2},
        {"free again by the second reading", m - 1, 0, full},
        {"fewer taken at the second reading", m - 1, 2, full - 2},
        {"more taken only at the second reading", 2, m - 1, full - 2},
    };
    const ThreadBudgetScope budget(full);
    const unsigned before = thread_budget();
    ASSERT_EQ(before, full);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Readings count the caller at the start and the whole team later.
        const ScriptedReadings readings({c.at_start + 1, c.later + full});
        unsigned early = 0, cut = 0, again = 0;
        bool placed = true;
        {
            testing_hooks::recheck_busy_processors_after(std::chrono::hours(1));
            const CallTeamPlacement waiting(full);
            placed = waiting.placed();
            early = thread_budget();
        }
        EXPECT_FALSE(placed);
        EXPECT_EQ(early, full) << "the team keeps its size until the second reading";
        EXPECT_EQ(ScriptedReadings::taken(), 1u);
        ScriptedReadings::rewind();
        std::vector<int> held;
        {
            testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(0));
            const CallTeamPlacement placement(full);
            cut = thread_budget();
            again = thread_budget();
            placed = placement.placed();
            held = thread_mask();
        }
        EXPECT_EQ(cut, c.team);
        EXPECT_EQ(again, c.team) << "read again once per call";
        EXPECT_GT(ScriptedReadings::taken(), 1u);
        // The team that runs on, of two or more, is held in place.
        EXPECT_EQ(placed, c.team > 1);
        EXPECT_EQ(held.size(), placed ? 1u : m);
        EXPECT_EQ(thread_budget(), before);
        EXPECT_EQ(thread_mask().size(), m);

        // The next call finds the processors taken at its start: it is cut at
        // once, as far as the last call was, without waiting, and held.
        ScriptedReadings::rewind();
        unsigned next = 0;
        {
            testing_hooks::recheck_busy_processors_after(std::chrono::hours(1));
            const CallTeamPlacement placement(full);
            next = thread_budget();
            placed = placement.placed();
            EXPECT_EQ(ScriptedReadings::taken(), 1u) << "not read again during the call";
        }
        EXPECT_EQ(next, c.team);
        EXPECT_EQ(placed, c.team > 1 && c.team < full);
        EXPECT_EQ(thread_mask().size(), m);
    }

    {
        // Nothing is read again while a pause is open; the budget falls after.
        const ScriptedReadings readings({m, m - 1 + full});
        testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(0));
        const CallTeamPlacement placement(full);
        {
            const CallTeamPlacement::Pause everywhere;
            EXPECT_EQ(thread_budget(), full);
        }
        EXPECT_EQ(ScriptedReadings::taken(), 1u);
        EXPECT_EQ(thread_budget(), 1u);
    }

    // Free processors at the start: the team is placed and never read again.
    const ScriptedReadings quiet({1, 2 * m});
    testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(0));
    {
        const CallTeamPlacement placement(full);
        EXPECT_TRUE(placement.placed());
        EXPECT_EQ(thread_budget(), full);
    }
    EXPECT_EQ(ScriptedReadings::taken(), 1u);
}

TEST(CallTeamPlacement, NeverCutsATeamOnAMaskNarrowerThanTheMachine)
{
    const TestSupport::KnownTeamPlacement known;
    const std::size_t m = thread_mask().size();
    const auto full = static_cast<unsigned>(m);
    if (!whole_mask_teams(2))
        GTEST_SKIP() << "needs a team as large as a mask of two processors or more";
    // Every reading finds the machine full; only a mask that spans the machine
    // can tell that its own processors are among those taken.
    struct Case {
        const char *what;
        std::size_t machine;
        unsigned team;
        bool placed, read;
    };
    const Case cases[] = {
        {"the mask spans the machine", m, 1, false, true},
        {"the machine has processors beyond the mask", m + 4, full, true, false},
    };
    const ThreadBudgetScope budget(full);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptedReadings readings({4096});
        testing_hooks::count_machine_processors_as(c.machine);
        testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(0));
        unsigned team = 0;
        bool placed = false;
        {
            const CallTeamPlacement placement(full);
            team = thread_budget();
            placed = placement.placed();
        }
        EXPECT_EQ(team, c.team);
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(ScriptedReadings::taken() > 0, c.read);
        EXPECT_EQ(thread_mask().size(), m);
    }
}

TEST(CallTeamPlacement, TeamsHeldAtOnceNeverShareAProcessor)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    const std::size_t m = before.size();
    if (!whole_mask_teams(4))
        GTEST_SKIP() << "needs teams as large as a mask of four processors or more";
    const PlacedBesideAnyWork anyway;
    // The first call's team is held while a second call, on another thread,
    // places its own: held only when the processors the first leaves suffice.
    struct Case {
        const char *what;
        unsigned first, second;
        bool second_placed;
    };
    const auto all = static_cast<unsigned>(m);
    const Case cases[] = {
        {"the second fits beside the first", 2, all - 2, true},
        {"one processor short", 2, all - 1, false},
        {"the first holds the whole mask", all, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex lock;
        std::condition_variable changed;
        bool first_held = false, second_done = false;
        std::vector<std::vector<int>> first_masks, second_masks;
        bool second_placed = false;
        std::thread first([&] {
            const CallTeamPlacement placement(c.first);
            first_masks = team_masks(c.first);
            std::unique_lock<std::mutex> guard(lock);
            first_held = true;
            changed.notify_all();
            changed.wait(guard, [&] { return second_done; });
        });
        std::thread second([&] {
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return first_held; });
            }
            {
                const CallTeamPlacement placement(c.second);
                second_placed = placement.placed();
                second_masks = team_masks(c.second);
            }
            const std::lock_guard<std::mutex> guard(lock);
            second_done = true;
            changed.notify_all();
        });
        first.join();
        second.join();
        EXPECT_EQ(second_placed, c.second_placed);
        std::set<int> taken;
        for (const auto &mask : first_masks) {
            ASSERT_EQ(mask.size(), 1u);
            taken.insert(mask[0]);
        }
        for (const auto &mask : second_masks) {
            if (!second_placed) {
                EXPECT_EQ(mask, before);
                continue;
            }
            ASSERT_EQ(mask.size(), 1u);
            EXPECT_TRUE(taken.insert(mask[0]).second) << "processor " << mask[0] << " held by both teams";
        }
    }
    // Both calls ended: their processors are free again.
    EXPECT_TRUE(CallTeamPlacement(all).placed());
}

TEST(CallTeamPlacement, ACallThatNeverReadsAgainLeavesWhatItsEndFindsToTheNext)
{
    const TestSupport::KnownTeamPlacement known;
    const std::size_t m = thread_mask().size();
    const auto full = static_cast<unsigned>(m);
    if (!whole_mask_teams(3))
        GTEST_SKIP() << "needs a team as large as a mask of three processors or more";
    const ThreadBudgetScope budget(full);
    // Every call finds all processors but the caller's taken at its start.
    // Its end reads twice (the fewer counts), with the team's workers running.
    const ScriptedReadings readings({
        m, m - 2 + full, m - 2 + full, // past its recheck time: two left free
        m, m, m,                       // a team of two, read before its recheck time
        m, 2, 2,                       // cut to two, and at its end nothing else runs
        m,                             // nothing remembered
    });
    struct Call {
        const char *what;
        unsigned threads;
        std::chrono::nanoseconds recheck_after;
        unsigned budget; ///< the budget during the call; 0: not asked, so never read again
        bool placed;
    };
    const Call calls[] = {
        {"ends past its recheck time, having read nothing more", full, std::chrono::nanoseconds(0), 0, false},
        {"a team the remembered processors hold is held at once", 2, std::chrono::hours(1), full, true},
        {"cut at once to what the first call's end found", full, std::chrono::hours(1), 2, true},
        {"the last call's end found the processors free again", full, std::chrono::hours(1), full, false},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.what);
        testing_hooks::recheck_busy_processors_after(c.recheck_after);
        unsigned during = 0;
        bool placed = false;
        {
            const CallTeamPlacement placement(c.threads);
            if (c.budget != 0)
                during = thread_budget();
            placed = placement.placed();
        }
        EXPECT_EQ(during, c.budget);
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(thread_mask().size(), m);
    }
    EXPECT_EQ(ScriptedReadings::taken(), 10u) << "a call that finds nothing remembered reads nothing at its end";
}

TEST(CallTeamPlacement, FitsTheTeamToTheProcessorsBusyThreadsLeaveFree)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    const auto full = static_cast<unsigned>(before.size());
    if (full < 3 || static_cast<unsigned>(omp_get_max_threads()) < full)
        GTEST_SKIP() << "needs a team as large as a mask of three processors or more";
    testing_hooks::count_machine_processors_as(1); // the readings see this mask, whatever confines the tests
    const ThreadBudgetScope budget(full);
    const unsigned outside = thread_budget();
    unsigned team = 0;
    {
        // Every processor but two kept busy: the team fits in those two, or in
        // fewer when the machine runs more besides.
        const Spinners busy(before.size() - 2);
        testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(0));
        const CallTeamPlacement placement(full);
        team = thread_budget();
        testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(-1));
    }
    testing_hooks::forget_busy_processors();
    EXPECT_GE(team, 1u);
    EXPECT_LE(team, 2u);
    EXPECT_EQ(thread_budget(), outside);
    EXPECT_EQ(thread_mask(), before);
}

TEST(CallTeamPlacement, AValueIsTheSameWhereverTheCallsTeamIsCut)
{
    const TestSupport::KnownTeamPlacement known;
    // 2^16 amplitudes: every loop of the call runs on the whole budget here.
    const std::uint64_t n = 16;
    QCircuit c;
    for (std::uint64_t q = 0; q < n; ++q)
        c << h_gate(q) << ry_gate(q, 0.07 * static_cast<double>(q + 1));
    for (std::uint64_t q = 0; q + 1 < n; ++q)
        c << cnot_gate(q, q + 1) << rz_gate(q + 1, 0.3);
    const PauliOperator op = PauliOperator::from_terms({{"X0 X1", 1.0}, {"Z15", 0.5}, {"Y3 Z9", -0.25}});
    const auto team = static_cast<std::uint64_t>(std::max(2, omp_get_max_threads()));
    const double one = expval_pauli_operator_on_prog(QProg(c), op, 1, NoiseModel(), 1, "CPU");
    for (const auto after : {std::chrono::microseconds(0), std::chrono::microseconds(300),
                             std::chrono::microseconds(3000)}) {
        SCOPED_TRACE(after.count());
        const TestSupport::TakenProcessors taken(after);
        EXPECT_EQ(expval_pauli_operator_on_prog(QProg(c), op, 1, NoiseModel(), team, "CPU"), one);
    }
}

TEST(CallTeamPlacement, LeavesTeamsItCannotPlaceAlone)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    const PlacedBesideAnyWork anyway; // each refusal below has its own reason
    EXPECT_FALSE(CallTeamPlacement(1).placed());
    EXPECT_FALSE(CallTeamPlacement(0).placed());
    EXPECT_FALSE(CallTeamPlacement(static_cast<unsigned>(before.size()) + 1).placed());
    // Any of the OpenMP runtime's placement variables, even one that binds
    // nothing, leaves the threads to the user.
    for (const auto &[name, value] : {std::pair<const char *, const char *>{"OMP_PROC_BIND", "false"},
                                      {"OMP_PROC_BIND", "true"},
                                      {"OMP_PLACES", "cores"},
                                      {"GOMP_CPU_AFFINITY", "0-3"}}) {
        SCOPED_TRACE(name);
        const EnvironmentVariable set(name, value);
        EXPECT_FALSE(CallTeamPlacement(2).placed());
        EXPECT_EQ(team_masks(2), std::vector<std::vector<int>>(2, before));
    }
    bool inside = true;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        inside = CallTeamPlacement(2).placed();
    }
    EXPECT_FALSE(inside);
    // A caller held on one processor keeps its mask and runs its team as it is.
    std::vector<int> narrowed;
    bool placed = true;
    std::thread caller([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(before.front(), &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        placed = CallTeamPlacement(2).placed();
        narrowed = thread_mask();
    });
    caller.join();
    EXPECT_FALSE(placed);
    EXPECT_EQ(narrowed, std::vector<int>{before.front()});
    EXPECT_EQ(thread_mask(), before);
}

TEST(CallTeamPlacement, AnExpectationCallLeavesEveryMaskAsItFoundIt)
{
    const TestSupport::KnownTeamPlacement known;
    const std::vector<int> before = thread_mask();
    const unsigned team = team_for(before);
    // 2^16 amplitudes: a call that takes a team of up to four.
    const std::uint64_t n = 16;
    QCircuit c;
    for (std::uint64_t q = 0; q < n; ++q)
        c << h_gate(q) << rz_gate(q, 0.1 * static_cast<double>(q + 1));
    for (std::uint64_t q = 0; q + 1 < n; ++q)
        c << cnot_gate(q, q + 1);
    const PauliOperator xx = PauliOperator::from_terms({{"X0 X1", 1.0}, {"Z15", 0.5}});
    const double one = expval_pauli_operator_on_prog(QProg(c), xx, 1, NoiseModel(), 1, "CPU");
    const double many = expval_pauli_operator_on_prog(QProg(c), xx, 1, NoiseModel(), team, "CPU");
    EXPECT_EQ(one, many);
    EXPECT_EQ(thread_mask(), before);
    for (const auto &mask : team_masks(team))
        EXPECT_EQ(mask, before);
}

} // namespace
