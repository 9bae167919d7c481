#pragma once

// Work done with the interpreter lock released stops at the core's next safe
// point when a signal handler raises (Ctrl-C's KeyboardInterrupt): the
// exception the handler raised is the one the call raises.
//
// Signals are left entirely to Python and to whoever else handles them: the
// work asks the interpreter for pending ones now and then, as a long loop in
// C should, and installs nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/Utilities/Cancellation.h"
#include "common/InterpreterLock.h"

namespace Hexlume::Python {

/// How often released work on the main thread asks the interpreter for pending
/// signals. Each look takes the interpreter lock, and while a Python thread
/// computes beside the call, that take waits up to the thread switch interval
/// (5 ms by default), with the whole team: once per 0.1 s keeps this to a few
/// per cent, and a Ctrl-C still stops a call within about 0.1 s.
constexpr std::chrono::milliseconds kSignalLookInterval{100};

/// Whether the calling thread is the one Python runs signal handlers on: its
/// main thread, or in a child forked from another thread, the thread that
/// forked (threading.main_thread() follows the fork). Read at every call.
/// Needs the interpreter lock.
inline bool on_main_thread()
{
    // The threading module is imported at start-up; when it is not (an embedding
    // interpreter), the checks are kept: on another thread they find nothing to
    // run, since Python runs handlers on its main thread only.
    bool main = true;
    if (PyObject *name = PyUnicode_FromString("threading")) {
        if (PyObject *threading = PyImport_GetModule(name)) {
            if (PyObject *thread = PyObject_CallMethod(threading, "main_thread", nullptr)) {
                if (PyObject *ident = PyObject_GetAttrString(thread, "ident")) {
                    const unsigned long main_ident = PyLong_AsUnsignedLong(ident);
                    if (!PyErr_Occurred())
                        main = PyThread_get_thread_ident() == main_ident;
                    Py_DECREF(ident);
                }
                Py_DECREF(thread);
            }
            Py_DECREF(threading);
        }
        Py_DECREF(name);
    }
    PyErr_Clear();
    return main;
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
