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
    // The old state may name a thread of the parent: it is dropped, not
    // destroyed (destroying a held mutex is undefined).
    new (&m_mutex) std::timed_mutex;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_generation.store(generation, std::memory_order_release);
}

namespace testing_hooks {
std::mutex &fork_safe_renewal_lock() { return renewal_mutex; }
} // namespace testing_hooks

} // namespace Hexlume
