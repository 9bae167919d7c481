// A call's team: every part of every loop runs once, on a slot below the loop's
// thread count and never on two threads at once; the call's own code is not a
// parallel loop (its safe points stop it); exceptions, nesting, sleeping team
// threads and teams of several calls at once; a fork inside a call or inside a
// part, and a nested thread list.
#include <gtest/gtest.h>

#include <omp.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ForkSafeMutex.h"
#include "Core/Utilities/ThreadBudget.h"

namespace {

using namespace Hexlume;

/// Runs one loop of `threads` and checks what it did: every part once, slots in
/// range, no slot busy twice at a time. Returns the number of parts.
std::uint64_t checked_loop(unsigned threads)
{
    constexpr unsigned kMostSlots = 64;
    std::vector<std::atomic<int>> runs(4096);
    std::atomic<std::uint64_t> seen_parts{0};
    std::atomic<int> busy[kMostSlots] = {};
    std::atomic<int> bad_slot{0}, overlaps{0};
    run_parts(threads, [&](std::uint64_t part, std::uint64_t parts, unsigned slot) {
        seen_parts.store(parts);
        if (slot >= std::max(threads, 1u) || slot >= kMostSlots || part >= parts || parts > runs.size()) {
            bad_slot.fetch_add(1);
            return;
        }
        if (busy[slot].fetch_add(1) != 0)
            overlaps.fetch_add(1);
        runs[part].fetch_add(1);
        // Work long enough for the other threads to meet this one.
        volatile double x = 0;
        for (int i = 0; i < 2000; ++i)
            x = x + i;
        busy[slot].fetch_sub(1);
    });
    EXPECT_EQ(bad_slot.load(), 0);
    EXPECT_EQ(overlaps.load(), 0) << "a slot ran two parts at once";
    const std::uint64_t parts = seen_parts.load();
    for (std::uint64_t p = 0; p < runs.size(); ++p)
        EXPECT_EQ(runs[p].load(), p < parts ? 1 : 0) << "part " << p << " of " << parts;
    return parts;
}

TEST(CallTeam, EveryPartRunsOnceOnASlotOfItsOwnInsideAndOutsideACall)
{
    for (unsigned threads : {0u, 1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(checked_loop(threads), threads <= 1 ? 1u : threads) << "one part per thread outside a call";
    }
    for (unsigned team : {2u, 3u, 4u}) {
        SCOPED_TRACE(team);
        std::uint64_t loops = 0;
        with_call_team(team, [&] {
            // Smaller loops than the team, the team's size, larger ones, many in a row.
            for (int round = 0; round < 300; ++round)
                for (unsigned threads : {1u, 2u, team, team + 3})
                    if (checked_loop(threads) >= 1)
                        ++loops;
        });
        EXPECT_EQ(loops, 1200u);
    }
}

TEST(CallTeam, SharesAndItemsCoverEveryItemOnceWhateverTheSplit)
{
    for (std::uint64_t count : {0ull, 1ull, 5ull, 64ull, 1000ull, 100003ull}) {
        std::vector<int> hits(count, 0);
        with_call_team(4, [&] {
            run_shares(4, count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
                ASSERT_LT(first, last);
                for (std::uint64_t i = first; i < last; ++i)
                    ++hits[i];
            });
        });
        for (std::uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(hits[i], 1) << "item " << i << " of " << count;
        // One item per part on a team, inside a call or on a loop's own.
        std::vector<std::atomic<int>> items(count);
        run_items_on_a_team(4, count, [&](std::uint64_t item, unsigned slot) {
            if (slot < 4)
                items[item].fetch_add(1);
        });
        with_call_team(3, [&] {
            run_items_on_a_team(3, count, [&](std::uint64_t item, unsigned slot) {
                if (slot < 3)
                    items[item].fetch_add(1);
            });
        });
        for (std::uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(items[i].load(), 2) << "item " << i << " of " << count;
    }
}

TEST(CallTeam, TheCallRunsOnTheCallingThreadAndItsLoopsAreParallelLoops)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    bool in_loop_outside_parts = true, in_loop_inside_part = false, in_loop_in_own_region = false;
    std::atomic<bool> other_thread_took_part{false};
    with_call_team(4, [&] {
        ran_on = std::this_thread::get_id();
        in_loop_outside_parts = in_parallel_loop();
        // A region the call's code opens itself (the team is busy: it runs there alone).
#pragma omp parallel num_threads(2)
        {
            if (omp_get_thread_num() == 0)
                in_loop_in_own_region = in_parallel_loop();
        }
        for (int round = 0; round < 200 && !other_thread_took_part; ++round)
            run_parts(4, [&](std::uint64_t, std::uint64_t, unsigned slot) {
                if (slot == 0)
                    in_loop_inside_part = in_parallel_loop();
                if (std::this_thread::get_id() != caller)
                    other_thread_took_part = true;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
    });
    EXPECT_EQ(ran_on, caller);
    EXPECT_FALSE(in_loop_outside_parts) << "the call's own code is no parallel loop";
    EXPECT_TRUE(in_loop_inside_part);
    EXPECT_TRUE(in_loop_in_own_region);
    EXPECT_TRUE(other_thread_took_part) << "the team's other threads take parts";
    EXPECT_FALSE(in_parallel_loop());
}

TEST(CallTeam, ASafePointInTheCallsOwnCodeStopsIt)
{
    struct Always {
        static bool stop(void *) { return true; }
    };
    const StopCheckScope check(&Always::stop, nullptr, std::chrono::microseconds(0));
    int loops_after = 0;
    EXPECT_THROW(with_call_team(3,
                                [&] {
                                    run_parts(3, [](std::uint64_t, std::uint64_t, unsigned) {
                                        // Inside a part a safe point never throws.
                                        cancellation_point(1 << 20);
                                    });
                                    cancellation_point(1 << 20);
                                    ++loops_after;
                                }),
                 OperationCancelled);
    EXPECT_EQ(loops_after, 0);
}

TEST(CallTeam, AnExceptionPassesThroughAndTheNextCallHasATeamAgain)
{
    EXPECT_THROW(with_call_team(4,
                                [] {
                                    run_parts(4, [](std::uint64_t, std::uint64_t, unsigned) {});
                                    throw std::runtime_error("from the call");
                                }),
                 std::runtime_error);
    with_call_team(4, [] { EXPECT_EQ(checked_loop(4), 16u) << "four parts per thread of a call's team"; });
}

TEST(CallTeam, NestedCallsAndLoopsInsidePartsRunOnTheTeamThatIsThere)
{
    with_call_team(4, [&] {
        // A call inside a call keeps the outer team: four threads, four parts each.
        with_call_team(8, [&] { EXPECT_EQ(checked_loop(8), 16u); });
        // A loop inside a part runs on that part's thread alone.
        std::atomic<int> nested{0};
        run_parts(4, [&](std::uint64_t, std::uint64_t, unsigned) {
            run_parts(4, [&](std::uint64_t, std::uint64_t parts, unsigned slot) {
                if (parts == 1 && slot == 0)
                    nested.fetch_add(1);
            });
        });
        EXPECT_EQ(nested.load(), 16);
    });
}

TEST(CallTeam, ThreadsThatSleptThroughALongStretchOfTheCallTakePartsAgain)
{
    with_call_team(4, [] {
        for (int round = 0; round < 3; ++round) {
            // Longer than a team thread looks for work before it sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            std::atomic<bool> others{false};
            const auto caller = std::this_thread::get_id();
            for (int tries = 0; tries < 2000 && !others; ++tries)
                run_parts(4, [&](std::uint64_t, std::uint64_t, unsigned) {
                    if (std::this_thread::get_id() != caller)
                        others = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                });
            EXPECT_TRUE(others) << "round " << round;
        }
    });
}

TEST(CallTeam, CallsOnSeveralThreadsAtOnceHaveTeamsOfTheirOwn)
{
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            std::uint64_t total = 0;
            with_call_team(3, [&] {
                for (int round = 0; round < 200; ++round) {
                    std::vector<std::uint64_t> sums(12, 0);
                    run_parts(3, [&](std::uint64_t part, std::uint64_t parts, unsigned) {
                        if (parts == sums.size())
                            sums[part] = part + 1;
                    });
                    for (std::uint64_t s : sums)
                        total += s;
                }
            });
            if (total == 200u * 78u)
                good.fetch_add(1);
        });
    for (auto &t : callers)
        t.join();
    EXPECT_EQ(good.load(), 3);
}

/// A child's look after a fork inside a call: the call's numbers, then the next
/// calls and loops, which run on the forking thread alone, also in other
/// libraries' teams (the OpenMP thread count is 1 again after the call's region).
/// A child that waits for threads it lacks ends at its alarm (status 14).
int child_after_fork_inside_a_call(bool call_was_right, std::uint64_t (*next_call)())
{
    if (!call_was_right)
        return 1;
    if (omp_get_max_threads() != 1 || thread_budget() != 1)
        return 2;
    std::uint64_t parts = 0;
    run_parts(4, [&](std::uint64_t, std::uint64_t p, unsigned) { parts = p; });
    if (parts != 1)
        return 3;
    return next_call() == next_call() ? 0 : 4;
}

/// The status a forked child exited with; a child's alarm fails the test rather
/// than stalling it.
int exit_status_of(pid_t child)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::uint64_t sum_of_loops()
{
    std::atomic<std::uint64_t> sum{0};
    for (int round = 0; round < 50; ++round)
        run_shares(4, 1000, [&](std::uint64_t first, std::uint64_t last, unsigned) {
            for (std::uint64_t i = first; i < last; ++i)
                sum.fetch_add(i, std::memory_order_relaxed);
        });
    return sum.load();
}

std::uint64_t call_of_loops()
{
    std::uint64_t sum = 0;
    with_call_team(4, [&] { sum = sum_of_loops(); });
    return sum;
}

TEST(CallTeam, AForkInsideACallLetsParentAndChildFinishItAndTheChildCallsOn)
{
    // What a signal handler that forks at one of the call's safe points does.
    const std::uint64_t expected = 50u * 499500u;
    pid_t child = -1;
    std::uint64_t before = 0, after = 0;
    with_call_team(4, [&] {
        before = sum_of_loops();
        child = fork();
        if (child == 0)
            alarm(60); // a child that waits for the team ends here instead
        after = sum_of_loops();
    });
    if (child == 0)
        _exit(child_after_fork_inside_a_call(before == expected && after == expected, &call_of_loops));
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status_of(child), 0) << "1: wrong sums, 2: more than one thread, 3: a loop in parts, "
                                           "142: it waited for threads it lacks";
    EXPECT_EQ(before, expected);
    EXPECT_EQ(after, expected);
    // The next call has a team again.
    EXPECT_EQ(call_of_loops(), expected);
}

// Set by the fork's preparation once the team hands out no more parts.
std::atomic<bool> team_closed_for_fork{false};

TEST(CallTeam, AForkInsideAPartWaitsForThePartsOthersTookAndTheCallingThreadRunsTheRest)
{
    // The fork comes in a part of the calling thread while each other thread
    // holds a part that it finishes only once the fork has begun; inside a
    // call's team and on a loop's own team alike. No team thread starts a part
    // after that: the calling thread runs the rest. Every part runs once, in
    // parent and child.
    testing_hooks::on_team_closed_for_fork([] { team_closed_for_fork.store(true); });
    for (const bool inside_a_call : {true, false}) {
        SCOPED_TRACE(inside_a_call ? "inside a call" : "a loop's own team");
        constexpr unsigned kThreads = 4;
        constexpr std::uint64_t kParts = 40;
        std::vector<std::atomic<int>> runs(kParts);
        std::atomic<int> started_by_others{0};
        std::atomic<bool> forked{false};
        team_closed_for_fork.store(false);
        pid_t child = -1;
        auto loop = [&] {
            run_items_on_a_team(kThreads, kParts, [&](std::uint64_t part, unsigned slot) {
                runs[part].fetch_add(1);
                if (slot != 0) {
                    started_by_others.fetch_add(1);
                    // Never past the test's own deadline: a fork that waits for ever fails it instead.
                    for (int waited = 0; !team_closed_for_fork.load() && waited < 60000; ++waited)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return;
                }
                if (forked.exchange(true))
                    return;
                for (int waited = 0; started_by_others.load() < int(kThreads) - 1 && waited < 60000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                child = fork();
                if (child == 0)
                    alarm(60);
            });
        };
        if (inside_a_call)
            with_call_team(kThreads, loop);
        else
            loop();
        bool once = true;
        for (auto &count : runs)
            once = once && count.load() == 1;
        if (child == 0)
            _exit(child_after_fork_inside_a_call(once, &call_of_loops));
        ASSERT_GT(child, 0);
        EXPECT_EQ(exit_status_of(child), 0) << "1: a part ran twice or never, 142: it waited for parts or threads "
                                               "it lacks";
        EXPECT_TRUE(team_closed_for_fork.load());
        EXPECT_EQ(started_by_others.load(), int(kThreads) - 1)
            << "the other threads held one part each at the fork, and started none after it began";
        for (std::size_t part = 0; part < runs.size(); ++part)
            EXPECT_EQ(runs[part].load(), 1) << "part " << part;
        EXPECT_EQ(call_of_loops(), 50u * 499500u);
    }
    testing_hooks::on_team_closed_for_fork(nullptr);
}

TEST(CallTeam, AnExceptionInAPartOfTheCallingThreadLeavesOnceThePartsOthersTookAreDone)
{
    // A stop check run in the calling thread's part may throw. It throws here
    // while every other thread is inside a part; the exception reaches the
    // call's code only after those parts finished, and no thread starts a part
    // of that loop after it. The team's next loop runs as usual.
    constexpr unsigned kThreads = 4;
    with_call_team(kThreads, [&] {
        std::atomic<int> in_part[kThreads] = {};
        std::atomic<int> started{0}, done{0}, started_after{0};
        std::atomic<bool> thrown{false};
        int done_when_caught = -1;
        const auto all_others_in_parts = [&] {
            for (unsigned slot = 1; slot < kThreads; ++slot)
                if (in_part[slot].load() == 0)
                    return false;
            return true;
        };
        try {
            run_parts(
                kThreads,
                [&](std::uint64_t, std::uint64_t, unsigned slot) {
                    if (slot != 0) {
                        if (thrown.load())
                            started_after.fetch_add(1);
                        started.fetch_add(1);
                        in_part[slot].store(1);
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        in_part[slot].store(0);
                        done.fetch_add(1);
                        return;
                    }
                    for (int waited = 0; !all_others_in_parts() && waited < 60000; ++waited)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    thrown.store(true);
                    throw std::runtime_error("from a part");
                },
                40);
        } catch (const std::runtime_error &) {
            done_when_caught = done.load();
        }
        EXPECT_EQ(done_when_caught, started.load()) << "a part was still running when the exception left";
        EXPECT_EQ(started_after.load(), 0);
        EXPECT_EQ(checked_loop(kThreads), 16u);
    });
}

/// A fork inside the calling thread's part while another thread's part takes,
/// after the fork has begun, a lock that forks hold across themselves: 0 when
/// parent and child both finish the loop.
int fork_while_a_part_takes_a_lock_forks_hold()
{
    std::atomic<bool> forking{false}, other_in_part{false};
    pid_t child = -1;
    run_parts_on_a_team(2, [&](std::uint64_t, std::uint64_t, unsigned slot) {
        if (slot != 0) {
            other_in_part.store(true);
            while (!forking.load())
                std::this_thread::yield();
            // Long enough for a fork that takes its locks first to hold this one.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::lock_guard<std::mutex> hold(testing_hooks::fork_safe_renewal_lock());
            return;
        }
        if (child != -1)
            return;
        while (!other_in_part.load())
            std::this_thread::yield();
        forking.store(true);
        child = fork();
    });
    if (child == 0)
        _exit(0);
    return child > 0 && exit_status_of(child) == 0 ? 0 : 1;
}

TEST(CallTeam, AForkInsideAPartLetsTheOtherPartsTakeTheLocksForksHold)
{
    // The team's parts finish before the fork takes its locks. A parent that
    // waits for ever ends at the alarm; the case runs in a child of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((alarm(60), _exit(fork_while_a_part_takes_a_lock_forks_hold())), ::testing::ExitedWithCode(0), "");
}

TEST(CallTeam, ANestedThreadListLeavesTheOuterEntryToTheCallsLoops)
{
    // Inside the team's region the runtime gives the list's next entry (1); the
    // call's loops run on the team of the entry in force where it began. The
    // runtime reads the list as it loads: the check runs in a fresh start of the
    // test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *saved = std::getenv("OMP_NUM_THREADS");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("OMP_NUM_THREADS", "3,1", 1);
    EXPECT_EXIT(
        {
            alarm(60);
            const unsigned outside = thread_budget();
            unsigned inside = 0;
            std::uint64_t parts = 0;
            with_call_team(outside, [&] {
                inside = thread_budget();
                parts = checked_loop(thread_budget());
            });
            _exit(outside == 3 && inside == 3 && parts == 12 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (saved != nullptr)
        setenv("OMP_NUM_THREADS", previous.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
}

/// What a thread cancelled inside a call on a team of two does.
struct CancelledInACall {
    bool in_part; // the cancellation point: in a part on the calling thread, else in the call's own code
    std::atomic<int> parts{0};
    std::atomic<bool> call_went_on{false}, unwound{false};
};

void *cancelled_in_a_call(void *argument)
{
    auto &run = *static_cast<CancelledInACall *>(argument);
    struct SeenUnwound {
        std::atomic<bool> &unwound;
        ~SeenUnwound() { unwound.store(true); }
    } const seen{run.unwound};
    const pthread_t caller = pthread_self();
    const auto cancel_here = [] {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    };
    with_call_team(2, [&] {
        std::atomic<bool> caller_in_part{false};
        run_parts(2, [&](std::uint64_t, std::uint64_t, unsigned) {
            if (!pthread_equal(pthread_self(), caller)) {
                // The other thread's parts wait for one of the calling thread's.
                for (int waited = 0; !caller_in_part.load() && waited < 60000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                caller_in_part.store(true);
                if (run.in_part)
                    cancel_here();
            }
            run.parts.fetch_add(1);
        });
        if (!run.in_part)
            cancel_here();
        run.call_went_on.store(true);
    });
    return nullptr; // not reached: the cancellation acts as the call ends
}

/// 0 when a thread cancelled inside a call unwinds out of it, once the call is
/// done, and ends as cancelled.
int thread_cancelled_in_a_call_unwinds(bool in_part)
{
    CancelledInACall run;
    run.in_part = in_part;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &cancelled_in_a_call, &run) != 0)
        return 1;
    void *result = nullptr;
    if (pthread_join(thread, &result) != 0 || result != PTHREAD_CANCELED || !run.unwound.load())
        return 2;
    return run.parts.load() == 8 && run.call_went_on.load() ? 0 : 3;
}

TEST(CallTeam, AThreadCancelledInsideACallUnwindsOnceTheCallIsDone)
{
    // A cancellation cannot unwind out of the team's OpenMP region: it acts as
    // the call ends. A process that aborts instead ends the case, which runs in
    // a fresh start of the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool in_part : {true, false}) {
        SCOPED_TRACE(in_part ? "in a part" : "in the call's own code");
        EXPECT_EXIT((alarm(60), _exit(thread_cancelled_in_a_call_unwinds(in_part))), ::testing::ExitedWithCode(0), "")
            << "2: the thread did not end as cancelled, 3: the call did not finish first";
    }
}

} // namespace
