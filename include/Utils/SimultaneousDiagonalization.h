#pragma once

#include <cstdint>
#include <optional>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// M2 = P diag(D) P^T with a real orthogonal P (held as complex with zero
/// imaginary parts); `success` is false when no try was accepted, and P and D
/// are then the last, unchecked candidate.
struct SimultaneousDiagonalization {
    QMatrix4cd P;
    Eigen::Vector4cd D;
    bool success = false;
};

/// Diagonalises a complex symmetric unitary 4x4 matrix by diagonalising random
/// real combinations of its real and imaginary parts (up to 100 tries). Every
/// call seeds its own generator: inside an exact synthesis with one fixed seed,
/// so that a prepared program gives the same bits on every call, else from the
/// system's random device. Throws
/// std::runtime_error "Eigen decomposition failed!" when the eigen-solver does
/// not converge.
SimultaneousDiagonalization simultaneous_diagonalize(const QMatrix4cd &m2);

/// One factor of a product gate U = e^{i phase} (L (x) R), L on the high bit.
struct ProductGateFactors {
    double phase = 0;
    QMatrix2cd R;
    QMatrix2cd L;
};

/// Splits a 4x4 unitary that is a Kronecker product up to a phase into L and R
/// with det L = det R = 1. Throws std::runtime_error when it is not one.
ProductGateFactors decompose_two_qubit_product_gate(const QMatrix4cd &u);

namespace testing_hooks {
/// Makes every later diagonalisation seed its generator with `seed` instead of
/// the fixed seed or the random device (std::nullopt restores them), and returns the
/// override it replaces. For tests only: it changes process-wide behaviour.
std::optional<std::uint32_t> override_diagonalization_seed(std::optional<std::uint32_t> seed);
} // namespace testing_hooks

} // namespace Hexlume
