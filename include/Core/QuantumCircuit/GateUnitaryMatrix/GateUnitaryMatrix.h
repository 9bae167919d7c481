#pragma once

#include <map>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

// Matrices of the gate types. Index bits: i = 2*b1 + b0 (4x4), i = 4*b2 + 2*b1 + b0 (8x8).
// CNOT, CZ, CU, CP put their first qubit (the control) on b1; TOFFOLI its controls on b2, b1;
// RZX its first qubit (Z) on b0.

QMatrix2cd p_matrix(double theta);
QMatrix2cd u1_matrix(double theta);
QMatrix2cd rx_matrix(double theta);
QMatrix2cd ry_matrix(double theta);
QMatrix2cd rz_matrix(double theta);
QMatrix2cd rphi_matrix(double theta, double phi);
QMatrix2cd u3_matrix(double theta, double phi, double lambda);
QMatrix2cd u2_matrix(double phi, double lambda);
/// e^(i alpha) RZ(beta) RY(gamma) RZ(delta).
QMatrix2cd u4_matrix(double alpha, double beta, double gamma, double delta);

/// The 4x4 identity with U in rows and columns 2, 3: U acts when b1 = 1.
QMatrix4cd make_controlled_4x4(const QMatrix2cd &u);
QMatrix4cd cp_matrix(double theta);
QMatrix4cd cu_matrix(double alpha, double beta, double gamma, double delta);
QMatrix4cd rxx_matrix(double theta);
QMatrix4cd ryy_matrix(double theta);
QMatrix4cd rzz_matrix(double theta);
QMatrix4cd rzx_matrix(double theta);

/// The constant matrices of the fixed gate types (I .. S, P0, P1, P00, P11, CNOT, CZ,
/// ISWAP, SQISWAP, SWAP, TOFFOLI), built on first use.
const std::map<int, QMatrixXcd> &get_gate_matrix_table();

using OneAngleMatrix = QMatrixXcd (*)(double);
/// The gate types whose matrix is a function of a single angle.
const std::unordered_map<int, OneAngleMatrix> &gate_with_one_arg_functions();

/// The unitary of a gate type for the given angles, in the type's own qubit order.
QMatrixXcd get_unitary_matrix(int type, const std::vector<double> &parameters);

} // namespace Hexlume
