#include "Core/Utilities/StateBufferCache.h"

#include <deque>
#include <mutex>
#include <utility>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

struct Cache {
    std::mutex mutex;
    std::deque<StateBuffer> buffers; // oldest first
    std::uint64_t bytes = 0;
};

Cache &cache()
{
    // Never destroyed: buffers may come back from static objects at exit.
    static Cache *const instance = [] {
        auto *made = new Cache;
        hold_across_forks(made->mutex);
        return made;
    }();
    return *instance;
}

std::uint64_t bytes_of(const StateBuffer &buffer) { return sizeof(StateBuffer::value_type) * buffer.capacity(); }

} // namespace

StateBuffer take_state_buffer(std::uint64_t length, bool &zeroed)
{
    {
        Cache &c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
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
    Cache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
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
    Cache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.bytes;
}

std::uint64_t release_cached_states()
{
    std::deque<StateBuffer> released;
    std::uint64_t bytes = 0;
    {
        Cache &c = cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        released.swap(c.buffers);
        bytes = c.bytes;
        c.bytes = 0;
    }
    return bytes;
}

} // namespace Hexlume
