#pragma once

// Work done with the interpreter lock released stops at the core's next safe
// point when a signal handler raises (Ctrl-C's KeyboardInterrupt): the
// exception the handler raised is the one the call raises.
//
// Signals are left entirely to Python and to whoever else handles them: the
// work asks the interpreter for pending ones now and then, as a long loop in
// C should, and installs nothing.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ForkedChild.h"
#include "common/InterpreterLock.h"

namespace Hexlume::Python {

/// How often released work on the main thread asks the interpreter for pending
/// signals. Each look takes the interpreter lock, and while a Python thread
/// computes beside the call, that take waits up to the thread switch interval
/// (5 ms by default), with the whole team: once per 0.1 s keeps this to a few
/// per cent, and a Ctrl-C still stops a call within about 0.1 s.
constexpr std::chrono::milliseconds kSignalLookInterval{100};

/// Python's main thread where the library was loaded: the thread it runs signal
/// handlers on. 0 until the module notes it. Noted on Python 3.13 and later only.
inline std::atomic<unsigned long> &signal_thread()
{
    static std::atomic<unsigned long> ident{0};
    return ident;
}

/// Notes Python's main thread. Called once, as the module loads: asking Python
/// runs Python code, where a pending signal's handler may run and raise, which is
/// the import's exception then. A call itself runs no Python code to tell
/// (on_main_thread). Before 3.13, threading.main_thread() is the thread that
/// first imported threading, which need not be the main one: those versions
/// ask the interpreter at each call instead.
inline void note_signal_thread()
{
#if PY_VERSION_HEX >= 0x030D0000
    namespace py = pybind11;
    const py::object main = py::module_::import("threading").attr("main_thread")();
    signal_thread().store(main.attr("ident").cast<unsigned long>(), std::memory_order_relaxed);
#endif
}

/// Whether the calling thread is the one Python runs signal handlers on: its main
/// thread, and in a child made by fork() since the library loaded, the thread
/// that forked (CPython's os.fork makes it the main thread there). Runs no Python
/// code: a handler run here would raise where nobody could pass its exception on.
/// Needs the interpreter lock.
inline bool on_main_thread()
{
    if (fork_generation() != 0)
        return forked_this_process();
#if PY_VERSION_HEX >= 0x030D0000
    return PyThread_get_thread_ident() == signal_thread().load(std::memory_order_relaxed);
#else
    // The interpreter's own record, which its headers declare up to 3.12.
    return _PyOS_IsMainThread() != 0;
#endif
}

/// What the stop check of one call works with.
struct SignalWatch {
    PyThreadState *thread = nullptr; // the main thread's, while its lock is released
    std::unique_ptr<pybind11::error_already_set> raised;
};

/// The stop check of released work on the main thread: takes the interpreter
/// lock, runs the pending signal handlers and stops the work when one raised.
inline bool signal_handler_raised(void *context)
{
    auto &watch = *static_cast<SignalWatch *>(context);
    const InterpreterLockRetaken held(watch.thread);
    if (PyErr_CheckSignals() == 0)
        return false;
    watch.raised = std::make_unique<pybind11::error_already_set>();
    return true;
}

/// Runs `work` (which must not touch Python objects) with the interpreter lock
/// released, stopping it as above. Needs the interpreter lock; holds it again
/// when it returns or throws.
template <class Work>
auto released_with_signal_checks(Work &&work) -> decltype(work())
{
    SignalWatch watch;
    std::optional<StopCheckScope> checks;
    if (on_main_thread())
        checks.emplace(&signal_handler_raised, &watch, kSignalLookInterval);
    try {
        const InterpreterLockReleased released;
        watch.thread = released.thread();
        return work();
    } catch (const OperationCancelled &) {
        if (watch.raised)
            throw pybind11::error_already_set(std::move(*watch.raised));
        throw;
    }
}

} // namespace Hexlume::Python
