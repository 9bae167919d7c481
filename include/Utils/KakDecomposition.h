#pragma once

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// Weyl decomposition of a two-qubit unitary:
///   target = e^{i global_phase} (K1l (x) K1r) Ud(a, b, c) (K2l (x) K2r),
///   Ud(a, b, c) = exp(i (a XX + b YY + c ZZ)),
/// with L (x) R the Kronecker product, L on the high index bit. After the
/// chamber step pi/4 >= a >= b >= |c|; the coordinates are then moved onto a
/// special family when that costs at most 1e-9 of average gate fidelity (by
/// rounding only inside an exact synthesis).
class KakDecomposition {
public:
    /// Empty factors, the magic-basis members filled; kak_decompose sets the rest.
    KakDecomposition();
    /// Decomposes `target` (4x4 unitary, not checked). `tolerance` has no effect:
    /// every threshold of the decomposition is fixed.
    KakDecomposition(const QMatrixXcd &target, double tolerance);
    ~KakDecomposition();

    /// The whole decomposition: chamber coordinates, then the specialisation and
    /// its phase correction. Throws std::runtime_error when the diagonalisation
    /// or the factoring of the local parts fails.
    void kak_decompose(const QMatrixXcd &target, double tolerance);

    /// Steps up to the chamber coordinates (no specialisation).
    void weyl_chamber_decompose(const QMatrixXcd &target);
    /// Moves the chamber coordinates onto the first close family and corrects
    /// the global phase for the move.
    void specialize();

    void specialize_identity();
    void specialize_swap();
    void specialize_partial_swap();
    void specialize_partial_swap_flip();
    void specialize_controlled();
    void specialize_mirror_controlled();
    void specialize_aab();
    void specialize_abb();
    void specialize_ab_minus_b();

    double a = 0;
    double b = 0;
    double c = 0;
    double global_phase = 0;
    QMatrixXcd K1l;
    QMatrixXcd K1r;
    QMatrixXcd K2l;
    QMatrixXcd K2r;
    bool flipped = false;
    /// The magic basis B and its inverse B^H / 2, as magic_basis_change uses them.
    QMatrix4cd magic_basis;
    QMatrix4cd magic_basis_inverse;
};

/// The magic basis B: rows (1, i, 0, 0), (0, 0, i, 1), (0, 0, i, -1), (1, -i, 0, 0).
const QMatrix4cd &magic_basis_matrix();
/// B^H / 2, the inverse of B.
const QMatrix4cd &magic_basis_inverse_matrix();

/// to_magic: B^H M B / 2; otherwise B M B^H / 2.
QMatrix4cd magic_basis_change(const QMatrix4cd &m, bool to_magic);

/// fmod(x, m) moved into [0, m) when negative (-0 stays -0).
double positive_fmod(double x, double m);

/// 1.0 when moving the record's (a, b, c) to (a2, b2, c2) keeps the average gate
/// fidelity at or above 1 - 1e-9, else 0.0. Inside an exact synthesis: 1.0 only
/// when no coordinate moves by more than kExactSynthesisTolerance.
double weyl_params_close(const KakDecomposition &record, double a2, double b2, double c2);

/// The point (p, p, p) of the partial-swap family nearest to (a, b, c).
double partial_swap_projection(double a, double b, double c);

/// Constant one-qubit matrices i X, i Y and i Z.
const QMatrix2cd &i_pauli_x();
const QMatrix2cd &i_pauli_y();
const QMatrix2cd &i_pauli_z();

} // namespace Hexlume
