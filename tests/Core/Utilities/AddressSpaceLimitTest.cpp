// Under an address-space limit (RLIMIT_AS) an allocation fails at the limit
// however much memory the machine has free: the memory check counts what the
// limit leaves beside what the process maps, and both a check and a failed
// allocation give the cached states back before they give up. Each case lowers
// the limit in a child process of its own.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <complex>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <vector>

#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/StateBufferCache.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kCachedBytes = 64 * kMiB;
constexpr std::uint64_t kWantedBytes = 128 * kMiB;

std::uint64_t mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

/// Lets the process map `room` bytes more than it maps now.
void limit_address_space(std::uint64_t room)
{
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped_bytes() + room;
    setrlimit(RLIMIT_AS, &limit);
}

/// Runs `body` in a child process; it passes when the child exits with 0.
void in_child(const std::function<bool()> &body)
{
    // A child forked from this process would inherit its threads' state (a
    // background release in flight, locks, the mappings they hold): the child
    // starts the test program afresh and runs this case alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit: the exit handlers of the parent's runtime have no business in the child.
    EXPECT_EXIT(_exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(AddressSpaceLimit, AvailableMemoryIsWhatTheLimitLeaves)
{
    in_child([] {
        limit_address_space(256 * kMiB);
        const std::uint64_t available = available_memory();
        std::cerr << "available: " << available << "\n";
        return available <= 256 * kMiB && available > 192 * kMiB;
    });
}

// The address sanitizer keeps freed blocks mapped for a while (its quarantine),
// so the cache's memory does not come back at once there.
#if !defined(__SANITIZE_ADDRESS__)

/// A state buffer of `bytes` in the cache, and nothing else there.
void cache_a_state(std::uint64_t bytes)
{
    release_cached_states();
    give_back_state_buffer(std::vector<std::complex<double>>(bytes / 16));
}

/// Takes a fresh state buffer of kWantedBytes; true when it holds zeros and the
/// cache was emptied to make room for it.
bool wanted_state_taken_from_released_cache()
{
    bool zeroed = false;
    const auto buffer = take_state_buffer(kWantedBytes / 16, zeroed);
    return cached_state_bytes() == 0 && zeroed && buffer.size() == kWantedBytes / 16;
}

TEST(AddressSpaceLimit, TheCheckGivesTheCacheBackBeforeItRefuses)
{
    in_child([] {
        cache_a_state(kCachedBytes);
        limit_address_space(kWantedBytes - 32 * kMiB);
        // Fits only once the cached state is freed.
        if (TestSupport::runtime_error_of([] { check_memory("who", "what", kWantedBytes); }) != "")
            return false;
        return wanted_state_taken_from_released_cache();
    });
    in_child([] {
        release_cached_states();
        limit_address_space(kWantedBytes - 32 * kMiB);
        const std::string refusal = TestSupport::runtime_error_of([] { check_memory("who", "what", kWantedBytes); });
        std::cerr << refusal << "\n";
        return refusal.rfind("who: what needs 134217728 bytes, but only ", 0) == 0;
    });
}

TEST(AddressSpaceLimit, AFailedAllocationGivesTheCacheBackAndTriesAgain)
{
    in_child([] {
        cache_a_state(kCachedBytes);
        limit_address_space(kWantedBytes - 32 * kMiB);
        // No check first: the allocation itself fails while the cache is full.
        return wanted_state_taken_from_released_cache();
    });
    in_child([] {
        release_cached_states();
        limit_address_space(kWantedBytes - 32 * kMiB);
        try {
            bool zeroed = false;
            take_state_buffer(kWantedBytes / 16, zeroed);
        } catch (const std::bad_alloc &) {
            return true;
        }
        return false;
    });
}

#endif

} // namespace
