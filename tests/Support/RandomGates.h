#pragma once

// Random gates for property tests: any unitary gate type with random qubits,
// angles, dagger flag and (optionally) controls.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Support/RandomUnitary.h"

namespace TestSupport {

struct GateKind {
    int type;
    std::size_t targets;
    std::size_t parameters;
};

/// Every named unitary type with its target and angle counts.
inline const std::vector<GateKind> &unitary_gate_kinds()
{
    using namespace Hexlume;
    static const std::vector<GateKind> kinds = {
        {PAULI_X_GATE, 1, 0}, {PAULI_Y_GATE, 1, 0}, {PAULI_Z_GATE, 1, 0}, {X_HALF_PI, 1, 0},  {Y_HALF_PI, 1, 0},
        {Z_HALF_PI, 1, 0},    {HADAMARD_GATE, 1, 0}, {T_GATE, 1, 0},      {S_GATE, 1, 0},     {P_GATE, 1, 1},
        {RX_GATE, 1, 1},      {RY_GATE, 1, 1},      {RZ_GATE, 1, 1},      {RPHI_GATE, 1, 2},  {U1_GATE, 1, 1},
        {U2_GATE, 1, 2},      {U3_GATE, 1, 3},      {U4_GATE, 1, 4},      {CNOT_GATE, 2, 0},  {CZ_GATE, 2, 0},
        {CU_GATE, 2, 4},      {CP_GATE, 2, 1},      {RYY_GATE, 2, 1},     {RXX_GATE, 2, 1},   {RZZ_GATE, 2, 1},
        {RZX_GATE, 2, 1},     {ISWAP_GATE, 2, 0},   {SQISWAP_GATE, 2, 0}, {SWAP_GATE, 2, 0},  {TOFFOLI_GATE, 3, 0},
    };
    return kinds;
}

/// A gate of a random kind with at most `max_targets` targets drawn from `pool`,
/// plus up to `max_controls` further qubits of the pool as controls; random angles
/// in (-pi, pi] and a random dagger flag. With `oracles`, ORACLE gates of a random
/// unitary on one to `max_targets` qubits are among the choices.
inline Hexlume::QGate random_gate(std::mt19937_64 &rng, Hexlume::Qubits pool, std::size_t max_targets,
                                  std::size_t max_controls = 0, bool oracles = false)
{
    using namespace Hexlume;
    std::shuffle(pool.begin(), pool.end(), rng);
    max_targets = std::min(max_targets, pool.size());
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    std::vector<GateKind> fitting;
    for (const auto &kind : unitary_gate_kinds())
        if (kind.targets <= max_targets)
            fitting.push_back(kind);
    const bool oracle = oracles && pick(fitting.size() + 1) == 0;
    const std::size_t targets = oracle ? 1 + pick(max_targets) : 0;
    const GateKind kind = oracle ? GateKind{ORACLE_GATE, targets, 0} : fitting[pick(fitting.size())];

    Qubits target_qubits(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(kind.targets));
    const std::size_t free = pool.size() - kind.targets;
    const std::size_t control_count = std::min(free, max_controls) == 0 ? 0 : pick(std::min(free, max_controls) + 1);
    Qubits controls(pool.begin() + static_cast<std::ptrdiff_t>(kind.targets),
                    pool.begin() + static_cast<std::ptrdiff_t>(kind.targets + control_count));

    QGate gate = [&] {
        if (oracle)
            return QGate(haar_unitary(Eigen::Index{1} << kind.targets, rng), target_qubits);
        std::uniform_real_distribution<double> angle(-3.14159265358979323846, 3.14159265358979323846);
        std::vector<double> parameters(kind.parameters);
        for (auto &p : parameters)
            p = angle(rng);
        return QGate(kind.type, target_qubits, parameters);
    }();
    gate.set_control(controls);
    gate.set_dagger(pick(2) == 1);
    return gate;
}

/// `gates` gates of random_gate (ORACLEs among them) on the qubits 0 .. qubits-1.
inline Hexlume::QCircuit random_circuit(std::mt19937_64 &rng, std::uint64_t qubits, std::size_t gates,
                                        std::size_t max_targets, std::size_t max_controls = 2)
{
    Hexlume::Qubits pool;
    for (std::uint64_t q = 0; q < qubits; ++q)
        pool.push_back(q);
    Hexlume::QCircuit circuit;
    for (std::size_t i = 0; i < gates; ++i)
        circuit << random_gate(rng, pool, max_targets, max_controls, true);
    return circuit;
}

} // namespace TestSupport
