#pragma once

// Work done with the interpreter lock released stops at the core's next safe
// point when a signal handler raises (Ctrl-C's KeyboardInterrupt): the
// exception the handler raised is the one the call raises.

#include <memory>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/Utilities/Cancellation.h"

namespace Hexlume::Python {

/// Whether the calling thread is the interpreter's main thread, the only one
/// on which Python runs signal handlers. Needs the interpreter lock.
inline bool on_main_thread()
{
    // A plain number: nothing of the interpreter's is kept past its end.
    static const auto main_ident = pybind11::module_::import("threading")
                                       .attr("main_thread")()
                                       .attr("ident")
                                       .cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

/// What a stop check found: the exception a signal handler raised.
struct SignalWatch {
    std::unique_ptr<pybind11::error_already_set> raised;
};

/// The stop check of released work on the main thread: takes the interpreter
/// lock, runs the pending signal handlers and stops the work when one raised.
inline bool signal_handler_raised(void *watch)
{
    pybind11::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() == 0)
        return false;
    static_cast<SignalWatch *>(watch)->raised = std::make_unique<pybind11::error_already_set>();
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
        checks.emplace(&signal_handler_raised, &watch);
    try {
        pybind11::gil_scoped_release release;
        return work();
    } catch (const OperationCancelled &) {
        if (watch.raised)
            throw pybind11::error_already_set(std::move(*watch.raised));
        throw;
    }
}

} // namespace Hexlume::Python
