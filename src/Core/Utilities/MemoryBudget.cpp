#include "Core/Utilities/MemoryBudget.h"

#include "Core/Utilities/StateBufferCache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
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

// What the C library reserves for the allocation arena of a thread that
// allocates while the arenas there are all taken (64 MiB on 64-bit Linux):
// a team thread's first touch of this library's thread-local data allocates.
constexpr std::uint64_t kThreadArenaBytes = std::uint64_t{64} << 20;

// Room under an address-space limit kept beside what the checks count: the
// allocator's headers and page rounding, a run's small allocations, and what
// the threads of a team map beside their stacks.
constexpr std::uint64_t kAddressSpaceReserve = std::uint64_t{4} << 20;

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

/// The soft address-space limit (RLIMIT_AS); RLIM_INFINITY when there is none.
rlim_t soft_address_space_limit()
{
    rlimit limit{};
    return getrlimit(RLIMIT_AS, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

/// What the soft address-space limit `limit` leaves beside the address space
/// the process maps now (the first figure of /proc/self/statm) and the
/// reserve; the maximum 64-bit value without a limit or when the mapped size
/// cannot be read.
std::uint64_t address_space_left(rlim_t limit)
{
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (limit == RLIM_INFINITY)
        return most;
    // Read before the loops of a call under a limit: plain system calls, no stream.
    char text[64];
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return most;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (length <= 0 || page_size <= 0 || !std::isdigit(static_cast<unsigned char>(text[0])))
        return most;
    text[length] = '\0';
    const std::uint64_t pages = std::strtoull(text, nullptr, 10);
    const auto size = static_cast<std::uint64_t>(page_size);
    const std::uint64_t mapped = pages > most / size ? most : pages * size;
    const auto allowed = static_cast<std::uint64_t>(limit);
    return mapped + kAddressSpaceReserve >= allowed ? 0 : allowed - mapped - kAddressSpaceReserve;
}

/// A stack size as the OpenMP runtime reads it from the environment: a number
/// and an optional unit B, K, M or G (K when none); 0 when unset or unreadable.
std::uint64_t stack_size_setting(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr)
        return 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text)
        return 0;
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    unsigned shift = 10;
    switch (std::toupper(static_cast<unsigned char>(*end))) {
    case '\0': break;
    case 'B': shift = 0, ++end; break;
    case 'K': ++end; break;
    case 'M': shift = 20, ++end; break;
    case 'G': shift = 30, ++end; break;
    default: return 0;
    }
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    if (*end != '\0' || value > (std::numeric_limits<std::uint64_t>::max() >> shift))
        return 0;
    return static_cast<std::uint64_t>(value) << shift;
}

/// The team size the address-space limit allows on this thread, for the limit
/// it was worked out under.
struct TeamCeiling {
    rlim_t limit = RLIM_INFINITY;
    unsigned threads = std::numeric_limits<unsigned>::max();
};
thread_local TeamCeiling team_ceiling;

/// Lowers the calling thread's ceiling under `limit` to the threads whose
/// stacks fit in `room` bytes, and returns it.
unsigned lower_team_ceiling(rlim_t limit, std::uint64_t room)
{
    if (team_ceiling.limit != limit)
        team_ceiling = TeamCeiling{limit};
    const std::uint64_t started = room / team_thread_bytes();
    const std::uint64_t fit = 1 + std::min<std::uint64_t>(started, std::numeric_limits<unsigned>::max() - 1);
    team_ceiling.threads = std::min(team_ceiling.threads, static_cast<unsigned>(fit));
    return team_ceiling.threads;
}

/// A byte count, exact also beyond 2^64 - 1.
std::string byte_figure(unsigned __int128 bytes)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(bytes % 10)));
        bytes /= 10;
    } while (bytes != 0);
    return digits;
}

/// The refusal or the pass of check_memory, with the need as `needed_text`;
/// `small_passes`: a need of at most kUncheckedBytes passes unread.
void check_need(const std::string &who, const std::string &what, std::uint64_t needed, std::uint64_t held,
                const std::string &needed_text, bool small_passes)
{
    const std::uint64_t extra = needed > held ? needed - held : 0;
    if (extra == 0 ||
        (small_passes && extra <= kUncheckedBytes && memory_limit_for_tests.load(std::memory_order_relaxed) == 0))
        return;
    std::uint64_t available = available_memory();
    // Cached states are memory the process can give back: they go before a refusal.
    if (extra > available && release_cached_states() > 0)
        available = available_memory();
    if (extra > available)
        throw std::runtime_error(who + ": " + what + " needs " + needed_text + " bytes" +
                                 (held ? " (" + std::to_string(held) + " of them already held)" : std::string()) +
                                 ", but only " + std::to_string(available) + " bytes of memory are available.");
    // The run's teams start their threads after this: their stacks must fit
    // beside what it is about to allocate.
    const rlim_t limit = soft_address_space_limit();
    if (limit != RLIM_INFINITY) {
        const std::uint64_t left = address_space_left(limit);
        lower_team_ceiling(limit, left > extra ? left - extra : 0);
    }
}

} // namespace

std::uint64_t available_memory()
{
    if (const std::uint64_t limit = memory_limit_for_tests.load(std::memory_order_relaxed))
        return limit;
    // Under an address-space limit an allocation fails at the limit however
    // much memory the machine has free.
    return std::min(machine_available(), address_space_left(soft_address_space_limit()));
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
    check_need(who, what, needed, held, std::to_string(needed), true);
}

void check_state_memory(const std::string &who, const std::string &what, std::uint64_t qubits, std::uint64_t count,
                        std::uint64_t held)
{
    // The saturated figure would name a need of 2^64 - 1 bytes; a state holds at most 63 qubits.
    const unsigned __int128 exact = qubits < 64 ? (static_cast<unsigned __int128>(count) * 16) << qubits : 0;
    check_need(who, what, state_vector_bytes(qubits, count), held, byte_figure(exact), true);
}

std::uint64_t team_thread_bytes()
{
    // Worked out once; a plain atomic rather than a guarded static, so that a
    // child forked meanwhile never waits for a guard.
    static std::atomic<std::uint64_t> known{0};
    if (const std::uint64_t bytes = known.load(std::memory_order_relaxed))
        return bytes;
    const std::uint64_t bytes = [] {
        std::uint64_t stack = stack_size_setting("OMP_STACKSIZE");
        if (stack == 0)
            stack = stack_size_setting("GOMP_STACKSIZE");
        std::size_t guard = 0, fallback = 0;
        pthread_attr_t defaults;
        if (pthread_getattr_default_np(&defaults) == 0) {
            pthread_attr_getstacksize(&defaults, &fallback);
            pthread_attr_getguardsize(&defaults, &guard);
            pthread_attr_destroy(&defaults);
        }
        if (stack == 0)
            stack = fallback != 0 ? fallback : std::uint64_t{8} << 20;
        const auto page = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_PAGESIZE)));
        return (stack + guard + page - 1) / page * page + page + kThreadArenaBytes;
    }();
    known.store(bytes, std::memory_order_relaxed);
    return bytes;
}

unsigned team_within_address_space(unsigned wanted)
{
    if (wanted <= 1)
        return wanted;
    const rlim_t limit = soft_address_space_limit();
    if (limit == RLIM_INFINITY)
        return wanted;
    return std::min(wanted, lower_team_ceiling(limit, address_space_left(limit)));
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
    const std::uint64_t needed = saturating_product(next - 1, entry_bytes);
    // Under an address-space limit small steps add up to more than the room
    // kept beside the checks: each one is read.
    check_need(who, std::string(holder) + " growing to " + std::to_string(next - 1) + " outcomes", needed,
               saturating_product(entries - 1, entry_bytes), std::to_string(needed),
               soft_address_space_limit() == RLIM_INFINITY);
}

} // namespace Hexlume
