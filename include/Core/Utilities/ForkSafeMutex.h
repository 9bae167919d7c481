#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

/// A timed mutex for locks held across whole calls, which a fork cannot wait
/// for. In a child made by fork() it is held only where the child has its
/// holder: a mutex the thread that forked held at the fork stays that thread's
/// (its call goes on in the child, and lets go of it there), and one that any
/// other thread of the parent held is free, as that thread does not exist in the
/// child. What such a lock guards must stay usable when a call stops anywhere.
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
        // current() first: in a child, its renewal reads the holder to tell whether
        // the lock stays held (the forking thread's) or is dropped, so it must
        // read it before this thread clears it.
        std::timed_mutex &mutex = current();
        m_owner.store(0, std::memory_order_relaxed);
        mutex.unlock();
    }

    /// Whether the calling thread holds the mutex: a wait for it would never end.
    /// Only the holder writes its own serial, and no other thread has that serial,
    /// in this process or in a child, so the answer is exact for the caller.
    bool held_by_this_thread() const { return m_owner.load(std::memory_order_relaxed) == thread_serial(); }

private:
    std::timed_mutex &current();
    void renew(std::uint64_t generation);
    bool owned()
    {
        m_owner.store(thread_serial(), std::memory_order_relaxed);
        return true;
    }

    std::timed_mutex m_mutex;
    // The fork generation whose holder m_mutex and m_owner describe.
    std::atomic<std::uint64_t> m_generation;
    // The holder's thread_serial, 0 when free.
    std::atomic<std::uint64_t> m_owner{0};
};

namespace testing_hooks {
/// The lock that serialises the renewals in a child, for tests that hold it
/// while another thread forks.
std::mutex &fork_safe_renewal_lock();
} // namespace testing_hooks

} // namespace Hexlume
