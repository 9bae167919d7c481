#include "Core/Utilities/MemoryBudget.h"

#include "Core/Utilities/StateBufferCache.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Entries between two checks of a growing container: a sixteenth of its size,
// so the checks cost nothing beside the insertions, and at least this many.
constexpr std::uint64_t kMinGrowthStep = 16;

std::uint64_t growth_step(std::uint64_t entries)
{
    const std::uint64_t power = std::uint64_t{1} << (63 - __builtin_clzll(entries));
    return std::max(kMinGrowthStep, power / 16);
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b)
{
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a * b;
}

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

/// Bytes of the machine's memory: MemAvailable, else the free physical pages;
/// the maximum 64-bit value when neither can be read.
std::uint64_t machine_available()
{
    if (const std::uint64_t bytes = meminfo_available())
        return bytes;
    const long pages = sysconf(_SC_AVPHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0)
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    return std::numeric_limits<std::uint64_t>::max();
}

/// What the soft address-space limit leaves beside the address space the
/// process maps now (the first figure of /proc/self/statm); the maximum 64-bit
/// value without a limit or when the mapped size cannot be read.
std::uint64_t address_space_left()
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return most;
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!(statm >> pages) || page_size <= 0)
        return most;
    const auto size = static_cast<std::uint64_t>(page_size);
    const std::uint64_t mapped = pages > most / size ? most : pages * size;
    const auto allowed = static_cast<std::uint64_t>(limit.rlim_cur);
    return mapped >= allowed ? 0 : allowed - mapped;
}

} // namespace

std::uint64_t available_memory()
{
    if (const std::uint64_t limit = memory_limit_for_tests.load(std::memory_order_relaxed))
        return limit;
    // Under an address-space limit an allocation fails at the limit however
    // much memory the machine has free.
    return std::min(machine_available(), address_space_left());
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

void check_entry_growth(const char *who, const char *holder, std::uint64_t entries, std::uint64_t entry_bytes)
{
    if (entries == 0)
        return;
    // Checkpoints 1, 16, 32, ...: each one's successor is a checkpoint too, since
    // a step divides every multiple of itself up to the next power of two.
    const std::uint64_t step = growth_step(entries);
    if (entries != 1 && entries % step != 0)
        return;
    const std::uint64_t next = entries == 1 ? step : entries + step;
    check_memory(who, std::string(holder) + " growing to " + std::to_string(next - 1) + " outcomes",
                 saturating_product(next - 1, entry_bytes), saturating_product(entries - 1, entry_bytes));
}

} // namespace Hexlume
