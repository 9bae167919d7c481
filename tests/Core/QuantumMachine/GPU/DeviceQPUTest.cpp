/*
 * Tests how DeviceQPU splits a state vector over emulated cards, copies it in and out, and
 * recovers from failures, using a card registry that is shared by the whole process. Each case
 * builds an EmulatedDevices machine from card descriptions and an optional peer-reach matrix, then
 * runs init_state and checks the result. It checks the per-card contexts (count, offset, slice and
 * slice table), the card ids the object holds, and the emulated runtime's allocation and peer
 * state. Several cases also check that a failed init_state leaves the registry unlocked, gives
 * every card back, and leaves each later operation refusing until an init_state succeeds.
 */
#include <complex>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GpuRegistry.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"
#include "GpuTestSupport.h"
#include "Support/TestSupport.h"

namespace {

using GpuTest::ample_card;
using GpuTest::card_with_room;
using GpuTest::machine_of;
using QCuda::device_data_ptr;
using Amplitudes = std::vector<std::complex<double>>;

class DeviceQpuAllocation : public GpuTest::RegistryTest {
protected:
    /// The slice table of context `c`, copied back from its card.
    std::vector<device_data_ptr> table_of(QCuda::EmulatedRuntime &runtime, const DeviceContext &c)
    {
        // Sized from the context's own table, so any mismatch with the number of contexts is
        // caught by the caller's size assertion and not by an overrun.
        std::vector<device_data_ptr> entries(c.slice_table.size());
        EXPECT_TRUE(runtime.memcpy(entries.data(), c.slice_table.data(), entries.size() * sizeof(device_data_ptr),
                                   QCuda::CopyKind::device_to_host)
                        .ok());
        return entries;
    }

    /// Every card's table lists every slice in order, `next` chaining its own copy.
    void expect_tables_list_every_slice(QCuda::EmulatedRuntime &runtime, const DeviceQPU &qpu)
    {
        // Every context holds a full table with one entry per context, not just its own entry. So
        // an entry's next pointer must point into the table being read, never into another card's
        // copy.
        for (const auto &context : qpu.contexts) {
            const std::vector<device_data_ptr> table = table_of(runtime, *context);
            ASSERT_EQ(table.size(), qpu.contexts.size());
            for (std::size_t g = 0; g < table.size(); ++g) {
                EXPECT_EQ(table[g].count, qpu.contexts[g]->count);
                EXPECT_EQ(table[g].offset, qpu.contexts[g]->offset);
                EXPECT_EQ(table[g].data, qpu.contexts[g]->slice.data());
                // The last entry ends the chain with nullptr. For example, with three cards,
                // entries 0 and 1 point at this table's entries 1 and 2, and entry 2 is null.
                EXPECT_EQ(table[g].next, g + 1 < table.size() ? context->slice_table.data() + g + 1 : nullptr);
            }
        }
    }

    // Reads the whole state back across all slices and requires exactly the basis state |0>:
    // amplitude 1 at index 0 and 0 everywhere else.
    static void expect_basis_zero(DeviceQPU &qpu, std::size_t amplitudes)
    {
        Amplitudes state;
        qpu.copy_state_to_host(state);
        ASSERT_EQ(state.size(), amplitudes);
        EXPECT_EQ(state[0], std::complex<double>(1, 0));
        for (std::size_t i = 1; i < state.size(); ++i)
            ASSERT_EQ(state[i], std::complex<double>(0, 0)) << i;
    }

    // Checks that a failure left nothing holding the registry lock. The short wait limit keeps the
    // check quick, and taking and dropping the lock must not throw.
    static void expect_registry_unlocked()
    {
        QCuda::CardRegistry &registry = QCuda::CardRegistry::process();
        registry.set_wait_limit_for_testing(std::chrono::milliseconds(50));
        registry.attach();
        EXPECT_NO_THROW({ QCuda::CardRegistry::Lock lock = registry.lock(); });
        std::vector<int> none;
        // Releasing an empty list gives back no cards; it only ends this attach.
        registry.release(none);
    }
};

struct Split {
    std::vector<int> ids;
    std::vector<std::uint64_t> counts;
};

// Collects the card id and amplitude count of each context in order. It also requires the slices
// to be contiguous: each offset must equal the sum of the earlier counts, starting at 0.
Split split_of(const DeviceQPU &qpu)
{
    Split split;
    std::uint64_t offset = 0;
    for (const auto &context : qpu.contexts) {
        EXPECT_EQ(context->offset, offset);
        offset += context->count;
        split.ids.push_back(context->id);
        split.counts.push_back(context->count);
    }
    return split;
}

// Amplitudes are complex<double>, 16 bytes each. A state of n qubits needs 2^n of them, filled
// card by card up to each card's room above the reserve.
TEST_F(DeviceQpuAllocation, SplitsFollowTheCardsRoomAboveTheReserve)
{
    const std::vector<std::vector<bool>> all;
    const struct {
        const char *what;
        std::vector<QCuda::EmulatedCard> cards;
        std::uint64_t qubits;
        std::vector<int> ids;
        std::vector<std::uint64_t> counts;
    } cases[] = {
        {"20 qubits on one ample card", {ample_card()}, 20, {0}, {1048576}},
        {"3/4 on the first card, the rest on the second", {card_with_room(768), ample_card()}, 10, {0, 1},
         {768, 256}},
        {"a card at the reserve is passed over", {{GpuTest::kReserve, GpuTest::kGiB}, ample_card()}, 10, {1},
         {1024}},
        {"less than one amplitude above the reserve is passed over", {card_with_room(0, 15), ample_card()}, 4, {1},
         {16}},
        {"three cards, the last taking the rest", {card_with_room(300), card_with_room(300), ample_card()}, 10,
         {0, 1, 2}, {300, 300, 424}},
        {"cards not needed stay free", {ample_card(), ample_card(), ample_card()}, 8, {0}, {256}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QCuda::testing::EmulatedDevices devices(machine_of(c.cards));
        DeviceQPU qpu;
        EXPECT_TRUE(qpu.init_state(c.qubits, {}));
        const Split split = split_of(qpu);
        EXPECT_EQ(split.ids, c.ids);
        EXPECT_EQ(split.counts, c.counts);
        // The held ids must match exactly the cards that got a slice.
        EXPECT_EQ(qpu.held_devices(), c.ids);
        expect_tables_list_every_slice(devices.runtime(), qpu);
        expect_basis_zero(qpu, std::size_t{1} << c.qubits);
        for (const auto &context : qpu.contexts) {
            // Each context, whatever its share of the state, gets buffers of these fixed sizes.
            EXPECT_EQ(context->qubit_buffer.size(), 64u);
            EXPECT_EQ(context->matrix_buffer.size(), 1024u);
        }
    }
}

// Each case needs 1024 amplitudes (10 qubits) that these cards cannot provide. The failure must
// release every card and free every allocation.
TEST_F(DeviceQpuAllocation, WhatTheCardsCannotHoldIsMemoryOutOfRangeWithTheRegistryUnlocked)
{
    const struct {
        const char *what;
        std::vector<QCuda::EmulatedCard> cards;
        std::vector<std::vector<bool>> peer;
    } cases[] = {
        {"the rooms add up to less than the state", {card_with_room(500), card_with_room(500)}, {}},
        // Enough bytes, counted together, but each card holds only whole amplitudes.
        {"the bytes suffice but the whole amplitudes do not",
         {card_with_room(341, 15), card_with_room(341, 15), card_with_room(341, 15)},
         {}},
        {"cards that cannot reach each other", {card_with_room(512), card_with_room(512)},
         {{false, false}, {false, false}}},
        {"reach in one direction only", {card_with_room(512), card_with_room(512)}, {{false, true}, {false, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QCuda::testing::EmulatedDevices devices(machine_of(c.cards, c.peer));
        DeviceQPU qpu;
        TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(10, {}); }, "memory out of range");
        // The requested qubit count is recorded even though the state was never placed.
        EXPECT_EQ(qpu.qubits_num, 10u);
        EXPECT_FALSE(qpu.functors_ready);
        EXPECT_TRUE(qpu.contexts.empty());
        EXPECT_TRUE(qpu.held_devices().empty());
        const GpuTest::RawRegion raw = GpuTest::read_raw_region(name);
        // The registry's shared region counts every card as free again, so none is still claimed.
        EXPECT_EQ(raw.free_count, static_cast<std::int32_t>(c.cards.size()));
        expect_registry_unlocked();
        for (std::size_t card = 0; card < c.cards.size(); ++card)
            EXPECT_EQ(devices.runtime().allocated_bytes(static_cast<int>(card)), 0u);
    }
}

// Cards 0 and 1 have 512 amplitudes of room each, so neither holds 1024 alone. A split must pair
// cards that reach each other, and only {0, 2} or {1, 2} qualify; the lower pair is expected.
TEST_F(DeviceQpuAllocation, TheStateIsSplitOnlyOverCardsThatReachOneAnother)
{
    // 0 and 1 cannot reach each other; both reach 2.
    const std::vector<std::vector<bool>> peer = {{false, false, true}, {false, false, true}, {true, true, false}};
    {
        QCuda::testing::EmulatedDevices devices(
            machine_of({card_with_room(512), card_with_room(512), card_with_room(512)}, peer));
        DeviceQPU qpu;
        // Enabled before: counts as done.
        ASSERT_TRUE(devices.runtime().set_device(2).ok());
        ASSERT_TRUE(devices.runtime().enable_peer_access(0).ok());

        // Peer access from 2 to 0 already exists here, and init_state must accept that rather than
        // fail.
        qpu.init_state(10, {});
        EXPECT_EQ(split_of(qpu).ids, (std::vector<int>{0, 2}));
        EXPECT_TRUE(devices.runtime().peer_enabled(0, 2));
        EXPECT_TRUE(devices.runtime().peer_enabled(2, 0));
        EXPECT_FALSE(devices.runtime().peer_enabled(1, 2));
        expect_tables_list_every_slice(devices.runtime(), qpu);

        // Disabling what is no longer enabled counts as done too.
        ASSERT_TRUE(devices.runtime().set_device(0).ok());
        ASSERT_TRUE(devices.runtime().disable_peer_access(2).ok());
        // disable_peer_access must tolerate a direction the test already disabled and still
        // disable the other one.
        qpu.disable_peer_access();
        EXPECT_FALSE(devices.runtime().peer_enabled(2, 0));
    }
    {
        // Without a reachable partner a single card that holds the state alone serves.
        QCuda::testing::EmulatedDevices devices(
            machine_of({card_with_room(512), ample_card()}, {{false, false}, {false, false}}));
        DeviceQPU qpu;
        qpu.init_state(10, {});
        // Card 0 cannot take part because nothing reaches it, and card 1 is ample, so the whole
        // state goes there.
        EXPECT_EQ(split_of(qpu).ids, (std::vector<int>{1}));
        EXPECT_EQ(qpu.held_devices(), (std::vector<int>{1}));
    }
}

// 8 qubits give 256 amplitudes, split as 100 on card 0 and 156 on card 1. A second init_state of
// the same size must keep those allocations and only rewrite their contents.
TEST_F(DeviceQpuAllocation, InitStateTwiceReusesTheSlicesAndRestartsFromZero)
{
    QCuda::testing::EmulatedDevices devices(machine_of({card_with_room(100), ample_card()}));
    DeviceQPU qpu;
    qpu.init_state(8, {});
    const void *first_slice = qpu.contexts[0]->slice.data();
    const std::uint64_t allocated = devices.runtime().allocated_bytes(0) + devices.runtime().allocated_bytes(1);

    // Scribble over both slices.
    for (const auto &context : qpu.contexts) {
        // Each slice is filled with a non-zero value (16 bytes per amplitude), so a reset that
        // skipped any slice would show in the readback.
        const Amplitudes junk(context->count, {0.5, -0.25});
        ASSERT_TRUE(devices.runtime()
                        .memcpy(context->slice.data(), junk.data(), context->count * 16, QCuda::CopyKind::host_to_device)
                        .ok());
    }
    EXPECT_TRUE(qpu.init_state(8, {}));
    EXPECT_EQ(qpu.contexts[0]->slice.data(), first_slice);
    EXPECT_EQ(devices.runtime().allocated_bytes(0) + devices.runtime().allocated_bytes(1), allocated);
    expect_basis_zero(qpu, 256);
    // Nothing may still be queued on the runtime once init_state returns.
    EXPECT_EQ(devices.runtime().pending_operations(), 0u);
}

TEST_F(DeviceQpuAllocation, AStateLoadedOverThreeCardsComesBackInAmplitudeOrder)
{
    QCuda::testing::EmulatedDevices devices(machine_of({card_with_room(100), card_with_room(37), ample_card()}));
    std::mt19937_64 rng(7);
    const Amplitudes state = TestSupport::random_amplitudes(9, rng);
    DeviceQPU qpu;
    // A qubit count of 0 with a non-empty state means the count comes from the state's length: 512
    // = 2^9 gives 9 qubits.
    qpu.init_state(0, state);
    EXPECT_EQ(qpu.qubits_num, 9u);
    // 100 + 37 + 375 = 512, so the last card takes the rest.
    EXPECT_EQ(split_of(qpu).counts, (std::vector<std::uint64_t>{100, 37, 375}));
    // The single non-empty element checks that copy_state_to_host replaces the vector's contents
    // instead of appending to them.
    Amplitudes back = {{9, 9}};
    qpu.copy_state_to_host(back);
    EXPECT_EQ(back, state);

    // A length of 3 is not 2^n for any n, so it is refused.
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(0, Amplitudes(3)); },
                                                    "DeviceQPU::init_state: the state's length is not a power of two");
}

// 0 qubits and no given state means 2^0 = 1 amplitude, which must be 1. Repeating the call must
// give the same result.
TEST_F(DeviceQpuAllocation, AStateOfNoQubitsIsTheOneAmplitudeOne)
{
    QCuda::testing::EmulatedDevices devices(machine_of({ample_card()}));
    DeviceQPU qpu;
    EXPECT_TRUE(qpu.init_state(0, {}));
    ASSERT_EQ(qpu.contexts.size(), 1u);
    EXPECT_EQ(qpu.contexts[0]->count, 1u);
    expect_basis_zero(qpu, 1);
    EXPECT_TRUE(qpu.init_state(0, {}));
    expect_basis_zero(qpu, 1);
}

// Each case makes one runtime operation fail after the given number of successes. The failure must
// surface as a runtime_error with the runtime's text, release the lock, and leave the object able
// to succeed once failures are cleared.
TEST_F(DeviceQpuAllocation, InjectedFailuresBecomeRuntimeErrorsAndLeaveTheRegistryUnlocked)
{
    const struct {
        QCuda::EmulatedOperation operation;
        std::uint64_t successes;
        const char *text;
    } cases[] = {
        {QCuda::EmulatedOperation::set_device, 0, "emulated card: injected failure of set_device"},
        {QCuda::EmulatedOperation::set_device, 3, "emulated card: injected failure of set_device"},
        {QCuda::EmulatedOperation::mem_get_info, 1, "emulated card: injected failure of mem_get_info"},
        {QCuda::EmulatedOperation::stream_create, 1, "emulated card: injected failure of stream_create"},
        {QCuda::EmulatedOperation::malloc, 2, "emulated card: injected failure of malloc"},
        {QCuda::EmulatedOperation::copy, 0, "emulated card: injected failure of copy"},
        {QCuda::EmulatedOperation::copy, 2, "emulated card: injected failure of copy"},
        {QCuda::EmulatedOperation::peer_access, 1, "emulated card: injected failure of peer_access"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + (" after " + std::to_string(c.successes)));
        QCuda::testing::EmulatedDevices devices(machine_of({card_with_room(512), card_with_room(512)}));
        {
            DeviceQPU qpu;
            devices.runtime().inject_failure(c.operation, c.successes);
            TestSupport::expect_failure<std::runtime_error>([&] { qpu.init_state(10, {}); }, c.text);
            expect_registry_unlocked();
            devices.runtime().clear_failures();
            // The object recovers on the next call.
            EXPECT_TRUE(qpu.init_state(10, {}));
            expect_basis_zero(qpu, 1024);
        }
        // The last detach gave everything back and removed the region.
        EXPECT_TRUE(GpuTest::leftovers(name).empty());
        EXPECT_EQ(devices.runtime().allocated_bytes(0), 0u);
        EXPECT_EQ(devices.runtime().allocated_bytes(1), 0u);
    }
}

TEST_F(DeviceQpuAllocation, TheGpuStateLoadsAndReadsBackThroughItsDevice)
{
    // Card 0 has room for only 3 of the 8 amplitudes, so QStateGPU's state spans both cards.
    QCuda::testing::EmulatedDevices devices(machine_of({card_with_room(3), ample_card()}));
    QStateGPU state;
    state.qubits_num = 3;
    state.init_state();
    Amplitudes expected(8);
    expected[0] = 1;
    EXPECT_EQ(state.get_state(), expected);

    std::mt19937_64 rng(5);
    state.host_state = TestSupport::random_amplitudes(3, rng);
    state.has_init_state = true;
    // With has_init_state set, init_state loads host_state instead of the basis state.
    state.init_state();
    EXPECT_EQ(state.get_state(), state.host_state);

    // Qubit 3 does not exist in a 3-qubit state, which has qubits 0 to 2.
    TestSupport::expect_failure<std::runtime_error>([&] { state.measure_qubit(3); }, "qubit measure error.");
    state.apply_single_gate(0, {0, 1, 1, 0}, false, 3);
    Amplitudes flipped = state.host_state;
    // X on qubit 0 swaps each pair of amplitudes whose indices differ only in bit 0: (0,1), (2,3),
    // and so on.
    for (std::size_t i = 0; i < flipped.size(); i += 2)
        std::swap(flipped[i], flipped[i + 1]);
    EXPECT_EQ(state.get_state(), flipped);
}

TEST_F(DeviceQpuAllocation, UntilAnInitStateSucceedsEveryOperationRefuses)
{
    const Amplitudes x = {0, 1, 1, 0};
    // A 4×4 matrix that swaps |01> and |10> and leaves |00> and |11> alone.
    const Amplitudes swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    const struct {
        const char *what;
        std::function<void(DeviceQPU &)> call;
        const char *operation;
    } operations[] = {
        {"a gate", [&](DeviceQPU &q) { q.apply_gate(3, x, {0}, 1, false); }, "DeviceQPU::apply_gate"},
        {"a controlled ORACLE", [&](DeviceQPU &q) { q.apply_controlled_oracle(36, swap, {0, 1}, {2}, false); },
         "DeviceQPU::apply_controlled_oracle"},
        {"one card's launch",
         [&](DeviceQPU &q) { q.launch_gate_kernel(nullptr, 3, x, {0}, 1, false, 2, 0); },
         "DeviceQPU::launch_gate_kernel"},
        {"one card's controlled launch",
         [&](DeviceQPU &q) { q.launch_controlled_oracle(nullptr, 36, swap, {0, 1}, {2}, false, 2, 0); },
         "DeviceQPU::launch_controlled_oracle"},
        {"a measurement", [](DeviceQPU &q) { q.measure_qubit(0); }, "DeviceQPU::measure_qubit"},
        {"a copy to the host",
         [](DeviceQPU &q) {
             Amplitudes back;
             q.copy_state_to_host(back);
         },
         "DeviceQPU::copy_state_to_host"},
        {"a clear", [](DeviceQPU &q) { q.clear_state(); }, "DeviceQPU::clear_state"},
    };
    // Builds a history step that expects init_state(10) to fail with the given text.
    const auto fails = [](const char *text) {
        return [text](DeviceQPU &q) {
            TestSupport::expect_failure<std::runtime_error>([&] { q.init_state(10, {}); }, text);
        };
    };
    const struct {
        const char *what;
        std::vector<QCuda::EmulatedCard> cards;
        std::function<void(QCuda::EmulatedRuntime &, DeviceQPU &)> before;
    } histories[] = {
        {"never initialised", {ample_card()}, [](QCuda::EmulatedRuntime &, DeviceQPU &) {}},
        {"memory out of range", {card_with_room(500), card_with_room(500)},
         [&](QCuda::EmulatedRuntime &, DeviceQPU &q) { fails("memory out of range")(q); }},
        {"memory out of range after a smaller state", {card_with_room(700)},
         [&](QCuda::EmulatedRuntime &, DeviceQPU &q) {
             ASSERT_TRUE(q.init_state(9, {}));
             fails("memory out of range")(q);
         }},
        // The slices exist, but neither the amplitude 1 nor the functors.
        {"a failed copy after the allocation", {ample_card()},
         [&](QCuda::EmulatedRuntime &runtime, DeviceQPU &q) {
             // The copy fails after one success, so init_state fails after the slices are
             // allocated.
             runtime.inject_failure(QCuda::EmulatedOperation::copy, 1);
             fails("emulated card: injected failure of copy")(q);
             runtime.clear_failures();
             ASSERT_FALSE(q.contexts.empty());
         }},
        {"a state of another length refused", {ample_card()},
         [&](QCuda::EmulatedRuntime &, DeviceQPU &q) {
             ASSERT_TRUE(q.init_state(10, {}));
             TestSupport::expect_failure<std::runtime_error>(
                 [&] { q.init_state(0, Amplitudes(3)); },
                 "DeviceQPU::init_state: the state's length is not a power of two");
         }},
        {"slices freed", {ample_card()},
         [&](QCuda::EmulatedRuntime &, DeviceQPU &q) {
             ASSERT_TRUE(q.init_state(10, {}));
             q.free_device_data();
         }},
    };
    // Every history is paired with every operation, each time on a fresh machine and a fresh
    // DeviceQPU.
    for (const auto &history : histories) {
        for (const auto &operation : operations) {
            SCOPED_TRACE(std::string(history.what) + ", then " + operation.what);
            QCuda::testing::EmulatedDevices devices(machine_of(history.cards));
            DeviceQPU qpu;
            history.before(devices.runtime(), qpu);
            TestSupport::expect_failure<std::runtime_error>(
                [&] { operation.call(qpu); },
                std::string(operation.operation) + ": no state on the cards; init_state has not succeeded");
            // A state the cards hold brings every operation back.
            ASSERT_TRUE(qpu.init_state(9, {}));
            expect_basis_zero(qpu, 512);
            // X on qubit 8, the top bit of 9 qubits, moves the amplitude 1 from |0> to index 256.
            // Measuring that qubit must then give 1.
            qpu.apply_gate(3, x, {8}, 1, false);
            EXPECT_EQ(qpu.measure_qubit(8), 1);
        }
    }
}

TEST_F(DeviceQpuAllocation, TheGpuStateRefusesAfterItsCardsCouldNotHoldIt)
{
    // 500 + 500 = 1000 amplitudes is less than the 1024 that 10 qubits need, so the initial
    // init_state fails.
    QCuda::testing::EmulatedDevices devices(machine_of({card_with_room(500), card_with_room(500)}));
    QStateGPU state;
    state.qubits_num = 10;
    TestSupport::expect_failure<std::runtime_error>([&] { state.init_state(); }, "memory out of range");
    const Amplitudes swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    const struct {
        const char *what;
        std::function<void()> call;
        const char *operation;
    } cases[] = {
        {"a one-qubit gate", [&] { state.apply_single_gate(0, {0, 1, 1, 0}, false, 3); }, "DeviceQPU::apply_gate"},
        {"an ORACLE", [&] { state.apply_multi_gate({1, 4}, swap, false); }, "DeviceQPU::apply_gate"},
        {"a controlled ORACLE", [&] { state.apply_controlled_multi_gate({1, 4}, {0}, swap, false); },
         "DeviceQPU::apply_controlled_oracle"},
        {"a measurement", [&] { state.measure_qubit(2); }, "DeviceQPU::measure_qubit"},
        {"the state", [&] { state.get_state(); }, "DeviceQPU::copy_state_to_host"},
        {"an expectation value", [&] { state.get_expectation_value({0}, {1, 0, 0, 1}); },
         "DeviceQPU::copy_state_to_host"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::expect_failure<std::runtime_error>(
            c.call, std::string(c.operation) + ": no state on the cards; init_state has not succeeded");
    }
}

TEST_F(DeviceQpuAllocation, WithoutACardEveryOperationSaysSo)
{
    // With a machine of no cards, each operation reports that no card was found instead of the
    // missing state.
    QCuda::testing::EmulatedDevices devices(machine_of({}));
    DeviceQPU qpu;
    Amplitudes state;
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.copy_state_to_host(state); }, "can't find gpu.");
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.apply_gate(9, {}, {0}, 1, false); },
                                                    "can't find gpu.");
    TestSupport::expect_failure<std::runtime_error>([&] { qpu.measure_qubit(0); }, "can't find gpu.");
}

} // namespace
