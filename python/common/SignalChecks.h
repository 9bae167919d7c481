#pragma once

// Work done with the interpreter lock released stops at the core's next safe
// point when a signal handler raises (Ctrl-C's KeyboardInterrupt): the
// exception the handler raised is the one the call raises.

#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/SignalArrivals.h"
#include "common/InterpreterLock.h"

namespace Hexlume::Python {

/// What the stop check of one call works with.
struct SignalWatch {
    PyThreadState *thread = nullptr; // the main thread's, while its lock is released
    bool looked = false;
    std::unique_ptr<pybind11::error_already_set> raised;
};

/// The stop check of released work on the main thread. It asks the interpreter
/// (takes its lock and runs the pending signal handlers) only when a signal has
/// arrived, so the work never waits for another thread that holds the lock; it
/// stops the work when a handler raised.
inline bool signal_handler_raised(void *context)
{
    auto &watch = *static_cast<SignalWatch *>(context);
    bool arrived = signal_arrived();
    if (!watch.looked) {
        // A handler set since the last call (a signal.signal) had no note in
        // front of it: what it may have been sent meanwhile is looked at now.
        watch.looked = true;
        arrived = note_signal_arrivals() || arrived;
    }
    if (!arrived)
        return false;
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
    // Python's own notion of its main thread, the one that runs signal
    // handlers: in a child forked from another thread, that thread.
    if (_PyOS_IsMainThread())
        checks.emplace(&signal_handler_raised, &watch);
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
