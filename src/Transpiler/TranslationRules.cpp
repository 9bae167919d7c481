/*
 * Defines one rewrite function per gate-type conversion: each reads a gate's qubits and angles and
 * returns a sequence of gates to take its place. build_default_translation_rules registers all of
 * them in one table, each with the set of types it produces. The single-qubit rules reduce angles
 * into [0, 2π) with reduced_angle and switch to shorter sequences when an angle lies within
 * kAngleSnap of a multiple of π/2. The two-qubit rules expand into CNOT or CZ plus single-qubit
 * gates, or into one ORACLE matrix. The table is what add_translation_rule and the plan search
 * consume.
 */
#include "Transpiler/TranslationRules.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/ControlledGateDecomposition.h"
#include "Utils/TwoQubitDecomposer.h"

namespace Hexlume {

namespace {

// Multiples of π as double literals; kFiveHalfPi, which is 5π/2, appears only as the last RZ angle
// of the general RX sequence.
constexpr double kPi = 3.141592653589793;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kThreeQuarterPi = 2.356194490192345;
constexpr double kThreeHalfPi = 4.71238898038469;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFiveHalfPi = 7.853981633974483;
// Angles this close to a special value take the short sequence for that value.
constexpr double kAngleSnap = 1e-6;

// The test is strict, so a difference of exactly 1e-6 does not snap. It is applied to reduced
// angles, so −π/2 is compared as 3π/2.
bool near(double a, double b) { return std::abs(a - b) < kAngleSnap; }

/// The gate's i-th qubit, controls first.
qsize_t qubit(const QGate &gate, std::size_t i)
{
    // Example: with controls {3} and targets {5}, i = 0 gives 3, and i = 1 gives targets[0], which
    // is 5.
    const Qubits &controls = gate.control_ref();
    if (i < controls.size())
        return controls[i];
    return gate.target_ref().at(i - controls.size());
}

double parameter(const QGate &gate, std::size_t i) { return gate.parameter_ref().at(i); }

QGate u2_gate(qsize_t q, double phi, double lambda)
{
    // U2 on one qubit with angles phi and lambda, built through gate_implementation by type, as
    // cp_gate below.
    return gate_implementation.implement(U2_GATE, {q}, {}, {phi, lambda});
}

QGate cp_gate(qsize_t a, qsize_t b, double lambda)
{
    return gate_implementation.implement(CP_GATE, {a, b}, {}, {lambda});
}

/// U3(theta, phi, lambda) as RZ and R(a) rotations, R(a) = RX(a) or RPHI(a, 0).
std::vector<QGate> euler_sequence(const QGate &gate, bool rphi)
{
    // Theta, phi and lambda are read as parameters 0, 1 and 2, each reduced to [0, 2π). The
    // general case is RZ(λ), R(π/2), RZ(θ+π), R(π/2), RZ(φ+π); when θ snaps to 0, π/2, π or 3π/2,
    // fewer gates suffice. For example, U3(π/2, 0.3, 0.2) becomes RZ(0.2−π/2), R(π/2),
    // RZ(0.3+π/2). Output angles are sums and are not reduced again.
    const qsize_t q0 = qubit(gate, 0);
    const double t = reduced_angle(parameter(gate, 0));
    const double f = reduced_angle(parameter(gate, 1));
    const double l = reduced_angle(parameter(gate, 2));
    // The lambda picks RX or RPHI with phase 0 once, so the five branches serve both callers.
    auto r = [&](double a) { return rphi ? rphi_gate(q0, a, 0) : rx_gate(q0, a); };
    if (near(t, 0))
        return {rz_gate(q0, l + f)};
    if (near(t, kHalfPi))
        return {rz_gate(q0, l - kHalfPi), r(kHalfPi), rz_gate(q0, f + kHalfPi)};
    if (near(t, kPi))
        return {rz_gate(q0, l), r(kPi), rz_gate(q0, f + kPi)};
    if (near(t, kThreeHalfPi))
        return {rz_gate(q0, l + kHalfPi), r(kHalfPi), rz_gate(q0, f - kHalfPi)};
    return {rz_gate(q0, l), r(kHalfPi), rz_gate(q0, t + kPi), r(kHalfPi), rz_gate(q0, f + kPi)};
}

/// Controlled U3(a, b, c), control q0, target q1.
std::vector<QGate> controlled_u3_sequence(qsize_t q0, qsize_t q1, double a, double b, double c)
{
    // U1((b+c)/2) goes on the control and U1((c−b)/2) on the target, then the target's U3 is split
    // into two halves around two CNOTs. Here a, b and c are U3's theta, phi and lambda.
    return {u1_gate(q0, (b + c) / 2), u1_gate(q1, (c - b) / 2),      cnot_gate(q0, q1),
            u3_gate(q1, -a / 2, 0, -(b + c) / 2), cnot_gate(q0, q1), u3_gate(q1, a / 2, b, 0)};
}

} // namespace

double reduced_angle(double x)
{
    // fmod keeps the sign of x, so a negative remainder is lifted by 2π: −π/2 gives 3π/2, and 5π
    // gives π.
    double r = std::fmod(x, kTwoPi);
    if (r < 0)
        r += kTwoPi;
    return r;
}

std::vector<QGate> translate_u3_to_rz_rx(const QGate &gate) { return euler_sequence(gate, false); }

std::vector<QGate> translate_u3_to_u4(const QGate &gate)
{
    // U3(θ, φ, λ) becomes U4(0, φ, θ, λ). translate_u4_to_u3 reads angles 2, 1 and 3 back, so the
    // round trip returns the same three angles.
    return {u4_gate(qubit(gate, 0), 0, parameter(gate, 1), parameter(gate, 0), parameter(gate, 2))};
}

std::vector<QGate> translate_h_to_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    // The same RZ(π/2), x1, RZ(π/2) triple wraps the CZ in translate_cx_to_cz_rz_x1.
    return {rz_gate(q0, kHalfPi), x1_gate(q0), rz_gate(q0, kHalfPi)};
}

std::vector<QGate> translate_s_to_rz(const QGate &gate) { return {rz_gate(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_t_to_rz(const QGate &gate) { return {rz_gate(qubit(gate, 0), kQuarterPi)}; }

std::vector<QGate> translate_p_to_rz(const QGate &gate) { return {rz_gate(qubit(gate, 0), parameter(gate, 0))}; }

std::vector<QGate> translate_x_to_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    // Two x1 gates in a row stand for X, and this rule's only target type is X_HALF_PI.
    return {x1_gate(q0), x1_gate(q0)};
}

std::vector<QGate> translate_y_to_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    return {rz_gate(q0, -kPi), x1_gate(q0), x1_gate(q0)};
}

std::vector<QGate> translate_z_to_rz(const QGate &gate) { return {rz_gate(qubit(gate, 0), -kPi)}; }

std::vector<QGate> translate_i_to_u1(const QGate &gate) { return {u1_gate(qubit(gate, 0), 0)}; }

std::vector<QGate> translate_u3_to_rphi_rz(const QGate &gate) { return euler_sequence(gate, true); }

std::vector<QGate> translate_y1_to_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    return {rz_gate(q0, -kHalfPi), x1_gate(q0), rz_gate(q0, kHalfPi)};
}

std::vector<QGate> translate_rx_to_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    // d is the RX angle reduced to [0, 2π). At 0 the gate is dropped, since apply_translation_step
    // inserts nothing for an empty list. At π/2 and π it takes one or two x1 gates. Other angles
    // take five gates; e.g. d = π/4 gives RZ(π/2), x1, RZ(5π/4), x1, RZ(5π/2).
    const double d = reduced_angle(parameter(gate, 0));
    if (near(d, 0))
        return {};
    if (near(d, kHalfPi))
        return {x1_gate(q0)};
    if (near(d, kPi))
        return {x1_gate(q0), x1_gate(q0)};
    if (near(d, kThreeHalfPi))
        return {rz_gate(q0, -kPi), x1_gate(q0), rz_gate(q0, -kPi)};
    return {rz_gate(q0, kHalfPi), x1_gate(q0), rz_gate(q0, d + kPi), x1_gate(q0), rz_gate(q0, kFiveHalfPi)};
}

std::vector<QGate> translate_ry_to_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    // Same cases as RX. The general form is four gates with RZ(π − d) between the two x1 gates;
    // e.g. d = π/4 gives RZ(−π), x1, RZ(3π/4), x1.
    const double d = reduced_angle(parameter(gate, 0));
    if (near(d, 0))
        return {};
    if (near(d, kHalfPi))
        return {rz_gate(q0, -kHalfPi), x1_gate(q0), rz_gate(q0, kHalfPi)};
    if (near(d, kPi))
        return {rz_gate(q0, -kPi), x1_gate(q0), x1_gate(q0)};
    if (near(d, kThreeHalfPi))
        return {rz_gate(q0, kHalfPi), x1_gate(q0), rz_gate(q0, -kHalfPi)};
    return {rz_gate(q0, -kPi), x1_gate(q0), rz_gate(q0, kPi - d), x1_gate(q0)};
}

std::vector<QGate> translate_rphi_to_u3(const QGate &gate)
{
    // Works from the gate's matrix rather than its angles, leaving the choice of U3 angles to
    // u3_gate_from_matrix.
    const QMatrix2cd matrix = gate.matrix(false);
    return {u3_gate_from_matrix(qubit(gate, 0), matrix)};
}

// Also registered for P_GATE, so RZ and P share one rule id.
std::vector<QGate> translate_rz_to_u1(const QGate &gate) { return {u1_gate(qubit(gate, 0), parameter(gate, 0))}; }

std::vector<QGate> translate_z_to_u1(const QGate &gate) { return {u1_gate(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_t_to_u1(const QGate &gate) { return {u1_gate(qubit(gate, 0), kQuarterPi)}; }

std::vector<QGate> translate_s_to_u1(const QGate &gate) { return {u1_gate(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_u1_to_u3(const QGate &gate) { return {u3_gate(qubit(gate, 0), 0, 0, parameter(gate, 0))}; }

std::vector<QGate> translate_u2_to_u3(const QGate &gate)
{
    return {u3_gate(qubit(gate, 0), kHalfPi, parameter(gate, 0), parameter(gate, 1))};
}

std::vector<QGate> translate_u4_to_u3(const QGate &gate)
{
    // U4's first angle is a global phase: dropped.
    return {u3_gate(qubit(gate, 0), parameter(gate, 2), parameter(gate, 1), parameter(gate, 3))};
}

// θ = π with φ = λ = π/2 gives exactly Y; translate_x_to_u3 uses U3(π, 0, π) for X.
std::vector<QGate> translate_y_to_u3(const QGate &gate) { return {u3_gate(qubit(gate, 0), kPi, kHalfPi, kHalfPi)}; }

std::vector<QGate> translate_ry_to_u3(const QGate &gate) { return {u3_gate(qubit(gate, 0), parameter(gate, 0), 0, 0)}; }

std::vector<QGate> translate_x_to_u3(const QGate &gate) { return {u3_gate(qubit(gate, 0), kPi, 0, kPi)}; }

std::vector<QGate> translate_rx_to_u3(const QGate &gate)
{
    // With φ = −π/2 and λ = π/2, both off-diagonal entries become −i·sin(θ/2), which is RX(θ)
    // exactly.
    return {u3_gate(qubit(gate, 0), parameter(gate, 0), -kHalfPi, kHalfPi)};
}

// U2(0, π) has the matrix of H.
std::vector<QGate> translate_h_to_u2(const QGate &gate) { return {u2_gate(qubit(gate, 0), 0, kPi)}; }

std::vector<QGate> translate_x_to_rx(const QGate &gate) { return {rx_gate(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_x1_to_rx(const QGate &gate) { return {rx_gate(qubit(gate, 0), kHalfPi)}; }

std::vector<QGate> translate_y_to_ry(const QGate &gate) { return {ry_gate(qubit(gate, 0), kPi)}; }

std::vector<QGate> translate_h_to_rx_ry(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0);
    // RY(π/2) followed by RX(π) gives H up to a global phase of −i.
    return {ry_gate(q0, kHalfPi), rx_gate(q0, kPi)};
}

std::vector<QGate> translate_type42_to_cx_h_p(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // Controlled H uses a single CNOT framed by mirrored phase and H gates; only the target qubit
    // q1 gets single-qubit gates.
    return {p_gate(q1, kHalfPi),     h_gate(q1), p_gate(q1, kQuarterPi), cnot_gate(q0, q1),
            p_gate(q1, -kQuarterPi), h_gate(q1), p_gate(q1, -kHalfPi)};
}

std::vector<QGate> translate_type50_to_cx_u1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = parameter(gate, 0);
    // Controlled U1(x) uses the same five-gate pattern as translate_cp_to_cx_p, with U1 in place
    // of P.
    return {u1_gate(q0, x / 2), cnot_gate(q0, q1), u1_gate(q1, -x / 2), cnot_gate(q0, q1), u1_gate(q1, x / 2)};
}

std::vector<QGate> translate_type51_to_cx_u1_u3(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // U2(φ, λ) equals U3(π/2, φ, λ), so the controlled U2 is rebuilt as a U3 controlled by q0 and
    // handed to the controlled-U3 rewrite, where qubit() reads q0 and q1 back as indices 0 and 1.
    QGate u3 = u3_gate(q1, kHalfPi, parameter(gate, 0), parameter(gate, 1));
    u3.set_control({q0});
    u3.set_gate_type(CONTROLLED_U3_TYPE);
    return translate_type52_to_cx_u1_u3(u3);
}

std::vector<QGate> translate_type52_to_cx_u1_u3(const QGate &gate)
{
    return controlled_u3_sequence(qubit(gate, 0), qubit(gate, 1), parameter(gate, 0), parameter(gate, 1),
                                  parameter(gate, 2));
}

std::vector<QGate> translate_cu_to_cx_p_u3(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // s = (β+δ)/2, and the two P gates on q0 add up to alpha. For example, β = 0.2 and δ = 0.4
    // give s = 0.3 and P(0.1) on q1 before the first CNOT.
    const double alpha = parameter(gate, 0), beta = parameter(gate, 1);
    const double gamma = parameter(gate, 2), delta = parameter(gate, 3);
    const double s = (beta + delta) / 2;
    return {p_gate(q0, alpha - s),
            p_gate(q0, s),
            p_gate(q1, (delta - beta) / 2),
            cnot_gate(q0, q1),
            u3_gate(q1, -gamma / 2, 0, -s),
            cnot_gate(q0, q1),
            u3_gate(q1, gamma / 2, beta, 0)};
}

std::vector<QGate> translate_cp_to_cx_p(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const int type = gate.gate_type();
    // CONTROLLED_T and CONTROLLED_S share this function and carry no angle, so λ comes from the
    // type. CONTROLLED_T gives P(π/8) on q0, CNOT, P(−π/8) on q1, CNOT, P(π/8) on q1.
    const double lambda = type == CONTROLLED_T_TYPE   ? kQuarterPi
                          : type == CONTROLLED_S_TYPE ? kHalfPi
                                                      : parameter(gate, 0);
    return {p_gate(q0, lambda / 2), cnot_gate(q0, q1), p_gate(q1, -lambda / 2), cnot_gate(q0, q1),
            p_gate(q1, lambda / 2)};
}

std::vector<QGate> translate_type38_to_cx_p(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {p_gate(q1, -kHalfPi), cnot_gate(q0, q1), p_gate(q1, kHalfPi)};
}

std::vector<QGate> translate_cz_to_cx_h(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {h_gate(q1), cnot_gate(q0, q1), h_gate(q1)};
}

std::vector<QGate> translate_type46_to_cx_u1_u3(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // CONTROLLED_X1 carries no angle and uses π/2, while CONTROLLED_RX reads its own; the RY and
    // RZ variants below pick x the same way.
    const double x = gate.gate_type() == CONTROLLED_X1_TYPE ? kHalfPi : parameter(gate, 0);
    return {u1_gate(q1, kHalfPi), cnot_gate(q0, q1), u3_gate(q1, -x / 2, 0, 0), cnot_gate(q0, q1),
            u3_gate(q1, x / 2, -kHalfPi, 0)};
}

std::vector<QGate> translate_type47_to_cx_ry(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = gate.gate_type() == CONTROLLED_Y1_TYPE ? kHalfPi : parameter(gate, 0);
    return {ry_gate(q1, x / 2), cnot_gate(q0, q1), ry_gate(q1, -x / 2), cnot_gate(q0, q1)};
}

std::vector<QGate> translate_type48_to_cx_rz(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = gate.gate_type() == CONTROLLED_Z1_TYPE ? kHalfPi : parameter(gate, 0);
    return {rz_gate(q1, x / 2), cnot_gate(q0, q1), rz_gate(q1, -x / 2), cnot_gate(q0, q1)};
}

std::vector<QGate> translate_type49_to_oracle(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // rphi_gate takes the gate's parameters 0 and 1. With q0 set as control, matrix(true) gives
    // the full two-qubit matrix, carried as one ORACLE gate.
    QGate rphi = rphi_gate(q1, parameter(gate, 0), parameter(gate, 1));
    rphi.set_control({q0});
    // The expanded matrix orders the qubits ascending; an ORACLE puts its first
    // listed qubit on the low bit, so list them ascending too (whichever is the control).
    return {matrix_gate({std::min(q0, q1), std::max(q0, q1)}, rphi.matrix(true))};
}

std::vector<QGate> translate_rxx_to_cx_rz_h(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = parameter(gate, 0);
    // H on both qubits changes basis so that the CNOT, RZ(x), CNOT core acts as RXX, and the H
    // gates are undone afterwards.
    return {h_gate(q0), h_gate(q1), cnot_gate(q0, q1), rz_gate(q1, x), cnot_gate(q0, q1), h_gate(q1), h_gate(q0)};
}

std::vector<QGate> translate_ryy_to_cx_rx_rz(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = parameter(gate, 0);
    // RX(π/2) on each qubit changes basis so the same CNOT, RZ, CNOT core serves RYY, and RX(−π/2)
    // undoes it.
    return {rx_gate(q0, kHalfPi),  rx_gate(q1, kHalfPi),  cnot_gate(q0, q1), rz_gate(q1, x), cnot_gate(q0, q1),
            rx_gate(q0, -kHalfPi), rx_gate(q1, -kHalfPi)};
}

std::vector<QGate> translate_rzx_to_cx_rz_h(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    const double x = parameter(gate, 0);
    return {h_gate(q1), cnot_gate(q0, q1), rz_gate(q1, x), cnot_gate(q0, q1), h_gate(q1)};
}

std::vector<QGate> translate_rzz_to_cx_rz(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {cnot_gate(q0, q1), rz_gate(q1, parameter(gate, 0)), cnot_gate(q0, q1)};
}

std::vector<QGate> translate_iswap_to_cx_s_h(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    return {s_gate(q0), s_gate(q1), h_gate(q0), cnot_gate(q0, q1), cnot_gate(q1, q0), h_gate(q1)};
}

std::vector<QGate> translate_sqiswap_to_cz_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // Z on q0 before and after turns the adjoint of SQISWAP into SQISWAP (it flips the
    // sign of the middle off-diagonal entries); it is folded into the first and last
    // RZ on q0, so the sequence keeps its 20 gates.
    return {rz_gate(q0, kThreeHalfPi),
            x1_gate(q1),
            x1_gate(q0),
            rz_gate(q0, -kPi),
            make_cz_gate(q0, q1),
            rz_gate(q0, kHalfPi),
            rz_gate(q1, -kHalfPi),
            x1_gate(q1),
            x1_gate(q0),
            rz_gate(q0, kQuarterPi),
            rz_gate(q1, kThreeQuarterPi),
            x1_gate(q1),
            x1_gate(q0),
            make_cz_gate(q0, q1),
            rz_gate(q0, -kHalfPi),
            rz_gate(q1, -kHalfPi),
            x1_gate(q1),
            x1_gate(q0),
            rz_gate(q0, kHalfPi),
            rz_gate(q1, -kPi)};
}

std::vector<QGate> translate_swap_to_cx(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // Three CNOTs in alternating directions exchange the two qubits.
    return {cnot_gate(q0, q1), cnot_gate(q1, q0), cnot_gate(q0, q1)};
}

std::vector<QGate> translate_cx_to_cz_rz_x1(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // Each RZ(π/2), x1, RZ(π/2) triple is the H of translate_h_to_rz_x1, so this is H, CZ, H on
    // the target.
    return {rz_gate(q1, kHalfPi), x1_gate(q1),           rz_gate(q1, kHalfPi), make_cz_gate(q0, q1),
            rz_gate(q1, kHalfPi), x1_gate(q1),           rz_gate(q1, kHalfPi)};
}

std::vector<QGate> translate_cx_to_cp_u3(const QGate &gate)
{
    const qsize_t q0 = qubit(gate, 0), q1 = qubit(gate, 1);
    // U3(π/2, 0, π) is H and CP(π) is CZ, so this is the same H, CZ, H form with CP as the
    // two-qubit gate.
    return {u3_gate(q1, kHalfPi, 0, kPi), cp_gate(q0, q1, kPi), u3_gate(q1, kHalfPi, 0, kPi)};
}

std::vector<QGate> translate_oracle_to_cx_u4(const QGate &gate)
{
    // Accepts one or two qubits. A single qubit becomes one U4 from the expanded matrix. Two
    // qubits go to the shared two-qubit decomposer, whose gates are returned through
    // gate_operations(false).
    const Qubits qubits = gate.all_qubits();
    if (qubits.size() > 2)
        throw std::runtime_error("translate_oracle_to_cx_u4 only support two qubits oracle");
    // Unitary gates can carry only a unitary matrix, to the tolerance the ORACLE
    // constructor takes; the message names the gate that cannot be carried.
    if (!is_unitary_matrix(gate.matrix(false)))
        throw std::runtime_error(fmt::format("translate_oracle_to_cx_u4: the ORACLE on qubits {} is not unitary "
                                             "(to {:g}) and cannot be translated into unitary gates.",
                                             fmt::join(qubits, ", "), kUnitaryTolerance));
    if (qubits.size() == 1)
        return {u4_gate_from_matrix(qubits[0], gate.matrix(true))};
    return get_two_qubit_decomposer().decompose(gate.matrix(false), qubits).gate_operations(false);
}

// Every rule is passed as a plain function pointer, so a function registered more than once keeps
// one rule id. That covers translate_s_to_rz for S and Z_HALF_PI, translate_rz_to_u1 for RZ and P,
// translate_cp_to_cx_p for three types, and each controlled-rotation function for both of its
// types. Within one source, registration order breaks ranking ties.
TranslationRuleTable build_default_translation_rules()
{
    TranslationRuleTable table;
    auto add = [&table](int source, GateTypeSet targets, TranslationFunctionPointer rule) {
        add_translation_rule(table, source, std::move(targets), rule);
    };
    add(U3_GATE, {RZ_GATE, RX_GATE}, translate_u3_to_rz_rx);                          // 1
    add(U3_GATE, {U4_GATE}, translate_u3_to_u4);                                      // 2
    add(HADAMARD_GATE, {RZ_GATE, X_HALF_PI}, translate_h_to_rz_x1);                   // 3
    add(S_GATE, {RZ_GATE}, translate_s_to_rz);                                        // 4
    add(T_GATE, {RZ_GATE}, translate_t_to_rz);                                        // 5
    add(P_GATE, {RZ_GATE}, translate_p_to_rz);                                        // 6
    add(PAULI_X_GATE, {X_HALF_PI}, translate_x_to_x1);                                // 7
    add(PAULI_Y_GATE, {RZ_GATE, X_HALF_PI}, translate_y_to_rz_x1);                    // 8
    add(PAULI_Z_GATE, {RZ_GATE}, translate_z_to_rz);                                  // 9
    add(I_GATE, {U1_GATE}, translate_i_to_u1);                                        // 10
    add(U3_GATE, {RPHI_GATE, RZ_GATE}, translate_u3_to_rphi_rz);                      // 11
    add(Y_HALF_PI, {RZ_GATE, X_HALF_PI}, translate_y1_to_rz_x1);                      // 12
    add(Z_HALF_PI, {RZ_GATE}, translate_s_to_rz);                                     // 13
    add(RX_GATE, {RZ_GATE, X_HALF_PI}, translate_rx_to_rz_x1);                        // 14
    add(RY_GATE, {RZ_GATE, X_HALF_PI}, translate_ry_to_rz_x1);                        // 15
    add(RPHI_GATE, {U3_GATE}, translate_rphi_to_u3);                                  // 16
    add(RZ_GATE, {U1_GATE}, translate_rz_to_u1);                                      // 17
    add(PAULI_Z_GATE, {U1_GATE}, translate_z_to_u1);                                  // 18
    add(T_GATE, {U1_GATE}, translate_t_to_u1);                                        // 19
    add(P_GATE, {U1_GATE}, translate_rz_to_u1);                                       // 20
    add(S_GATE, {U1_GATE}, translate_s_to_u1);                                        // 21
    add(U1_GATE, {U3_GATE}, translate_u1_to_u3);                                      // 22
    add(U2_GATE, {U3_GATE}, translate_u2_to_u3);                                      // 23
    add(U4_GATE, {U3_GATE}, translate_u4_to_u3);                                      // 24
    add(PAULI_Y_GATE, {U3_GATE}, translate_y_to_u3);                                  // 25
    add(RY_GATE, {U3_GATE}, translate_ry_to_u3);                                      // 26
    add(PAULI_X_GATE, {U3_GATE}, translate_x_to_u3);                                  // 27
    add(RX_GATE, {U3_GATE}, translate_rx_to_u3);                                      // 28
    add(HADAMARD_GATE, {U2_GATE}, translate_h_to_u2);                                 // 29
    add(PAULI_X_GATE, {RX_GATE}, translate_x_to_rx);                                  // 30
    add(X_HALF_PI, {RX_GATE}, translate_x1_to_rx);                                    // 31
    add(PAULI_Y_GATE, {RY_GATE}, translate_y_to_ry);                                  // 32
    add(HADAMARD_GATE, {RX_GATE, RY_GATE}, translate_h_to_rx_ry);                     // 33
    add(CONTROLLED_H_TYPE, {CNOT_GATE, HADAMARD_GATE, P_GATE}, translate_type42_to_cx_h_p); // 34
    add(CONTROLLED_U1_TYPE, {CNOT_GATE, U1_GATE}, translate_type50_to_cx_u1);               // 35
    add(CONTROLLED_U2_TYPE, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type51_to_cx_u1_u3);   // 36
    add(CONTROLLED_U3_TYPE, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type52_to_cx_u1_u3);   // 37
    add(CU_GATE, {CNOT_GATE, P_GATE, U3_GATE}, translate_cu_to_cx_p_u3);                    // 38
    add(CP_GATE, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p);                                // 39
    add(CONTROLLED_T_TYPE, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p);                      // 40
    add(CONTROLLED_S_TYPE, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p);                      // 41
    add(CONTROLLED_Y_TYPE, {CNOT_GATE, P_GATE}, translate_type38_to_cx_p);                  // 42
    add(CZ_GATE, {CNOT_GATE, HADAMARD_GATE}, translate_cz_to_cx_h);                         // 43
    add(CONTROLLED_RX_TYPE, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type46_to_cx_u1_u3);   // 44
    add(CONTROLLED_X1_TYPE, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type46_to_cx_u1_u3);   // 45
    add(CONTROLLED_RY_TYPE, {CNOT_GATE, RY_GATE}, translate_type47_to_cx_ry);               // 46
    add(CONTROLLED_Y1_TYPE, {CNOT_GATE, RY_GATE}, translate_type47_to_cx_ry);               // 47
    add(CONTROLLED_RZ_TYPE, {CNOT_GATE, RZ_GATE}, translate_type48_to_cx_rz);               // 48
    add(CONTROLLED_Z1_TYPE, {CNOT_GATE, RZ_GATE}, translate_type48_to_cx_rz);               // 49
    add(CONTROLLED_RPHI_TYPE, {ORACLE_GATE}, translate_type49_to_oracle);                   // 50
    add(RXX_GATE, {CNOT_GATE, RZ_GATE, HADAMARD_GATE}, translate_rxx_to_cx_rz_h);           // 51
    add(RYY_GATE, {CNOT_GATE, RX_GATE, RZ_GATE}, translate_ryy_to_cx_rx_rz);                // 52
    add(RZX_GATE, {CNOT_GATE, RZ_GATE, HADAMARD_GATE}, translate_rzx_to_cx_rz_h);           // 53
    add(RZZ_GATE, {CNOT_GATE, RZ_GATE}, translate_rzz_to_cx_rz);                            // 54
    add(ISWAP_GATE, {CNOT_GATE, S_GATE, HADAMARD_GATE}, translate_iswap_to_cx_s_h);         // 55
    add(SQISWAP_GATE, {CZ_GATE, RZ_GATE, X_HALF_PI}, translate_sqiswap_to_cz_rz_x1);        // 56
    add(SWAP_GATE, {CNOT_GATE}, translate_swap_to_cx);                                      // 57
    // CNOT has two rules, one toward a CZ basis and one toward a CP basis. CZ and CP each score
    // 100, so whichever of them the basis holds decides the ranking.
    add(CNOT_GATE, {CZ_GATE, RZ_GATE, X_HALF_PI}, translate_cx_to_cz_rz_x1);                // 58
    add(CNOT_GATE, {CP_GATE, U3_GATE}, translate_cx_to_cp_u3);                              // 59
    // ORACLE is also the target of the CONTROLLED_RPHI rule, so a controlled RPHI reaches the
    // basis through this rule whenever ORACLE is not in the basis itself.
    add(ORACLE_GATE, {CZ_GATE, U4_GATE}, translate_oracle_to_cx_u4);                        // 60
    return table;
}

} // namespace Hexlume
