#pragma once

// Helpers of the graphics-card tests: a registry of their own per test,
// emulated machines, raw reads of the region and forked helper processes.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GpuRegistry.h"

namespace GpuTest {

constexpr std::uint64_t kReserve = 314572800;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

/// A card with room for `amplitudes` amplitudes (plus `extra` bytes) above the reserve.
inline QCuda::EmulatedCard card_with_room(std::uint64_t amplitudes, std::uint64_t extra = 0)
{
    return {kReserve + 16 * amplitudes + extra, 24 * kGiB};
}

inline QCuda::EmulatedCard ample_card() { return {16 * kGiB, 24 * kGiB}; }

inline QCuda::EmulatedMachine machine_of(std::vector<QCuda::EmulatedCard> cards,
                                         std::vector<std::vector<bool>> peer = {})
{
    QCuda::EmulatedMachine machine;
    machine.cards = std::move(cards);
    machine.peer = std::move(peer);
    return machine;
}

/// The 224 bytes of the region, read through the shared-memory file system and
/// decoded at the fixed offsets (not through the library's struct).
struct RawRegion {
    std::size_t size = 0;
    std::int32_t free_count = 0;
    std::uint8_t initialised = 0;
    std::array<std::uint8_t, 3> padding{};
    std::uint64_t process_count = 0;
    std::array<std::int32_t, 32> slots{};
};

/// The region of user `uid` under the base name `name`: "<name>.<uid>".
inline std::string user_region(const std::string &name, uid_t uid = geteuid())
{
    return name + "." + std::to_string(uid);
}

/// Every entry of /dev/shm under the base name `name` (any user's region,
/// companion file or temporary), sorted.
inline std::vector<std::string> leftovers(const std::string &name)
{
    std::vector<std::string> found;
    const std::string prefix = name.substr(1) + ".";
    if (DIR *dir = opendir("/dev/shm")) {
        for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                found.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    return found;
}

/// The region of user `uid` (this process's user by default).
inline RawRegion read_raw_region(const std::string &name, uid_t uid = geteuid())
{
    std::ifstream file("/dev/shm" + user_region(name, uid), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    RawRegion raw;
    raw.size = bytes.size();
    if (bytes.size() != 224)
        return raw;
    std::memcpy(&raw.free_count, bytes.data() + 0, 4);
    std::memcpy(&raw.initialised, bytes.data() + 4, 1);
    std::memcpy(raw.padding.data(), bytes.data() + 5, 3);
    std::memcpy(&raw.process_count, bytes.data() + 8, 8);
    std::memcpy(raw.slots.data(), bytes.data() + 96, 128);
    return raw;
}

/// Each test gets a registry region of its own (tests run in parallel
/// processes) and a short wait limit; both are restored afterwards.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int counter = 0;
        name = "/hexlume_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        registry().set_name_for_testing(name);
        registry().set_wait_limit_for_testing(std::chrono::milliseconds(2000));
    }

    void TearDown() override
    {
        // Whatever a failed test left, of any user.
        for (const std::string &entry : leftovers(name))
            shm_unlink(("/" + entry).c_str());
        registry().set_name_for_testing("/GPU_USED");
        registry().set_wait_limit_for_testing(std::chrono::milliseconds(30000));
    }

    static QCuda::CardRegistry &registry() { return QCuda::CardRegistry::process(); }

    std::string name;
};

/// A pipe a forked child and its parent pass single bytes through.
class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(m_fds), 0); }
    ~Pipe()
    {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    void send(char byte) const { EXPECT_EQ(write(m_fds[1], &byte, 1), 1); }
    /// The next byte, or 0 when none comes within ten seconds (a child that
    /// failed early must not hang the test).
    char receive() const
    {
        pollfd ready{m_fds[0], POLLIN, 0};
        char byte = 0;
        if (poll(&ready, 1, 10000) != 1 || read(m_fds[0], &byte, 1) != 1)
            return 0;
        return byte;
    }

private:
    int m_fds[2] = {-1, -1};
};

/// Runs `body` in a forked child that exits with its return value (99 when it
/// throws). The child touches only the registry, never OpenMP.
inline pid_t fork_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return pid;
}

/// The child's exit status, or 128 + signal when a signal ended it.
inline int wait_child(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace GpuTest
