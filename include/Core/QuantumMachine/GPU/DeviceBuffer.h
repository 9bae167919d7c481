#pragma once

#include <cstddef>
#include <utility>

#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

namespace QCuda {

/// A vector of plain records in one card's memory: what a Thrust device vector
/// is to the CUDA runtime, written over the runtime interface so that the host
/// code holding it needs no device compiler.
template <class T>
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    explicit DeviceBuffer(DeviceRuntime &runtime) : m_runtime(&runtime) {}
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;
    DeviceBuffer(DeviceBuffer &&other) noexcept { swap(other); }
    DeviceBuffer &operator=(DeviceBuffer &&other) noexcept
    {
        DeviceBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~DeviceBuffer()
    {
        if (m_data != nullptr)
            m_runtime->free(m_data);
    }

    T *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    /// Reallocates for `size` records on the current card; the contents are not kept.
    void resize(std::size_t size)
    {
        if (size == m_size)
            return;
        release();
        if (size == 0)
            return;
        void *pointer = nullptr;
        check_device(*m_runtime, m_runtime->malloc(pointer, size * sizeof(T)));
        m_data = static_cast<T *>(pointer);
        m_size = size;
    }

    /// Queues a fill with zero on `stream`.
    void fill_zero(DeviceStream stream)
    {
        if (m_size != 0)
            check_device(*m_runtime, m_runtime->fill_zero(m_data, m_size * sizeof(T), stream));
    }

    /// Frees the memory; the card must be the current one.
    void release()
    {
        if (m_data != nullptr)
            check_device(*m_runtime, m_runtime->free(m_data));
        m_data = nullptr;
        m_size = 0;
    }

private:
    void swap(DeviceBuffer &other) noexcept
    {
        std::swap(m_runtime, other.m_runtime);
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
    }

    DeviceRuntime *m_runtime = nullptr;
    T *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace QCuda
