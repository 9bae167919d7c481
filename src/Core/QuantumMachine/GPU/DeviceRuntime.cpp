#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <dirent.h>

#include <atomic>
#include <stdexcept>

namespace QCuda {

namespace detail {

// The machine's runtime: the CUDA one when the library was built with nvcc.
DeviceRuntime &machine_runtime();

namespace {
std::atomic<DeviceRuntime *> emulated_runtime{nullptr};
}

void install_emulated_runtime(DeviceRuntime *runtime) { emulated_runtime.store(runtime); }

// The NVIDIA driver lists every card of the machine, whatever the process's
// CUDA_VISIBLE_DEVICES, as one folder per PCI bus id.
std::vector<std::string> driver_bus_ids()
{
    std::vector<std::string> ids;
    DIR *folder = opendir("/proc/driver/nvidia/gpus");
    if (folder == nullptr)
        return ids;
    for (dirent *entry = readdir(folder); entry != nullptr; entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ids.emplace_back(entry->d_name);
    closedir(folder);
    return ids;
}

} // namespace detail

DeviceRuntime &device_runtime()
{
    DeviceRuntime *emulated = detail::emulated_runtime.load();
    return emulated != nullptr ? *emulated : detail::machine_runtime();
}

void check_device(DeviceRuntime &runtime, const DeviceStatus &status)
{
    if (status.ok())
        return;
    // Reported now, the error must not resurface at a later check of the last error.
    runtime.get_last_error();
    throw std::runtime_error(runtime.error_text(status));
}

#if !defined(HEXLUME_WITH_CUDA)

namespace {

// Built without nvcc: the machine has no card this library can drive. The
// count says "no device"; nothing else is ever reached.
class NoCardRuntime final : public DeviceRuntime {
public:
    bool emulated() const override { return false; }
    std::string error_text(const DeviceStatus &) const override { return "no CUDA-capable device is detected"; }
    DeviceStatus device_count(int &count) override
    {
        count = 0;
        return none();
    }
    DeviceStatus set_device(int) override { return none(); }
    DeviceStatus mem_get_info(std::uint64_t &, std::uint64_t &) override { return none(); }
    DeviceStatus pci_bus_id(std::string &, int) override { return none(); }
    std::vector<std::string> machine_bus_ids() override { return {}; }
    DeviceStatus stream_create_non_blocking(DeviceStream &) override { return none(); }
    DeviceStatus stream_destroy(DeviceStream) override { return none(); }
    DeviceStatus stream_synchronize(DeviceStream) override { return none(); }
    DeviceStatus get_last_error() override { return {}; }
    DeviceStatus malloc(void *&, std::size_t) override { return none(); }
    DeviceStatus free(void *) override { return none(); }
    DeviceStatus memcpy(void *, const void *, std::size_t, CopyKind) override { return none(); }
    DeviceStatus memcpy_async(void *, const void *, std::size_t, CopyKind, DeviceStream) override { return none(); }
    DeviceStatus fill_zero(void *, std::size_t, DeviceStream) override { return none(); }
    DeviceStatus can_access_peer(int &can_access, int, int) override
    {
        can_access = 0;
        return none();
    }
    DeviceStatus enable_peer_access(int) override { return none(); }
    DeviceStatus disable_peer_access(int) override { return none(); }
#define HEXLUME_NO_LAUNCH(F)                                                                                       \
    DeviceStatus launch(const LaunchShape &, DeviceStream, const F &, std::uint64_t, std::uint64_t,               \
                        std::uint64_t) override                                                                    \
    {                                                                                                              \
        return none();                                                                                             \
    }
#define HEXLUME_NO_FOR_EACH(F)                                                                                     \
    DeviceStatus for_each(DeviceStream, std::uint64_t, const F &) override { return none(); }
#define HEXLUME_NO_REDUCE(F)                                                                                       \
    DeviceStatus transform_reduce(DeviceStream, std::uint64_t, const F &, double &sum) override                  \
    {                                                                                                              \
        sum = 0.0;                                                                                                 \
        return none();                                                                                             \
    }
    HEXLUME_KERNEL_FUNCTORS(HEXLUME_NO_LAUNCH)
    HEXLUME_FOR_EACH_FUNCTORS(HEXLUME_NO_FOR_EACH)
    HEXLUME_REDUCE_FUNCTORS(HEXLUME_NO_REDUCE)
#undef HEXLUME_NO_LAUNCH
#undef HEXLUME_NO_FOR_EACH
#undef HEXLUME_NO_REDUCE

private:
    static DeviceStatus none() { return {DeviceErrc::no_device, 0}; }
};

} // namespace

DeviceRuntime &detail::machine_runtime()
{
    // Never destroyed: a call still running at exit goes on using it.
    static NoCardRuntime &runtime = *new NoCardRuntime;
    return runtime;
}

#endif

} // namespace QCuda

// Asks the driver of a machine with two graphics adapters to run the process
// on the NVIDIA card.
extern "C" {
__attribute__((visibility("default"))) std::int32_t NvOptimusEnablementCuda = 1;
}
