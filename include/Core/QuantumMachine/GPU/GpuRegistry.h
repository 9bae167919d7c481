#pragma once

// The "GPU_USED" registry: a named shared-memory region through which the
// processes of one machine share its graphics cards.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Utilities/ForkSafeMutex.h"

namespace QCuda {

/// Slots in the region: cards beyond the 32nd are never used.
constexpr int kRegistrySlots = 32;

/// The region's layout, 224 bytes.
struct GpuRegistry {
    std::int32_t free_count;    ///< cards no process holds
    std::uint8_t initialised;   ///< 1 once the slots were filled from a card count
    std::uint8_t padding[3];
    std::uint64_t process_count;  ///< processes attached
    union {
        pthread_mutex_t mutex;  ///< robust and process-shared, initialised with the region
        unsigned char bytes[80];
    } lock;
    std::int32_t slots[kRegistrySlots];  ///< i while card i is free, -1 while taken or absent
};
static_assert(sizeof(GpuRegistry) == 224, "the region is 224 bytes");
static_assert(offsetof(GpuRegistry, free_count) == 0, "registry layout");
static_assert(offsetof(GpuRegistry, initialised) == 4, "registry layout");
static_assert(offsetof(GpuRegistry, process_count) == 8, "registry layout");
static_assert(offsetof(GpuRegistry, lock) == 16, "registry layout");
static_assert(sizeof(pthread_mutex_t) <= 80, "the mutex fits its 80-byte slot");
static_assert(offsetof(GpuRegistry, slots) == 96, "registry layout");

/// This process's side of the registry. One counted attachment serves every
/// DeviceQPU of the process; each card taken is also held through a lock on a
/// companion file that the kernel drops when the process dies, so the cards of
/// a killed process become free again.
///
/// The region and its companion file belong to one user, whose id ends their
/// names ("GPU_USED.<uid>", "GPU_USED.<uid>.cards"): every attached process
/// holds a shared lock on the companion file, and the last one to detach
/// removes both, so a later process of any user starts afresh.
class CardRegistry {
public:
    /// The registry lock, held while this object lives.
    class Lock {
    public:
        Lock(Lock &&other) noexcept;
        Lock &operator=(Lock &&) = delete;
        ~Lock();

        /// The region as it stands under the lock.
        const GpuRegistry &region() const;
        /// Card `card` is free, or held by `own`.
        bool usable(int card, const std::vector<int> &own) const;
        /// Marks a free card taken by this process and appends it to `held`.
        void take(int card, std::vector<int> &held);

    private:
        friend class CardRegistry;
        explicit Lock(CardRegistry &registry) : m_registry(&registry) {}
        CardRegistry *m_registry;
    };

    /// The process's one registry.
    static CardRegistry &process();

    /// Counts one more user in; the first maps the region (creating it when it
    /// does not exist) and counts the process in. Throws "shared memory
    /// error:MapViewOfFile" or "shared memory error:CreateFileMappingW".
    void attach();
    /// Gives back the cards in `held` (emptied) and counts one user out; the last
    /// counts the process out and unmaps the region, removing it and its
    /// companion file when no other process is attached.
    void release(std::vector<int> &held);

    /// Waits for the lock. The owner-died case is repaired.
    Lock lock();
    /// Waits for the lock at a moment when some card is free (or `own` is not
    /// empty), filling the slots on first use from `card_count`. Throws "no free
    /// graphics card: every card is held by another process" after the wait limit.
    Lock lock_with_free_card(int card_count, const std::vector<int> &own);

    bool attached() const { return m_users > 0; }

    // For tests only: the base of the region's name (with its leading '/') and
    // how long a wait lasts before it fails. Neither may change while attached.
    void set_name_for_testing(const std::string &name);
    void set_wait_limit_for_testing(std::chrono::milliseconds limit);
    const std::string &name() const { return m_name; }
    /// The region's name for this process's user: the base, a dot, the user id.
    std::string region_name() const;

private:
    CardRegistry();
    // A forked child shares the parent's lock-file description, so giving
    // anything back from the child would free the parent's cards: the child
    // starts unattached instead.
    void forget_after_fork();

    void map_region(std::chrono::steady_clock::time_point deadline);
    void unmap_region();
    // With no other process attached, unlinks the region (when `with_region`)
    // and the companion file, each only while its name still leads to the
    // object this process has open; otherwise gives up this process's place.
    void remove_if_alone(bool with_region);
    void acquire(std::chrono::steady_clock::time_point deadline);
    void unlock();
    // Frees the slots of cards whose holder died and recounts free_count.
    void reconcile(int card_count);
    void recount();
    bool held_elsewhere(int card) const;

    // This process's bookkeeping. Held while an attach waits for the region,
    // which a fork cannot wait for: a forked child finds it free unless its
    // forking thread holds it.
    Hexlume::ForkSafeMutex m_guard;
    std::string m_name = "/GPU_USED";
    std::string m_region_name;  // the mapped region's, fixed at attach
    std::chrono::milliseconds m_wait_limit{30000};
    int m_users = 0;
    int m_region_fd = -1;
    int m_cards_fd = -1;
    GpuRegistry *m_region = nullptr;
    bool m_lock_held = false;
    bool m_held_here[kRegistrySlots] = {};
};

} // namespace QCuda
