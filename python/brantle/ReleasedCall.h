#pragma once

// Long calls run with the interpreter lock released, so other Python threads
// keep running, and stop at the core's next safe point when a signal handler
// raises (Ctrl-C's KeyboardInterrupt): the exception the handler raised is the
// one the call raises.
//
// Objects a call works on are serialised through the mutex of their Parameter
// (common/ObjectLock.h).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

#include "Core/Utilities/Cancellation.h"
#include "common/ObjectLock.h"

namespace Hexlume::Python {

/// Whether the calling thread is the interpreter's main thread, the only one
/// on which Python runs signal handlers. Needs the interpreter lock.
bool on_main_thread();

/// What a stop check found: the exception a signal handler raised.
struct SignalWatch {
    std::unique_ptr<pybind11::error_already_set> raised;
};

/// The stop check of released calls on the main thread: takes the interpreter
/// lock, runs the pending signal handlers and stops the run when one raised.
bool signal_handler_raised(void *watch);

/// Runs `work` (which must not touch Python objects) with the interpreter lock
/// released and, when `mutex` is given, that mutex held. Needs the interpreter
/// lock; holds it again when it returns or throws.
template <class Work>
auto run_released(std::mutex *mutex, Work &&work) -> decltype(work())
{
    SignalWatch watch;
    std::optional<StopCheckScope> checks;
    if (on_main_thread())
        checks.emplace(&signal_handler_raised, &watch);
    try {
        pybind11::gil_scoped_release release;
        std::unique_lock<std::mutex> lock;
        if (mutex != nullptr)
            lock = std::unique_lock<std::mutex>(*mutex);
        return work();
    } catch (const OperationCancelled &) {
        if (watch.raised)
            throw pybind11::error_already_set(std::move(*watch.raised));
        throw;
    }
}

} // namespace Hexlume::Python
