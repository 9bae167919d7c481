#pragma once

#include <complex>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace Hexlume {

using StateBuffer = std::vector<std::complex<double>>;

/// A process-wide cache of freed state vectors, so that a call of the same size
/// as the last one writes to pages that are already mapped instead of faulting
/// in fresh ones (the allocator hands large blocks back to the system on free).
///
/// It keeps at most kMaxCachedStateBuffers buffers of at least
/// kMinCachedStateBytes each, together at most kMaxCachedStateBytes; a newer
/// buffer pushes out the oldest. check_memory releases the whole cache before it
/// would refuse a request, and a failed allocation of a state before it gives
/// up, so the cache never stands between a run and memory the process could
/// reuse. All functions are thread-safe.
inline constexpr std::uint64_t kMaxCachedStateBuffers = 2;
inline constexpr std::uint64_t kMinCachedStateBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxCachedStateBytes = std::uint64_t{1} << 30;

/// A buffer of exactly `length` amplitudes. One taken from the cache holds
/// whatever its last user left in it and `zeroed` is false; a freshly allocated
/// one holds zeros and `zeroed` is true. A fresh allocation that fails frees
/// the cache and tries once more.
StateBuffer take_state_buffer(std::uint64_t length, bool &zeroed);

/// Hands a buffer that is no longer needed to the cache (or frees it when the
/// cache does not keep it); `buffer` is left empty.
void give_back_state_buffer(StateBuffer &&buffer) noexcept;

/// Bytes the cache holds now.
std::uint64_t cached_state_bytes();

/// Frees every cached buffer; returns the bytes freed.
std::uint64_t release_cached_states();

/// Runs `allocate`; when it throws std::bad_alloc while the cache holds
/// buffers, frees them and runs it once more. A second failure propagates.
template <class Allocate>
auto allocate_releasing_cache_on_failure(Allocate &&allocate) -> decltype(allocate())
{
    try {
        return allocate();
    } catch (const std::bad_alloc &) {
        if (release_cached_states() == 0)
            throw;
    }
    return allocate();
}

namespace testing_hooks {
/// The lock that guards the cache, for tests that hold it while another thread forks.
std::mutex &state_cache_lock();
} // namespace testing_hooks

/// Hands `buffer` back to the cache when the scope ends, however it ends.
class StateBufferReturn {
public:
    explicit StateBufferReturn(StateBuffer &buffer) : m_buffer(buffer) {}
    StateBufferReturn(const StateBufferReturn &) = delete;
    StateBufferReturn &operator=(const StateBufferReturn &) = delete;
    ~StateBufferReturn() { give_back_state_buffer(std::move(m_buffer)); }

private:
    StateBuffer &m_buffer;
};

} // namespace Hexlume
