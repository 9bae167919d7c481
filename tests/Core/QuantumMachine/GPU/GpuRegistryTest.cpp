#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GpuRegistry.h"
#include "GpuTestSupport.h"
#include "Support/TestSupport.h"

namespace {

using GpuTest::fork_child;
using GpuTest::machine_of;
using GpuTest::Pipe;
using GpuTest::read_raw_region;
using GpuTest::wait_child;
using QCuda::CardRegistry;

class GpuRegistry : public GpuTest::RegistryTest {};

// A child that attaches, takes `take` free cards of `cards`, reports each one
// through `report`, and holds them until `go` says so.
int hold_cards(int cards, int take, const Pipe &report, const Pipe &go)
{
    CardRegistry &registry = CardRegistry::process();
    registry.attach();
    std::vector<int> held;
    {
        CardRegistry::Lock lock = registry.lock_with_free_card(cards, {});
        for (int card = 0; card < cards && static_cast<int>(held.size()) < take; ++card)
            if (lock.usable(card, {}))
                lock.take(card, held);
    }
    for (int card : held)
        report.send(static_cast<char>('0' + card));
    report.send('.');
    go.receive();
    registry.release(held);
    return 0;
}

std::vector<int> received_cards(const Pipe &report)
{
    std::vector<int> cards;
    for (char byte = report.receive(); byte != '.' && byte != 0; byte = report.receive())
        cards.push_back(byte - '0');
    return cards;
}

TEST_F(GpuRegistry, RegionBytesMatchTheLayoutAndOnlyItsOwnerMayAttach)
{
    QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card(), GpuTest::ample_card()}));
    {
        DeviceQPU qpu;
        qpu.init_state(4, {});

        const GpuTest::RawRegion raw = read_raw_region(name);
        ASSERT_EQ(raw.size, 224u);
        EXPECT_EQ(raw.free_count, 1);
        EXPECT_EQ(raw.initialised, 1);
        EXPECT_EQ(raw.padding, (std::array<std::uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(raw.process_count, 1u);
        EXPECT_EQ(raw.slots[0], -1);
        EXPECT_EQ(raw.slots[1], 1);
        for (int i = 2; i < 32; ++i)
            EXPECT_EQ(raw.slots[i], -1) << i;

        // The region and its companion file carry the user id and only the user may use them.
        const std::string region = GpuTest::user_region(name);
        EXPECT_EQ(registry().region_name(), region);
        for (const std::string &object : {region, region + ".cards"}) {
            struct stat status {};
            ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &status), 0) << object;
            EXPECT_EQ(status.st_mode & 0777, 0600u) << object;
            EXPECT_EQ(status.st_uid, geteuid()) << object;
        }

        // Built under a temporary name and linked into place: nothing else is left behind.
        EXPECT_EQ(GpuTest::leftovers(name), (std::vector<std::string>{region.substr(1), region.substr(1) + ".cards"}));
    }
    // The last process to detach removes both.
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
    EXPECT_FALSE(registry().attached());
}

TEST_F(GpuRegistry, AnObjectOfTheWrongSizeIsRefusedBeforeMapping)
{
    const std::string region = GpuTest::user_region(name);
    const int fd = shm_open(region.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    TestSupport::expect_failure<std::runtime_error>([&] { registry().attach(); },
                                                    "shared memory error:MapViewOfFile");
    EXPECT_FALSE(registry().attached());
    // The refused object stays; the companion file made for the attempt does not.
    EXPECT_EQ(GpuTest::leftovers(name), (std::vector<std::string>{region.substr(1)}));
}

// A region or lock file that others may write could be anyone's: it is not used.
TEST_F(GpuRegistry, ARegionOthersMayWriteIsRefused)
{
    const std::string region = GpuTest::user_region(name);
    for (const std::string &object : {region, region + ".cards"}) {
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, object == region ? 224 : 64), 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
        TestSupport::expect_failure<std::runtime_error>([&] { registry().attach(); },
                                                        "shared memory error:MapViewOfFile");
        EXPECT_FALSE(registry().attached());
        EXPECT_EQ(GpuTest::leftovers(name), (std::vector<std::string>{object.substr(1)}));
        shm_unlink(object.c_str());
    }
}

TEST_F(GpuRegistry, ForkedProcessesTakeDisjointCardsAndTheCountsAddUp)
{
    for (int processes : {2, 3}) {
        SCOPED_TRACE(processes);
        constexpr int kCards = 3;
        Pipe report, go;
        std::vector<pid_t> children;
        std::vector<int> taken;
        for (int p = 0; p < processes; ++p) {
            children.push_back(fork_child([&] { return hold_cards(kCards, 1, report, go); }));
            // One at a time, so each child's report is whole.
            for (int card : received_cards(report))
                taken.push_back(card);
        }
        ASSERT_EQ(static_cast<int>(taken.size()), processes);
        EXPECT_EQ(std::set<int>(taken.begin(), taken.end()).size(), taken.size());

        GpuTest::RawRegion raw = read_raw_region(name);
        EXPECT_EQ(raw.free_count, kCards - processes);
        EXPECT_EQ(raw.process_count, static_cast<std::uint64_t>(processes));
        for (int card = 0; card < kCards; ++card) {
            const bool held = std::count(taken.begin(), taken.end(), card) > 0;
            EXPECT_EQ(raw.slots[card], held ? -1 : card) << card;
        }

        for (std::size_t p = 0; p < children.size(); ++p)
            go.send('x');
        for (pid_t child : children)
            EXPECT_EQ(wait_child(child), 0);
        // The last of them removed the region.
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
    }
}

TEST_F(GpuRegistry, CardsOfAHolderKilledWithSigkillBecomeFree)
{
    // Alone afterwards, the next process resets the stale region; with another
    // process still attached, it reclaims the dead holder's cards instead.
    for (bool bystander : {false, true}) {
        SCOPED_TRACE(bystander);
        Pipe report, go, bystander_report, bystander_go;
        pid_t other = -1;
        if (bystander) {
            other = fork_child([&] { return hold_cards(2, 0, bystander_report, bystander_go); });
            EXPECT_TRUE(received_cards(bystander_report).empty());
        }
        const pid_t child = fork_child([&] { return hold_cards(2, 2, report, go); });
        EXPECT_EQ(received_cards(report), (std::vector<int>{0, 1}));
        kill(child, SIGKILL);
        EXPECT_EQ(wait_child(child), 128 + SIGKILL);

        // The dead process still reads as holding both cards and as attached.
        GpuTest::RawRegion raw = read_raw_region(name);
        EXPECT_EQ(raw.free_count, 0);
        EXPECT_EQ(raw.process_count, bystander ? 2u : 1u);

        QCuda::testing::EmulatedDevices devices(
            machine_of({GpuTest::card_with_room(512), GpuTest::card_with_room(512)}));
        {
            DeviceQPU qpu;
            qpu.init_state(10, {});  // needs both cards
            EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0, 1}));
            raw = read_raw_region(name);
            EXPECT_EQ(raw.free_count, 0);
            EXPECT_EQ(raw.slots[0], -1);
            EXPECT_EQ(raw.slots[1], -1);
            if (!bystander) {
                EXPECT_EQ(raw.process_count, 1u);
            }
        }
        if (bystander) {
            EXPECT_EQ(read_raw_region(name).free_count, 2);
            bystander_go.send('x');
            EXPECT_EQ(wait_child(other), 0);
        }
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
    }
}

// Attaches racing last detaches: every round of every process may create the
// region or remove it. A process working on a region already unlinked would
// take cards that another process holds through the new one; a count of
// holders per card, kept outside the registry, catches that.
TEST_F(GpuRegistry, RacingAttachesAndLastDetachesNeverShareACardNorLeaveFiles)
{
    constexpr int kProcesses = 4;
    constexpr int kRounds = 300;
    // One card per process: no process ever waits for a card.
    constexpr int kCards = kProcesses;
    void *shared = mmap(nullptr, sizeof(std::atomic<int>) * kCards, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto *holders = new (shared) std::atomic<int>[kCards]();
    registry().set_wait_limit_for_testing(std::chrono::milliseconds(30000));

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(fork_child([&] {
            for (int round = 0; round < kRounds; ++round) {
                registry().attach();
                std::vector<int> held;
                {
                    CardRegistry::Lock lock = registry().lock_with_free_card(kCards, {});
                    for (int card = 0; card < kCards && held.empty(); ++card)
                        if (lock.usable(card, {}))
                            lock.take(card, held);
                }
                if (held.size() != 1)
                    return 2;
                if (holders[held[0]].fetch_add(1) != 0)
                    return 3;
                holders[held[0]].fetch_sub(1);
                registry().release(held);
            }
            return 0;
        }));
    for (pid_t child : children)
        EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
    munmap(shared, sizeof(std::atomic<int>) * kCards);
}

// The test plays a last detacher caught between its write lock and its
// unlinks, while an attacher has already opened the companion file: once the
// lock is free, the attacher must not settle on the unlinked file.
TEST_F(GpuRegistry, AnAttacherThatOpenedTheFilesOfALastDetacherStartsAfresh)
{
    const std::string region = GpuTest::user_region(name);
    const std::string cards = region + ".cards";
    registry().set_wait_limit_for_testing(std::chrono::milliseconds(30000));
    // Files left as a last detacher finds them.
    Pipe left, never;
    const pid_t leaver = fork_child([&] { return hold_cards(1, 0, left, never); });
    EXPECT_TRUE(received_cards(left).empty());
    kill(leaver, SIGKILL);
    EXPECT_EQ(wait_child(leaver), 128 + SIGKILL);

    // Forked before the test opens the file, so that only its own opening shows.
    Pipe start, report, go;
    const pid_t attacher = fork_child([&] {
        start.receive();
        return hold_cards(1, 1, report, go);
    });
    const int detacher = shm_open(cards.c_str(), O_RDWR, 0);
    ASSERT_GE(detacher, 0);
    struct flock attach_byte {};
    attach_byte.l_type = F_WRLCK;
    attach_byte.l_whence = SEEK_SET;
    attach_byte.l_start = QCuda::kRegistrySlots;
    attach_byte.l_len = 1;
    ASSERT_EQ(fcntl(detacher, F_OFD_SETLK, &attach_byte), 0);
    start.send('x');

    // Waits until the attacher has the old companion file open.
    const std::string held_path = "/dev/shm" + cards;
    bool opened = false;
    for (int poll = 0; poll < 10000 && !opened; ++poll) {
        for (int fd = 0; fd < 64 && !opened; ++fd) {
            char target[512] = {};
            const std::string link = "/proc/" + std::to_string(attacher) + "/fd/" + std::to_string(fd);
            opened = readlink(link.c_str(), target, sizeof(target) - 1) > 0 && held_path == target;
        }
        if (!opened)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(shm_unlink(region.c_str()), 0);
    EXPECT_EQ(shm_unlink(cards.c_str()), 0);
    close(detacher);

    // It made new files and works on them.
    EXPECT_EQ(received_cards(report), (std::vector<int>{0}));
    EXPECT_EQ(GpuTest::leftovers(name), (std::vector<std::string>{region.substr(1), cards.substr(1)}));
    const GpuTest::RawRegion raw = read_raw_region(name);
    EXPECT_EQ(raw.process_count, 1u);
    EXPECT_EQ(raw.slots[0], -1);
    go.send('x');
    EXPECT_EQ(wait_child(attacher), 0);
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
}

TEST_F(GpuRegistry, ALockHeldByAKilledProcessIsUsableAgain)
{
    Pipe report, go;
    const pid_t child = fork_child([&] {
        registry().attach();
        CardRegistry::Lock lock = registry().lock();
        report.send('L');
        go.receive();
        return 0;
    });
    ASSERT_EQ(report.receive(), 'L');
    kill(child, SIGKILL);
    EXPECT_EQ(wait_child(child), 128 + SIGKILL);

    registry().set_wait_limit_for_testing(std::chrono::milliseconds(500));
    QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card()}));
    {
        DeviceQPU qpu;
        EXPECT_TRUE(qpu.init_state(3, {}));
        EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0}));
    }
    // Made consistent: the lock keeps working.
    registry().attach();
    { CardRegistry::Lock lock = registry().lock(); }
    std::vector<int> none;
    registry().release(none);
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
}

TEST_F(GpuRegistry, EveryCardHeldElsewhereEndsInAClearErrorAfterTheBoundedWait)
{
    Pipe report, go;
    const pid_t child = fork_child([&] { return hold_cards(1, 1, report, go); });
    EXPECT_EQ(received_cards(report), (std::vector<int>{0}));

    registry().set_wait_limit_for_testing(std::chrono::milliseconds(150));
    QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card()}));
    {
        DeviceQPU qpu;
        const auto start = std::chrono::steady_clock::now();
        TestSupport::expect_failure<std::runtime_error>(
            [&] { qpu.init_state(3, {}); }, "no free graphics card: every card is held by another process");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
        EXPECT_TRUE(qpu.held_devices().empty());
        // The registry is not left locked.
        CardRegistry::Lock lock = registry().lock();
        EXPECT_EQ(lock.region().free_count, 0);
    }
    EXPECT_EQ(read_raw_region(name).process_count, 1u);
    go.send('x');
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
}

TEST_F(GpuRegistry, NoCardMeansCantFindGpuWithoutTouchingTheRegistry)
{
    QCuda::EmulatedMachine no_driver;
    no_driver.no_driver = true;
    for (const QCuda::EmulatedMachine &machine : {machine_of({}), no_driver}) {
        QCuda::testing::EmulatedDevices devices(machine);
        DeviceQPU qpu;
        EXPECT_EQ(qpu.device_count, 0);
        TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(2, {}); }, "can't find gpu.");
        TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(0, {}); }, "can't find gpu.");
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
    }
}

TEST_F(GpuRegistry, AttachingLeavesEverySignalHandlerAsItWas)
{
    const int signals[] = {SIGINT, SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTERM};
    // An interpreter has its own SIGINT handler; it must survive.
    struct sigaction own {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    struct sigaction saved_int {};
    ASSERT_EQ(sigaction(SIGINT, &own, &saved_int), 0);

    std::vector<struct sigaction> before(std::size(signals));
    for (std::size_t i = 0; i < std::size(signals); ++i)
        sigaction(signals[i], nullptr, &before[i]);
    {
        QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card()}));
        DeviceQPU qpu;
        qpu.init_state(2, {});
        for (std::size_t i = 0; i < std::size(signals); ++i) {
            struct sigaction now {};
            sigaction(signals[i], nullptr, &now);
            EXPECT_EQ(now.sa_handler, before[i].sa_handler) << signals[i];
            EXPECT_EQ(now.sa_flags, before[i].sa_flags) << signals[i];
        }
    }
    sigaction(SIGINT, &saved_int, nullptr);
}

TEST_F(GpuRegistry, OneCountedAttachmentPerProcessAndEachStateGivesBackOnlyItsCards)
{
    QCuda::testing::EmulatedDevices devices(
        machine_of({GpuTest::card_with_room(64), GpuTest::card_with_room(64), GpuTest::card_with_room(64)}));
    auto first = std::make_unique<DeviceQPU>();
    auto second = std::make_unique<DeviceQPU>();
    first->init_state(6, {});   // one card
    second->init_state(7, {});  // two cards
    EXPECT_EQ(first->held_devices(), (std::vector<int>{0}));
    EXPECT_EQ(second->held_devices(), (std::vector<int>{1, 2}));
    GpuTest::RawRegion raw = read_raw_region(name);
    EXPECT_EQ(raw.process_count, 1u);
    EXPECT_EQ(raw.free_count, 0);

    // A re-allocation reuses the object's own cards.
    first->init_state(5, {});
    EXPECT_EQ(first->held_devices(), (std::vector<int>{0}));
    EXPECT_EQ(first->contexts.size(), 1u);

    second.reset();
    raw = read_raw_region(name);
    EXPECT_EQ(raw.process_count, 1u);
    EXPECT_EQ(raw.free_count, 2);
    EXPECT_EQ(raw.slots[0], -1);
    EXPECT_EQ(raw.slots[1], 1);
    EXPECT_EQ(raw.slots[2], 2);
    EXPECT_EQ(devices.runtime().allocated_bytes(1), 0u);

    first.reset();
    EXPECT_TRUE(GpuTest::leftovers(name).empty());
    EXPECT_FALSE(registry().attached());
}

TEST_F(GpuRegistry, AForkedChildStartsUnattachedAndLeavesTheParentsCardsAlone)
{
    QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::card_with_room(64), GpuTest::card_with_room(64)}));
    DeviceQPU qpu;
    qpu.init_state(6, {});
    ASSERT_EQ(qpu.held_devices(), (std::vector<int>{0}));

    Pipe report, go;
    const pid_t child = fork_child([&] {
        if (registry().attached())
            return 1;
        return hold_cards(2, 1, report, go);
    });
    EXPECT_EQ(received_cards(report), (std::vector<int>{1}));
    EXPECT_EQ(read_raw_region(name).process_count, 2u);
    go.send('x');
    EXPECT_EQ(wait_child(child), 0);

    const GpuTest::RawRegion raw = read_raw_region(name);
    EXPECT_EQ(raw.process_count, 1u);
    EXPECT_EQ(raw.slots[0], -1);
    EXPECT_EQ(raw.slots[1], 1);
    // The parent's card is still locked as its own: another process cannot reclaim it.
    const pid_t other = fork_child([&] {
        registry().attach();
        CardRegistry::Lock lock = registry().lock_with_free_card(2, {});
        return lock.usable(0, {}) ? 1 : 0;
    });
    EXPECT_EQ(wait_child(other), 0);
    EXPECT_EQ(read_raw_region(name).slots[0], -1);
}

/// Whether this process maps the registry region `region` (its full name).
bool maps_region(const std::string &region)
{
    std::ifstream maps("/proc/self/maps");
    const std::string path = "/dev/shm" + region;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            return true;
    return false;
}

TEST_F(GpuRegistry, AChildForkedWhileAnotherThreadWaitsToAttachIsNotLockedOut)
{
    // Another process holds the registry's lock until the end.
    Pipe report, go;
    const pid_t holder = fork_child([&] {
        alarm(120);
        registry().attach();
        CardRegistry::Lock lock = registry().lock();
        report.send('L');
        while (go.receive() == 0) {
        }
        return 0;
    });
    ASSERT_EQ(report.receive(), 'L');
    // A thread of this process waits for it inside attach, holding the
    // process's own bookkeeping lock all the while.
    registry().set_wait_limit_for_testing(std::chrono::milliseconds(100000));
    std::atomic<bool> attached{false};
    std::thread waiting([&] {
        try {
            registry().attach();
            attached.store(true);
            std::vector<int> none;
            registry().release(none);
        } catch (const std::exception &) {
        }
    });
    // Mapped: the thread is in attach, and stays there until the holder lets go.
    while (!maps_region(registry().region_name()))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t child = fork_child([&] {
        alarm(20);
        registry().set_wait_limit_for_testing(std::chrono::milliseconds(50));
        try {
            registry().attach(); // waits for the holder, then gives up
        } catch (const std::runtime_error &) {
            return registry().attached() ? 1 : 0;
        }
        return 2;
    });
    EXPECT_EQ(wait_child(child), 0) << "128 + 14: the child hung until its alarm";
    go.send('x');
    EXPECT_EQ(wait_child(holder), 0);
    waiting.join();
    EXPECT_TRUE(attached.load());
}

TEST_F(GpuRegistry, SlotsNumberTheMachinesCardsByPciBusIdWhateverCardsAProcessSees)
{
    // Three cards on the machine; this process sees the third and the first, in
    // that order (as with CUDA_VISIBLE_DEVICES=2,0).
    QCuda::EmulatedMachine machine = machine_of({GpuTest::card_with_room(64), GpuTest::card_with_room(64)});
    machine.cards[0].bus_id = "00000000:83:00.0";
    machine.cards[1].bus_id = "0000:01:00.0";
    machine.machine_bus_ids = {"0000:41:00.0", "0000:83:00.0", "0000:01:00.0"};
    {
        QCuda::testing::EmulatedDevices devices(machine);
        DeviceQPU qpu;
        EXPECT_EQ(qpu.slot_of_card(), (std::vector<int>{2, 0}));
        qpu.init_state(6, {});
        EXPECT_EQ(qpu.held_devices(), (std::vector<int>{0}));
        const GpuTest::RawRegion raw = read_raw_region(name);
        EXPECT_EQ(raw.free_count, 2);
        EXPECT_EQ(raw.slots[0], 0);
        EXPECT_EQ(raw.slots[1], 1);
        EXPECT_EQ(raw.slots[2], -1);
    }
    // Without the machine's list, the cards it sees are numbered by bus id.
    machine.machine_bus_ids.clear();
    QCuda::testing::EmulatedDevices devices(machine);
    DeviceQPU qpu;
    EXPECT_EQ(qpu.slot_of_card(), (std::vector<int>{1, 0}));
}

TEST_F(GpuRegistry, AtMostThirtyTwoCardsAreUsed)
{
    std::vector<QCuda::EmulatedCard> cards(40, GpuTest::card_with_room(1));
    QCuda::testing::EmulatedDevices devices(machine_of(cards));
    DeviceQPU qpu;
    EXPECT_EQ(qpu.device_count, 40);
    // 32 amplitudes fit on the cards of the 32 slots; 64 would need the cards beyond them.
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(6, {}); }, "memory out of range");
    EXPECT_TRUE(qpu.init_state(5, {}));
    EXPECT_EQ(qpu.contexts.size(), 32u);
    EXPECT_EQ(qpu.held_devices().size(), 32u);
    const GpuTest::RawRegion raw = read_raw_region(name);
    EXPECT_EQ(raw.free_count, 0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(raw.slots[i], -1);
}

// Processes of two users: children that switch to another user id, which only
// a test running as root can make.
class GpuRegistryTwoUsers : public GpuRegistry {
protected:
    void SetUp() override
    {
        GpuRegistry::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "switching to another user needs root";
    }
};

constexpr uid_t kOtherUser = 65534;

// Runs `body` in a forked child that first becomes user `uid` (its group too).
pid_t fork_as(uid_t uid, const std::function<int()> &body)
{
    return fork_child([&] {
        if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            return 98;
        return body();
    });
}

// A run on the emulated cards: H on qubit 0 of a two-qubit state, against the
// amplitudes worked out by hand. Reports the cards held and holds them until
// `go` says so; exits with 2 when the amplitudes are wrong.
int run_and_hold(const Pipe &report, const Pipe &go)
{
    using Amplitudes = DeviceQPU::Amplitudes;
    const Amplitudes start = {{0.5, 0}, {0, 0.5}, {-0.5, 0}, {0.5, 0}};
    const double s = 1 / std::sqrt(2.0);
    const Amplitudes expected = {s * (start[0] + start[1]), s * (start[0] - start[1]), s * (start[2] + start[3]),
                                 s * (start[2] - start[3])};
    DeviceQPU qpu;
    qpu.init_state(0, start);
    qpu.apply_gate(Hexlume::HADAMARD_GATE, {s, s, s, -s}, {0}, 1, false);
    Amplitudes state;
    qpu.copy_state_to_host(state);
    bool right = state.size() == expected.size();
    for (std::size_t i = 0; right && i < state.size(); ++i)
        right = std::abs(state[i] - expected[i]) < 1e-12;
    for (int card : qpu.held_devices())
        report.send(static_cast<char>('0' + card));
    report.send('.');
    go.receive();
    return right ? 0 : 2;
}

// The region and companion file of `user` exist, are theirs alone, and count one process holding card 0.
void expect_region_of(const std::string &name, uid_t user)
{
    const std::string region = GpuTest::user_region(name, user);
    for (const std::string &object : {region, region + ".cards"}) {
        struct stat status {};
        ASSERT_EQ(stat(("/dev/shm" + object).c_str(), &status), 0) << object;
        EXPECT_EQ(status.st_uid, user) << object;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << object;
    }
    const GpuTest::RawRegion raw = read_raw_region(name, user);
    EXPECT_EQ(raw.process_count, 1u);
    EXPECT_EQ(raw.slots[0], -1);
}

TEST_F(GpuRegistryTwoUsers, EachUsersProcessGetsCardsOneAfterTheOtherAndAtOnce)
{
    const uid_t users[] = {geteuid(), kOtherUser};
    for (bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "at once" : "one after the other");
        QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card()}));
        Pipe report[2], go[2];
        pid_t children[2];
        for (int u = 0; u < 2; ++u) {
            SCOPED_TRACE(users[u]);
            children[u] = fork_as(users[u], [&] { return run_and_hold(report[u], go[u]); });
            EXPECT_EQ(received_cards(report[u]), (std::vector<int>{0}));
            expect_region_of(name, users[u]);
            if (!at_once) {
                go[u].send('x');
                EXPECT_EQ(wait_child(children[u]), 0);
                EXPECT_TRUE(GpuTest::leftovers(name).empty());
            }
        }
        if (at_once) {
            for (int u = 0; u < 2; ++u)
                go[u].send('x');
            for (int u = 0; u < 2; ++u)
                EXPECT_EQ(wait_child(children[u]), 0) << users[u];
        }
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
    }
}

TEST_F(GpuRegistryTwoUsers, ARegionLeftByAKilledHolderIsReclaimedByItsUsersNextProcess)
{
    for (uid_t user : {geteuid(), kOtherUser}) {
        SCOPED_TRACE(user);
        QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card(), GpuTest::ample_card()}));
        Pipe report, go;
        const pid_t holder = fork_as(user, [&] { return hold_cards(2, 2, report, go); });
        EXPECT_EQ(received_cards(report), (std::vector<int>{0, 1}));
        kill(holder, SIGKILL);
        EXPECT_EQ(wait_child(holder), 128 + SIGKILL);
        // Left behind, still reading as attached and holding both cards.
        GpuTest::RawRegion raw = read_raw_region(name, user);
        EXPECT_EQ(raw.process_count, 1u);
        EXPECT_EQ(raw.free_count, 0);

        Pipe next_report, next_go;
        const pid_t next = fork_as(user, [&] { return hold_cards(2, 2, next_report, next_go); });
        EXPECT_EQ(received_cards(next_report), (std::vector<int>{0, 1}));
        raw = read_raw_region(name, user);
        EXPECT_EQ(raw.process_count, 1u);
        EXPECT_EQ(raw.free_count, 0);
        next_go.send('x');
        EXPECT_EQ(wait_child(next), 0);
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
    }
}

TEST_F(GpuRegistryTwoUsers, ARegionPlantedByAnotherUserUnderThisUsersNameIsRefused)
{
    struct Case {
        const char *what;
        uid_t planter;
        uid_t victim;
        std::string planted;   // the planted object's name after the base
        std::string expected;  // the victim's error, empty when it attaches
    };
    const uid_t root = geteuid();
    const std::string own = std::to_string(root);
    const std::string other = std::to_string(kOtherUser);
    const std::vector<Case> cases = {
        {"region of root, planted by the other user", kOtherUser, root, "." + own,
         "shared memory error:MapViewOfFile"},
        {"companion file of root, planted by the other user", kOtherUser, root, "." + own + ".cards",
         "shared memory error:MapViewOfFile"},
        {"region of the other user, planted by root", root, kOtherUser, "." + other,
         "shared memory error:MapViewOfFile"},
        {"companion file of the other user, planted by root", root, kOtherUser, "." + other + ".cards",
         "shared memory error:CreateFileMappingW"},
        // The bare name is no one's region: planting it stops no one.
        {"bare name, planted by the other user", kOtherUser, root, "", ""},
        {"bare name, planted by root", root, kOtherUser, "", ""},
    };
    QCuda::testing::EmulatedDevices devices(machine_of({GpuTest::ample_card()}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string planted = name + c.planted;
        const pid_t planter = fork_as(c.planter, [&] {
            const int fd = shm_open(planted.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || ftruncate(fd, sizeof(QCuda::GpuRegistry)) != 0)
                return 1;
            close(fd);
            return 0;
        });
        ASSERT_EQ(wait_child(planter), 0);

        const pid_t victim = fork_as(c.victim, [&] {
            try {
                registry().attach();
            } catch (const std::runtime_error &e) {
                return !registry().attached() && e.what() == c.expected ? 0 : 1;
            }
            std::vector<int> none;
            registry().release(none);
            return c.expected.empty() ? 0 : 1;
        });
        EXPECT_EQ(wait_child(victim), 0);
        // Only the planted object stays.
        EXPECT_EQ(GpuTest::leftovers(name),
                  c.planted.empty() ? std::vector<std::string>{} : std::vector<std::string>{planted.substr(1)});
        EXPECT_EQ(shm_unlink(planted.c_str()), 0);
    }
}

} // namespace
