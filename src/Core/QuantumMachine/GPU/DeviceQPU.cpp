/*
 * Keeps a state vector of complex amplitudes split into contiguous slices across one or more
 * graphics cards. The constructor counts the cards and maps each runtime ordinal to a registry
 * slot that names the same card in every process. allocate_state claims free slots under the
 * registry lock and chooses cards that can reach each other and have room. It then gives each
 * chosen card a slice, a non-blocking stream and a device table of all slices, and enables peer
 * access between every pair. init_state must succeed before the methods that call require_state.
 * free_device_data and the destructor take contexts and peer links down again.
 */
#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <stdexcept>

#include "Core/QuantumMachine/GPU/GpuRegistry.h"

using QCuda::check_device;
using QCuda::CopyKind;
using QCuda::DeviceErrc;

namespace {

// Bytes per amplitude: free memory divided by this counts whole amplitudes, and amplitude counts
// times this give copy sizes.
constexpr std::uint64_t kAmplitudeBytes = sizeof(QCuda::device_complex);

} // namespace

DeviceQPU::DeviceQPU() : m_runtime(QCuda::device_runtime())
{
    // A machine with no card or no driver is not an error at this point: device_count becomes 0,
    // and require_card throws later, once a state is needed. Any other failure is thrown through
    // check_device.
    const QCuda::DeviceStatus status = m_runtime.device_count(device_count);
    if (status.errc == DeviceErrc::no_device || status.errc == DeviceErrc::no_driver)
        device_count = 0;
    else
        check_device(m_runtime, status);
    // Must follow the count, because the slot map is sized by device_count.
    number_cards();
}

namespace {

// "0000:65:00.0" and "00000000:65:00.0" name the same card.
std::string normalised_bus_id(const std::string &id)
{
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // An id that doesn't parse as four hex fields is returned unchanged, so it still compares as a
    // plain string.
    if (std::sscanf(id.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4)
        return id;
    char text[40];
    // Pads the domain to eight digits and the bus and device to two, so both spellings print
    // alike; 40 bytes fit the widest result of four unsigned values.
    std::snprintf(text, sizeof(text), "%08x:%02x:%02x.%x", domain, bus, device, function);
    return text;
}

} // namespace

void DeviceQPU::number_cards()
{
    // Runtime ordinals follow each process's CUDA_VISIBLE_DEVICES and
    // CUDA_DEVICE_ORDER; registry slots must mean the same card everywhere.
    m_slot_of_card.assign(static_cast<std::size_t>(device_count), 0);
    std::vector<std::string> keys(static_cast<std::size_t>(device_count));
    for (int i = 0; i < device_count; ++i) {
        // Each card starts on its own ordinal, so the early return below leaves an identity map.
        m_slot_of_card[i] = i;
        const QCuda::DeviceStatus status = m_runtime.pci_bus_id(keys[i], i);
        if (!status.ok()) {
            // No key: the ordinals serve, as they would on a machine whose
            // processes all see the same cards.
            m_runtime.get_last_error();
            // The registry then spans only this process's cards.
            m_machine_cards = device_count;
            return;
        }
        keys[i] = normalised_bus_id(keys[i]);
    }
    // Bus ids of the machine's cards, normalised the same way and sorted, so a card's slot is its
    // rank in this list.
    std::vector<std::string> machine = m_runtime.machine_bus_ids();
    for (auto &id : machine)
        id = normalised_bus_id(id);
    std::sort(machine.begin(), machine.end());
    // If any visible card is missing from the machine list, that list can't rank it, so the
    // process falls back to ranking its own cards' ids.
    const bool listed = std::all_of(keys.begin(), keys.end(), [&](const std::string &key) {
        return std::binary_search(machine.begin(), machine.end(), key);
    });
    if (!listed) {
        machine = keys;
        std::sort(machine.begin(), machine.end());
    }
    // lower_bound gives the rank: with machine ids A, B, C and a process that sees only C as
    // ordinal 0, C gets slot 2, the same slot that a process seeing all three gives it.
    for (int i = 0; i < device_count; ++i)
        m_slot_of_card[i] =
            static_cast<int>(std::lower_bound(machine.begin(), machine.end(), keys[i]) - machine.begin());
    m_machine_cards = static_cast<int>(machine.size());
}

DeviceQPU::~DeviceQPU()
{
    // Nothing may escape a destructor; whatever fails here is reclaimed with the
    // process's registry attachment.
    try {
        // Streams and slices go first; the peer links are still disabled even if that step throws.
        free_device_data();
    } catch (const std::exception &) {
    }
    try {
        disable_peer_access();
    } catch (const std::exception &) {
    }
    // Only an attached object can hold slots, taken in allocate_state.
    if (m_attached)
        QCuda::CardRegistry::process().release(m_held_slots);
    m_held_devices.clear();
}

void DeviceQPU::require_card() const
{
    if (device_count <= 0)
        throw std::runtime_error("can't find gpu.");
}

void DeviceQPU::require_state(const char *operation) const
{
    require_card();
    // A failed init_state leaves no slice, or slices without their state or functors.
    if (!m_state_ready)
        throw std::runtime_error(std::string(operation) + ": no state on the cards; init_state has not succeeded");
}

// Both directions must be allowed, because enable_peer_access turns on both for every pair of
// chosen cards.
bool DeviceQPU::reach_each_other(int a, int b)
{
    int forward = 0, backward = 0;
    check_device(m_runtime, m_runtime.can_access_peer(forward, a, b));
    check_device(m_runtime, m_runtime.can_access_peer(backward, b, a));
    return forward != 0 && backward != 0;
}

// Returns indices into devices, not card ids, sorted, for a set of cards that holds the
// amplitudes, or an empty list when no starting card works.
std::vector<std::size_t> DeviceQPU::choose_cards(std::uint64_t amplitudes)
{
    // Whole amplitudes, as the split hands them out.
    std::vector<std::uint64_t> capacity(devices.size(), 0);
    // A card with no more than memory_reserve free gets capacity 0 and is skipped both as a start
    // and as an addition.
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].free > memory_reserve)
            capacity[i] = (devices[i].free - memory_reserve) / kAmplitudeBytes;

    // Greedily from each starting card, adding the later cards that reach every
    // card chosen so far: the first start is the plain split in card order, the
    // later ones find a single card that holds the state alone.
    for (std::size_t start = 0; start < devices.size(); ++start) {
        if (capacity[start] == 0)
            continue;
        std::vector<std::size_t> chosen{start};
        std::uint64_t held = capacity[start];
        // Stops adding cards as soon as held covers the state.
        for (std::size_t j = 0; j < devices.size() && held < amplitudes; ++j) {
            if (j == start || capacity[j] == 0)
                continue;
            const bool reachable = std::all_of(chosen.begin(), chosen.end(), [&](std::size_t c) {
                return reach_each_other(devices[c].id, devices[j].id);
            });
            if (reachable) {
                chosen.push_back(j);
                // Capped at what is still needed: with capacities 6 and 6 for 8 amplitudes, start
                // 0 holds 6 and card 1 adds min(6, 2), so held is 8.
                held += std::min(capacity[j], amplitudes - held);
            }
        }
        if (held >= amplitudes) {
            // Sorted, so the slices are laid out in device order whichever card the search started
            // from.
            std::sort(chosen.begin(), chosen.end());
            return chosen;
        }
    }
    return {};
}

// Returns false for zero amplitudes or when no reachable set of cards has room; throws when there
// is no card or a runtime call fails.
bool DeviceQPU::allocate_state(std::uint64_t amplitudes)
{
    if (amplitudes == 0)
        return false;
    require_card();
    // Cleared before anything can throw, so a failure leaves require_state refusing.
    m_state_ready = false;
    if (!contexts.empty())
        free_device_data();

    QCuda::CardRegistry &registry = QCuda::CardRegistry::process();
    if (!m_attached) {
        // Attached once per object, and the destructor releases slots only when attached.
        registry.attach();
        m_attached = true;
    }
    {
        // Held from the scan to the end of the slice tables.
        QCuda::CardRegistry::Lock lock = registry.lock_with_free_card(m_machine_cards, m_held_slots);

        // Cards whose slot lies beyond the registry's 32 are never used.
        devices.clear();
        // Only cards whose slot the lock allows are measured; devices records their ordinals and
        // their free memory at this moment.
        for (int i = 0; i < device_count; ++i) {
            if (!lock.usable(m_slot_of_card[i], m_held_slots))
                continue;
            check_device(m_runtime, m_runtime.set_device(i));
            DeviceInfo info{i, 0, 0};
            check_device(m_runtime, m_runtime.mem_get_info(info.free, info.total));
            devices.push_back(info);
        }

        const std::vector<std::size_t> chosen = choose_cards(amplitudes);
        // The lock is released by its destructor on return, and no contexts exist.
        if (chosen.empty())
            return false;

        std::uint64_t remaining = amplitudes;
        for (std::size_t position : chosen) {
            if (remaining == 0)
                break;
            const DeviceInfo &info = devices[position];
            // Each card's slot is taken once across calls; m_held_devices records cards that
            // earlier allocations claimed.
            if (std::find(m_held_devices.begin(), m_held_devices.end(), info.id) == m_held_devices.end()) {
                lock.take(m_slot_of_card[info.id], m_held_slots);
                m_held_devices.push_back(info.id);
            }
            check_device(m_runtime, m_runtime.set_device(info.id));
            auto context = std::make_unique<DeviceContext>(m_runtime);
            context->id = info.id;
            // Each slice takes all that its card holds, so earlier cards fill first: 10 amplitudes
            // on cards holding 6 and 6 give counts 6 and 4 at offsets 0 and 6.
            context->count = std::min((info.free - memory_reserve) / kAmplitudeBytes, remaining);
            context->offset = contexts.empty() ? 0 : contexts.back()->offset + contexts.back()->count;
            remaining -= context->count;
            check_device(m_runtime, m_runtime.stream_create_non_blocking(context->stream));
            contexts.push_back(std::move(context));
            DeviceContext &c = *contexts.back();
            c.slice.resize(c.count);
            // The fill is queued on the card's stream; build_slice_tables queues its copy behind
            // it and synchronizes.
            c.slice.fill_zero(c.stream);
        }
        // Needs every context in place, because each table lists all the slices.
        build_slice_tables();
    }
    // Runs after the lock is dropped, since the slots are already taken.
    enable_peer_access();
    return true;
}

// Gives each card a device array with one entry per slice, in slice order, each entry linked to
// the next one in that same card's array.
void DeviceQPU::build_slice_tables()
{
    for (auto &context : contexts) {
        check_device(m_runtime, m_runtime.set_device(context->id));
        context->slice_table.resize(contexts.size());
        QCuda::device_data_ptr *table = context->slice_table.data();
        std::vector<QCuda::device_data_ptr> entries(contexts.size());
        for (std::size_t g = 0; g < contexts.size(); ++g) {
            entries[g].count = contexts[g]->count;
            entries[g].offset = contexts[g]->offset;
            entries[g].data = contexts[g]->slice.data();
            // next points into this card's device table, not into the host entries; the last
            // entry's next is null.
            entries[g].next = g + 1 < contexts.size() ? table + g + 1 : nullptr;
        }
        check_device(m_runtime, m_runtime.memcpy_async(table, entries.data(),
                                                       entries.size() * sizeof(QCuda::device_data_ptr),
                                                       CopyKind::host_to_device, context->stream));
        // The host entries die with this scope.
        check_device(m_runtime, m_runtime.stream_synchronize(context->stream));
    }
}

bool DeviceQPU::init_state(std::uint64_t qubits, const Amplitudes &state)
{
    m_state_ready = false;
    if (!state.empty()) {
        qubits = 0;
        // Finds the largest q with 2^q no more than the length, capped at 63: length 8 stops at 3
        // because 2<<3 is 16; length 6 gives 2, and 4 != 6 throws.
        while ((std::uint64_t{2} << qubits) <= state.size() && qubits < 63)
            ++qubits;
        if (state.size() != std::uint64_t{1} << qubits)
            throw std::runtime_error("DeviceQPU::init_state: the state's length is not a power of two");
    }
    if (qubits >= 64)
        throw std::runtime_error("memory out of range");

    // Same width with slices still allocated: the slices and functors are reused and only zeroed.
    if (qubits == qubits_num && !contexts.empty()) {
        zero_slices();
    } else {
        // A new width discards the functors too, so that they are rebuilt for the new slices.
        functors_ready = false;
        free_device_data();
    }
    if (!functors_ready) {
        qubits_num = qubits;
        // A state of no qubits is the one amplitude 1.
        if (!allocate_state(std::uint64_t{1} << qubits))
            throw std::runtime_error("memory out of range");
    }

    for (auto &context : contexts) {
        check_device(m_runtime, m_runtime.set_device(context->id));
        // Buffers a wide gate has grown stay grown.
        if (context->qubit_buffer.size() < qubit_buffer_size)
            context->qubit_buffer.resize(qubit_buffer_size);
        if (context->matrix_buffer.size() < matrix_buffer_size)
            context->matrix_buffer.resize(matrix_buffer_size);
    }

    if (state.empty()) {
        // On the first card's own stream, after its fill.
        DeviceContext &first = *contexts.front();
        static const QCuda::device_complex one{1.0, 0.0};
        check_device(m_runtime, m_runtime.set_device(first.id));
        check_device(m_runtime, m_runtime.memcpy_async(first.slice.data(), &one, kAmplitudeBytes,
                                                       CopyKind::host_to_device, first.stream));
        check_device(m_runtime, m_runtime.stream_synchronize(first.stream));
        check_device(m_runtime, m_runtime.get_last_error());
    } else {
        // Each card copies its own range, from offset for count amplitudes, on its own stream; all
        // the waits come after, so the copies overlap.
        for (auto &context : contexts) {
            check_device(m_runtime, m_runtime.set_device(context->id));
            check_device(m_runtime, m_runtime.memcpy_async(context->slice.data(), state.data() + context->offset,
                                                           context->count * kAmplitudeBytes,
                                                           CopyKind::host_to_device, context->stream));
        }
        for (auto &context : contexts)
            check_device(m_runtime, m_runtime.stream_synchronize(context->stream));
    }

    // Functors are built only after a fresh allocation; reuse keeps the existing ones.
    if (!functors_ready)
        functors_ready = init_gate_functors();
    m_state_ready = functors_ready;
    return functors_ready;
}

void DeviceQPU::clear_state()
{
    require_state("DeviceQPU::clear_state");
    zero_slices();
}

void DeviceQPU::zero_slices()
{
    for (auto &context : contexts) {
        check_device(m_runtime, m_runtime.set_device(context->id));
        context->slice.fill_zero(context->stream);
    }
    // Every fill is queued before any wait, so the cards zero in parallel.
    for (auto &context : contexts)
        check_device(m_runtime, m_runtime.stream_synchronize(context->stream));
}

void DeviceQPU::free_device_data()
{
    // Every context goes, even when a call fails; the first failure is reported.
    m_state_ready = false;
    // Swapping first leaves contexts empty even if a later step throws.
    std::vector<std::unique_ptr<DeviceContext>> doomed;
    doomed.swap(contexts);
    QCuda::DeviceStatus first_failure;
    for (auto &context : doomed) {
        QCuda::DeviceStatus status = m_runtime.set_device(context->id);
        // A failed set_device skips the stream destroy for that context, and its failure is
        // recorded.
        if (status.ok() && context->stream != nullptr)
            status = m_runtime.stream_destroy(context->stream);
        if (!status.ok() && first_failure.ok())
            first_failure = status;
        try {
            context.reset();
        } catch (const std::exception &) {
        }
    }
    // Thrown only after every context is gone.
    check_device(m_runtime, first_failure);
}

void DeviceQPU::copy_state_to_host(Amplitudes &state)
{
    require_state("DeviceQPU::copy_state_to_host");
    std::uint64_t total = 0;
    for (const auto &context : contexts)
        total += context->count;
    // Sized from the slice counts, and each copy lands at its slice's offset.
    state.assign(total, {});
    for (auto &context : contexts) {
        check_device(m_runtime, m_runtime.set_device(context->id));
        check_device(m_runtime, m_runtime.memcpy_async(state.data() + context->offset, context->slice.data(),
                                                       context->count * kAmplitudeBytes, CopyKind::device_to_host,
                                                       context->stream));
    }
    for (auto &context : contexts)
        check_device(m_runtime, m_runtime.stream_synchronize(context->stream));
}

void DeviceQPU::enable_peer_access()
{
    for (std::size_t j = 0; j < contexts.size(); ++j)
        for (std::size_t k = j + 1; k < contexts.size(); ++k) {
            const int a = contexts[j]->id, b = contexts[k]->id;
            // Pairs are stored as (earlier context, later context) and skipped once recorded, so a
            // later allocation adds only new pairs.
            if (std::find(m_peer_pairs.begin(), m_peer_pairs.end(), std::make_pair(a, b)) != m_peer_pairs.end())
                continue;
            // Each direction is enabled from its own source card.
            for (auto [from, to] : {std::make_pair(a, b), std::make_pair(b, a)}) {
                check_device(m_runtime, m_runtime.set_device(from));
                const QCuda::DeviceStatus status = m_runtime.enable_peer_access(to);
                if (status.errc == DeviceErrc::peer_access_already_enabled)
                    m_runtime.get_last_error();  // not an error here: clear it
                else
                    check_device(m_runtime, status);
            }
            m_peer_pairs.emplace_back(a, b);
        }
}

void DeviceQPU::disable_peer_access()
{
    while (!m_peer_pairs.empty()) {
        const auto [a, b] = m_peer_pairs.back();
        // Popped before its calls, so a throw doesn't leave the pair to be disabled a second time.
        m_peer_pairs.pop_back();
        for (auto [from, to] : {std::make_pair(a, b), std::make_pair(b, a)}) {
            check_device(m_runtime, m_runtime.set_device(from));
            const QCuda::DeviceStatus status = m_runtime.disable_peer_access(to);
            // Access that is already off is cleared from the runtime's last error instead of
            // thrown.
            if (status.errc == DeviceErrc::peer_access_not_enabled)
                m_runtime.get_last_error();
            else
                check_device(m_runtime, status);
        }
    }
}
