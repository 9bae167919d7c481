#pragma once

// The lock of an object that released calls work on (the mutex of a
// Parameter). A thread never waits for such a mutex while it holds the
// interpreter lock: the thread that holds the mutex may need the interpreter
// lock to look at pending signals. A wait stops like a released call when a
// signal handler raises, as another thread's call may hold the object for long.

#include <mutex>

#include "Core/Utilities/ForkSafeMutex.h"
#include "common/SignalChecks.h"

namespace Hexlume::Python {

/// Holds a mutex for its scope; a busy mutex is waited for with the
/// interpreter lock released. Needs the interpreter lock.
class ObjectLock {
public:
    explicit ObjectLock(ForkSafeMutex &mutex) : m_first(mutex, std::defer_lock)
    {
        if (m_first.try_lock())
            return;
        released_with_signal_checks([&] { lock_at_safe_points(mutex); });
        m_first = std::unique_lock<ForkSafeMutex>(mutex, std::adopt_lock);
    }

    /// Both mutexes (once when they are the same), without lock-order deadlock.
    ObjectLock(ForkSafeMutex &first, ForkSafeMutex &second) : ObjectLock(first, second, &first == &second) {}

private:
    ObjectLock(ForkSafeMutex &first, ForkSafeMutex &second, bool same) : ObjectLock(first)
    {
        if (same)
            return;
        if (second.try_lock()) {
            m_second = std::unique_lock<ForkSafeMutex>(second, std::adopt_lock);
            return;
        }
        m_first.unlock();
        released_with_signal_checks([&] { lock_both(first, second); });
        m_first = std::unique_lock<ForkSafeMutex>(first, std::adopt_lock);
        m_second = std::unique_lock<ForkSafeMutex>(second, std::adopt_lock);
    }

    /// Waits for one mutex at a time, holding neither while it waits.
    static void lock_both(ForkSafeMutex &a, ForkSafeMutex &b)
    {
        for (;;) {
            lock_at_safe_points(a);
            if (b.try_lock())
                return;
            a.unlock();
            lock_at_safe_points(b);
            if (a.try_lock())
                return;
            b.unlock();
        }
    }

    std::unique_lock<ForkSafeMutex> m_first, m_second;
};

} // namespace Hexlume::Python
