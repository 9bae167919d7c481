/*
 * Tests the device runtime on emulated cards and on the machine's own runtime. The fixture builds
 * a three-card emulated machine and loads a random 7-qubit state through DeviceQPU, which splits
 * the 128 amplitudes over the cards and gives each card a context (id, stream, slice table,
 * offset, count). Tests queue work through those contexts, synchronise the streams and compare the
 * host copy of the state. Other tests check the status and text of each refused operation, the
 * per-thread local memory check at launch, and how the runtime behaves on a machine without a
 * card.
 */
#include <dlfcn.h>

#include <complex>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "GpuTestSupport.h"
#include "Support/TestSupport.h"

namespace {

using Amplitudes = std::vector<std::complex<double>>;
using GpuTest::card_with_room;
using GpuTest::machine_of;
using QCuda::DeviceStatus;

class EmulatedRuntime : public GpuTest::RegistryTest {
protected:
    /// A random 7-qubit state split 40 / 50 / 38 over three cards.
    void SetUp() override
    {
        // The base setup runs before any device exists, and TearDown undoes it last, so the two
        // mirror each other.
        GpuTest::RegistryTest::SetUp();
        devices = std::make_unique<QCuda::testing::EmulatedDevices>(
            machine_of({card_with_room(40), card_with_room(50), card_with_room(38)}));
        qpu = std::make_unique<DeviceQPU>();
        std::mt19937_64 rng(11);
        state = TestSupport::random_amplitudes(7, rng);
        // Zero qubits with a 128-amplitude vector; the assertion below shows the state was spread
        // over all three cards.
        qpu->init_state(0, state);
        ASSERT_EQ(qpu->contexts.size(), 3u);
    }

    void TearDown() override
    {
        // The processor holds cards and streams of the emulated runtime, so it is destroyed before
        // the devices that own that runtime.
        qpu.reset();
        devices.reset();
        GpuTest::RegistryTest::TearDown();
    }

    QCuda::EmulatedRuntime &runtime() { return devices->runtime(); }

    Amplitudes on_cards()
    {
        Amplitudes back;
        // Gathers every card's slice into one host vector, in amplitude order.
        qpu->copy_state_to_host(back);
        return back;
    }

    std::unique_ptr<QCuda::testing::EmulatedDevices> devices;
    std::unique_ptr<DeviceQPU> qpu;
    Amplitudes state;
};

TEST_F(EmulatedRuntime, EachCardRunsItsOwnTasksOfTheFullGridAndOnlyOnceSynchronised)
{
    // One task per amplitude; every card launches the whole grid and keeps its range.
    const std::uint64_t tasks = 128;
    // The first shape gives exactly one thread per task; the second gives 1024 threads for 128
    // tasks, so the threads beyond the tasks must change nothing.
    for (const QCuda::LaunchShape shape : {QCuda::LaunchShape{4, 32}, QCuda::LaunchShape{1, 1024}}) {
        for (const auto &c : qpu->contexts) {
            ASSERT_TRUE(runtime().set_device(c->id).ok());
            const QCuda::ScaleFun scale{c->slice_table.data(), 2.0};
            // Every card gets the full 128-task grid; only tasks in [offset, offset + count) touch
            // its slice. With the 40/50/38 split the second card keeps tasks 40 to 89.
            ASSERT_TRUE(runtime().launch(shape, c->stream, scale, tasks, c->offset, c->count).ok());
        }
        // Queued, not run: without synchronisation the state is untouched.
        EXPECT_EQ(runtime().pending_operations(), 3u);
        for (const auto &c : qpu->contexts)
            ASSERT_TRUE(runtime().stream_synchronize(c->stream).ok());
    }
    // Two passes that each double the state give a factor of 4. Doubling is exact in binary
    // floating point, so exact equality holds.
    Amplitudes expected = state;
    for (auto &a : expected)
        a *= 4.0;
    EXPECT_EQ(on_cards(), expected);
}

TEST_F(EmulatedRuntime, AReductionWaitsForItsStreamAndForEachRunsOverACountingSequence)
{
    const DeviceContext &first = *qpu->contexts.front();
    ASSERT_TRUE(runtime().set_device(first.id).ok());
    // Reached from one card through its slice table, as the measurement does.
    const QCuda::ScaleFun halve{first.slice_table.data(), 0.5};
    // No synchronisation follows. The reduction below must still see the halved values, which it
    // does only if it waits for the same stream.
    ASSERT_TRUE(runtime().for_each(first.stream, 128, halve).ok());
    // The value -1 cannot be a sum of squares, so a result that was never written fails the check.
    double sum = -1;
    ASSERT_TRUE(runtime().transform_reduce(first.stream, 128, QCuda::SquaredModulusFun{first.slice_table.data()}, sum)
                    .ok());
    // A normalised state halved has norm 0.5² = 0.25.
    EXPECT_NEAR(sum, 0.25, 1e-14);

    double partial = -1;
    // With 10 tasks only amplitudes 0 to 9 are summed, all of which lie on the first card's
    // 40-amplitude slice.
    ASSERT_TRUE(runtime().transform_reduce(first.stream, 10, QCuda::SquaredModulusFun{first.slice_table.data()},
                                           partial)
                    .ok());
    double expected = 0;
    for (int i = 0; i < 10; ++i)
        expected += std::norm(state[i] * 0.5);
    EXPECT_NEAR(partial, expected, 1e-15);
}

TEST_F(EmulatedRuntime, RefusedLaunchesAndCopiesReportTheirErrors)
{
    const DeviceContext &first = *qpu->contexts[0];
    const DeviceContext &second = *qpu->contexts[1];
    const QCuda::ScaleFun scale{first.slice_table.data(), 2.0};
    ASSERT_TRUE(runtime().set_device(first.id).ok());
    // Aggregate initialisers run left to right, so the peer-access call is the last error
    // recorded.
    const struct {
        const char *what;
        DeviceStatus status;
        const char *text;
    } cases[] = {
        {"too many threads", runtime().launch({1, 2048}, first.stream, scale, 1, 0, 1),
         "emulated card: invalid configuration argument"},
        {"no block", runtime().launch({0, 32}, first.stream, scale, 1, 0, 1),
         "emulated card: invalid configuration argument"},
        {"another card's stream", runtime().launch({1, 32}, second.stream, scale, 1, 0, 1),
         "emulated card: invalid resource handle"},
        {"a copy past the slice",
         runtime().memcpy_async(first.slice.data(), state.data(), (first.count + 1) * 16,
                                QCuda::CopyKind::host_to_device, first.stream),
         "emulated card: invalid argument"},
        {"an enabled peer access enabled again", runtime().enable_peer_access(second.id),
         "emulated card: peer access is already enabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.status.ok());
        EXPECT_EQ(runtime().error_text(c.status), c.text);
    }
    // The first read returns the last error and clears it, so the second read is ok.
    EXPECT_EQ(runtime().get_last_error().errc, QCuda::DeviceErrc::peer_access_already_enabled);
    EXPECT_TRUE(runtime().get_last_error().ok());
    // No refused operation queued anything, and the state is unchanged.
    EXPECT_EQ(runtime().pending_operations(), 0u);
    EXPECT_EQ(on_cards(), state);

    // The injected failure refuses the next launch even though its arguments are valid;
    // clear_failures removes it.
    runtime().inject_failure(QCuda::EmulatedOperation::launch);
    const DeviceStatus refused = runtime().launch({1, 32}, first.stream, scale, 1, 0, 1);
    EXPECT_EQ(runtime().error_text(refused), "emulated card: injected failure of launch");
    runtime().clear_failures();
}

/// Launches an empty grid of record R: nothing runs, only the launch is checked.
template <class R>
std::function<DeviceStatus(QCuda::DeviceRuntime &, QCuda::DeviceStream)> launch_of()
{
    return [](QCuda::DeviceRuntime &runtime, QCuda::DeviceStream stream) {
        // A default record, zero tasks and a {1, 1} grid: nothing runs, but the memory check still
        // applies.
        return runtime.launch({1, 1}, stream, R{}, 0, 0, 0);
    };
}

TEST(EmulatedLaunch, ALaunchNeedsItsThreadsLocalMemoryForEveryResidentThreadFree)
{
    // A k-target task keeps its 2^k amplitudes (16 << k bytes); the other kernels keep none.
    const std::uint64_t threads = 82 * 1536;
    const struct {
        const char *what;
        std::uint64_t free_bytes;
        std::uint64_t resident_threads;
        std::function<DeviceStatus(QCuda::DeviceRuntime &, QCuda::DeviceStream)> launch;
        bool refused;
    } cases[] = {
        {"8 targets, exactly enough", 4096 * threads, threads, launch_of<QCuda::ORACLERecord<8>>(), false},
        {"8 targets, one byte short", 4096 * threads - 1, threads, launch_of<QCuda::ORACLERecord<8>>(), true},
        {"8 controlled targets, one byte short", 4096 * threads - 1, threads,
         launch_of<QCuda::CORACLERecord<8>>(), true},
        {"3 targets, exactly enough", 128 * threads, threads, launch_of<QCuda::ORACLERecord<3>>(), false},
        {"3 targets, one byte short", 128 * threads - 1, threads, launch_of<QCuda::ORACLERecord<3>>(), true},
        {"1 target, one byte short of twice the threads", 64 * threads - 1, 2 * threads,
         launch_of<QCuda::ORACLERecord<1>>(), true},
        {"a fixed kernel on a card with nothing free", 0, threads, launch_of<QCuda::XRecord>(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QCuda::EmulatedCard card{c.free_bytes, 24 * GpuTest::kGiB};
        // Each resident thread must find its local memory free, so this count multiplies the
        // per-thread need.
        card.resident_threads = c.resident_threads;
        QCuda::testing::EmulatedDevices devices(machine_of({card}));
        QCuda::EmulatedRuntime &runtime = devices.runtime();
        ASSERT_TRUE(runtime.set_device(0).ok());
        QCuda::DeviceStream stream = nullptr;
        ASSERT_TRUE(runtime.stream_create_non_blocking(stream).ok());
        const DeviceStatus status = c.launch(runtime, stream);
        if (c.refused) {
            EXPECT_EQ(status.errc, QCuda::DeviceErrc::out_of_memory);
            EXPECT_EQ(runtime.error_text(status),
                      "emulated card: out of memory for the launch: its local memory for every resident thread "
                      "exceeds the card's free memory");
            // A refused launch queues nothing; an accepted one stays queued, since no stream is
            // synchronised.
            EXPECT_EQ(runtime.pending_operations(), 0u);
        } else {
            EXPECT_TRUE(status.ok()) << runtime.error_text(status);
            EXPECT_EQ(runtime.pending_operations(), 1u);
        }
        // The stream is destroyed while this iteration's devices still exist.
        ASSERT_TRUE(runtime.stream_destroy(stream).ok());
    }
}

TEST(MachineRuntime, ThisMachineHasNoCardAndSaysSoAsNoCardsRatherThanAFailure)
{
    // The product's runtime, CUDA or not: a machine without a card or driver
    // counts zero cards, and the emulation is never what it uses by default.
    QCuda::DeviceRuntime &runtime = QCuda::device_runtime();
    EXPECT_FALSE(runtime.emulated());
    int count = -1;
    const DeviceStatus status = runtime.device_count(count);
    // The test only applies to machines with no card, so a machine that has one skips it.
    if (status.ok() && count > 0)
        GTEST_SKIP() << "this machine has a graphics card";
    EXPECT_EQ(count, 0);
    // Both a missing card and a missing driver count as zero cards rather than a failure.
    EXPECT_TRUE(status.errc == QCuda::DeviceErrc::no_device || status.errc == QCuda::DeviceErrc::no_driver)
        << runtime.error_text(status);
    DeviceQPU qpu;
    EXPECT_EQ(qpu.device_count, 0);
    // With no card, setting up a state fails with this message.
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(3, {}); }, "can't find gpu.");
}

TEST(MachineRuntime, TheLibraryAsksForTheNvidiaCardOnMachinesWithTwoAdapters)
{
    // RTLD_DEFAULT searches the process's global symbols, so the variable must be exported, and
    // its value must be 1.
    const void *symbol = dlsym(RTLD_DEFAULT, "NvOptimusEnablementCuda");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(*static_cast<const std::int32_t *>(symbol), 1);
}

} // namespace
