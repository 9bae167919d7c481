#pragma once

// Gate tests on emulated cards: machines whose slices end at odd, uneven
// amplitude counts, and the processor simulator beside the card state.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "GpuTestSupport.h"

namespace GpuTest {

using Amplitudes = std::vector<std::complex<double>>;

/// `cards` cards (1 to 3) sharing 2^n amplitudes in slices of odd, unequal
/// sizes, so slice ends fall inside the tasks of every gate.
inline QCuda::EmulatedMachine split_machine(std::uint64_t n, int cards)
{
    const std::uint64_t total = std::uint64_t{1} << n;
    if (cards == 1)
        return machine_of({ample_card()});
    if (cards == 2)
        return machine_of({card_with_room(total / 2 + 1), ample_card()});
    return machine_of({card_with_room((total / 3) | 1), card_with_room(((total / 3) - 2) | 1), ample_card()});
}

inline double max_distance(const Amplitudes &a, const Amplitudes &b)
{
    if (a.size() != b.size())
        return INFINITY;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

/// The card walk and the processor walk, loaded with the same state.
struct WalkPair {
    Hexlume::GPUQVM gpu;
    Hexlume::CPUQVM<double> cpu;

    void load(std::uint64_t n, const Amplitudes &amplitudes)
    {
        gpu.state.qubits_num = n;
        gpu.state.host_state = amplitudes;
        gpu.state.has_init_state = true;
        gpu.state.init_state();
        cpu.state.set_init_state(n, amplitudes);
    }
    double distance() const { return max_distance(gpu.state.get_state(), cpu.state.amplitudes); }
};

} // namespace GpuTest
