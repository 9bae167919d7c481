// Tests that need a real graphics card (ctest label "gpu"): without one they
// are reported as skipped.

#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/GPU/DeviceQPU.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Support/RandomGates.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"
#include "Core/QuantumMachine/GPU/GpuRegistry.h"
#include "Core/QuantumMachine/GPU/GpuGateTestSupport.h"
#include "Support/TestSupport.h"

namespace {

using Amplitudes = std::vector<std::complex<double>>;

// Fixture for tests on real cards. It skips when no card is found and gives each process its own
// registry name built from its pid, so concurrent test processes do not share one region.
class Card : public ::testing::Test {
protected:
    void SetUp() override
    {
        int count = 0;
        if (!QCuda::device_runtime().device_count(count).ok() || count == 0)
            GTEST_SKIP() << "no graphics card on this machine";
        name = "/hexlume_card_test_" + std::to_string(getpid());
        QCuda::CardRegistry::process().set_name_for_testing(name);
    }

    void TearDown() override
    {
        // name stays empty when SetUp skipped, and then there is nothing to remove.
        if (name.empty())
            return;
        // Removed by the last detach unless a test failed midway.
        const std::string region = QCuda::CardRegistry::process().region_name();
        // Unlinks the registry's shared-memory region and its ".cards" companion, then restores
        // the default name for later tests in this process.
        shm_unlink(region.c_str());
        shm_unlink((region + ".cards").c_str());
        QCuda::CardRegistry::process().set_name_for_testing("/GPU_USED");
    }

    std::string name;
};

// Scales every card's slice by 3 with the test kernel, then sums squared moduli through the first
// card's slice table over all 2^20 amplitudes. The expected 9 is 3^2 times a squared norm of 1.
TEST_F(Card, TheTestKernelScalesAStateOverEveryCardAndTheReductionSumsIt)
{
    QCuda::DeviceRuntime &runtime = QCuda::device_runtime();
    std::mt19937_64 rng(3);
    const Amplitudes state = TestSupport::random_amplitudes(20, rng);
    DeviceQPU qpu;
    qpu.init_state(0, state);
    const std::uint64_t tasks = state.size();
    for (const auto &c : qpu.contexts) {
        ASSERT_TRUE(runtime.set_device(c->id).ok());
        const QCuda::ScaleFun scale{c->slice_table.data(), 3.0};
        ASSERT_TRUE(runtime.launch({1024, 1024}, c->stream, scale, tasks, c->offset, c->count).ok());
    }
    // All streams finish before the reduction and the copy read the scaled amplitudes.
    for (const auto &c : qpu.contexts)
        ASSERT_TRUE(runtime.stream_synchronize(c->stream).ok());

    const DeviceContext &first = *qpu.contexts.front();
    ASSERT_TRUE(runtime.set_device(first.id).ok());
    double sum = 0;
    ASSERT_TRUE(runtime.transform_reduce(first.stream, tasks, QCuda::SquaredModulusFun{first.slice_table.data()}, sum)
                    .ok());
    EXPECT_NEAR(sum, 9.0, 1e-9);

    Amplitudes back;
    qpu.copy_state_to_host(back);
    ASSERT_EQ(back.size(), state.size());
    // Every 997th amplitude is compared, a spread-out sample of the 2^20.
    for (std::size_t i = 0; i < state.size(); i += 997)
        EXPECT_NEAR(std::abs(back[i] - 3.0 * state[i]), 0, 1e-15) << i;
}

// A 12-qubit state has 4096 amplitudes, split over the contexts as consecutive ranges that each
// start where the previous one ends.
TEST_F(Card, AllocationOverTheRealCardsAndPeerAccess)
{
    DeviceQPU qpu;
    ASSERT_TRUE(qpu.init_state(12, {}));
    std::uint64_t total = 0;
    for (const auto &c : qpu.contexts) {
        EXPECT_EQ(c->offset, total);
        total += c->count;
    }
    EXPECT_EQ(total, 4096u);
    Amplitudes back;
    qpu.copy_state_to_host(back);
    // An empty initial state gives |0...0>, so the first amplitude is 1.
    EXPECT_EQ(back[0], std::complex<double>(1, 0));
    // Enabling and disabling again are harmless.
    qpu.enable_peer_access();
    qpu.disable_peer_access();
    qpu.disable_peer_access();
}

// The card and the processor run the same start state and the same 40 random gates for 10, 18 and
// 26 qubits. Reseeding the engine before each measurement starts both draws from the same engine
// state.
TEST_F(Card, RandomCircuitsAndMeasurementsMatchTheProcessor)
{
    std::mt19937_64 rng(17);
    for (std::uint64_t n : {10u, 18u, 26u}) {
        const Amplitudes start = TestSupport::random_amplitudes(n, rng);
        Hexlume::GPUQVM gpu;
        Hexlume::CPUQVM<double> cpu;
        gpu.state.qubits_num = n;
        gpu.state.host_state = start;
        gpu.state.has_init_state = true;
        gpu.state.init_state();
        cpu.state.set_init_state(n, start);
        Hexlume::Qubits pool(n);
        for (std::uint64_t q = 0; q < n; ++q)
            pool[q] = q;
        for (int i = 0; i < 40; ++i) {
            const Hexlume::QGate g = TestSupport::random_gate(rng, pool, 3, 2, true);
            gpu.process_gate(g);
            cpu.process_gate(g);
        }
        Hexlume::random_engine().seed(n);
        const bool gpu_outcome = gpu.state.measure_qubit(n / 2);
        Hexlume::random_engine().seed(n);
        EXPECT_EQ(gpu_outcome, cpu.state.measure_qubit(n / 2)) << n;
        const Amplitudes psi = gpu.state.get_state();
        double worst = 0;
        for (std::size_t i = 0; i < psi.size(); ++i)
            worst = std::max(worst, std::abs(psi[i] - cpu.state.amplitudes[i]));
        EXPECT_LT(worst, 1e-11) << n << " qubits";
    }
}

TEST_F(Card, ACardFilledToItsReserveRunsWideGatesAndKrausNodes)
{
    // Everything on the first card above the reserve is taken, by the state and a
    // filler, as by a state as large as the card holds; a launch must find its
    // threads' local memory in what is left. Up to 3 targets it always does; where
    // the card cannot hold a wider kernel's, the launch is refused and the state kept.
    QCuda::DeviceRuntime &runtime = QCuda::device_runtime();
    const std::uint64_t n = 10;
    const std::uint64_t reserve = GpuTest::kReserve;
    std::mt19937_64 rng(29);
    for (const GpuTest::WideNode &node : GpuTest::wide_nodes(rng)) {
        SCOPED_TRACE(node.what);
        ASSERT_TRUE(runtime.set_device(0).ok());
        std::uint64_t free = 0, total = 0;
        ASSERT_TRUE(runtime.mem_get_info(free, total).ok());
        // Room for the state and a few MiB for its buffers and the allocator's rounding.
        const std::uint64_t room = (std::uint64_t{16} << n) + (std::uint64_t{8} << 20);
        if (free < reserve + room)
            GTEST_SKIP() << "the first card has too little free memory";
        void *filler = nullptr;
        // The filler leaves only reserve + room free on card 0.
        ASSERT_TRUE(runtime.malloc(filler, free - reserve - room).ok());
        {
            // The inner scope ends both machines before the filler is freed.
            Hexlume::GPUQVM gpu;
            Hexlume::CPUQVM<double> cpu;
            const Amplitudes start = TestSupport::random_amplitudes(n, rng);
            gpu.state.qubits_num = n;
            gpu.state.host_state = start;
            gpu.state.has_init_state = true;
            gpu.state.init_state();
            cpu.state.set_init_state(n, start);
            std::string refusal;
            // A refusal is kept as its message. In that case the node must be wider than 3 targets
            // and the state must be unchanged.
            try {
                node.apply(gpu);
            } catch (const std::runtime_error &e) {
                refusal = e.what();
            }
            const Amplitudes psi = gpu.state.get_state();
            if (refusal.empty()) {
                node.apply(cpu);
                EXPECT_LT(GpuTest::max_distance(psi, cpu.state.amplitudes), 1e-11);
            } else {
                EXPECT_GT(node.width, 3u) << refusal;
                EXPECT_EQ(psi, start) << refusal;
            }
        }
        // Card 0 is selected again because the filler was allocated there.
        ASSERT_TRUE(runtime.set_device(0).ok());
        ASSERT_TRUE(runtime.free(filler).ok());
    }
}

} // namespace
