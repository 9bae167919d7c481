#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

        struct stat status {};
        ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // Built under a temporary name and linked into place: nothing is left behind.
        DIR *dir = opendir("/dev/shm");
        ASSERT_NE(dir, nullptr);
        const std::string temporary = name.substr(1) + ".new.";
        for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir))
            EXPECT_NE(std::string(entry->d_name).rfind(temporary, 0), 0u) << entry->d_name;
        closedir(dir);
    }
    // The region stays, reset for the next process: every card given back, nobody counted.
    const GpuTest::RawRegion raw = read_raw_region(name);
    EXPECT_EQ(raw.free_count, 2);
    EXPECT_EQ(raw.process_count, 0u);
    EXPECT_EQ(raw.slots[0], 0);
    EXPECT_EQ(raw.slots[1], 1);
}

TEST_F(GpuRegistry, AnObjectOfTheWrongSizeIsRefusedBeforeMapping)
{
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 100), 0);
    close(fd);
    TestSupport::expect_failure<std::runtime_error>([&] { registry().attach(); },
                                                    "shared memory error:MapViewOfFile");
    EXPECT_FALSE(registry().attached());
}

// A region or lock file that others may write could be anyone's: it is not used.
TEST_F(GpuRegistry, ARegionOthersMayWriteIsRefused)
{
    for (const std::string &object : {name, name + ".cards"}) {
        const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, object == name ? 224 : 64), 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
        TestSupport::expect_failure<std::runtime_error>([&] { registry().attach(); },
                                                        "shared memory error:MapViewOfFile");
        EXPECT_FALSE(registry().attached());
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
        raw = read_raw_region(name);
        EXPECT_EQ(raw.free_count, kCards);
        EXPECT_EQ(raw.process_count, 0u);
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
        EXPECT_EQ(read_raw_region(name).free_count, 2);
        if (bystander) {
            bystander_go.send('x');
            EXPECT_EQ(wait_child(other), 0);
        }
    }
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
    EXPECT_EQ(read_raw_region(name).process_count, 0u);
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
    go.send('x');
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(read_raw_region(name).free_count, 1);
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
        EXPECT_FALSE(GpuTest::shm_exists(name));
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
    raw = read_raw_region(name);
    EXPECT_EQ(raw.process_count, 0u);
    EXPECT_EQ(raw.free_count, 3);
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

} // namespace
