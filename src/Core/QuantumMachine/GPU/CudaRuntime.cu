// The CUDA backend of the device runtime: the one translation unit with device
// code, so the slow compilation for several architectures happens once.

#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

#include <cuda_runtime.h>

#include <thrust/fill.h>
#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/system/cuda/execution_policy.h>
#include <thrust/system_error.h>
#include <thrust/transform_reduce.h>

namespace QCuda {

namespace detail {
std::vector<std::string> driver_bus_ids();
}

namespace {

using detail::driver_bus_ids;

template <class F>
__global__ void exec_kernel(F functor, std::uint64_t tasks, std::uint64_t first, std::uint64_t count)
{
    const std::uint64_t g = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    run_task(functor, g, tasks, first, count);
}

DeviceStatus status_of(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return {};
    case cudaErrorNoDevice: return {DeviceErrc::no_device, error};
    case cudaErrorInsufficientDriver: return {DeviceErrc::no_driver, error};
    case cudaErrorMemoryAllocation: return {DeviceErrc::out_of_memory, error};
    case cudaErrorPeerAccessAlreadyEnabled: return {DeviceErrc::peer_access_already_enabled, error};
    case cudaErrorPeerAccessNotEnabled: return {DeviceErrc::peer_access_not_enabled, error};
    default: return {DeviceErrc::failure, error};
    }
}

// A refused call leaves its error as the thread's last error; the outcomes that
// count as success must not surface at the next unrelated check.
DeviceStatus status_clearing(cudaError_t error)
{
    if (error != cudaSuccess)
        cudaGetLastError();
    return status_of(error);
}

cudaStream_t as_cuda(DeviceStream stream) { return static_cast<cudaStream_t>(stream); }

cudaMemcpyKind as_cuda(CopyKind kind)
{
    switch (kind) {
    case CopyKind::host_to_device: return cudaMemcpyHostToDevice;
    case CopyKind::device_to_host: return cudaMemcpyDeviceToHost;
    case CopyKind::device_to_device: return cudaMemcpyDeviceToDevice;
    }
    return cudaMemcpyDefault;
}

// Thrust reports failures as exceptions carrying the CUDA error code.
template <class Work>
DeviceStatus thrust_status(Work &&work)
{
    try {
        work();
    } catch (const thrust::system_error &error) {
        return status_of(static_cast<cudaError_t>(error.code().value()));
    }
    return {};
}

class CudaRuntime final : public DeviceRuntime {
public:
    bool emulated() const override { return false; }

    std::string error_text(const DeviceStatus &status) const override
    {
        return cudaGetErrorString(static_cast<cudaError_t>(status.code));
    }

    DeviceStatus device_count(int &count) override
    {
        count = 0;
        return status_clearing(cudaGetDeviceCount(&count));
    }

    DeviceStatus set_device(int card) override { return status_of(cudaSetDevice(card)); }

    DeviceStatus mem_get_info(std::uint64_t &free, std::uint64_t &total) override
    {
        std::size_t f = 0, t = 0;
        const cudaError_t error = cudaMemGetInfo(&f, &t);
        free = f;
        total = t;
        return status_of(error);
    }

    DeviceStatus pci_bus_id(std::string &id, int card) override
    {
        char text[32] = {};
        const cudaError_t error = cudaDeviceGetPCIBusId(text, sizeof(text), card);
        id = text;
        return status_of(error);
    }

    std::vector<std::string> machine_bus_ids() override { return driver_bus_ids(); }

    DeviceStatus stream_create_non_blocking(DeviceStream &stream) override
    {
        cudaStream_t created = nullptr;
        const cudaError_t error = cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking);
        stream = created;
        return status_of(error);
    }

    DeviceStatus stream_destroy(DeviceStream stream) override { return status_of(cudaStreamDestroy(as_cuda(stream))); }

    DeviceStatus stream_synchronize(DeviceStream stream) override
    {
        return status_of(cudaStreamSynchronize(as_cuda(stream)));
    }

    DeviceStatus get_last_error() override { return status_of(cudaGetLastError()); }

    DeviceStatus malloc(void *&pointer, std::size_t bytes) override
    {
        pointer = nullptr;
        return status_clearing(cudaMalloc(&pointer, bytes));
    }

    DeviceStatus free(void *pointer) override { return status_of(cudaFree(pointer)); }

    DeviceStatus memcpy(void *destination, const void *source, std::size_t bytes, CopyKind kind) override
    {
        return status_of(cudaMemcpy(destination, source, bytes, as_cuda(kind)));
    }

    DeviceStatus memcpy_async(void *destination, const void *source, std::size_t bytes, CopyKind kind,
                              DeviceStream stream) override
    {
        return status_of(cudaMemcpyAsync(destination, source, bytes, as_cuda(kind), as_cuda(stream)));
    }

    DeviceStatus fill_zero(void *pointer, std::size_t bytes, DeviceStream stream) override
    {
        return thrust_status([&] {
            auto *begin = static_cast<unsigned char *>(pointer);
            thrust::fill_n(thrust::cuda::par_nosync.on(as_cuda(stream)), begin, bytes, static_cast<unsigned char>(0));
        });
    }

    DeviceStatus can_access_peer(int &can_access, int card, int peer) override
    {
        can_access = 0;
        return status_of(cudaDeviceCanAccessPeer(&can_access, card, peer));
    }

    DeviceStatus enable_peer_access(int peer) override { return status_clearing(cudaDeviceEnablePeerAccess(peer, 0)); }

    DeviceStatus disable_peer_access(int peer) override { return status_clearing(cudaDeviceDisablePeerAccess(peer)); }

#define HEXLUME_CUDA_LAUNCH(F)                                                                                     \
    DeviceStatus launch(const LaunchShape &shape, DeviceStream stream, const F &functor, std::uint64_t tasks,     \
                        std::uint64_t first, std::uint64_t count) override                                        \
    {                                                                                                              \
        exec_kernel<F><<<shape.blocks, shape.threads, 0, as_cuda(stream)>>>(functor, tasks, first, count);        \
        return status_of(cudaGetLastError());                                                                      \
    }
#define HEXLUME_CUDA_FOR_EACH(F)                                                                                   \
    DeviceStatus for_each(DeviceStream stream, std::uint64_t count, const F &functor) override                    \
    {                                                                                                              \
        return thrust_status([&] {                                                                                 \
            thrust::for_each(thrust::cuda::par_nosync.on(as_cuda(stream)),                                         \
                             thrust::counting_iterator<std::uint64_t>(0),                                          \
                             thrust::counting_iterator<std::uint64_t>(count), functor);                            \
        });                                                                                                        \
    }
#define HEXLUME_CUDA_REDUCE(F)                                                                                     \
    DeviceStatus transform_reduce(DeviceStream stream, std::uint64_t count, const F &functor, double &sum)        \
        override                                                                                                   \
    {                                                                                                              \
        sum = 0.0;                                                                                                 \
        return thrust_status([&] {                                                                                 \
            sum = thrust::transform_reduce(thrust::cuda::par.on(as_cuda(stream)),                                  \
                                           thrust::counting_iterator<std::uint64_t>(0),                            \
                                           thrust::counting_iterator<std::uint64_t>(count), functor, 0.0,          \
                                           thrust::plus<double>());                                                \
        });                                                                                                        \
    }
    HEXLUME_KERNEL_FUNCTORS(HEXLUME_CUDA_LAUNCH)
    HEXLUME_FOR_EACH_FUNCTORS(HEXLUME_CUDA_FOR_EACH)
    HEXLUME_REDUCE_FUNCTORS(HEXLUME_CUDA_REDUCE)
#undef HEXLUME_CUDA_LAUNCH
#undef HEXLUME_CUDA_FOR_EACH
#undef HEXLUME_CUDA_REDUCE
};

} // namespace

namespace detail {

DeviceRuntime &machine_runtime()
{
    // Never destroyed: a call still running at exit goes on using it.
    static CudaRuntime &runtime = *new CudaRuntime;
    return runtime;
}

} // namespace detail

} // namespace QCuda
