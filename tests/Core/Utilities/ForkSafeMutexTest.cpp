// Whether the calling thread holds a ForkSafeMutex: a call that waits for an
// object refuses instead when its own thread holds it, since the wait would
// never end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "Core/Utilities/ForkSafeMutex.h"

namespace {

using Hexlume::ForkSafeMutex;

TEST(ForkSafeMutex, KnowsWhetherTheCallingThreadHoldsIt)
{
    const std::function<bool(ForkSafeMutex &)> ways[] = {
        [](ForkSafeMutex &m) {
            m.lock();
            return true;
        },
        [](ForkSafeMutex &m) { return m.try_lock(); },
        [](ForkSafeMutex &m) { return m.try_lock_for(std::chrono::milliseconds(1)); },
    };
    for (const auto &take : ways) {
        ForkSafeMutex mutex;
        EXPECT_FALSE(mutex.held_by_this_thread());
        ASSERT_TRUE(take(mutex));
        EXPECT_TRUE(mutex.held_by_this_thread());
        bool elsewhere = true;
        std::thread([&] { elsewhere = mutex.held_by_this_thread(); }).join();
        EXPECT_FALSE(elsewhere) << "another thread does not hold it";
        mutex.unlock();
        EXPECT_FALSE(mutex.held_by_this_thread());
        // Held by another thread: a failed try here leaves it that thread's.
        std::atomic<bool> holding{false}, tried{false};
        std::thread holder([&] {
            const std::lock_guard<ForkSafeMutex> hold(mutex);
            holding.store(true);
            while (!tried.load())
                std::this_thread::yield();
            elsewhere = mutex.held_by_this_thread();
        });
        while (!holding.load())
            std::this_thread::yield();
        EXPECT_FALSE(mutex.try_lock());
        EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(1)));
        EXPECT_FALSE(mutex.held_by_this_thread());
        tried.store(true);
        holder.join();
        EXPECT_TRUE(elsewhere);
    }
}

} // namespace
