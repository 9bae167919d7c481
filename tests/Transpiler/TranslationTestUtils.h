#pragma once

// Shared by the translation tests: gates of any translation source type (the
// unnamed one-control types included) with their true operators, and a short text
// form of gate lists that shows the angles.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/RandomUnitary.h"
#include "Transpiler/TranslationRules.h"

namespace Hexlume::translation_test {

constexpr double kPi = 3.141592653589793;

/// "RZ(0;1.5708) X1(1) CNOT(0,1)": names, qubits (controls first) and angles.
inline std::string spell(const std::vector<QGate> &gates)
{
    std::string text;
    for (const QGate &gate : gates) {
        text += (text.empty() ? "" : " ") + gate.name() + (gate.is_dagger() ? "'" : "") + "(" +
                circuit_test::join(gate.all_qubits());
        for (double p : gate.parameter_ref()) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, ";%.6g", p);
            text += buffer;
        }
        text += ")";
    }
    return text;
}

/// The one-qubit type an unnamed one-control type stands for (0 for the others).
inline int controlled_base_type(int type)
{
    switch (type) {
    case 38: return PAULI_Y_GATE;
    case 39: return X_HALF_PI;
    case 40: return Y_HALF_PI;
    case 41: return Z_HALF_PI;
    case 42: return HADAMARD_GATE;
    case 43: return T_GATE;
    case 44: return S_GATE;
    case 46: return RX_GATE;
    case 47: return RY_GATE;
    case 48: return RZ_GATE;
    case 49: return RPHI_GATE;
    case 50: return U1_GATE;
    case 51: return U2_GATE;
    case 52: return U3_GATE;
    default: return 0;
    }
}

/// A source gate and the operator it stands for, as a gate the dense reference can apply.
struct SourceGate {
    QGate gate;
    QGate reference;
};

/// A gate of `type` on `qubits` (one or two of them; for the one-control types the
/// first is the control) with random angles in [-4 pi, 4 pi].
inline SourceGate make_source_gate(int type, const Qubits &qubits, std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> angle(-4 * kPi, 4 * kPi);
    auto angles = [&](std::size_t n) {
        std::vector<double> p(n);
        for (double &x : p)
            x = angle(rng);
        return p;
    };
    if (type == ORACLE_GATE) {
        QGate oracle(TestSupport::haar_unitary(4, rng), {qubits[0], qubits[1]});
        return {oracle, oracle};
    }
    if (const int base = controlled_base_type(type); base != 0) {
        QGate reference(base, {qubits[1]}, angles(gate_parameter_count(base)));
        reference.set_control({qubits[0]});
        QGate gate = reference;
        gate.set_gate_type(type);
        return {gate, reference};
    }
    Qubits targets(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(gate_target_count(type)));
    QGate gate(type, targets, angles(gate_parameter_count(type)));
    return {gate, gate};
}

} // namespace Hexlume::translation_test
