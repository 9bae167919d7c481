// The two-qubit synthesis and the routing seed themselves from the system's
// random device, and the layout search stops after 2 ms of the machine's clock,
// so without a pin every test on those paths (transpilation, controlled and
// Shannon decompositions, runs of 18 qubits and more) would draw a new case on
// each run, or find another layout when the machine is busy. The suite pins both
// seeds before every test and gives the layout search a clock that advances one
// tick per reading (its budget becomes a count of search steps); a test that sets
// its own (or clears them) affects itself only, since the next test starts from
// the pins again.
//
// The shared two-qubit decomposer synthesises its basis gate once, with the
// seed of whichever test uses it first; the stored results were recorded with
// the seed 2024, so the suite pins the same one and no order of tests moves them.

#include <atomic>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "Transpiler/LayoutSearch.h"
#include "Transpiler/SwapInsertion.h"
#include "Utils/SimultaneousDiagonalization.h"

namespace {

constexpr std::uint32_t kDiagonalizationSeed = 2024;
constexpr std::uint32_t kRoutingSeed = 2025;

class SuitePins : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override
    {
        Hexlume::testing_hooks::override_diagonalization_seed(kDiagonalizationSeed);
        m_routing = std::make_unique<Hexlume::ScopedRoutingSeed>([] { return kRoutingSeed; });
        auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
        m_clock = std::make_unique<Hexlume::ScopedLayoutClock>([readings] { return readings->fetch_add(1); });
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        m_clock.reset();
        m_routing.reset();
        Hexlume::testing_hooks::override_diagonalization_seed(std::nullopt);
    }

private:
    std::unique_ptr<Hexlume::ScopedRoutingSeed> m_routing;
    std::unique_ptr<Hexlume::ScopedLayoutClock> m_clock;
};

[[maybe_unused]] const bool kSuitePinned = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuitePins);
    return true;
}();

} // namespace
