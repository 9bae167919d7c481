#include "Core/Utilities/StateBufferCache.h"

#include <deque>
#include <mutex>
#include <utility>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

// Exists from load (a constant-initialised mutex has no first-use guard) and is
// registered while the library loads, before any thread can take it: a fork
// always finds it whole, however soon after the first use it comes.
std::mutex cache_mutex;
const HeldAcrossForks cache_mutex_across_forks(cache_mutex);

struct Cache {
    std::deque<StateBuffer> buffers; // oldest first
    std::uint64_t bytes = 0;
};

// Guarded by cache_mutex; made when the first buffer comes back. Never
// destroyed: buffers may come back from static objects at exit.
Cache *cached = nullptr;

std::uint64_t bytes_of(const StateBuffer &buffer) { return sizeof(StateBuffer::value_type) * buffer.capacity(); }

} // namespace

StateBuffer take_state_buffer(std::uint64_t length, bool &zeroed)
{
    if (const std::lock_guard<std::mutex> lock(cache_mutex); cached != nullptr) {
        Cache &c = *cached;
        // Newest first: the most recent call is the likeliest to repeat.
        for (auto it = c.buffers.rbegin(); it != c.buffers.rend(); ++it) {
            if (it->size() != length || it->capacity() != length)
                continue;
            StateBuffer found = std::move(*it);
            c.buffers.erase(std::next(it).base());
            c.bytes -= bytes_of(found);
            zeroed = false;
            return found;
        }
    }
    zeroed = true;
    return allocate_releasing_cache_on_failure([length] { return StateBuffer(static_cast<std::size_t>(length)); });
}

void give_back_state_buffer(StateBuffer &&buffer) noexcept
{
    StateBuffer held = std::move(buffer);
    buffer.clear();
    const std::uint64_t bytes = bytes_of(held);
    // Only whole buffers are kept: a shrunk vector would keep more than it reuses.
    if (bytes < kMinCachedStateBytes || bytes > kMaxCachedStateBytes || held.size() != held.capacity())
        return;
    std::deque<StateBuffer> evicted; // freed outside the lock
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cached == nullptr) {
        try {
            cached = new Cache;
        } catch (...) { // no room for the cache: the buffer is simply freed
            return;
        }
    }
    Cache &c = *cached;
    while (!c.buffers.empty() &&
           (c.buffers.size() >= kMaxCachedStateBuffers || c.bytes + bytes > kMaxCachedStateBytes)) {
        c.bytes -= bytes_of(c.buffers.front());
        evicted.push_back(std::move(c.buffers.front()));
        c.buffers.pop_front();
    }
    try {
        c.buffers.push_back(std::move(held));
        c.bytes += bytes;
    } catch (...) { // no room for the entry: the buffer is simply freed
    }
}

std::uint64_t cached_state_bytes()
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    return cached != nullptr ? cached->bytes : 0;
}

std::uint64_t release_cached_states()
{
    std::deque<StateBuffer> released;
    std::uint64_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (cached == nullptr)
            return 0;
        released.swap(cached->buffers);
        bytes = cached->bytes;
        cached->bytes = 0;
    }
    return bytes;
}

namespace testing_hooks {
std::mutex &state_cache_lock() { return cache_mutex; }
} // namespace testing_hooks

} // namespace Hexlume
