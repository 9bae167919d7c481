#include "Core/Utilities/ForkSafeMutex.h"

#include <mutex>
#include <new>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

// Serialises the renewals of a child's threads. A renewal holds it only for a
// moment, so a fork waits for it rather than leave it held. Exists from load
// and is registered while the library loads, before any thread can take it.
std::mutex renewal_mutex;
const HeldAcrossForks renewal_mutex_across_forks(renewal_mutex);

} // namespace

ForkSafeMutex::ForkSafeMutex() : m_generation(fork_generation()) {}

std::timed_mutex &ForkSafeMutex::current()
{
    const std::uint64_t now = fork_generation();
    if (m_generation.load(std::memory_order_acquire) != now)
        renew(now);
    return m_mutex;
}

void ForkSafeMutex::renew(std::uint64_t generation)
{
    const std::lock_guard<std::mutex> guard(renewal_mutex);
    if (m_generation.load(std::memory_order_relaxed) == generation)
        return;
    // The thread that forked is the child's own: what it holds stays held, and
    // it lets go itself (its unlock comes here first, so it cannot let go while
    // this looks). Any other holder was a thread of the parent: its state is
    // dropped, not destroyed (destroying a held mutex is undefined).
    if (m_owner.load(std::memory_order_relaxed) != forking_thread_serial()) {
        new (&m_mutex) std::timed_mutex;
        m_owner.store(0, std::memory_order_relaxed);
    }
    m_generation.store(generation, std::memory_order_release);
}

namespace testing_hooks {
std::mutex &fork_safe_renewal_lock() { return renewal_mutex; }
} // namespace testing_hooks

} // namespace Hexlume
