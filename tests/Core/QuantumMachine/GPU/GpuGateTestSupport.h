#pragma once

// Gate tests on emulated cards: machines whose slices end at odd, uneven
// amplitude counts, and the processor simulator beside the card state.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProgProcessor.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/GPU/EmulatedDevices.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "GpuTestSupport.h"
#include "Support/RandomUnitary.h"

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

/// Two Kraus operators on `qubits`: the two halves of a random isometry.
inline Hexlume::QKarus random_kraus_node(const Hexlume::Qubits &qubits, std::mt19937_64 &rng)
{
    const Eigen::Index d = Eigen::Index{1} << qubits.size();
    const Hexlume::QMatrixXcd iso = TestSupport::haar_unitary(2 * d, rng);
    std::vector<Hexlume::FlatMatrix> operators(2);
    for (Eigen::Index k = 0; k < 2; ++k)
        for (Eigen::Index r = 0; r < d; ++r)
            for (Eigen::Index c = 0; c < d; ++c)
                operators[static_cast<std::size_t>(k)].push_back(iso(k * d + r, c));
    return Hexlume::QKarus(qubits, operators);
}

/// A gate or a Kraus node of a 10-qubit program, with the widest kernel it launches.
struct WideNode {
    const char *what;
    std::size_t width;
    Hexlume::QGate gate;
    Hexlume::QKarus kraus;

    /// Applies the node; a Kraus node draws from the shared engine, seeded the same each time.
    void apply(Hexlume::QProgProcessor &machine) const
    {
        Hexlume::random_engine().seed(31);
        if (kraus.get_qubits().empty())
            machine.process_gate(gate);
        else
            machine.process_karus(kraus);
    }
};

/// One- to eight-target gates, plain and controlled, and Kraus nodes, on 10 qubits.
inline std::vector<WideNode> wide_nodes(std::mt19937_64 &rng)
{
    using Hexlume::QGate;
    using TestSupport::haar_unitary;
    QGate controlled3(haar_unitary(8, rng), {1, 9, 3});
    controlled3.set_control({0, 6});
    const Hexlume::Qubits eight = {9, 0, 8, 1, 7, 2, 6, 3};
    QGate controlled8(haar_unitary(256, rng), eight);
    controlled8.set_control({4});
    return {
        {"a one-qubit gate", 1, Hexlume::u3_gate(4, 0.3, -1.2, 2.1), {}},
        {"a three-target ORACLE", 3, QGate(haar_unitary(8, rng), {7, 2, 5}), {}},
        {"a three-target ORACLE under two controls", 3, controlled3, {}},
        {"a TOFFOLI", 3, QGate(Hexlume::TOFFOLI_GATE, {2, 8, 5}, std::vector<double>{}), {}},
        {"a one-qubit Kraus node", 1, {}, random_kraus_node({6}, rng)},
        {"a three-qubit Kraus node", 3, {}, random_kraus_node({3, 0, 8}, rng)},
        {"a seven-target ORACLE", 7, QGate(haar_unitary(128, rng), {9, 0, 8, 1, 7, 2, 6}), {}},
        {"an eight-target ORACLE", 8, QGate(haar_unitary(256, rng), eight), {}},
        {"an eight-target ORACLE under a control", 8, controlled8, {}},
    };
}

} // namespace GpuTest
