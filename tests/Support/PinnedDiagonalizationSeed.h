#pragma once

// Fixes the seed of the two-qubit synthesis's diagonalisation while alive and
// then puts back whatever was there before (the suite's own pin, see
// SuitePins.cpp, or the random device).

#include <cstdint>
#include <optional>

#include "Utils/SimultaneousDiagonalization.h"

namespace TestSupport {

class PinnedDiagonalizationSeed {
public:
    explicit PinnedDiagonalizationSeed(std::uint32_t seed)
        : m_previous(Hexlume::testing_hooks::override_diagonalization_seed(seed))
    {
    }
    ~PinnedDiagonalizationSeed() { Hexlume::testing_hooks::override_diagonalization_seed(m_previous); }
    PinnedDiagonalizationSeed(const PinnedDiagonalizationSeed &) = delete;
    PinnedDiagonalizationSeed &operator=(const PinnedDiagonalizationSeed &) = delete;

    /// Another seed for the calls that follow.
    void reseed(std::uint32_t seed) { Hexlume::testing_hooks::override_diagonalization_seed(seed); }

private:
    std::optional<std::uint32_t> m_previous;
};

} // namespace TestSupport
