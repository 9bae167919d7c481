// A child made by fork() runs its calls on one thread, whatever ran before the
// fork, and finds free every lock that a thread of the parent other than the
// forking one held: a fork waits for the library's process-wide locks, and a
// lock held across calls is free in the child unless the forking thread holds
// it, whose call goes on there.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/ForkSafeMutex.h"
#include "Core/Utilities/ForkedChild.h"
#include "Core/Utilities/StateBufferCache.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Core/Utilities/UniqueName.h"
#include "Support/ChildProcess.h"

namespace {

using namespace Hexlume;
using test_support::status_of_child;

/// Holds `mutex` on a thread of its own until release() is called.
template <class Mutex>
class HeldElsewhere {
public:
    explicit HeldElsewhere(Mutex &mutex)
        : m_thread([this, &mutex] {
              const std::lock_guard<Mutex> hold(mutex);
              m_holding.store(true);
              while (!m_release.load())
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
          })
    {
        while (!m_holding.load())
            std::this_thread::yield();
    }
    void release()
    {
        m_release.store(true);
        m_thread.join();
    }

private:
    std::atomic<bool> m_holding{false}, m_release{false};
    std::thread m_thread;
};

TEST(ForkedChild, ChildFindsFreeWhatAnotherThreadHeldAtTheFork)
{
    ForkSafeMutex object_lock;
    HeldElsewhere<ForkSafeMutex> holder(object_lock);
    const std::uint64_t generation = fork_generation();
    EXPECT_EQ(status_of_child([&] {
                  if (fork_generation() != generation + 1 || !object_lock.try_lock())
                      return 1;
                  object_lock.unlock();
                  // Locked and waited for as usual afterwards.
                  const std::lock_guard<ForkSafeMutex> again(object_lock);
                  return object_lock.try_lock_for(std::chrono::milliseconds(1)) ? 2 : 0;
              }),
              0);
    // The parent's lock stays with its holder.
    EXPECT_FALSE(object_lock.try_lock());
    holder.release();
    EXPECT_TRUE(object_lock.try_lock());
    object_lock.unlock();
}

TEST(ForkedChild, ChildKeepsHeldWhatTheForkingThreadHeldUntilItLetsGo)
{
    // The call that held it goes on in the child (a signal handler forked inside
    // it): the child's other threads wait for it, as in the parent.
    ForkSafeMutex held_here;
    held_here.lock();
    EXPECT_EQ(status_of_child([&] {
                  if (!held_here.held_by_this_thread())
                      return 1;
                  bool held_there = true, taken_there = true;
                  std::thread([&] {
                      held_there = held_here.held_by_this_thread();
                      taken_there = held_here.try_lock() || held_here.try_lock_for(std::chrono::milliseconds(5));
                  }).join();
                  if (held_there)
                      return 2;
                  if (taken_there)
                      return 3;
                  std::atomic<bool> taken{false};
                  std::thread waiter([&] {
                      const std::lock_guard<ForkSafeMutex> hold(held_here);
                      taken.store(held_here.held_by_this_thread());
                  });
                  held_here.unlock();
                  waiter.join();
                  return taken.load() && !held_here.held_by_this_thread() ? 0 : 4;
              }),
              0)
        << "2: another thread of the child took itself for the holder, 3: it took the lock";
    held_here.unlock();
}

/// In a fresh start of the test program, a thread holds a lock when the main
/// thread forks: 0 when neither a thread the child starts (which the C library
/// gives the dead holder's pthread_t) nor the forking thread takes itself for
/// the holder, and both take the lock.
int child_threads_hold_nothing_a_thread_of_the_parent_held()
{
    ForkSafeMutex held_elsewhere;
    HeldElsewhere<ForkSafeMutex> holder(held_elsewhere);
    const int child = status_of_child([&] {
        bool held_there = true, taken_there = false;
        std::thread([&] {
            held_there = held_elsewhere.held_by_this_thread();
            taken_there = held_elsewhere.try_lock();
            if (taken_there)
                held_elsewhere.unlock();
        }).join();
        if (held_there)
            return 1;
        if (!taken_there)
            return 2;
        if (held_elsewhere.held_by_this_thread() || !held_elsewhere.try_lock())
            return 3;
        held_elsewhere.unlock();
        return 0;
    });
    holder.release();
    return child;
}

TEST(ForkedChild, ChildThreadsHoldNothingThatAThreadOfTheParentHeld)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((alarm(60), _exit(child_threads_hold_nothing_a_thread_of_the_parent_held())),
                ::testing::ExitedWithCode(0), "")
        << "1: a new thread of the child took itself for the dead holder";
}

/// A process-wide lock of the library, and a use in the child of what it guards.
struct ProcessLock {
    const char *name;
    std::mutex &(*lock)();
    void (*use)();
};

// Made while the program loads: a child renews it on first use.
ForkSafeMutex renewed_in_children;

const ProcessLock kProcessLocks[] = {
    {"state-buffer cache", &testing_hooks::state_cache_lock,
     [] {
         give_back_state_buffer(StateBuffer(std::size_t{1} << 17));
         (void)release_cached_states();
     }},
    {"name counters", &testing_hooks::name_counter_lock, [] { (void)make_unique_name("forked"); }},
    {"draw engines", &testing_hooks::draw_lock, [] { (void)canonical_draw(random_engine()); }},
    {"renewal of fork-safe locks", &testing_hooks::fork_safe_renewal_lock,
     [] { const std::lock_guard<ForkSafeMutex> hold(renewed_in_children); }},
};

// The last lock a fork found held and waited for.
std::atomic<const std::mutex *> awaited_by_fork{nullptr};

void note_awaited(const std::mutex &mutex) { awaited_by_fork.store(&mutex); }

/// Holds `mutex` on a thread of its own until a fork waits for it, or else
/// until the holder goes out of scope after the fork: without the fork's wait
/// the lock is held at the fork for certain, however the threads are scheduled.
class HeldUntilAForkWaits {
public:
    explicit HeldUntilAForkWaits(std::mutex &mutex)
        : m_thread([this, &mutex] {
              const std::lock_guard<std::mutex> hold(mutex);
              m_holding.store(true);
              while (awaited_by_fork.load() != &mutex && !m_give_up.load())
                  std::this_thread::yield();
          })
    {
        awaited_by_fork.store(nullptr);
        testing_hooks::on_fork_waiting_for(&note_awaited);
        while (!m_holding.load())
            std::this_thread::yield();
    }
    ~HeldUntilAForkWaits()
    {
        m_give_up.store(true);
        m_thread.join();
        testing_hooks::on_fork_waiting_for(nullptr);
    }

    /// Whether a fork waited for the lock.
    bool awaited(const std::mutex &mutex) const { return awaited_by_fork.load() == &mutex; }

private:
    std::atomic<bool> m_holding{false}, m_give_up{false};
    std::thread m_thread;
};

TEST(ForkedChild, ForkWaitsForEachProcessLockAndTheChildFindsItFree)
{
    for (const ProcessLock &process_lock : kProcessLocks) {
        std::mutex &lock = process_lock.lock();
        int status = -1;
        {
            const HeldUntilAForkWaits holder(lock);
            // The child uses what the lock guards: held there, the use never ends.
            status = status_of_child([&] {
                process_lock.use();
                return 0;
            });
            EXPECT_TRUE(holder.awaited(lock)) << process_lock.name;
        }
        EXPECT_EQ(status, 0) << process_lock.name;
        EXPECT_TRUE(lock.try_lock()) << process_lock.name;
        lock.unlock();
    }
}

/// Uses everything the library makes on first use, and forks a child that does
/// too: both exit with 0 when no lock was registered meanwhile.
int registers_no_lock_on_first_use()
{
    const std::size_t at_load = testing_hooks::locks_held_across_forks();
    const int child = status_of_child([at_load] {
        for (const ProcessLock &process_lock : kProcessLocks)
            process_lock.use();
        return testing_hooks::locks_held_across_forks() == at_load ? 0 : 1;
    });
    for (const ProcessLock &process_lock : kProcessLocks)
        process_lock.use();
    return child == 0 && testing_hooks::locks_held_across_forks() == at_load ? 0 : 1;
}

TEST(ForkedChild, EveryProcessLockIsRegisteredBeforeItsFirstUse)
{
    // A lock made and registered on first use could be half made, or taken
    // before it is registered, when another thread forks meanwhile. The case
    // runs in a fresh start of the test program, where nothing was used yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child that hangs ends at the alarm.
    EXPECT_EXIT((alarm(60), _exit(registers_no_lock_on_first_use())), ::testing::ExitedWithCode(0), "");
}

std::atomic<bool> seeding{false}, give_up_seeding{false};

/// The clock of the first seeding: returns once a fork waits for the draw lock,
/// or once the fork is over.
std::uint64_t clock_held_until_a_fork_waits()
{
    if (!seeding.exchange(true))
        while (awaited_by_fork.load() != &testing_hooks::draw_lock() && !give_up_seeding.load())
            std::this_thread::yield();
    return 2024;
}

/// Forks while another thread seeds an engine on its first use: 0 when the
/// child draws.
int child_draws_after_a_fork_during_a_first_seeding()
{
    testing_hooks::on_fork_waiting_for(&note_awaited);
    testing_hooks::read_seed_clock_with(&clock_held_until_a_fork_waits);
    std::thread first_use([] { (void)random_engine(); });
    while (!seeding.load())
        std::this_thread::yield();
    const int child = status_of_child([] { return canonical_draw(random_engine()) < 1.0 ? 0 : 1; });
    give_up_seeding.store(true);
    first_use.join();
    return child;
}

TEST(ForkedChild, ChildDrawsWhenTheForkComesDuringAnEnginesFirstSeeding)
{
    // In a fresh start of the test program, where no engine was used yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((alarm(60), _exit(child_draws_after_a_fork_during_a_first_seeding())), ::testing::ExitedWithCode(0),
                "");
}

/// What a child checks: its loops run on one thread, and a thread it starts
/// has a team of its own again.
int child_loops_and_teams()
{
    if (thread_budget() != 1)
        return 1;
    long sum = 0;
#pragma omp parallel for num_threads(thread_budget()) reduction(+ : sum)
    for (int i = 0; i < 1000; ++i)
        sum += i;
    int fresh_team = 0;
    std::thread([&] {
#pragma omp parallel num_threads(2)
        {
#pragma omp single
            fresh_team = omp_get_num_threads();
        }
    }).join();
    return sum == 499500 && fresh_team == 2 ? 0 : 2;
}

TEST(ForkedChild, ChildRunsItsLoopsOnOneThreadWhateverRanBeforeTheFork)
{
    int parent_team = 0;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        parent_team = omp_get_num_threads();
    }
    ASSERT_GT(parent_team, 1) << "the test needs a team in the parent";
    EXPECT_EQ(status_of_child(&child_loops_and_teams), 0) << "forked by a thread that started teams";
    int status = -1;
    std::thread([&] { status = status_of_child(&child_loops_and_teams); }).join();
    EXPECT_EQ(status, 0) << "forked by a thread that never started a team";
}

/// Forks from this thread after it started a team, and from a thread that never
/// started one: 0 when both children run their loops alone and start teams on
/// new threads, else 2 (this thread's child) or 3 (the other thread's).
int children_of_both_kinds_of_thread_run_their_loops()
{
    int parent_team = 0;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        parent_team = omp_get_num_threads();
    }
    if (parent_team < 2)
        return 1;
    if (status_of_child(&child_loops_and_teams) != 0)
        return 2;
    int status = -1;
    std::thread([&] { status = status_of_child(&child_loops_and_teams); }).join();
    return status == 0 ? 0 : 3;
}

/// Sets an environment variable until the end of the scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const std::string &value) : m_name(name)
    {
        if (const char *old = std::getenv(name))
            m_saved = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment()
    {
        if (m_saved)
            setenv(m_name, m_saved->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<std::string> m_saved;
};

TEST(ForkedChild, ChildOfAProcessOnLlvmsOpenMPRuntimeRunsItsLoops)
{
    // LLVM's runtime resets itself in a child by a fork handler that it
    // registers as it starts, after the library's: a call into the runtime from
    // the library's handler waits for ever for the locks it holds across the
    // fork. The case runs in a fresh start of the test program with that
    // runtime loaded first, so that it serves the program's OpenMP calls.
    constexpr const char *kRuntime = "libomp.so.5";
    if (status_of_child([] { return dlopen(kRuntime, RTLD_LAZY | RTLD_LOCAL) != nullptr ? 0 : 1; }) != 0)
        GTEST_SKIP() << kRuntime << " (LLVM's OpenMP runtime) is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *preloaded = std::getenv("LD_PRELOAD");
    const ScopedEnvironment preload("LD_PRELOAD", preloaded != nullptr ? std::string(preloaded) + " " + kRuntime
                                                                        : std::string(kRuntime));
    // AddressSanitizer wants its runtime first among the loaded libraries.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const ScopedEnvironment asan_order(
        "ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0");
    EXPECT_EXIT(
        {
            // A child that hangs inside fork() never sets its own alarm: this
            // one ends the whole group.
            setpgid(0, 0);
            signal(SIGALRM, [](int) { kill(0, SIGKILL); });
            alarm(60);
            if (dlsym(RTLD_DEFAULT, "__kmpc_fork_call") == nullptr)
                _exit(9);
            _exit(children_of_both_kinds_of_thread_run_their_loops());
        },
        ::testing::ExitedWithCode(0), "")
        << "9: the runtime was not loaded, 3: a child failed; killed: a child hung in fork()";
}

} // namespace
