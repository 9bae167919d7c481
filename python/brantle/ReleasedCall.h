#pragma once

// Long calls run with the interpreter lock released, so other Python threads
// keep running, and stop at the core's next safe point when a signal handler
// raises (Ctrl-C's KeyboardInterrupt): the exception the handler raised is the
// one the call raises.
//
// Objects a call works on are serialised through the mutex of their Parameter
// (common/ObjectLock.h). A call lets that mutex go before it retakes the
// interpreter lock to return; only its looks at pending signals take the
// interpreter lock with the mutex held (see there).

#include <mutex>
#include <utility>

#include "Core/Utilities/ForkSafeMutex.h"
#include "common/ObjectLock.h"
#include "common/SignalChecks.h"

namespace Hexlume::Python {

/// Runs `work` (which must not touch Python objects) with the interpreter lock
/// released and, when `mutex` is given, that mutex held. Needs the interpreter
/// lock; holds it again when it returns or throws.
template <class Work>
auto run_released(ForkSafeMutex *mutex, Work &&work) -> decltype(work())
{
    if (mutex != nullptr)
        refuse_if_held_here(*mutex);
    return released_with_signal_checks([&] {
        std::unique_lock<ForkSafeMutex> lock;
        if (mutex != nullptr) {
            lock_at_safe_points(*mutex);
            lock = std::unique_lock<ForkSafeMutex>(*mutex, std::adopt_lock);
        }
        return work();
    });
}

/// Runs `work` as above, holding what `held` holds until the work is done.
template <class Work>
auto run_released(ObjectLock &&held, Work &&work) -> decltype(work())
{
    return released_with_signal_checks([&] {
        const ObjectLock lock = std::move(held);
        return work();
    });
}

} // namespace Hexlume::Python
