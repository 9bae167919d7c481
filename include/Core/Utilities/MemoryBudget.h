#pragma once

#include <cstdint>
#include <string>

namespace Hexlume {

/// Bytes new allocations can take now without pushing the machine into swap:
/// MemAvailable of /proc/meminfo, else the free physical pages; the maximum
/// 64-bit value when neither can be read. A limit set with
/// set_memory_limit_for_tests replaces it.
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
void check_memory(const std::string &who, const std::string &what, std::uint64_t needed, std::uint64_t held = 0);

} // namespace Hexlume
