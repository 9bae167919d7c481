#include "Core/Utilities/ProcessorClaims.h"
#include "Core/Utilities/ByteLock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace Hexlume {

namespace {

// Byte `cpu` of a file that every process of the user opens is write-locked by
// the process whose team holds that processor. The system drops a process's locks
// when it ends, so a process that dies in a call leaves nothing claimed, and the
// file stays empty (a lock needs no bytes). Only the user's own processes may
// open it: a file another user could write would let them keep every team loose.
class Claims {
public:
    std::vector<int> claim(const std::vector<int> &mask, std::size_t first, unsigned count)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_opened_by != getpid()) {
            // First use, or a child forked since: the parent's claims are not its
            // own, and locks through the parent's descriptor would be the parent's.
            if (m_fd >= 0)
                close(m_fd);
            m_fd = m_within_process ? -1 : open_shared(m_name);
            m_opened_by = getpid();
            m_taken.assign(CPU_SETSIZE, false);
        }
        if (!m_within_process && m_fd < 0 && count != mask.size())
            return {};
        std::vector<int> claimed;
        for (std::size_t i = 0; i < mask.size() && claimed.size() < count; ++i) {
            const int cpu = mask[(first + i) % mask.size()];
            if (cpu < 0 || cpu >= CPU_SETSIZE || m_taken[static_cast<std::size_t>(cpu)])
                continue;
            if (shared() && !lock(cpu, F_WRLCK))
                continue;
            m_taken[static_cast<std::size_t>(cpu)] = true;
            claimed.push_back(cpu);
        }
        if (claimed.size() < count) {
            release_held(claimed);
            return {};
        }
        return claimed;
    }

    void release(const std::vector<int> &cpus)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_opened_by == getpid()) // in a forked child the claims are the parent's
            release_held(cpus);
    }

    void share_as(const char *name)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_fd >= 0)
            close(m_fd); // drops every lock this process took through it
        m_fd = -1;
        m_opened_by = 0;
        m_name = name != nullptr ? name : default_name();
        m_within_process = name != nullptr && *name == '\0';
        m_taken.assign(CPU_SETSIZE, false);
    }

private:
    bool shared() const { return !m_within_process && m_fd >= 0; }

    void release_held(const std::vector<int> &cpus)
    {
        for (int cpu : cpus) {
            m_taken[static_cast<std::size_t>(cpu)] = false;
            if (shared())
                lock(cpu, F_UNLCK);
        }
    }

    bool lock(int cpu, short type) const { return set_byte_lock(m_fd, type, cpu); }

    static std::string default_name() { return "/hexlume-held-processors-" + std::to_string(geteuid()); }

    static int open_shared(const std::string &name)
    {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0)
            return -1;
        struct stat status {};
        if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & 0077) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::mutex m_lock;
    std::vector<bool> m_taken = std::vector<bool>(CPU_SETSIZE); ///< by teams of this process
    int m_fd = -1;
    pid_t m_opened_by = 0; ///< the process the file was opened in; 0 before first use
    std::string m_name = default_name();
    bool m_within_process = false;
};

Claims &claims()
{
    static Claims all;
    return all;
}

} // namespace

std::vector<int> claim_processors(const std::vector<int> &mask, std::size_t first, unsigned count)
{
    return claims().claim(mask, first, count);
}

void release_processors(const std::vector<int> &cpus) { claims().release(cpus); }

namespace testing_hooks {
void share_processor_claims_as(const char *name) { claims().share_as(name); }
} // namespace testing_hooks

} // namespace Hexlume
