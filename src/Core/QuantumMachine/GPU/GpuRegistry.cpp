#include "Core/QuantumMachine/GPU/GpuRegistry.h"
#include "Core/Utilities/ByteLock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace QCuda {

namespace {

// Only processes of the user who made the region may attach. A region anyone
// may write would let any local user take or free the cards of everyone else,
// or plant a region of their own under the name. Each user has a region of
// their own, named with their user id; a region under that name that the user
// does not own is refused with the mapping error rather than trusted.
constexpr mode_t kRegionMode = 0600;

// Byte i < 32 of the companion file is write-locked by the holder of card i;
// every attached process holds a read lock on this byte, and the last one to
// detach removes the files under a write lock on it.
constexpr off_t kAttachByte = kRegistrySlots;

const char *const kMapError = "shared memory error:MapViewOfFile";
const char *const kCreateError = "shared memory error:CreateFileMappingW";
const char *const kBusyError = "shared memory error: the GPU_USED lock stayed busy";

// POSIX shared-memory objects live in /dev/shm on Linux; publishing a region
// needs the path to link it into place.
std::string shm_path(const std::string &name) { return "/dev/shm" + name; }

std::string cards_name(const std::string &name) { return name + ".cards"; }

// An existing region or lock file is used only when this user owns it and no
// one else may write it.
bool owned_and_private(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_uid == geteuid() && (status.st_mode & 0077) == 0;
}

// The name still leads to the object open at `fd`: neither removed nor replaced.
bool still_linked(int fd, const std::string &name)
{
    struct stat open_status {};
    struct stat linked_status {};
    return fstat(fd, &open_status) == 0 && stat(shm_path(name).c_str(), &linked_status) == 0 &&
           open_status.st_dev == linked_status.st_dev && open_status.st_ino == linked_status.st_ino;
}

void initialise_mutex(pthread_mutex_t *mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error(kCreateError);
}

// Builds the region under a temporary name, zero-filled with its mutex
// initialised, then links it into place, so that no opener ever sees it unsized
// or its lock uninitialised. Returns a descriptor of the region in place
// (another process's, when it won the race).
int create_published(const std::string &name)
{
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        name + ".new." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = shm_open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error(kCreateError);
    bool built = false;
    if (ftruncate(fd, sizeof(GpuRegistry)) == 0) {
        void *view = mmap(nullptr, sizeof(GpuRegistry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            std::memset(view, 0, sizeof(GpuRegistry));
            try {
                initialise_mutex(&static_cast<GpuRegistry *>(view)->lock.mutex);
                built = true;
            } catch (const std::exception &) {
            }
            munmap(view, sizeof(GpuRegistry));
        }
    }
    // fchmod, unlike the mode given to shm_open, is not narrowed by the umask.
    if (!built || fchmod(fd, kRegionMode) != 0) {
        close(fd);
        shm_unlink(temporary.c_str());
        throw std::runtime_error(kCreateError);
    }
    const int linked = link(shm_path(temporary).c_str(), shm_path(name).c_str());
    const int link_error = errno;
    shm_unlink(temporary.c_str());
    if (linked == 0)
        return fd;
    close(fd);
    if (link_error != EEXIST)
        throw std::runtime_error(kCreateError);
    const int existing = shm_open(name.c_str(), O_RDWR, 0);
    if (existing < 0)
        throw std::runtime_error(kMapError);
    if (!owned_and_private(existing)) {
        close(existing);
        throw std::runtime_error(kMapError);
    }
    return existing;
}

// Opens the companion file, creating it when absent, and takes this process's
// read lock on its attach byte. A last detacher removes the file under the
// write lock: an opener that got the old file finds it unlinked once the lock
// is free, and starts again with a new one.
int open_cards_file(const std::string &name, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kRegionMode);
        if (fd >= 0) {
            fchmod(fd, kRegionMode);
        } else if (errno == EEXIST) {
            fd = shm_open(name.c_str(), O_RDWR, 0);
            if (fd < 0 && errno == ENOENT && std::chrono::steady_clock::now() < deadline)
                continue;  // removed since: create it afresh
        }
        if (fd < 0)
            throw std::runtime_error(kCreateError);
        if (!owned_and_private(fd)) {
            close(fd);
            throw std::runtime_error(kMapError);
        }
        // The write lock is held only for a moment, by a last detacher removing
        // the files or by a lone attacher resetting the region.
        while (!Hexlume::set_byte_lock(fd, F_RDLCK, kAttachByte)) {
            const int error = errno;
            if ((error != EAGAIN && error != EACCES) || std::chrono::steady_clock::now() >= deadline) {
                close(fd);
                throw std::runtime_error(error == EAGAIN || error == EACCES ? kBusyError : kMapError);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (still_linked(fd, name))
            return fd;
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(kBusyError);
    }
}

} // namespace

CardRegistry &CardRegistry::process()
{
    // Never destroyed: a call still running at exit goes on using it.
    static CardRegistry &registry = *new CardRegistry;
    return registry;
}

CardRegistry::CardRegistry()
{
    pthread_atfork(nullptr, nullptr, [] { process().forget_after_fork(); });
}

void CardRegistry::forget_after_fork()
{
    // Closing the child's descriptors leaves the parent's locks in place: they
    // belong to the open file description, which the parent still has open.
    unmap_region();
    m_users = 0;
    m_lock_held = false;
}

void CardRegistry::set_name_for_testing(const std::string &name)
{
    std::lock_guard<Hexlume::ForkSafeMutex> guard(m_guard);
    if (m_users > 0)
        throw std::logic_error("CardRegistry: the name cannot change while attached");
    m_name = name;
}

void CardRegistry::set_wait_limit_for_testing(std::chrono::milliseconds limit) { m_wait_limit = limit; }

std::string CardRegistry::region_name() const { return m_name + "." + std::to_string(geteuid()); }

void CardRegistry::map_region(std::chrono::steady_clock::time_point deadline)
{
    m_region_name = region_name();
    m_cards_fd = open_cards_file(cards_name(m_region_name), deadline);
    try {
        // Opened or created under the companion file's read lock, so no last
        // detacher removes it meanwhile.
        int fd = shm_open(m_region_name.c_str(), O_RDWR, 0);
        if (fd < 0 && errno == ENOENT)
            fd = create_published(m_region_name);
        if (fd < 0)
            throw std::runtime_error(kMapError);
        struct stat status {};
        void *view = MAP_FAILED;
        if (fstat(fd, &status) == 0 && status.st_size == static_cast<off_t>(sizeof(GpuRegistry)) &&
            owned_and_private(fd))
            view = mmap(nullptr, sizeof(GpuRegistry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            close(fd);
            throw std::runtime_error(kMapError);
        }
        m_region_fd = fd;
        m_region = static_cast<GpuRegistry *>(view);
    } catch (...) {
        // A refused region is not this process's to remove; its own companion file is.
        remove_if_alone(false);
        unmap_region();
        throw;
    }
}

void CardRegistry::remove_if_alone(bool with_region)
{
    if (m_cards_fd < 0)
        return;
    if (!Hexlume::set_byte_lock(m_cards_fd, F_WRLCK, kAttachByte)) {
        // Others are attached: this process counts out at once, not when it
        // closes the file.
        Hexlume::set_byte_lock(m_cards_fd, F_UNLCK, kAttachByte);
        return;
    }
    // No other process holds the companion file, and none gets it before this
    // process closes it; an opener waiting meanwhile finds the names gone.
    if (with_region && m_region_fd >= 0 && still_linked(m_region_fd, m_region_name))
        shm_unlink(m_region_name.c_str());
    const std::string cards = cards_name(m_region_name);
    if (still_linked(m_cards_fd, cards))
        shm_unlink(cards.c_str());
}

void CardRegistry::unmap_region()
{
    // Closing the companion file drops every lock this process held on it.
    if (m_region != nullptr)
        munmap(m_region, sizeof(GpuRegistry));
    if (m_region_fd >= 0)
        close(m_region_fd);
    if (m_cards_fd >= 0)
        close(m_cards_fd);
    m_region = nullptr;
    m_region_fd = m_cards_fd = -1;
    std::fill(std::begin(m_held_here), std::end(m_held_here), false);
}

void CardRegistry::acquire(std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const int rc = pthread_mutex_trylock(&m_region->lock.mutex);
        if (rc == 0)
            break;
        if (rc == EOWNERDEAD) {
            // Its holder died mid-update: the fields are recounted by reconcile
            // before anything relies on them.
            pthread_mutex_consistent(&m_region->lock.mutex);
            break;
        }
        if (rc != EBUSY)
            throw std::system_error(rc, std::generic_category(), "shared memory error: the GPU_USED lock");
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(kBusyError);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_lock_held = true;
}

void CardRegistry::unlock()
{
    if (!m_lock_held)
        return;
    m_lock_held = false;
    pthread_mutex_unlock(&m_region->lock.mutex);
}

void CardRegistry::attach()
{
    std::lock_guard<Hexlume::ForkSafeMutex> guard(m_guard);
    if (m_users > 0) {
        ++m_users;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_wait_limit;
    map_region(deadline);
    try {
        acquire(deadline);
        // Alone on the region: whatever it holds is left by processes that are
        // gone, so it starts afresh (the mutex stays as it was made).
        if (Hexlume::set_byte_lock(m_cards_fd, F_WRLCK, kAttachByte)) {
            m_region->free_count = 0;
            m_region->initialised = 0;
            m_region->process_count = 0;
            std::fill(std::begin(m_region->slots), std::end(m_region->slots), 0);
        }
        if (!Hexlume::set_byte_lock(m_cards_fd, F_RDLCK, kAttachByte)) {
            unlock();
            throw std::runtime_error(kMapError);
        }
        m_region->process_count += 1;
        unlock();
    } catch (...) {
        remove_if_alone(true);
        unmap_region();
        throw;
    }
    m_users = 1;
}

void CardRegistry::release(std::vector<int> &held)
{
    std::lock_guard<Hexlume::ForkSafeMutex> guard(m_guard);
    if (m_users == 0) {
        held.clear();
        return;
    }
    const bool last = m_users == 1;
    if (!held.empty() || last) {
        try {
            acquire(std::chrono::steady_clock::now() + m_wait_limit);
            for (int card : held) {
                m_region->slots[card] = card;
                m_held_here[card] = false;
                Hexlume::set_byte_lock(m_cards_fd, F_UNLCK, card);
            }
            if (m_region->initialised != 0)
                recount();
            if (last) {
                if (m_region->process_count > 0)
                    m_region->process_count -= 1;
                // Under the lock, so that of processes detaching at once the
                // last to get it finds the others gone.
                remove_if_alone(true);
            }
            unlock();
        } catch (const std::exception &) {
            // The lock stayed busy: the cards' companion locks, dropped below or at
            // exit, let the next process reclaim them.
            for (int card : held) {
                m_held_here[card] = false;
                Hexlume::set_byte_lock(m_cards_fd, F_UNLCK, card);
            }
            if (last)
                remove_if_alone(true);
        }
    }
    held.clear();
    if (--m_users == 0)
        unmap_region();
}

bool CardRegistry::held_elsewhere(int card) const
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = card;
    probe.l_len = 1;
    if (fcntl(m_cards_fd, F_OFD_GETLK, &probe) != 0)
        return true;
    return probe.l_type != F_UNLCK;
}

void CardRegistry::reconcile(int card_count)
{
    const int cards = std::min(card_count, kRegistrySlots);
    for (int i = 0; i < cards; ++i)
        if (m_region->slots[i] < 0 && !m_held_here[i] && !held_elsewhere(i))
            m_region->slots[i] = i;
    recount();
}

void CardRegistry::recount()
{
    m_region->free_count = static_cast<std::int32_t>(
        std::count_if(std::begin(m_region->slots), std::end(m_region->slots), [](int s) { return s >= 0; }));
}

CardRegistry::Lock CardRegistry::lock()
{
    if (m_region == nullptr)
        throw std::logic_error("CardRegistry: not attached");
    acquire(std::chrono::steady_clock::now() + m_wait_limit);
    return Lock(*this);
}

CardRegistry::Lock CardRegistry::lock_with_free_card(int card_count, const std::vector<int> &own)
{
    if (m_region == nullptr)
        throw std::logic_error("CardRegistry: not attached");
    const auto deadline = std::chrono::steady_clock::now() + m_wait_limit;
    const int cards = std::min(card_count, kRegistrySlots);
    for (;;) {
        acquire(deadline);
        Lock lock(*this);
        if (m_region->initialised == 0) {
            for (int i = 0; i < kRegistrySlots; ++i)
                m_region->slots[i] = i < cards ? i : -1;
            m_region->free_count = cards;
            m_region->initialised = 1;
        } else {
            reconcile(cards);
        }
        if (m_region->free_count > 0 || !own.empty())
            return lock;
        // The lock is given back before the wait, at the end of this scope.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("no free graphics card: every card is held by another process");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

CardRegistry::Lock::Lock(Lock &&other) noexcept : m_registry(other.m_registry) { other.m_registry = nullptr; }

CardRegistry::Lock::~Lock()
{
    if (m_registry != nullptr)
        m_registry->unlock();
}

const GpuRegistry &CardRegistry::Lock::region() const { return *m_registry->m_region; }

bool CardRegistry::Lock::usable(int card, const std::vector<int> &own) const
{
    if (card < 0 || card >= kRegistrySlots)
        return false;
    return m_registry->m_region->slots[card] >= 0 || std::find(own.begin(), own.end(), card) != own.end();
}

void CardRegistry::Lock::take(int card, std::vector<int> &held)
{
    CardRegistry &r = *m_registry;
    if (!Hexlume::set_byte_lock(r.m_cards_fd, F_WRLCK, card))
        throw std::runtime_error("shared memory error: card " + std::to_string(card) + " is held elsewhere");
    r.m_region->slots[card] = -1;
    r.m_region->free_count -= 1;
    r.m_held_here[card] = true;
    held.push_back(card);
}

} // namespace QCuda
