// The two-qubit synthesis and the routing seed themselves from the system's
// random device, so without a pin every test on those paths (transpilation,
// controlled and Shannon decompositions, runs of 18 qubits and more) would draw
// a new case on each run. The suite pins both seeds before every test; a test
// that sets its own (or clears them) affects itself only, since the next test
// starts from the pin again.
//
// The shared two-qubit decomposer synthesises its basis gate once, with the
// seed of whichever test uses it first; the stored results were recorded with
// the seed 2024, so the suite pins the same one and no order of tests moves them.

#include <memory>

#include <gtest/gtest.h>

#include "Transpiler/SwapInsertion.h"
#include "Utils/SimultaneousDiagonalization.h"

namespace {

constexpr std::uint32_t kDiagonalizationSeed = 2024;
constexpr std::uint32_t kRoutingSeed = 2025;

class PinnedSeeds : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        Hexlume::testing_hooks::override_diagonalization_seed(kDiagonalizationSeed);
        m_routing = std::make_unique<Hexlume::ScopedRoutingSeed>([] { return kRoutingSeed; });
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        m_routing.reset();
        Hexlume::testing_hooks::override_diagonalization_seed(std::nullopt);
    }

private:
    std::unique_ptr<Hexlume::ScopedRoutingSeed> m_routing;
};

[[maybe_unused]] const bool kSeedsPinned = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PinnedSeeds);
    return true;
}();

} // namespace
