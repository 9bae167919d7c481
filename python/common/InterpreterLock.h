#pragma once

// Releasing and retaking the interpreter lock around work that does not touch
// Python objects. Python 3.11 ends a thread that asks for the lock while the
// interpreter is finalizing with pthread_exit, whose unwinding cannot pass a
// noexcept frame (a destructor) nor an OpenMP region, and would release the
// Python objects of the frames it passes without the lock. Such a thread stays
// parked instead, holding nothing, until the process ends, as newer Python
// versions park it themselves.

#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

namespace Hexlume::Python {

inline bool interpreter_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

/// Takes the interpreter lock for `thread`, the state its release returned; a
/// thread the finalizing interpreter turns away never returns.
inline void retake_interpreter_lock(PyThreadState *thread)
{
    try {
        PyEval_RestoreThread(thread);
    } catch (abi::__forced_unwind &) {
        if (!interpreter_finalizing())
            throw;
        for (;;)
            pause();
    }
}

/// The interpreter lock released for the scope's life. Needs the lock.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() : m_thread(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() { retake_interpreter_lock(m_thread); }
    InterpreterLockReleased(const InterpreterLockReleased &) = delete;
    InterpreterLockReleased &operator=(const InterpreterLockReleased &) = delete;

    PyThreadState *thread() const { return m_thread; }

private:
    PyThreadState *m_thread;
};

/// The interpreter lock taken back for the scope's life, inside the scope of an
/// InterpreterLockReleased of the same thread.
class InterpreterLockRetaken {
public:
    explicit InterpreterLockRetaken(PyThreadState *thread) { retake_interpreter_lock(thread); }
    ~InterpreterLockRetaken() { PyEval_SaveThread(); }
    InterpreterLockRetaken(const InterpreterLockRetaken &) = delete;
    InterpreterLockRetaken &operator=(const InterpreterLockRetaken &) = delete;
};

} // namespace Hexlume::Python
