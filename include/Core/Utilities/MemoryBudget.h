#pragma once

#include <cstdint>
#include <string>

namespace Hexlume {

/// Bytes new allocations can take now without pushing the machine into swap:
/// MemAvailable of /proc/meminfo, else the free physical pages; the maximum
/// 64-bit value when neither can be read. Under a soft address-space limit
/// (RLIMIT_AS) no more than the limit leaves beside the address space the
/// process already maps and 4 MiB kept for what allocations add beside their
/// requests. A limit set with set_memory_limit_for_tests replaces
/// both.
std::uint64_t available_memory();

/// Test seam: makes available_memory() report `bytes`; 0 goes back to the
/// machine's own figure.
void set_memory_limit_for_tests(std::uint64_t bytes);

/// Bytes of `count` state vectors of `qubits` qubits (2^qubits complex doubles
/// each); saturates at the maximum 64-bit value.
std::uint64_t state_vector_bytes(std::uint64_t qubits, std::uint64_t count = 1);

/// Refuses, with std::runtime_error, a run that needs `needed` bytes more than
/// it already holds (`held`) when they exceed available_memory(). The message
/// begins with `who`, then "<what> needs N bytes, but only M bytes of memory
/// are available.", naming both figures. Before refusing it releases the cached
/// state buffers (StateBufferCache.h) and looks again. Without a test limit,
/// at most 1 MiB more than `held` passes without reading the system's figure.
/// Under a soft address-space limit a run that passes keeps its team to the
/// threads whose stacks fit beside what it needs (team_within_address_space).
void check_memory(const std::string &who, const std::string &what, std::uint64_t needed, std::uint64_t held = 0);

/// check_memory for `count` state vectors of `qubits` qubits; a need beyond
/// 2^64 bytes is named in full.
void check_state_memory(const std::string &who, const std::string &what, std::uint64_t qubits, std::uint64_t count,
                        std::uint64_t held);

/// Bytes each thread that an OpenMP team starts may map: its stack
/// (OMP_STACKSIZE or GOMP_STACKSIZE as the OpenMP runtime reads them, else the
/// process's default thread stack, which follows RLIMIT_STACK), its guard
/// page, and the allocation arena the C library may reserve for it.
std::uint64_t team_thread_bytes();

/// The threads, the calling one among them, that a team of `wanted` threads
/// started from the calling thread may have. Without a soft address-space
/// limit, all of them. Under one, only as many as the stacks of the threads it
/// may start fit in what the limit leaves, one at least: the OpenMP runtime
/// ends the process when it cannot start a thread. Threads already running are
/// not counted on, as the runtime lets them go when a smaller team follows.
/// Under one limit the figure never rises again on a thread (a call may size
/// its scratch from an earlier reading); a changed limit starts afresh.
unsigned team_within_address_space(unsigned wanted);

/// The memory check of a container that holds one entry per outcome and grows
/// one entry at a time (shot counts): call it before the container comes to
/// hold `entries` entries of about `entry_bytes` bytes each. At checkpoints a
/// sixteenth of the size apart (16 entries at least) it checks, with
/// check_memory, the entries up to the next checkpoint beside those already
/// held; between them it compares two integers. The refusal reads "<who>:
/// <holder> growing to N outcomes needs ...".
void check_entry_growth(const char *who, const char *holder, std::uint64_t entries, std::uint64_t entry_bytes);

/// About what one entry of the ordered map `Map` takes: its key and value, the
/// node's three links and colour, and the allocator's header and rounding.
template <class Map>
constexpr std::uint64_t tree_entry_bytes()
{
    return sizeof(typename Map::value_type) + 4 * sizeof(void *) + 16;
}

/// map[key] of an ordered map with one entry per outcome: a new entry passes
/// check_entry_growth before it is inserted, so a refusal stores nothing.
template <class Map>
typename Map::mapped_type &checked_entry(Map &map, const typename Map::key_type &key, const char *who,
                                         const char *holder)
{
    auto at = map.lower_bound(key);
    if (at == map.end() || at->first != key) {
        check_entry_growth(who, holder, map.size() + 1, tree_entry_bytes<Map>());
        at = map.emplace_hint(at, key, typename Map::mapped_type{});
    }
    return at->second;
}

} // namespace Hexlume
