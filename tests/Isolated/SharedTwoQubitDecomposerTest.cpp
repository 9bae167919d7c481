// The shared decomposer's first construction, raced by eight threads. It runs as
// a program of its own so that no other test has built the instance before.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/PinnedDiagonalizationSeed.h"
#include "Support/RandomUnitary.h"
#include "Utils/TwoQubitDecomposer.h"

namespace Hexlume {
namespace {

TEST(SharedTwoQubitDecomposer, EightFirstUsersBuildItOnceAndAllDecomposeCorrectly)
{
    ASSERT_EQ(testing_hooks::two_qubit_decomposer_constructions(), 0);
    // Every diagonalisation, the basis gate's among them, draws the same on every run.
    const TestSupport::PinnedDiagonalizationSeed pin(2024);
    constexpr int kThreads = 8;
    std::mt19937_64 rng(1321);
    std::vector<QMatrixXcd> targets;
    for (int i = 0; i < kThreads; ++i)
        targets.push_back(TestSupport::haar_unitary(4, rng));

    std::atomic<int> waiting{kThreads};
    std::vector<const TwoQubitDecomposer *> instances(kThreads, nullptr);
    std::vector<double> deviations(kThreads, 1.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Start together so the first uses overlap.
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            const TwoQubitDecomposer &decomposer = get_two_qubit_decomposer();
            instances[t] = &decomposer;
            const QCircuit circuit = decomposer.decompose(targets[t], {0, 1});
            deviations[t] = (circuit_test::unitary_of(circuit.gate_operations(false), 2) - targets[t])
                                .cwiseAbs()
                                .maxCoeff();
        });
    for (auto &thread : threads)
        thread.join();

    EXPECT_EQ(testing_hooks::two_qubit_decomposer_constructions(), 1);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(instances[t], instances[0]);
        EXPECT_LT(deviations[t], 1e-12) << t;
    }
}

} // namespace
} // namespace Hexlume
