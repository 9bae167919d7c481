#pragma once

// Dense reference operators for checking gate matrices. Everything here is built
// from the Pauli matrices with Kronecker products, Pauli exponentials and explicit
// placement of basis states, never from the library's own formulas.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume::dense_reference {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTolerance = 1e-12;

inline const qcomplex_t kI{0, 1};

inline QMatrixXcd identity(Eigen::Index dim) { return QMatrixXcd::Identity(dim, dim); }

inline QMatrixXcd pauli_x()
{
    QMatrixXcd m(2, 2);
    m << 0, 1, 1, 0;
    return m;
}

inline QMatrixXcd pauli_y()
{
    QMatrixXcd m(2, 2);
    m << 0, -kI, kI, 0;
    return m;
}

inline QMatrixXcd pauli_z()
{
    QMatrixXcd m(2, 2);
    m << 1, 0, 0, -1;
    return m;
}

/// Projectors onto |0> and |1>.
inline QMatrixXcd proj0() { return (identity(2) + pauli_z()) / 2.0; }
inline QMatrixXcd proj1() { return (identity(2) - pauli_z()) / 2.0; }

/// a (x) b: `a` acts on the high index bits, `b` on the low ones.
inline QMatrixXcd kron(const QMatrixXcd &a, const QMatrixXcd &b)
{
    QMatrixXcd m(a.rows() * b.rows(), a.cols() * b.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i)
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            m.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    return m;
}

/// exp(-i theta/2 P) for a Pauli product P (P^2 = I).
inline QMatrixXcd pauli_rotation(const QMatrixXcd &p, double theta)
{
    return std::cos(theta / 2) * identity(p.rows()) - kI * std::sin(theta / 2) * p;
}

inline qcomplex_t global_phase(double angle) { return std::polar(1.0, angle); }

inline QMatrixXcd rx(double theta) { return pauli_rotation(pauli_x(), theta); }
inline QMatrixXcd ry(double theta) { return pauli_rotation(pauli_y(), theta); }
inline QMatrixXcd rz(double theta) { return pauli_rotation(pauli_z(), theta); }
/// diag(1, e^(i theta)) as a Z rotation with its global phase.
inline QMatrixXcd phase_gate(double theta) { return global_phase(theta / 2) * rz(theta); }
inline QMatrixXcd u3(double theta, double phi, double lambda)
{
    return global_phase((phi + lambda) / 2) * rz(phi) * ry(theta) * rz(lambda);
}
inline QMatrixXcd u4(double alpha, double beta, double gamma, double delta)
{
    return global_phase(alpha) * rz(beta) * ry(gamma) * rz(delta);
}

/// `u` on the low qubit when the high qubit is 1.
inline QMatrixXcd controlled(const QMatrixXcd &u)
{
    return kron(proj0(), identity(u.rows())) + kron(proj1(), u);
}

/// The reference unitary of a gate type in the type's own qubit order: for two-qubit
/// matrices index = 2*b1 + b0, with CNOT/CZ/CU/CP controls on b1 and the Z of RZX on b0;
/// TOFFOLI controls on b2 and b1.
inline QMatrixXcd reference_matrix(int type, const std::vector<double> &p)
{
    const QMatrixXcd x = pauli_x(), y = pauli_y(), z = pauli_z(), i2 = identity(2);
    switch (type) {
    case P0_GATE: return proj0();
    case P1_GATE: return proj1();
    case I_GATE: return i2;
    case PAULI_X_GATE: return x;
    case PAULI_Y_GATE: return y;
    case PAULI_Z_GATE: return z;
    case X_HALF_PI: return rx(kPi / 2);
    case Y_HALF_PI: return ry(kPi / 2);
    case Z_HALF_PI: return rz(kPi / 2);
    case HADAMARD_GATE: return (x + z) / std::sqrt(2.0);
    case T_GATE: return global_phase(kPi / 8) * rz(kPi / 4);
    case S_GATE: return global_phase(kPi / 4) * rz(kPi / 2);
    case P_GATE: case U1_GATE: return phase_gate(p[0]);
    case RX_GATE: return rx(p[0]);
    case RY_GATE: return ry(p[0]);
    case RZ_GATE: return rz(p[0]);
    case RPHI_GATE: return pauli_rotation(std::cos(p[1]) * x + std::sin(p[1]) * y, p[0]);
    case U2_GATE: return u3(kPi / 2, p[0], p[1]);
    case U3_GATE: return u3(p[0], p[1], p[2]);
    case U4_GATE: return u4(p[0], p[1], p[2], p[3]);
    case P00_GATE: return identity(4) - kron(proj1(), proj1());
    case P11_GATE: return kron(proj1(), proj1());
    case CNOT_GATE: return controlled(x);
    case CZ_GATE: return controlled(z);
    case CU_GATE: return controlled(u4(p[0], p[1], p[2], p[3]));
    case CP_GATE: return controlled(phase_gate(p[0]));
    case RXX_GATE: return pauli_rotation(kron(x, x), p[0]);
    case RYY_GATE: return pauli_rotation(kron(y, y), p[0]);
    case RZZ_GATE: return pauli_rotation(kron(z, z), p[0]);
    case RZX_GATE: return pauli_rotation(kron(x, z), p[0]); // X on b1, Z on b0
    // exp(i phi (XX + YY)/2), the two terms commuting: phi = pi/2 for ISWAP, pi/4 for its root.
    case ISWAP_GATE: return pauli_rotation(kron(x, x), -kPi / 2) * pauli_rotation(kron(y, y), -kPi / 2);
    case SQISWAP_GATE: return pauli_rotation(kron(x, x), -kPi / 4) * pauli_rotation(kron(y, y), -kPi / 4);
    case SWAP_GATE: return (identity(4) + kron(x, x) + kron(y, y) + kron(z, z)) / 2.0;
    case TOFFOLI_GATE:
        return identity(8) - kron(kron(proj1(), proj1()), i2) + kron(kron(proj1(), proj1()), x);
    default: ADD_FAILURE() << "no reference for gate type " << type; return QMatrixXcd();
    }
}

/// The qubit that sits on each index bit of the type's own matrix (entry j: bit j).
inline Qubits native_bit_order(int type, const Qubits &targets)
{
    switch (type) {
    case CNOT_GATE: case CZ_GATE: case CU_GATE: case CP_GATE: return {targets[1], targets[0]};
    case TOFFOLI_GATE: return {targets[2], targets[1], targets[0]};
    default: return targets; // one-qubit, RZX, ORACLE and the exchange-symmetric gates
    }
}

/// The operator on all of `u_qubits` and `controls`, index bit k on the k-th smallest of
/// them, that applies `u` (its index bit j on qubit u_qubits[j]) when every control is 1.
/// Built column by column: each basis state is decomposed into its qubit values and mapped.
inline QMatrixXcd embed(const QMatrixXcd &u, const Qubits &u_qubits, const Qubits &controls)
{
    Qubits all = controls;
    all.insert(all.end(), u_qubits.begin(), u_qubits.end());
    std::sort(all.begin(), all.end());
    auto bit_of = [&all](qsize_t qubit) {
        return static_cast<int>(std::find(all.begin(), all.end(), qubit) - all.begin());
    };
    const Eigen::Index dim = Eigen::Index{1} << all.size();
    QMatrixXcd result = QMatrixXcd::Zero(dim, dim);
    for (Eigen::Index col = 0; col < dim; ++col) {
        bool active = std::all_of(controls.begin(), controls.end(),
                                  [&](qsize_t c) { return (col >> bit_of(c)) & 1; });
        if (!active) {
            result(col, col) = 1;
            continue;
        }
        Eigen::Index u_col = 0, rest = col;
        for (std::size_t j = 0; j < u_qubits.size(); ++j) {
            const int b = bit_of(u_qubits[j]);
            u_col |= ((col >> b) & 1) << j;
            rest &= ~(Eigen::Index{1} << b);
        }
        for (Eigen::Index u_row = 0; u_row < u.rows(); ++u_row) {
            Eigen::Index row = rest;
            for (std::size_t j = 0; j < u_qubits.size(); ++j)
                row |= ((u_row >> j) & 1) << bit_of(u_qubits[j]);
            result(row, col) = u(u_row, u_col);
        }
    }
    return result;
}

/// The identity with basis states i and j exchanged, for every pair given.
inline QMatrixXcd exchange(Eigen::Index dim, std::initializer_list<std::pair<int, int>> pairs)
{
    QMatrixXcd m = identity(dim);
    for (auto [i, j] : pairs) {
        m.row(i).swap(m.row(j));
    }
    return m;
}

/// A Haar-distributed n x n unitary: QR of a complex Gaussian matrix, phases fixed by R.
template <class Rng>
QMatrixXcd random_unitary(Eigen::Index n, Rng &rng)
{
    std::normal_distribution<double> gauss;
    QMatrixXcd g(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            g(i, j) = qcomplex_t(gauss(rng), gauss(rng));
    Eigen::HouseholderQR<QMatrixXcd> qr(g);
    QMatrixXcd q = qr.householderQ();
    const QMatrixXcd &r = qr.matrixQR();
    for (Eigen::Index j = 0; j < n; ++j)
        q.col(j) *= r(j, j) / std::abs(r(j, j));
    return q;
}

/// `qubit_count` distinct qubits drawn from 0 .. range-1, in random order.
template <class Rng>
Qubits random_distinct_qubits(std::size_t qubit_count, qsize_t range, Rng &rng)
{
    Qubits pool(range);
    for (qsize_t q = 0; q < range; ++q)
        pool[q] = q;
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(qubit_count);
    return pool;
}

/// Passes when both matrices have the same shape and every entry agrees to `tolerance`.
inline ::testing::AssertionResult matrices_near(const QMatrixXcd &actual, const QMatrixXcd &expected,
                                                double tolerance = kTolerance)
{
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols())
        return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols()
                                             << ", expected " << expected.rows() << "x" << expected.cols();
    const double deviation = (actual - expected).cwiseAbs().maxCoeff();
    if (deviation <= tolerance)
        return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "largest deviation " << deviation << "\nactual:\n" << actual << "\nexpected:\n" << expected;
    return ::testing::AssertionFailure() << text.str();
}

} // namespace Hexlume::dense_reference
