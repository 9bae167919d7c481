// Freeing on a detached thread: the object is freed exactly once, on another
// thread, and the caller's object is left empty.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Utilities/BackgroundRelease.h"

namespace {

using namespace Hexlume;

struct FreedOn {
    std::mutex mutex;
    std::condition_variable freed;
    std::vector<std::thread::id> threads;
};

/// Records the thread that frees it; a moved-from holder records nothing.
struct Recorder {
    explicit Recorder(std::shared_ptr<FreedOn> log) : log(std::move(log)) {}
    Recorder(Recorder &&) noexcept = default;
    ~Recorder()
    {
        if (!log)
            return;
        const std::lock_guard<std::mutex> lock(log->mutex);
        log->threads.push_back(std::this_thread::get_id());
        log->freed.notify_all();
    }
    std::shared_ptr<FreedOn> log;
    std::vector<int> payload = std::vector<int>(1000, 7);
};

TEST(BackgroundRelease, FreesOnceOnAnotherThreadAndEmptiesTheSource)
{
    auto log = std::make_shared<FreedOn>();
    {
        Recorder doomed(log);
        release_in_background(doomed);
        EXPECT_FALSE(doomed.log);
        EXPECT_TRUE(doomed.payload.empty());
    }
    std::unique_lock<std::mutex> lock(log->mutex);
    // Generous: the detached thread only has to start and free one object.
    ASSERT_TRUE(log->freed.wait_for(lock, std::chrono::seconds(60), [&] { return !log->threads.empty(); }));
    ASSERT_EQ(log->threads.size(), 1u);
    EXPECT_NE(log->threads[0], std::this_thread::get_id());
}

} // namespace
