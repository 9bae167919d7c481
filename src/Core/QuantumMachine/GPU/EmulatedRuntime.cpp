// Emulated graphics cards: the device runtime over host memory, for tests.

#include "Core/QuantumMachine/GPU/EmulatedDevices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#if defined(HEXLUME_HAVE_THRUST)
// Must precede the thrust includes: it makes thrust's device system OpenMP on the host, so no card
// code is pulled in.
#define THRUST_DEVICE_SYSTEM THRUST_DEVICE_SYSTEM_OMP
#include <thrust/fill.h>
#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/system/cpp/execution_policy.h>
#include <thrust/system/omp/execution_policy.h>
#include <thrust/transform_reduce.h>
#endif

namespace QCuda {

namespace {
// Below this many tasks a pass runs on the calling thread: on a loaded machine a
// thread team costs more than the work of a small state.
constexpr std::int64_t kParallelTasks = 16384;
} // namespace

namespace detail {
// Stores the pointer that `device_runtime()` returns in place of the machine runtime; passing
// nullptr restores the machine one.
void install_emulated_runtime(DeviceRuntime *runtime);
}

namespace {

// Emulation-specific codes carried in `DeviceStatus::code` beside a `DeviceErrc`, which
// `error_text` turns back into messages. An injected failure of the operation whose integer value
// is i gets code 100 + i, so operation value 3 fails with 103.
enum Code : int {
    ok = 0,
    invalid_device,
    out_of_memory,
    invalid_handle,
    invalid_configuration,
    invalid_value,
    peer_unsupported,
    peer_already_enabled,
    peer_not_enabled,
    no_device,
    no_driver,
    launch_out_of_local_memory,
    injected_first = 100,
};

// Reached with (code - 100) from `error_text`; a value outside the switch, such as code 150, falls
// through to "?".
const char *operation_name(EmulatedOperation operation)
{
    switch (operation) {
    case EmulatedOperation::set_device: return "set_device";
    case EmulatedOperation::mem_get_info: return "mem_get_info";
    case EmulatedOperation::stream_create: return "stream_create";
    case EmulatedOperation::malloc: return "malloc";
    case EmulatedOperation::copy: return "copy";
    case EmulatedOperation::launch: return "launch";
    case EmulatedOperation::peer_access: return "peer_access";
    }
    return "?";
}

// Sizes `m_failing` and `m_successes_left`, which are indexed by an operation's integer value;
// `operation_name` handles seven operations.
constexpr int kOperations = 7;

// Bytes of local memory one thread of F's kernel keeps: the amplitudes of a
// k-target task; the other kernels keep theirs in registers.
template <class F, class = void>
struct LocalBytes {
    // Functors without `kept_amplitudes` count zero bytes, so the local-memory check in
    // `emulate_launch` never rejects their launches.
    static constexpr std::uint64_t value = 0;
};
template <class F>
struct LocalBytes<F, std::void_t<decltype(F::kept_amplitudes)>> {
    // For example, 8 kept amplitudes of 16 bytes each make 128 bytes per thread.
    static constexpr std::uint64_t value = F::kept_amplitudes * sizeof(device_complex);
};

// `card` is the card that was current when the stream was created, or -1 for the null stream.
// `queue` holds deferred work that `drain` runs front to back.
struct Stream {
    int card;
    std::deque<std::function<void()>> queue;
};

// Freshly allocated memory holds this pattern, as card memory holds whatever
// was there, so a missing fill shows.
constexpr unsigned char kGarbage = 0xA5;

// A whole machine kept in host memory. Streams queue closures that run only when a stream is
// synchronised, destroyed or reduced on. The fields track per-card free bytes, live blocks, peer
// links, the current card and the last error.
class Emulation final : public EmulatedRuntime {
public:
    // The budget starts from each card's `free_bytes`, not `total_bytes`. An empty peer table
    // means every pair may link, though a card is still never its own peer.
    explicit Emulation(const EmulatedMachine &machine) : m_machine(machine), m_free(machine.cards.size())
    {
        for (std::size_t i = 0; i < machine.cards.size(); ++i)
            m_free[i] = machine.cards[i].free_bytes;
        const std::size_t n = machine.cards.size();
        if (m_machine.peer.empty())
            m_machine.peer.assign(n, std::vector<bool>(n, true));
        m_enabled.assign(n, std::vector<bool>(n, false));
    }

    // Blocks still allocated are released here; work left in stream queues is dropped without
    // running.
    ~Emulation() override
    {
        for (auto &[address, block] : m_blocks)
            std::free(reinterpret_cast<void *>(address));
    }

    bool emulated() const override { return true; }

    std::string error_text(const DeviceStatus &status) const override
    {
        const int code = status.code;
        // Checked before the switch, so any code of 100 or more names an operation.
        if (code >= injected_first)
            return std::string("emulated card: injected failure of ") +
                   operation_name(static_cast<EmulatedOperation>(code - injected_first));
        switch (code) {
        case ok: return "emulated card: no error";
        case invalid_device: return "emulated card: invalid device ordinal";
        case out_of_memory: return "emulated card: out of memory";
        case invalid_handle: return "emulated card: invalid resource handle";
        case invalid_configuration: return "emulated card: invalid configuration argument";
        case invalid_value: return "emulated card: invalid argument";
        case peer_unsupported: return "emulated card: peer access is not supported between these cards";
        case peer_already_enabled: return "emulated card: peer access is already enabled";
        case peer_not_enabled: return "emulated card: peer access has not been enabled";
        case no_device: return "emulated card: no card is detected";
        case no_driver: return "emulated card: no driver";
        case launch_out_of_local_memory:
            return "emulated card: out of memory for the launch: its local memory for every resident thread exceeds "
                   "the card's free memory";
        }
        return "emulated card: unknown error";
    }

    // `no_driver` is tested before the card list, so it wins even when cards are configured;
    // `count` stays 0 on either failure.
    DeviceStatus device_count(int &count) override
    {
        count = 0;
        if (m_machine.no_driver)
            return fail(DeviceErrc::no_driver, no_driver);
        if (m_machine.cards.empty())
            return fail(DeviceErrc::no_device, no_device);
        count = static_cast<int>(m_machine.cards.size());
        return {};
    }

    // The injection check comes first, so an injected failure is reported even for a valid
    // ordinal, and it uses up the countdown.
    DeviceStatus set_device(int card) override
    {
        if (injected(EmulatedOperation::set_device))
            return injected_status(EmulatedOperation::set_device);
        if (card < 0 || card >= card_count())
            return fail(DeviceErrc::failure, invalid_device);
        m_current = card;
        return {};
    }

    // `free` reflects every live allocation on the current card, because `malloc` and `free`
    // adjust `m_free`.
    DeviceStatus mem_get_info(std::uint64_t &free, std::uint64_t &total) override
    {
        if (injected(EmulatedOperation::mem_get_info))
            return injected_status(EmulatedOperation::mem_get_info);
        if (card_count() == 0)
            return fail(DeviceErrc::failure, invalid_device);
        free = m_free[m_current];
        total = m_machine.cards[m_current].total_bytes;
        return {};
    }

    // When no bus id is configured, one is made from the ordinal plus one in two hex digits: card
    // 0 gives "0000:01:00.0", card 10 gives "0000:0B:00.0".
    DeviceStatus pci_bus_id(std::string &id, int card) override
    {
        if (card < 0 || card >= card_count())
            return fail(DeviceErrc::failure, invalid_device);
        id = m_machine.cards[card].bus_id;
        if (id.empty()) {
            char text[32];
            std::snprintf(text, sizeof(text), "0000:%02X:00.0", card + 1);
            id = text;
        }
        return {};
    }

    // Returns the configured list unchanged, whatever the number of cards.
    std::vector<std::string> machine_bus_ids() override { return m_machine.machine_bus_ids; }

    // The handle is the address of the heap `Stream`; the map owns it, so the handle stays valid
    // until `stream_destroy`.
    DeviceStatus stream_create_non_blocking(DeviceStream &stream) override
    {
        if (injected(EmulatedOperation::stream_create))
            return injected_status(EmulatedOperation::stream_create);
        auto created = std::make_unique<Stream>();
        created->card = m_current;
        stream = created.get();
        m_streams[stream] = std::move(created);
        return {};
    }

    // The null stream is not in the map, so destroying it reports `invalid_handle`.
    DeviceStatus stream_destroy(DeviceStream stream) override
    {
        auto found = m_streams.find(stream);
        if (found == m_streams.end())
            return fail(DeviceErrc::failure, invalid_handle);
        // A card finishes a destroyed stream's work before it lets it go.
        drain(*found->second);
        m_streams.erase(found);
        return {};
    }

    // Runs the queued work on the calling thread; a null handle drains the default stream.
    DeviceStatus stream_synchronize(DeviceStream stream) override
    {
        Stream *s = find_stream(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        drain(*s);
        return {};
    }

    // Read-and-clear: a second call right after returns the empty status. `check_device` relies on
    // this to keep a reported error from showing up again.
    DeviceStatus get_last_error() override
    {
        const DeviceStatus last = m_last;
        m_last = {};
        return last;
    }

    // The free-byte check uses the requested size, and so does the accounting, while the host
    // block is rounded up. A request for 100 bytes allocates 128 but charges 100.
    DeviceStatus malloc(void *&pointer, std::size_t bytes) override
    {
        pointer = nullptr;
        if (injected(EmulatedOperation::malloc))
            return injected_status(EmulatedOperation::malloc);
        if (card_count() == 0)
            return fail(DeviceErrc::failure, invalid_device);
        if (bytes > m_free[m_current])
            return fail(DeviceErrc::out_of_memory, out_of_memory);
        // `aligned_alloc` needs a size that is a multiple of the alignment; for example, (100 +
        // 63) / 64 * 64 = 128.
        const std::size_t rounded = (bytes + 63) / 64 * 64;
        void *block = std::aligned_alloc(64, rounded);
        if (block == nullptr)
            return fail(DeviceErrc::out_of_memory, out_of_memory);
        std::memset(block, kGarbage, rounded);
        // Keyed by start address, so `on_card` can find the block that holds any pointer with one
        // ordered lookup.
        m_blocks[reinterpret_cast<std::uintptr_t>(block)] = {m_current, bytes};
        m_free[m_current] -= bytes;
        pointer = block;
        return {};
    }

    // The freed bytes return to the card that owned the block, which may differ from the current
    // one. Pointers that are not block starts, including interior or null ones, get
    // `invalid_value`.
    DeviceStatus free(void *pointer) override
    {
        auto found = m_blocks.find(reinterpret_cast<std::uintptr_t>(pointer));
        if (found == m_blocks.end())
            return fail(DeviceErrc::failure, invalid_value);
        m_free[found->second.card] += found->second.bytes;
        m_blocks.erase(found);
        std::free(pointer);
        return {};
    }

    // Copies at once, without draining any stream, so work still queued on a stream has not
    // happened yet.
    DeviceStatus memcpy(void *destination, const void *source, std::size_t bytes, CopyKind kind) override
    {
        const DeviceStatus checked = check_copy(destination, source, bytes, kind);
        if (checked.ok())
            std::memcpy(destination, source, bytes);
        return checked;
    }

    // Checks run when the copy is queued, so a bad range fails here and nothing is queued.
    DeviceStatus memcpy_async(void *destination, const void *source, std::size_t bytes, CopyKind kind,
                              DeviceStream stream) override
    {
        Stream *s = find_stream(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        const DeviceStatus checked = check_copy(destination, source, bytes, kind);
        if (!checked.ok())
            return checked;
        // The host side is read when the stream runs, as a card reads pageable
        // memory only once the copy starts.
        s->queue.push_back([=] { std::memcpy(destination, source, bytes); });
        return {};
    }

    // The whole range must lie in one block. Zeroing runs only when the stream drains, so the
    // kGarbage pattern shows until then.
    DeviceStatus fill_zero(void *pointer, std::size_t bytes, DeviceStream stream) override
    {
        Stream *s = find_stream(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        if (!on_card(pointer, bytes))
            return fail(DeviceErrc::failure, invalid_value);
        s->queue.push_back([=] {
            auto *bytes_begin = static_cast<unsigned char *>(pointer);
#if defined(HEXLUME_HAVE_THRUST)
            // 16 × 16384 = 262144 bytes or more go to OpenMP threads; smaller fills stay on the
            // calling thread.
            if (bytes >= 16 * static_cast<std::size_t>(kParallelTasks))
                thrust::fill_n(thrust::omp::par, bytes_begin, bytes, static_cast<unsigned char>(0));
            else
                thrust::fill_n(thrust::cpp::par, bytes_begin, bytes, static_cast<unsigned char>(0));
#else
            std::memset(bytes_begin, 0, bytes);
#endif
        });
        return {};
    }

    // A card paired with itself always gets 0, whatever the peer table says.
    DeviceStatus can_access_peer(int &can_access, int card, int peer) override
    {
        can_access = 0;
        if (card < 0 || card >= card_count() || peer < 0 || peer >= card_count())
            return fail(DeviceErrc::failure, invalid_device);
        can_access = card != peer && m_machine.peer[card][peer] ? 1 : 0;
        return {};
    }

    // Links the current card to `peer` one way only. Enabling the same pair twice fails with
    // `peer_access_already_enabled`.
    DeviceStatus enable_peer_access(int peer) override
    {
        if (injected(EmulatedOperation::peer_access))
            return injected_status(EmulatedOperation::peer_access);
        if (peer < 0 || peer >= card_count())
            return fail(DeviceErrc::failure, invalid_device);
        if (peer == m_current || !m_machine.peer[m_current][peer])
            return fail(DeviceErrc::failure, peer_unsupported);
        if (m_enabled[m_current][peer])
            return fail(DeviceErrc::peer_access_already_enabled, peer_already_enabled);
        m_enabled[m_current][peer] = true;
        return {};
    }

    // Only the enabled flag is consulted, not the peer table; disabling a link that was never
    // enabled fails.
    DeviceStatus disable_peer_access(int peer) override
    {
        if (injected(EmulatedOperation::peer_access))
            return injected_status(EmulatedOperation::peer_access);
        if (peer < 0 || peer >= card_count())
            return fail(DeviceErrc::failure, invalid_device);
        if (!m_enabled[m_current][peer])
            return fail(DeviceErrc::peer_access_not_enabled, peer_not_enabled);
        m_enabled[m_current][peer] = false;
        return {};
    }

// Each list macro expands one override per functor type, and each override forwards to the
// matching template below.
#define HEXLUME_EMULATE_LAUNCH(F)                                                                                  \
    DeviceStatus launch(const LaunchShape &shape, DeviceStream stream, const F &functor, std::uint64_t tasks,     \
                        std::uint64_t first, std::uint64_t count) override                                        \
    {                                                                                                              \
        return emulate_launch(shape, stream, functor, tasks, first, count);                                        \
    }
#define HEXLUME_EMULATE_FOR_EACH(F)                                                                                \
    DeviceStatus for_each(DeviceStream stream, std::uint64_t count, const F &functor) override                    \
    {                                                                                                              \
        return emulate_for_each(stream, count, functor);                                                           \
    }
#define HEXLUME_EMULATE_REDUCE(F)                                                                                  \
    DeviceStatus transform_reduce(DeviceStream stream, std::uint64_t count, const F &functor, double &sum)        \
        override                                                                                                   \
    {                                                                                                              \
        return emulate_reduce(stream, count, functor, sum);                                                        \
    }
    HEXLUME_KERNEL_FUNCTORS(HEXLUME_EMULATE_LAUNCH)
    HEXLUME_FOR_EACH_FUNCTORS(HEXLUME_EMULATE_FOR_EACH)
    HEXLUME_REDUCE_FUNCTORS(HEXLUME_EMULATE_REDUCE)
#undef HEXLUME_EMULATE_LAUNCH
#undef HEXLUME_EMULATE_FOR_EACH
#undef HEXLUME_EMULATE_REDUCE

    void inject_failure(EmulatedOperation operation, std::uint64_t successes) override
    {
        // `successes` calls still succeed before failing starts. With 2, the first two calls pass
        // and every later one fails until `clear_failures`. Injecting again resets the count.
        m_failing[static_cast<int>(operation)] = true;
        m_successes_left[static_cast<int>(operation)] = successes;
    }

    void clear_failures() override
    {
        // Only the flags are cleared; a later `inject_failure` sets the countdown anew.
        for (int i = 0; i < kOperations; ++i)
            m_failing[i] = false;
    }

    // `at` throws `std::out_of_range` for an ordinal outside the machine.
    bool peer_enabled(int card, int peer) const override { return m_enabled.at(card).at(peer); }

    std::uint64_t allocated_bytes(int card) const override
    {
        // Measured against the configured free bytes. With `free_bytes` 1000 and one 100-byte
        // block, `m_free` is 900 and this returns 100.
        return m_machine.cards.at(card).free_bytes - m_free.at(card);
    }

    std::size_t pending_operations() const override
    {
        // Counts closures not yet run, across the null stream and every created stream.
        std::size_t pending = m_null.queue.size();
        for (const auto &[handle, stream] : m_streams)
            pending += stream->queue.size();
        return pending;
    }

private:
    struct Block {
        int card;
        std::size_t bytes;
    };

    int card_count() const { return static_cast<int>(m_machine.cards.size()); }

    // Every failure path records its status here, so `get_last_error` reports the latest one.
    DeviceStatus fail(DeviceErrc errc, int code)
    {
        m_last = {errc, code};
        return m_last;
    }

    bool injected(EmulatedOperation operation)
    {
        const int i = static_cast<int>(operation);
        if (!m_failing[i])
            return false;
        // Counts down the allowed successes first; only once the counter reaches zero does the
        // operation fail.
        if (m_successes_left[i] > 0) {
            --m_successes_left[i];
            return false;
        }
        return true;
    }

    DeviceStatus injected_status(EmulatedOperation operation)
    {
        return fail(DeviceErrc::failure, injected_first + static_cast<int>(operation));
    }

    Stream *find_stream(DeviceStream stream)
    {
        // A null handle means the default stream `m_null`; an unknown handle gives nullptr, which
        // callers turn into `invalid_handle`.
        if (stream == nullptr)
            return &m_null;
        auto found = m_streams.find(stream);
        return found == m_streams.end() ? nullptr : found->second.get();
    }

    // True when [pointer, pointer + bytes) lies inside one allocation.
    bool on_card(const void *pointer, std::size_t bytes) const
    {
        const auto address = reinterpret_cast<std::uintptr_t>(pointer);
        // `upper_bound` finds the first block starting after `address`, so the block before it is
        // the only one that can hold it.
        auto found = m_blocks.upper_bound(address);
        if (found == m_blocks.begin())
            return false;
        --found;
        // Measured against the requested size, not the rounded one. Block 0x1000 of 100 bytes:
        // pointer 0x1010 with 80 bytes gives 16 + 80 = 96 ≤ 100 and passes, while 90 bytes gives
        // 106 and fails.
        return address - found->first + bytes <= found->second.bytes;
    }

    DeviceStatus check_copy(void *destination, const void *source, std::size_t bytes, CopyKind kind)
    {
        if (injected(EmulatedOperation::copy))
            return injected_status(EmulatedOperation::copy);
        // Host-to-device checks only the destination and device-to-host only the source; any other
        // kind requires both sides to be on a card.
        const bool to_card = kind != CopyKind::device_to_host;
        const bool from_card = kind != CopyKind::host_to_device;
        if ((to_card && !on_card(destination, bytes)) || (from_card && !on_card(source, bytes)))
            return fail(DeviceErrc::failure, invalid_value);
        return {};
    }

    static void drain(Stream &stream)
    {
        while (!stream.queue.empty()) {
            // The closure is moved out and popped before it runs, so the queue is consistent while
            // the work executes.
            auto work = std::move(stream.queue.front());
            stream.queue.pop_front();
            work();
        }
    }

    // A stream belongs to the card that was current when it was made; a launch
    // needs that card to be current, as on a card.
    Stream *stream_of_current_card(DeviceStream stream)
    {
        Stream *s = find_stream(stream);
        // The null stream has card -1 but is accepted on any current card; a created stream must
        // belong to the current card.
        if (s == nullptr || (stream != nullptr && s->card != m_current))
            return nullptr;
        return s;
    }

    template <class F>
    DeviceStatus emulate_launch(const LaunchShape &shape, DeviceStream stream, const F &functor,
                                std::uint64_t tasks, std::uint64_t first, std::uint64_t count)
    {
        if (injected(EmulatedOperation::launch))
            return injected_status(EmulatedOperation::launch);
        // Shapes with zero blocks, zero threads or more than 1024 threads per block are rejected
        // before the stream is even looked up.
        if (shape.threads == 0 || shape.threads > 1024 || shape.blocks == 0)
            return fail(DeviceErrc::failure, invalid_configuration);
        Stream *s = stream_of_current_card(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        // For example, 128 local bytes × 2048 resident threads = 262144 must not exceed the
        // current card's free bytes. Functors with no kept amplitudes always pass.
        if (LocalBytes<F>::value * m_machine.cards[m_current].resident_threads > m_free[m_current])
            return fail(DeviceErrc::out_of_memory, launch_out_of_local_memory);
        // One task index per launched thread: 4 blocks × 256 threads give 1024 indices, below
        // kParallelTasks, so the pass runs on one thread.
        const auto threads = static_cast<std::int64_t>(shape.blocks) * shape.threads;
        s->queue.push_back([=] {
            // The copy lets `firstprivate` give each OpenMP thread its own functor.
            F f = functor;
#pragma omp parallel for firstprivate(f) if (threads >= kParallelTasks)
            for (std::int64_t g = 0; g < threads; ++g)
                run_task(f, static_cast<std::uint64_t>(g), tasks, first, count);
        });
        return {};
    }

    template <class F>
    DeviceStatus emulate_for_each(DeviceStream stream, std::uint64_t count, const F &functor)
    {
        Stream *s = stream_of_current_card(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        // The functor and count are captured by value when the work is queued, so the caller's
        // functor may change afterwards.
        s->queue.push_back([=] {
#if defined(HEXLUME_HAVE_THRUST)
            if (static_cast<std::int64_t>(count) >= kParallelTasks)
                thrust::for_each(thrust::omp::par, thrust::counting_iterator<std::uint64_t>(0),
                                 thrust::counting_iterator<std::uint64_t>(count), functor);
            else
                thrust::for_each(thrust::cpp::par, thrust::counting_iterator<std::uint64_t>(0),
                                 thrust::counting_iterator<std::uint64_t>(count), functor);
#else
#pragma omp parallel for if (static_cast<std::int64_t>(count) >= kParallelTasks)
            for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i)
                functor(static_cast<std::uint64_t>(i));
#endif
        });
        return {};
    }

    template <class F>
    DeviceStatus emulate_reduce(DeviceStream stream, std::uint64_t count, const F &functor, double &sum)
    {
        // Runs synchronously, unlike launches: the stream is drained first, so the sum sees all
        // earlier queued work and is ready when this returns.
        Stream *s = stream_of_current_card(stream);
        if (s == nullptr)
            return fail(DeviceErrc::failure, invalid_handle);
        // The reduction follows the work queued before it and hands its sum back.
        drain(*s);
#if defined(HEXLUME_HAVE_THRUST)
        if (static_cast<std::int64_t>(count) >= kParallelTasks)
            sum = thrust::transform_reduce(thrust::omp::par, thrust::counting_iterator<std::uint64_t>(0),
                                           thrust::counting_iterator<std::uint64_t>(count), functor, 0.0,
                                           thrust::plus<double>());
        else
            sum = thrust::transform_reduce(thrust::cpp::par, thrust::counting_iterator<std::uint64_t>(0),
                                           thrust::counting_iterator<std::uint64_t>(count), functor, 0.0,
                                           thrust::plus<double>());
#else
        double total = 0.0;
#pragma omp parallel for reduction(+ : total) if (static_cast<std::int64_t>(count) >= kParallelTasks)
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(count); ++i)
            total += functor(static_cast<std::uint64_t>(i));
        sum = total;
#endif
        return {};
    }

    // A copy of the configuration, with `peer` filled in by the constructor when it was empty.
    EmulatedMachine m_machine;
    std::vector<std::uint64_t> m_free;
    std::vector<std::vector<bool>> m_enabled;
    // Host blocks by start address, with their owning card and requested size; freed in the
    // destructor.
    std::map<std::uintptr_t, Block> m_blocks;
    std::map<DeviceStream, std::unique_ptr<Stream>> m_streams;
    Stream m_null{-1, {}};
    // Starts at card 0 even on a machine without cards; the `card_count` checks keep it from being
    // used then.
    int m_current = 0;
    // Set by `fail`, cleared by `get_last_error`.
    DeviceStatus m_last;
    bool m_failing[kOperations] = {};
    std::uint64_t m_successes_left[kOperations] = {};
};

} // namespace

namespace testing {

// The runtime is installed as soon as it is built and uninstalled in the destructor, so
// `device_runtime()` returns the emulation only while this object lives.
EmulatedDevices::EmulatedDevices(const EmulatedMachine &machine) : m_runtime(std::make_unique<Emulation>(machine))
{
    detail::install_emulated_runtime(m_runtime.get());
}

EmulatedDevices::~EmulatedDevices() { detail::install_emulated_runtime(nullptr); }

} // namespace testing

} // namespace QCuda
