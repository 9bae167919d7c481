#pragma once

// The lock of an object that released calls work on (the mutex of a
// Parameter). A thread never waits for such a mutex while it holds the
// interpreter lock: the thread that holds the mutex may need the interpreter
// lock to look at pending signals. A wait stops like a released call when a
// signal handler raises, as another thread's call may hold the object for long.
// A call lets go of such a mutex before it asks for the interpreter lock on its
// way out: a thread that the finalizing interpreter parks there then holds
// nothing that a finalizer may need. Only a call's looks at pending signals take
// the interpreter lock with the mutex held; they run on the thread that handles
// signals, whose call keeps the interpreter from finalizing until it returns.

#include <mutex>
#include <stdexcept>

#include "Core/Utilities/ForkSafeMutex.h"
#include "common/SignalChecks.h"

namespace Hexlume::Python {

/// Refuses, with a RuntimeError, a wait for an object that a call lower on the
/// same thread holds (code run inside that call, such as a signal handler): the
/// wait would never end.
inline void refuse_if_held_here(const ForkSafeMutex &mutex)
{
    if (mutex.held_by_this_thread())
        throw std::runtime_error("The ansatz is busy in this thread: a call on it has not returned yet, and this "
                                 "code runs inside that call (e.g. in a signal handler). Use the ansatz after the "
                                 "call returns.");
}

/// Holds a mutex for its scope; a busy mutex is waited for with the
/// interpreter lock released. Needs the interpreter lock.
class ObjectLock {
public:
    explicit ObjectLock(ForkSafeMutex &mutex) : ObjectLock(mutex, mutex, true) {}

    /// Both mutexes (once when they are the same), without lock-order deadlock.
    ObjectLock(ForkSafeMutex &first, ForkSafeMutex &second) : ObjectLock(first, second, &first == &second) {}

    ObjectLock(ObjectLock &&) = default;

private:
    ObjectLock(ForkSafeMutex &first, ForkSafeMutex &second, bool same)
    {
        // Locking a mutex this thread holds already is undefined: asked first.
        refuse_if_held_here(first);
        refuse_if_held_here(second);
        for (;;) {
            if (first.try_lock()) {
                if (same || second.try_lock()) {
                    m_first = std::unique_lock<ForkSafeMutex>(first, std::adopt_lock);
                    if (!same)
                        m_second = std::unique_lock<ForkSafeMutex>(second, std::adopt_lock);
                    return;
                }
                first.unlock();
            }
            // Waits until both are free, and lets them go before the
            // interpreter lock is retaken; then tries again.
            released_with_signal_checks([&] {
                if (same) {
                    lock_at_safe_points(first);
                    first.unlock();
                    return;
                }
                lock_both(first, second);
                first.unlock();
                second.unlock();
            });
        }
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
