// A child made by fork() after this process ran OpenMP teams and while its
// other threads held locks: it runs its calls on one thread and finds free
// every lock a thread of the parent held.

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "Core/Utilities/ForkSafeMutex.h"
#include "Core/Utilities/ForkedChild.h"
#include "Core/Utilities/ThreadBudget.h"

namespace {

using namespace Hexlume;

/// Runs `body` in a child made by fork(); its exit status, or -1 when it did
/// not exit by itself (a hang ends at the alarm).
int status_of_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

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

TEST(ForkedChild, ForkWaitsForABrieflyHeldProcessLock)
{
    static std::mutex table_lock;
    static const bool registered = [] {
        hold_across_forks(table_lock);
        return true;
    }();
    ASSERT_TRUE(registered);
    HeldElsewhere<std::mutex> holder(table_lock);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder.release();
    });
    // fork() returns once the holder is done; both processes find the lock free.
    EXPECT_EQ(status_of_child([] {
                  if (!table_lock.try_lock())
                      return 1;
                  table_lock.unlock();
                  return 0;
              }),
              0);
    releaser.join();
    EXPECT_TRUE(table_lock.try_lock());
    table_lock.unlock();
}

/// What a child checks after the parent's teams: its loops run on one thread,
/// and a thread it starts has a team of its own again.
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

TEST(ForkedChild, ChildRunsItsLoopsOnOneThreadAfterTheParentsTeams)
{
    int parent_team = 0;
#pragma omp parallel num_threads(4)
    {
#pragma omp single
        parent_team = omp_get_num_threads();
    }
    ASSERT_GT(parent_team, 1) << "the test needs a team in the parent";
    EXPECT_EQ(status_of_child(&child_loops_and_teams), 0);
}

} // namespace
