#pragma once

// The lock of an object that released calls work on (the mutex of a
// Parameter). A thread never waits for such a mutex while it holds the
// interpreter lock: the thread that holds the mutex may need the interpreter
// lock to look at pending signals.

#include <mutex>

#include <pybind11/pybind11.h>

namespace Hexlume::Python {

/// Holds a mutex for its scope; a busy mutex is waited for with the
/// interpreter lock released. Needs the interpreter lock.
class ObjectLock {
public:
    explicit ObjectLock(std::mutex &mutex) : m_first(mutex, std::defer_lock)
    {
        if (m_first.try_lock())
            return;
        pybind11::gil_scoped_release release;
        m_first.lock();
    }

    /// Both mutexes (once when they are the same), without lock-order deadlock.
    ObjectLock(std::mutex &first, std::mutex &second) : m_first(first, std::defer_lock)
    {
        if (&first == &second) {
            if (m_first.try_lock())
                return;
            pybind11::gil_scoped_release release;
            m_first.lock();
            return;
        }
        m_second = std::unique_lock<std::mutex>(second, std::defer_lock);
        if (std::try_lock(m_first, m_second) == -1)
            return;
        pybind11::gil_scoped_release release;
        std::lock(m_first, m_second);
    }

private:
    std::unique_lock<std::mutex> m_first, m_second;
};

} // namespace Hexlume::Python
