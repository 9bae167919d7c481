#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Hexlume {

/// A timed mutex that a child made by fork() finds free: a thread of the
/// parent may have held it at the fork, and that thread does not exist in the
/// child. The first use in a child makes it anew. Meant for locks held across
/// whole calls, which a fork cannot wait for; what such a lock guards must
/// stay usable when a call stops anywhere.
class ForkSafeMutex {
public:
    ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex &) = delete;
    ForkSafeMutex &operator=(const ForkSafeMutex &) = delete;

    void lock()
    {
        current().lock();
        owned();
    }
    bool try_lock() { return current().try_lock() && owned(); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period> &wait)
    {
        return current().try_lock_for(wait) && owned();
    }
    void unlock()
    {
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }

    /// Whether the calling thread holds the mutex: a wait for it would never end.
    /// Only the holder writes its own id, so the answer is exact for the caller.
    bool held_by_this_thread() const
    {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    std::timed_mutex &current();
    void renew(std::uint64_t generation);
    bool owned()
    {
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    std::timed_mutex m_mutex;
    // The fork generation the mutex was made in.
    std::atomic<std::uint64_t> m_generation;
    std::atomic<std::thread::id> m_owner{};
};

namespace testing_hooks {
/// The lock that serialises the renewals in a child, for tests that hold it
/// while another thread forks.
std::mutex &fork_safe_renewal_lock();
} // namespace testing_hooks

} // namespace Hexlume
