#include "Core/Utilities/MemoryBudget.h"

#include "Core/Utilities/StateBufferCache.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace Hexlume {

namespace {

std::atomic<std::uint64_t> memory_limit_for_tests{0};

// Requests up to this size pass without the system's figure: reading /proc/meminfo
// costs more than a run of a few qubits, and a machine without 1 MiB to spare fails
// the allocation itself at once.
constexpr std::uint64_t kUncheckedBytes = std::uint64_t{1} << 20;

/// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t meminfo_available()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit)
        if (key == "MemAvailable:")
            return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? std::numeric_limits<std::uint64_t>::max()
                                                                            : kib * 1024;
    return 0;
}

} // namespace

std::uint64_t available_memory()
{
    if (const std::uint64_t limit = memory_limit_for_tests.load(std::memory_order_relaxed))
        return limit;
    if (const std::uint64_t bytes = meminfo_available())
        return bytes;
    const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    return std::numeric_limits<std::uint64_t>::max();
}

void set_memory_limit_for_tests(std::uint64_t bytes) { memory_limit_for_tests.store(bytes); }

std::uint64_t state_vector_bytes(std::uint64_t qubits, std::uint64_t count)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (qubits >= 60)
        return count == 0 ? 0 : most;
    const std::uint64_t one = std::uint64_t{16} << qubits;
    return count > most / one ? most : one * count;
}

void check_memory(const std::string &who, const std::string &what, std::uint64_t needed, std::uint64_t held)
{
    const std::uint64_t extra = needed > held ? needed - held : 0;
    if (extra == 0 || (extra <= kUncheckedBytes && memory_limit_for_tests.load(std::memory_order_relaxed) == 0))
        return;
    std::uint64_t available = available_memory();
    // Cached states are memory the process can give back: they go before a refusal.
    if (extra > available && release_cached_states() > 0)
        available = available_memory();
    if (extra > available)
        throw std::runtime_error(who + ": " + what + " needs " + std::to_string(needed) + " bytes" +
                                 (held ? " (" + std::to_string(held) + " of them already held)" : std::string()) +
                                 ", but only " + std::to_string(available) + " bytes of memory are available.");
}

} // namespace Hexlume
