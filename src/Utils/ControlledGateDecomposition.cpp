#include "Utils/ControlledGateDecomposition.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Utils/QSDecomposition.h"

namespace Hexlume {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Root exponents are 32-bit: 2^(n - 2) must stay below 2^31.
constexpr std::size_t kMaxQubits = 32;

void check_qubit_count(const char *operation, std::size_t count)
{
    if (count > kMaxQubits)
        throw std::runtime_error(std::string(operation) + ": a gate on more than 32 qubits is not supported.");
}

Qubits prefix(const Qubits &qubits, std::size_t length)
{
    return Qubits(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(length));
}

QMatrix2cd u4_adjoint_matrix(double a, double b, double c, double d)
{
    return u4_gate(0, a, b, c, d).dagger().matrix(true);
}

} // namespace

namespace {

/// A copy of `circuit` marked daggered, as the builders' invert flag leaves it.
QCircuit inverted(QCircuit circuit)
{
    circuit.toggle_dagger();
    return circuit;
}

} // namespace

QGate u4_gate(qsize_t qubit, double a, double b, double c, double d)
{
    return gate_implementation.implement(U4_GATE, {qubit}, {}, {a, b, c, d});
}

QGate controlled_root_gate(qsize_t target, qsize_t control, const QMatrix2cd &unitary, std::int32_t d)
{
    if (d < 1)
        throw std::runtime_error("controlled_root_gate: the root degree must be at least 1.");
    // A unitary is normal, so its complex Schur form is diagonal up to rounding and
    // the Schur vectors are unitary however close its eigenvalues lie; the
    // eigenvectors of a general solver drift far from unitary for nearly
    // degenerate U, and V diag V^H is then no root.
    const Eigen::ComplexSchur<QMatrix2cd> schur(unitary, true);
    const QMatrix2cd &v = schur.matrixU();
    Eigen::Vector2cd roots;
    for (Eigen::Index i = 0; i < 2; ++i)
        roots(i) = std::pow(schur.matrixT()(i, i), 1.0 / d);
    const QMatrix2cd root = v * roots.asDiagonal() * v.adjoint();
    return u4_gate_from_matrix(target, root).control(control);
}

QCircuit controlled_rx_ladder(const Qubits &qubits, bool invert)
{
    QCircuit circuit;
    const std::size_t m = qubits.empty() ? 0 : qubits.size() - 1;
    for (std::size_t i = 1; i < m; ++i)
        circuit.append_gate(rx_gate(qubits[m], std::ldexp(kPi, -static_cast<int>(m - i))).control(qubits[i]));
    if (invert)
        circuit.toggle_dagger();
    return circuit;
}

QCircuit controlled_root_ladder(const Qubits &qubits, const QMatrix2cd &unitary, bool invert)
{
    check_qubit_count("controlled_root_ladder", qubits.size());
    QCircuit circuit;
    const std::size_t m = qubits.empty() ? 0 : qubits.size() - 1;
    for (std::size_t i = 1; i < m; ++i)
        circuit.append_gate(controlled_root_gate(qubits[m], qubits[i], unitary, std::int32_t{1} << (m - i)));
    if (invert)
        circuit.toggle_dagger();
    return circuit;
}

QCircuit multi_controlled_x_prefixes(const Qubits &qubits, bool invert)
{
    QCircuit circuit;
    for (std::size_t length = 2; length < qubits.size(); ++length)
        circuit.append_circuit(decompose_multi_controlled_x(prefix(qubits, length)));
    if (invert)
        circuit.toggle_dagger();
    return circuit;
}

QCircuit decompose_multi_controlled_x(const Qubits &qubits)
{
    QCircuit circuit;
    const std::size_t n = qubits.size();
    if (n < 2)
        throw std::runtime_error("decompose_multi_controlled_x: needs at least one control and a target.");
    // Each part is built once and appended again inverted: the prefixes recurse,
    // so building them twice would multiply at every level.
    const QCircuit prefixes = multi_controlled_x_prefixes(qubits, false);
    const QCircuit ladder = controlled_rx_ladder(qubits, false);
    circuit.append_circuit(inverted(prefixes));
    circuit.append_circuit(inverted(ladder));
    circuit.append_circuit(prefixes);
    circuit.append_gate(rx_gate(qubits[n - 1], std::ldexp(kPi, -static_cast<int>(n - 2))).control(qubits[0]));
    circuit.append_circuit(ladder);
    return circuit;
}

QCircuit decompose_multi_controlled_unitary(const Qubits &qubits, const QMatrix2cd &unitary, bool invert)
{
    check_qubit_count("decompose_multi_controlled_unitary", qubits.size());
    QCircuit circuit;
    const std::size_t n = qubits.size();
    if (n == 0)
        throw std::runtime_error("decompose_multi_controlled_unitary: the qubit list is empty.");
    if (n == 1) {
        // No controls: the unitary itself.
        circuit.append_gate(u4_gate_from_matrix(qubits[0], unitary));
    } else {
        const QCircuit prefixes = multi_controlled_x_prefixes(qubits, false);
        const QCircuit ladder = controlled_root_ladder(qubits, unitary, false);
        circuit.append_circuit(inverted(prefixes));
        circuit.append_circuit(inverted(ladder));
        circuit.append_circuit(prefixes);
        circuit.append_gate(controlled_root_gate(qubits[n - 1], qubits[0], unitary, std::int32_t{1} << (n - 2)));
        circuit.append_circuit(ladder);
    }
    if (invert)
        circuit.toggle_dagger();
    return circuit;
}

std::vector<QGate> decompose_controlled_gate(const QGate &gate)
{
    const int type = gate.gate_type();
    if (type == I_GATE || type == BARRIER_GATE)
        return {};
    check_qubit_count("decompose_controlled_gate", gate.all_qubits_num());

    Qubits a = gate.all_qubits();
    Qubits b = gate.control_qubits();
    const Qubits targets = gate.qubits();
    b.insert(b.end(), targets.rbegin(), targets.rend());

    const QMatrix2cd x = pauli_x_gate(0).matrix(false);
    const QMatrix2cd z = gate_implementation.implement(PAULI_Z_GATE, {0}, {}, {}).matrix(false);
    QCircuit k;
    const auto mcu = [&k](const Qubits &qubits, const QMatrix2cd &u) {
        k.append_circuit(decompose_multi_controlled_unitary(qubits, u, false));
    };
    const bool one_qubit = (type >= PAULI_X_GATE && type <= S_GATE) || (type >= RX_GATE && type <= U4_GATE);
    if (one_qubit) {
        QMatrix2cd u = gate.matrix(false);
        if (gate.is_dagger())
            u.adjointInPlace();
        mcu(a, u);
    } else if (type == CNOT_GATE) {
        mcu(a, x);
    } else if (type == CZ_GATE) {
        mcu(a, z);
    } else if (type == CU_GATE || type == CP_GATE) {
        const std::vector<double> p = gate.parameters();
        QMatrix2cd u;
        if (type == CU_GATE) {
            u = u4_gate(0, p[0], p[1], p[2], p[3]).matrix(true);
        } else {
            u = QMatrix2cd::Identity();
            u(1, 1) = std::exp(qcomplex_t(0, p[0]));
        }
        mcu(a, u);
    } else if (type == SWAP_GATE) {
        mcu(a, x);
        mcu(b, x);
        mcu(a, x);
    } else if (type == ISWAP_GATE) {
        mcu(a, u4_adjoint_matrix(kPi / 2, kPi, 0, 0));
        mcu(a, u4_adjoint_matrix(-kPi / 2, 2 * kPi, kPi, 0));
        mcu(b, u4_adjoint_matrix(-kPi / 2, kPi, kPi, 0));
        mcu(a, u4_adjoint_matrix(kPi / 2, 2 * kPi, kPi, 0));
    } else if (type == SQISWAP_GATE) {
        // The ISWAP pattern with H in the middle, in the order that gives SQISWAP
        // itself rather than its adjoint.
        mcu(a, u4_adjoint_matrix(-kPi / 2, 2 * kPi, kPi, 0));
        mcu(b, u4_adjoint_matrix(kPi / 2, 0, kPi / 2, kPi));
        mcu(a, u4_adjoint_matrix(kPi / 2, 2 * kPi, kPi, 0));
        mcu(a, u4_adjoint_matrix(kPi / 2, kPi, 0, 0));
    } else if (type == TOFFOLI_GATE || type == ORACLE_GATE) {
        // These two matrices keep their own qubit order (TOFFOLI's target, its last
        // qubit, on bit 0; an oracle's first qubit on bit 0), which the expanded
        // matrix over ascending qubits does not follow: the controls are placed
        // above the matrix's own qubits instead.
        QMatrixXcd own = gate.matrix_not_expanded();
        if (gate.is_dagger())
            own.adjointInPlace();
        Qubits order(targets.rbegin(), targets.rend());
        if (type == ORACLE_GATE)
            order = targets;
        const Qubits controls = gate.control_qubits();
        order.insert(order.end(), controls.begin(), controls.end());
        const Eigen::Index dim = own.rows() << controls.size();
        QMatrixXcd m = QMatrixXcd::Identity(dim, dim);
        m.bottomRightCorner(own.rows(), own.cols()) = own;
        QSDecomposition qsd;
        k = qsd.decompose(m, order, DecompositionMode::qsd, true);
    } else {
        std::sort(a.begin(), a.end());
        QSDecomposition qsd;
        k = qsd.decompose(gate.matrix(true), a, DecompositionMode::qsd, true);
    }
    const bool inverted_whole = type == CU_GATE || type == CP_GATE || type == SWAP_GATE || type == ISWAP_GATE ||
                                type == SQISWAP_GATE;
    if (inverted_whole && gate.is_dagger())
        k.toggle_dagger();
    return k.gate_operations(false);
}

} // namespace Hexlume
