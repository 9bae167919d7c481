#pragma once

#include <array>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMatrix.h"
#include "Utils/KakDecomposition.h"

namespace Hexlume {

/// Turns a two-qubit unitary into one-qubit U4 gates and at most three CZ gates.
/// Everything that depends only on the basis gate CZ is computed once, at
/// construction; afterwards the decomposer is only read, by any number of threads.
class TwoQubitDecomposer {
public:
    TwoQubitDecomposer();
    ~TwoQubitDecomposer();

    /// The circuit on (qubits[0], qubits[1]) whose unitary, qubits[0] on the low
    /// index bit, equals `target` including its global phase. Throws
    /// std::invalid_argument for a target that is not 4x4 and for fewer than two
    /// qubits or two equal ones.
    QCircuit decompose(const QMatrixXcd &target, const Qubits &qubits) const;

    void precompute_basis_terms();

    /// The factor lists for n uses of the basis gate: 2(n + 1) one-qubit
    /// matrices in the order they are applied, q0 at even positions.
    std::vector<QMatrix2cd> decompose_0_basis(const KakDecomposition &target) const;
    std::vector<QMatrix2cd> decompose_1_basis(const KakDecomposition &target) const;
    std::vector<QMatrix2cd> decompose_2_basis(const KakDecomposition &target) const;
    std::vector<QMatrix2cd> decompose_3_basis(const KakDecomposition &target) const;

    KakDecomposition basis;
    QMatrixXcd three_use_0l;
    QMatrixXcd three_use_0r;
    QMatrixXcd three_use_1l;
    QMatrixXcd three_use_1r_outer;
    QMatrixXcd three_use_1r_inner;
    QMatrixXcd three_use_2l_outer;
    QMatrixXcd three_use_2l_inner;
    QMatrixXcd three_use_2r_outer;
    QMatrixXcd three_use_2r_inner;
    QMatrixXcd three_use_3l;
    QMatrixXcd three_use_3r;
    QMatrixXcd two_use_0l;
    QMatrixXcd two_use_0r;
    QMatrixXcd two_use_1l_outer;
    QMatrixXcd two_use_1l_inner;
    QMatrixXcd two_use_1r_outer;
    QMatrixXcd two_use_1r_inner;
    QMatrixXcd two_use_2l;
    QMatrixXcd two_use_2r;
};

/// The process-wide decomposer, built by the first caller (a construction that
/// throws is retried by the next call).
const TwoQubitDecomposer &get_two_qubit_decomposer();

/// The traces t0..t3 of `target` against 0..3 uses of `decomposer`'s basis gate.
std::array<qcomplex_t, 4> basis_trace_terms(const TwoQubitDecomposer &decomposer, const KakDecomposition &target);

/// diag(e^{-ix/2}, e^{ix/2}).
QMatrixXcd rz_rotation_matrix(double x);

/// CZ with both qubits as targets, q0 first.
QGate make_cz_gate(qsize_t q0, qsize_t q1);

/// |1 - |tr(A^H B)| / rows(A)| < tolerance. Throws std::invalid_argument
/// "Matrices A and B must have the same dimensions." for different shapes.
bool equal_up_to_global_phase(const QMatrixXcd &a, const QMatrixXcd &b, double tolerance);

/// Whether a one-qubit factor may be left out as the identity up to a phase: by
/// equal_up_to_global_phase within 1e-12, which passes rotations up to about
/// 3e-6; inside an exact synthesis, only when every entry lies within
/// kExactSynthesisTolerance of the identity times the phase of the trace.
bool is_identity_up_to_phase(const QMatrix2cd &m);

/// How many uses of the basis gate carry the target's Weyl coordinates exactly:
/// the fewest whose family holds (a, b, c) within kExactSynthesisTolerance.
int exact_basis_uses(const TwoQubitDecomposer &decomposer, const KakDecomposition &target);

namespace testing_hooks {
/// How many decomposers this process has constructed so far.
int two_qubit_decomposer_constructions();
} // namespace testing_hooks

} // namespace Hexlume
