/*
 * Builds sequences of one- and two-qubit gates for X, phase and one-qubit unitaries under many
 * controls. decompose_mcu_gates splits a 2x2 unitary into Z, Y and Z rotations plus a phase, and
 * passes each through decompose_mcsu2_real_diagonal. That function halves the controls and joins
 * two decompose_mcx_circuit blocks around the middle gate S that middle_gate computes.
 * decompose_mcphase_gates peels off one control per step, and decompose_mcx_gates relies on it for
 * control counts other than two or three. Each entry point inverts a daggered gate at the end
 * through invert_gate_list.
 */
#include "Transpiler/MultiControlledDecomposition.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/Cancellation.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

constexpr double kPi = 3.14159265358979323846;
// What the constructions may round away for a chip; an exact synthesis keeps
// everything above rounding.
double diagonal_tolerance() { return synthesis_tolerance(1e-10); }
double angle_tolerance() { return synthesis_tolerance(1e-8); }

QGate t_dagger_gate(qsize_t q) { return t_gate(q).dagger(); }

void append(std::vector<QGate> &to, const std::vector<QGate> &gates) { to.insert(to.end(), gates.begin(), gates.end()); }

void append(QCircuit &circuit, const std::vector<QGate> &gates)
{
    for (const QGate &gate : gates)
        circuit.append_gate(gate);
}

/// arg z, with 0 for an exact zero of either sign.
double arg(qcomplex_t z) { return z == qcomplex_t(0, 0) ? 0.0 : std::atan2(z.imag(), z.real()); }

// Returns the range [from, to), or an empty list when to is not past from. For example, with two
// controls the first half's ancilla range slice(controls, 1, 0) is empty.
Qubits slice(const Qubits &qubits, std::size_t from, std::size_t to)
{
    if (to <= from)
        return {};
    return Qubits(qubits.begin() + static_cast<std::ptrdiff_t>(from), qubits.begin() + static_cast<std::ptrdiff_t>(to));
}

/// Refuses an ancilla list the k-control construction cannot borrow from: too
/// short, or naming a control, the target or the same qubit twice.
void check_ancillas(int k, const Qubits &controls, const Qubits &ancillas, qsize_t target)
{
    const std::size_t needed = static_cast<std::size_t>(k - 2);
    if (ancillas.size() < needed)
        throw std::runtime_error(fmt::format("decompose_mcx_circuit: {} controls need {} ancilla qubits, {} given.",
                                             k, needed, ancillas.size()));
    for (std::size_t i = 0; i < needed; ++i) {
        const qsize_t a = ancillas[i];
        const bool taken = a == target || std::find(controls.begin(), controls.end(), a) != controls.end() ||
                           std::find(ancillas.begin(), ancillas.begin() + static_cast<std::ptrdiff_t>(i), a) !=
                               ancillas.begin() + static_cast<std::ptrdiff_t>(i);
        if (taken)
            throw std::runtime_error(fmt::format(
                "decompose_mcx_circuit: ancilla qubit {} is also a control, the target or another ancilla.", a));
    }
}

/// The middle gate S of the multi-controlled SU(2) construction and whether W's
/// secondary diagonal is the real one.
std::pair<QGate, bool> middle_gate(const QGate &gate, qsize_t target)
{
    // For RY and RZ, S is the same rotation by a quarter of the negated angle. RX gets an RZ with
    // sec false, and the H gates the caller places around the whole sequence turn it into an X
    // rotation.
    switch (gate.gate_type()) {
    case RY_GATE: return {ry_gate(target, -gate.parameter_ref().at(0) / 4), true};
    case RZ_GATE: return {rz_gate(target, -gate.parameter_ref().at(0) / 4), true};
    case RX_GATE: return {rz_gate(target, -gate.parameter_ref().at(0) / 4), false};
    default: break;
    }
    const QMatrixXcd w = gate.matrix(false);
    if (w.rows() != 2 || w.cols() != 2)
        throw std::runtime_error("Unitary must have determinant 1.");
    const qcomplex_t det = w(0, 0) * w(1, 1) - w(0, 1) * w(1, 0);
    if (std::abs(std::abs(det) - 1) > 1e-10)
        throw std::runtime_error("Unitary must have determinant 1.");
    const double tolerance = diagonal_tolerance();
    const bool main = std::abs(w(0, 0).imag()) < tolerance && std::abs(w(1, 1).imag()) < tolerance;
    const bool sec = std::abs(w(0, 1).imag()) < tolerance && std::abs(w(1, 0).imag()) < tolerance;
    if (!main && !sec)
        throw std::runtime_error("Matrix must have one real diagonal.");

    qcomplex_t x, z;
    if (sec) {
        x = w(0, 1);
        z = w(1, 1);
    } else {
        x = -w(0, 1).real();
        z = w(1, 1) - qcomplex_t(0, w(0, 1).imag());
    }
    QMatrix2cd s;
    // z = -1 would give root 0 and d = 2·sqrt(1·0) = 0, which is a division by zero, so S is fixed
    // at diag(1, i) instead. For z = 1 and x = 0: root is 1, d is 4, alpha is 1 and beta is 0, so
    // S is the identity.
    if (std::abs(z + 1.0) < tolerance) {
        s << 1, 0, 0, qcomplex_t(0, 1);
    } else {
        const double root = std::sqrt((z.real() + 1) / 2);
        const double d = 2 * std::sqrt((root + 1) * (z.real() + 1));
        const qcomplex_t alpha = std::sqrt((root + 1) / 2) + qcomplex_t(0, z.imag() / d);
        const qcomplex_t beta = x / d;
        s << alpha, -std::conj(beta), beta, std::conj(alpha);
    }
    return {u4_gate_from_matrix(target, s), sec};
}

} // namespace

// The inverse of a product is its daggered factors in reverse order. Both steps are needed
// whenever the gates do not commute.
void invert_gate_list(std::vector<QGate> &gates)
{
    for (QGate &gate : gates)
        gate.toggle_dagger();
    std::reverse(gates.begin(), gates.end());
}

// Fifteen gates on the three named qubits, with no ancilla: six CNOTs, seven T or T-dagger gates
// and two H gates on the target.
std::vector<QGate> toffoli_sequence(qsize_t c0, qsize_t c1, qsize_t target)
{
    const qsize_t t = target;
    return {h_gate(t),          cnot_gate(c1, t), t_dagger_gate(t), cnot_gate(c0, t), t_gate(t),
            cnot_gate(c1, t),   t_dagger_gate(t), cnot_gate(c0, t), t_gate(c1),       t_gate(t),
            h_gate(t),          cnot_gate(c0, c1), t_gate(c0),      t_dagger_gate(c1), cnot_gate(c0, c1)};
}

// Takes three controls q[0..2] and target q[3], with no ancilla. It uses fourteen CNOTs and U1
// phases of ±pi/8, placed between two H gates on the target.
QCircuit decompose_c3x(const Qubits &q)
{
    if (q.size() != 4)
        throw std::runtime_error("decompose_c3x: three controls and a target are needed.");
    constexpr double a = kPi / 8;
    QCircuit c;
    c << h_gate(q[3]) << u1_gate(q[0], a) << u1_gate(q[1], a) << u1_gate(q[2], a) << u1_gate(q[3], a);
    c << cnot_gate(q[0], q[1]) << u1_gate(q[1], -a) << cnot_gate(q[0], q[1]);
    c << cnot_gate(q[1], q[2]) << u1_gate(q[2], -a) << cnot_gate(q[0], q[2]) << u1_gate(q[2], a)
      << cnot_gate(q[1], q[2]) << u1_gate(q[2], -a) << cnot_gate(q[0], q[2]);
    c << cnot_gate(q[2], q[3]) << u1_gate(q[3], -a) << cnot_gate(q[1], q[3]) << u1_gate(q[3], a)
      << cnot_gate(q[2], q[3]) << u1_gate(q[3], -a) << cnot_gate(q[0], q[3]);
    c << u1_gate(q[3], a) << cnot_gate(q[2], q[3]) << u1_gate(q[3], -a) << cnot_gate(q[1], q[3])
      << u1_gate(q[3], a) << cnot_gate(q[2], q[3]) << u1_gate(q[3], -a) << cnot_gate(q[0], q[3]);
    c << h_gate(q[3]);
    return c;
}

QCircuit decompose_mcx_circuit(int k, const Qubits &controls, const Qubits &ancillas, qsize_t target)
{
    QCircuit circuit;
    if (k < 0 || static_cast<std::size_t>(k) != controls.size())
        throw std::runtime_error("Decompose error!!!!!!!!");
    const Qubits &c = controls;
    const qsize_t t = target;
    // Up to three controls need no ancilla and use the fixed sequences. From four controls on,
    // check_ancillas must pass first.
    switch (k) {
    case 0: circuit << pauli_x_gate(t); return circuit;
    case 1: circuit << cnot_gate(c[0], t); return circuit;
    case 2: append(circuit, toffoli_sequence(c[0], c[1], t)); return circuit;
    case 3: circuit.append_circuit(decompose_c3x({c[0], c[1], c[2], t})); return circuit;
    default: break;
    }
    check_ancillas(k, controls, ancillas, target);

    const Qubits &a = ancillas;
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t m = kk - 2;
    // The chain of targets: the real one, then the ancillas from the last borrowed down.
    Qubits d{t};
    // For k = 4 (m = 2), the chain is d = {t, a[1], a[0]}.
    for (std::size_t j = m; j-- > 0;)
        d.push_back(a[j]);

    // The same block is emitted twice. For k = 4, one pass is: a Toffoli of c[3] and a[1] onto t;
    // H, T, CNOT from c[2], T-dagger and CNOT from a[0] on a[1]; the nine-gate block on a[0]; then
    // one closing step on a[1].
    for (int pass = 0; pass < 2; ++pass) {
        cancellation_point(kGateStepWork * kk);
        for (std::size_t i = 0;; ++i) {
            const qsize_t di = d[i];
            // The walk stops at i = k-2, the chain's last entry a[0], which takes the two lowest
            // controls c[0] and c[1].
            if (i >= kk - 2) {
                circuit << h_gate(di) << t_gate(di) << cnot_gate(c[kk - i - 2], di) << t_dagger_gate(di)
                        << cnot_gate(c[kk - i - 1], di) << t_gate(di) << cnot_gate(c[kk - i - 2], di)
                        << t_dagger_gate(di) << h_gate(di);
                break;
            }
            if (i == 0)
                append(circuit, toffoli_sequence(c[kk - 1], a[m - 1], di));
            else
                circuit << h_gate(di) << t_gate(di) << cnot_gate(c[kk - 1 - i], di) << t_dagger_gate(di)
                        << cnot_gate(a[m - 1 - i], di);
        }
        for (std::size_t i = 0; i + 1 < m; ++i) {
            const qsize_t h = a[i + 1];
            circuit << cnot_gate(a[i], h) << t_gate(h) << cnot_gate(c[2 + i], h) << t_dagger_gate(h) << h_gate(h);
        }
    }
    return circuit;
}

// With n below 2 the gate comes back unchanged, so a rotation with one control or none is left as
// a two-qubit or one-qubit gate.
std::vector<QGate> decompose_mcsu2_real_diagonal(const QGate &gate, int n, const Qubits &controls, qsize_t target)
{
    if (n < 2)
        return {gate};
    if (static_cast<std::size_t>(n) != controls.size())
        throw std::runtime_error("Decompose error!!!!!!!!");
    const auto [s, sec] = middle_gate(gate, target);
    const QGate s_dagger = s.dagger();

    const std::size_t count = controls.size();
    // The first half takes ceil(count/2) controls. For count = 8, m1 uses c0..c3 with ancillas c4
    // and c5, and m2 uses c4..c7 with ancillas c2 and c3. For count = 5, m1 borrows c3, and m2,
    // having two controls, needs no ancilla.
    const std::size_t k1 = (count + 1) / 2;
    const std::size_t k2 = count / 2;
    // Each half borrows controls of the other half as its ancillas.
    const QCircuit m1 = decompose_mcx_circuit(static_cast<int>(k1), slice(controls, 0, k1),
                                              slice(controls, k1, 2 * k1 - 2), target);
    const QCircuit m2 = decompose_mcx_circuit(static_cast<int>(k2), slice(controls, k1, count),
                                              slice(controls, k1 - k2 + 2, k1), target);

    QCircuit circuit;
    if (!sec)
        circuit << h_gate(target);
    // Eight pieces in all. When sec is false, the H gates around them change the target's basis.
    circuit << m1 << s << m2.dagger() << s_dagger << m1 << s << m2 << s_dagger;
    if (!sec)
        circuit << h_gate(target);
    return circuit.gate_operations(false);
}

std::vector<QGate> decompose_mcphase_gates(const QGate &gate, const Qubits &controls, qsize_t target)
{
    const double lambda = gate.parameter_ref().at(0);
    std::vector<QGate> gates;
    Qubits remaining = controls;
    qsize_t current = target;
    const int n = static_cast<int>(controls.size());
    // P(l) under n controls = RZ(l) under n controls times P(l/2) on the last control
    // under the others: the target moves to that control each step.
    for (int i = 0; i < n; ++i) {
        cancellation_point(kGateStepWork * static_cast<std::uint64_t>(n));
        // ldexp gives lambda / 2^i exactly. Trace for n = 2 with controls {c0, c1}: RZ(l) on t
        // under both controls, then RZ(l/2) on c1 under c0, then P(l/4) on c0.
        const double theta = std::ldexp(lambda, -i);
        if (i == n - 1) {
            gates.push_back(rz_gate(current, theta).control(remaining.front()));
            current = remaining.front();
            break;
        }
        append(gates, decompose_mcsu2_real_diagonal(rz_gate(current, theta).control(remaining),
                                                    static_cast<int>(remaining.size()), remaining, current));
        current = remaining.back();
        remaining.pop_back();
    }
    // With no controls the loop does not run, and this gate is P(l) on the target itself.
    gates.push_back(p_gate(current, std::ldexp(lambda, -n)));
    if (gate.is_dagger())
        invert_gate_list(gates);
    return gates;
}

std::vector<QGate> decompose_mcx_gates(const QGate &gate, const Qubits &controls, qsize_t target)
{
    std::vector<QGate> gates;
    const Qubits &c = controls;
    // Two and three controls use the fixed sequences. Every other count, including zero or one,
    // goes through H, a multi-controlled phase of pi and H.
    if (c.size() == 2) {
        gates = toffoli_sequence(c[0], c[1], target);
    } else if (c.size() == 3) {
        gates = decompose_c3x({c[0], c[1], c[2], target}).gate_operations(false);
    } else {
        // X = H Z H, and Z is the phase pi; the P gate's qubit is only a placeholder.
        gates.push_back(h_gate(target));
        // decompose_mcphase_gates reads only the parameter and the dagger mark of the gate it is
        // given; it takes the target from its own argument.
        append(gates, decompose_mcphase_gates(p_gate(0, kPi).control(c), c, target));
        gates.push_back(h_gate(target));
    }
    if (gate.is_dagger())
        invert_gate_list(gates);
    return gates;
}

std::vector<QGate> decompose_mcu_gates(const QGate &gate, const Qubits &controls, qsize_t target)
{
    const QMatrixXcd u = gate.matrix_expanded();
    if (u.rows() != 2 || u.cols() != 2)
        throw std::runtime_error("decompose_mcu_gates: the gate must act on one target qubit.");
    const qcomplex_t det = u(0, 0) * u(1, 1) - u(0, 1) * u(1, 0);
    // Worked example for U = X: det = -1, so phi = pi and o = pi/2. gamma = 2·atan2(1, 0) = pi,
    // and u11 = 0 has arg 0, so delta = 0 and beta = -pi. The delta rotation is skipped, leaving
    // RY(pi), RZ(-pi) and the phase, and i·RZ(-pi)·RY(pi) = X.
    const double phi = arg(det);
    const double o = phi / 2;
    const double gamma = 2 * std::atan2(std::abs(u(1, 0)), std::abs(u(0, 0)));
    const double delta = arg(u(1, 1)) - arg(u(1, 0));
    const double beta = arg(u(1, 1)) + arg(u(1, 0)) - phi;
    const int n = static_cast<int>(controls.size());

    // U = e^(io) RZ(beta) RY(gamma) RZ(delta), the rotations applied right to left.
    std::vector<QGate> gates;
    const double negligible = angle_tolerance();
    if (std::abs(delta) > negligible)
        append(gates, decompose_mcsu2_real_diagonal(rz_gate(target, delta).control(controls), n, controls, target));
    if (std::abs(gamma) > negligible)
        append(gates, decompose_mcsu2_real_diagonal(ry_gate(target, gamma).control(controls), n, controls, target));
    if (std::abs(beta) > negligible)
        append(gates, decompose_mcsu2_real_diagonal(rz_gate(target, beta).control(controls), n, controls, target));
    if (std::abs(o) > negligible) {
        // The phase e^(io) where every control is 1: a controlled P(2o) times a controlled RZ(-2o).
        std::vector<QGate> phase =
            decompose_mcphase_gates(p_gate(target, 2 * o).control(controls), controls, target);
        append(phase, decompose_mcsu2_real_diagonal(rz_gate(target, -2 * o).control(controls), n, controls, target));
        // With no controls this part is P(2o)·RZ(-2o) = diag(e^(io), e^(io)). It is a phase on the
        // all-ones control state times the identity on the target, so putting it first leaves the
        // product unchanged.
        gates.insert(gates.begin(), phase.begin(), phase.end());
    }
    if (gate.is_dagger())
        invert_gate_list(gates);
    return gates;
}

} // namespace Hexlume
