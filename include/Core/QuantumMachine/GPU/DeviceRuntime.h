#pragma once

// The device runtime under which the graphics-card simulator is written once.
// Two backends implement it: the CUDA runtime (built when nvcc is found) and an
// emulation of cards in host memory that only tests switch on. A build without
// CUDA has a runtime that finds no card.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceRecords.h"
#include "Core/QuantumMachine/GPU/GateRecords.h"

namespace QCuda {

/// A card stream; null is the legacy default stream.
using DeviceStream = void *;

/// The outcomes the simulator tells apart; every other failure is `failure`,
/// described by the backend's text for `code`.
enum class DeviceErrc {
    success,
    no_device,
    no_driver,
    out_of_memory,
    peer_access_already_enabled,
    peer_access_not_enabled,
    failure,
};

struct DeviceStatus {
    DeviceErrc errc = DeviceErrc::success;
    int code = 0;  ///< the backend's own error code

    bool ok() const { return errc == DeviceErrc::success; }
};

enum class CopyKind { host_to_device, device_to_host, device_to_device };

class DeviceRuntime {
public:
    virtual ~DeviceRuntime() = default;

    /// True for the emulated cards of the tests.
    virtual bool emulated() const = 0;
    /// The backend's text for a failed status.
    virtual std::string error_text(const DeviceStatus &status) const = 0;

    virtual DeviceStatus device_count(int &count) = 0;
    /// Selects the card later calls of this thread work on.
    virtual DeviceStatus set_device(int card) = 0;
    virtual DeviceStatus mem_get_info(std::uint64_t &free, std::uint64_t &total) = 0;
    /// The PCI bus id of card `card` ("0000:65:00.0"), the same in every process.
    virtual DeviceStatus pci_bus_id(std::string &id, int card) = 0;
    /// The PCI bus ids of every card of the machine, also those this process
    /// cannot see; empty when the system does not tell.
    virtual std::vector<std::string> machine_bus_ids() = 0;

    /// A stream of the current card that does not wait for the legacy default stream.
    virtual DeviceStatus stream_create_non_blocking(DeviceStream &stream) = 0;
    virtual DeviceStatus stream_destroy(DeviceStream stream) = 0;
    virtual DeviceStatus stream_synchronize(DeviceStream stream) = 0;
    virtual DeviceStatus get_last_error() = 0;

    /// Memory on the current card.
    virtual DeviceStatus malloc(void *&pointer, std::size_t bytes) = 0;
    virtual DeviceStatus free(void *pointer) = 0;
    virtual DeviceStatus memcpy(void *destination, const void *source, std::size_t bytes, CopyKind kind) = 0;
    virtual DeviceStatus memcpy_async(void *destination, const void *source, std::size_t bytes, CopyKind kind,
                                      DeviceStream stream) = 0;
    /// Zeroes `bytes` bytes on the stream (a Thrust fill).
    virtual DeviceStatus fill_zero(void *pointer, std::size_t bytes, DeviceStream stream) = 0;

    virtual DeviceStatus can_access_peer(int &can_access, int card, int peer) = 0;
    /// Lets the current card reach `peer`'s memory.
    virtual DeviceStatus enable_peer_access(int peer) = 0;
    virtual DeviceStatus disable_peer_access(int peer) = 0;

    // Device code, one set of operations per functor class. A launch runs the
    // functor on every thread of the grid under the guard of run_task; for_each and
    // transform_reduce run over the task indices 0 .. count - 1 on the stream, the
    // reduction summing doubles from 0.0 and returning only when it is done.
#define HEXLUME_DECLARE_LAUNCH(F)                                                                                  \
    virtual DeviceStatus launch(const LaunchShape &shape, DeviceStream stream, const F &functor,                  \
                                std::uint64_t tasks, std::uint64_t first, std::uint64_t count) = 0;
#define HEXLUME_DECLARE_FOR_EACH(F)                                                                                \
    virtual DeviceStatus for_each(DeviceStream stream, std::uint64_t count, const F &functor) = 0;
#define HEXLUME_DECLARE_REDUCE(F)                                                                                  \
    virtual DeviceStatus transform_reduce(DeviceStream stream, std::uint64_t count, const F &functor,             \
                                          double &sum) = 0;
    HEXLUME_KERNEL_FUNCTORS(HEXLUME_DECLARE_LAUNCH)
    HEXLUME_FOR_EACH_FUNCTORS(HEXLUME_DECLARE_FOR_EACH)
    HEXLUME_REDUCE_FUNCTORS(HEXLUME_DECLARE_REDUCE)
#undef HEXLUME_DECLARE_LAUNCH
#undef HEXLUME_DECLARE_FOR_EACH
#undef HEXLUME_DECLARE_REDUCE
};

/// The runtime the simulator uses: the machine's cards, or the emulated cards
/// while a test has switched them on.
DeviceRuntime &device_runtime();

/// Throws std::runtime_error with the runtime's text unless `status` is a success.
void check_device(DeviceRuntime &runtime, const DeviceStatus &status);

} // namespace QCuda
