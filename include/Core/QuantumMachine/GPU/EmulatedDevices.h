#pragma once

// Emulated graphics cards for the tests: slices live in host memory, launches
// run as OpenMP loops over the whole grid, and streams are queues that run only
// when they are synchronised (or a reduction waits for them), so a missing
// synchronisation shows. A launch is refused, as on a card, when the local
// memory its threads keep (the amplitudes a k-target task holds) cannot be
// reserved for every resident thread from the card's free memory. Nothing in
// the library or its Python modules switches them on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

namespace QCuda {

struct EmulatedCard {
    std::uint64_t free_bytes;
    std::uint64_t total_bytes;
    /// Empty: "0000:<index + 1>:00.0".
    std::string bus_id = {};
    /// Threads the card holds at once (multiprocessors x threads each): a launch
    /// needs its per-thread local memory for every one of them free on the card,
    /// as the driver reserves it. The default is an 82-multiprocessor card of
    /// compute capability 8.6 (1536 threads each).
    std::uint64_t resident_threads = 82 * 1536;
};

struct EmulatedMachine {
    std::vector<EmulatedCard> cards;
    /// peer[i][j]: card i can reach card j's memory; empty means every pair can.
    std::vector<std::vector<bool>> peer;
    /// Every card of the machine, also those the process does not see.
    std::vector<std::string> machine_bus_ids;
    /// The card count call fails with "no driver" (the count reads as zero).
    bool no_driver = false;
};

/// Operations whose failure a test can inject.
enum class EmulatedOperation { set_device, mem_get_info, stream_create, malloc, copy, launch, peer_access };

/// The emulated runtime's own controls, beyond the runtime interface.
class EmulatedRuntime : public DeviceRuntime {
public:
    /// After `successes` more successful calls, every call of `operation` fails.
    virtual void inject_failure(EmulatedOperation operation, std::uint64_t successes = 0) = 0;
    virtual void clear_failures() = 0;
    /// Peer access currently enabled from `card` to `peer`.
    virtual bool peer_enabled(int card, int peer) const = 0;
    /// Bytes allocated on `card` and not freed.
    virtual std::uint64_t allocated_bytes(int card) const = 0;
    /// Work queued on streams and not yet run.
    virtual std::size_t pending_operations() const = 0;
};

namespace testing {

/// Switches device_runtime() to emulated cards until the returned object dies.
class EmulatedDevices {
public:
    explicit EmulatedDevices(const EmulatedMachine &machine);
    ~EmulatedDevices();
    EmulatedDevices(const EmulatedDevices &) = delete;
    EmulatedDevices &operator=(const EmulatedDevices &) = delete;

    EmulatedRuntime &runtime() { return *m_runtime; }

private:
    std::unique_ptr<EmulatedRuntime> m_runtime;
};

} // namespace testing

} // namespace QCuda
