#include "Utils/QSDecomposition.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/SynthesisPrecision.h"
#include "Utils/UniformlyControlledGates.h"

namespace Hexlume {

namespace {

constexpr const char *kSource = "src/Transpiler/Decomposition";

int log2_floor(Eigen::Index n) { return static_cast<int>(std::log2(static_cast<double>(n))); }

Qubits without_last(const Qubits &qubits) { return Qubits(qubits.begin(), qubits.end() - 1); }

/// How far a factorisation of a matrix of `rows` rows may miss it in an exact
/// synthesis: rounding over a few products and over the factors of the levels
/// above, which grows with the size.
double exact_rebuild_tolerance(Eigen::Index rows) { return 1e-11 * std::max(1.0, static_cast<double>(rows) / 64); }

/// Entries above the diagonal of the cosine-sine step's R beyond rounding, per
/// row of the block (rounding alone leaves up to about 7e-15 h).
constexpr double kOrthogonalColumnsTolerance = 1e-14;

/// The columns of vr whose cosine is at least 1/sqrt(2) (the last ones, cosines
/// increasing) turned into right singular vectors of q21 vr, so that q21 vr has
/// orthogonal columns however close their small sines lie; u1 and the cosines of
/// those columns are taken anew from q11 vr, whose columns are then orthogonal
/// too (their norms, near 1, are accurate).
void settle_small_sines(const QMatrixXcd &q11, const QMatrixXcd &q21, QMatrixXcd &u1, Eigen::VectorXd &cosines,
                        QMatrixXcd &vr)
{
    const Eigen::Index h = vr.cols();
    Eigen::Index first = 0;
    while (first < h && cosines(first) < M_SQRT1_2)
        ++first;
    const Eigen::Index k = h - first;
    if (k == 0)
        return;
    const Eigen::JacobiSVD<QMatrixXcd> lower(q21 * vr.rightCols(k), Eigen::ComputeThinU | Eigen::ComputeThinV);
    const QMatrixXcd turned = vr.rightCols(k) * lower.matrixV();
    vr.rightCols(k) = turned;
    const QMatrixXcd upper = q11 * turned;
    for (Eigen::Index j = 0; j < k; ++j) {
        cosines(first + j) = upper.col(j).norm();
        u1.col(first + j) = upper.col(j) / cosines(first + j);
    }
}

} // namespace

bool is_approx_equal(const QMatrixXcd &a, const QMatrixXcd &b, double tolerance)
{
    if (!a.allFinite() || !b.allFinite())
        return false;
    if (a.rows() != b.rows() || a.cols() != b.cols())
        return false;
    for (Eigen::Index c = 0; c < a.cols(); ++c)
        for (Eigen::Index r = 0; r < a.rows(); ++r)
            if (std::abs(a(r, c) - b(r, c)) > tolerance)
                return false;
    return true;
}

QSDecomposition::QSDecomposition() : two_qubit_decomposer(&get_two_qubit_decomposer()) {}

QCircuit QSDecomposition::decompose(const QMatrixXcd &unitary, const Qubits &qubits, DecompositionMode new_mode,
                                    bool keep_order)
{
    if (new_mode != qsd && new_mode != csd)
        throw std::runtime_error("supports qsd or csd");
    Qubits sorted = qubits;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw std::runtime_error("input repeated qubits, need check");
    const Eigen::Index rows = unitary.rows();
    // log2 of 0 has no integer value: an empty matrix fits no qubit list.
    if (rows == 0)
        throw std::runtime_error("matrix dim need 2**qnum");
    const int k = log2_floor(rows);
    if (static_cast<std::size_t>(k) != qubits.size())
        throw std::runtime_error("matrix dim not matching qubits size");
    if (std::pow(2.0, k) != static_cast<double>(rows))
        throw std::runtime_error("matrix dim need 2**qnum");
    if (unitary.rows() != unitary.cols() || !unitary.isUnitary(1e-6))
        throw std::runtime_error("is not a unitary matrix");

    Qubits order = qubits;
    if (!keep_order)
        std::reverse(order.begin(), order.end());
    mode = new_mode;
    keep_qubit_order = keep_order;
    // Called on its own, the decomposition gives a unitary U to rounding (one that
    // is unitary only to 1e-6 to within its own error); a transpilation for a
    // chip that calls it keeps the chip's tolerances.
    const SynthesisPrecision own = is_unitary_matrix(unitary, kExactUnitaryTolerance) ? SynthesisPrecision::exact
                                                                                      : SynthesisPrecision::chip;
    const SynthesisPrecisionScope precision(precision_unless_chosen(own));
    return _decompose(unitary, order);
}

QCircuit QSDecomposition::_decompose(const QMatrixXcd &unitary, const Qubits &qubits)
{
    const Eigen::Index r = unitary.rows();
    // A safe point per level: a wide unitary takes seconds to take apart.
    cancellation_point(static_cast<std::uint64_t>(r * r));
    QCircuit circuit(static_cast<qsize_t>(log2_floor(r)));
    if (is_approx_equal(unitary, QMatrixXcd::Identity(r, r), synthesis_tolerance(1e-7)))
        return circuit;
    if (r == 2) {
        circuit.append_gate(u4_gate_from_matrix(qubits[0], unitary));
        return circuit;
    }
    if (r == 4) {
        circuit.append_circuit(two_qubit_decomposer->decompose(unitary, qubits));
        return circuit;
    }
    const Eigen::Index h = r / 2;
    const double zero = synthesis_tolerance(1e-8);
    if (unitary.bottomLeftCorner(h, h).isZero(zero) && unitary.topRightCorner(h, h).isZero(zero))
        return _demultiplex({unitary.topLeftCorner(h, h), unitary.bottomRightCorner(h, h)}, qubits);

    QMatrixXcd u1, u2, v1, v2;
    std::vector<double> theta;
    _cosine_sine_decomposition(unitary, u1, u2, theta, v1, v2);
    std::vector<double> angles;
    angles.reserve(theta.size());
    for (double t : theta)
        angles.push_back(2 * t);
    circuit.append_circuit(_demultiplex({v1, v2}, qubits));
    circuit.append_circuit(ucry_decomposition(without_last(qubits), qubits.back(), angles));
    circuit.append_circuit(_demultiplex({u1, u2}, qubits));
    return circuit;
}

QCircuit QSDecomposition::_demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits)
{
    if (mode == qsd)
        return _qs_demultiplex(blocks, qubits);
    if (mode == csd) {
        if (!blocks.empty() && blocks.front().rows() == 2)
            return uc_decomposition(Qubits(qubits.begin() + 1, qubits.end()), qubits.front(), blocks, false);
        return _csd_demultiplex(blocks, qubits);
    }
    throw_logged({kSource, 459, "Hexlume::QSDecomposition::_demultiplex"}, "QSDecomposition DecompositionMode error.");
}

QCircuit QSDecomposition::_qs_demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits)
{
    if (blocks.size() != 2)
        throw std::runtime_error("um_vec size != 2 ");
    const QMatrixXcd &u1 = blocks[0];
    const QMatrixXcd &u2 = blocks[1];
    const QMatrixXcd m = u1 * u2.adjoint();

    QMatrixXcd v;
    Eigen::VectorXcd d(m.rows());
    if (m == m.adjoint()) {
        Eigen::SelfAdjointEigenSolver<QMatrixXcd> solver(m, Eigen::ComputeEigenvectors);
        v = solver.eigenvectors();
        for (Eigen::Index i = 0; i < d.size(); ++i)
            d(i) = std::sqrt(qcomplex_t(solver.eigenvalues()(i), 0));
    } else {
        Eigen::ComplexSchur<QMatrixXcd> schur(m, true);
        v = schur.matrixU();
        for (Eigen::Index i = 0; i < d.size(); ++i)
            d(i) = std::sqrt(schur.matrixT()(i, i));
    }
    if (v.rows() != v.cols() || !v.isUnitary(1e-6)) {
        std::cout << "need closest unitary\n";
        Eigen::BDCSVD<QMatrixXcd> svd(v, Eigen::ComputeThinU | Eigen::ComputeThinV);
        v = svd.matrixU() * svd.matrixV().adjoint();
    }
    const QMatrixXcd w = d.asDiagonal() * v.adjoint() * u2;

    const double rebuilt = synthesis_tolerance(0.01, exact_rebuild_tolerance(u1.rows()));
    const bool correct = v.rows() == v.cols() && v.isUnitary(1e-6) && w.rows() == w.cols() && w.isUnitary(1e-6) &&
                         is_approx_equal(u1, v * d.asDiagonal() * w, rebuilt) &&
                         is_approx_equal(u2, v * d.conjugate().asDiagonal() * w, rebuilt);
    if (!correct)
        throw_logged({kSource, 560, "Hexlume::QSDecomposition::_qs_demultiplex"},
                     "Demultiplexing of unitary not correct!");

    const Qubits inner = without_last(qubits);
    std::vector<double> angles;
    angles.reserve(static_cast<std::size_t>(d.size()));
    for (Eigen::Index i = 0; i < d.size(); ++i)
        angles.push_back(-2 * std::atan2(d(i).imag(), d(i).real()));

    QCircuit circuit;
    circuit.append_circuit(_decompose(w, inner));
    circuit.append_circuit(ucrz_decomposition(inner, qubits.back(), angles));
    circuit.append_circuit(_decompose(v, inner));
    return circuit;
}

QCircuit QSDecomposition::_csd_demultiplex(const std::vector<QMatrixXcd> &blocks, const Qubits &qubits)
{
    QCircuit circuit;
    if (blocks.empty())
        return circuit;
    std::vector<QMatrixXcd> v_blocks, u_blocks;
    std::vector<double> angles;
    for (const auto &block : blocks) {
        cancellation_point(static_cast<std::uint64_t>(block.size()));
        QMatrixXcd u1, u2, v1, v2;
        std::vector<double> theta;
        _cosine_sine_decomposition(block, u1, u2, theta, v1, v2);
        v_blocks.push_back(std::move(v1));
        v_blocks.push_back(std::move(v2));
        for (double t : theta)
            angles.push_back(2 * t);
        u_blocks.push_back(std::move(u1));
        u_blocks.push_back(std::move(u2));
    }
    circuit.append_circuit(_demultiplex(v_blocks, qubits));
    // The rotation acts on the most significant qubit inside one block; the
    // angle list is block-major, so the remaining qubits in order index it.
    const qsize_t target = qubits[qubits.size() - static_cast<std::size_t>(log2_floor(
                                                           static_cast<Eigen::Index>(v_blocks.size())))];
    Qubits controls = qubits;
    controls.erase(std::find(controls.begin(), controls.end(), target));
    circuit.append_circuit(ucry_decomposition(controls, target, angles));
    circuit.append_circuit(_demultiplex(u_blocks, qubits));
    return circuit;
}

void QSDecomposition::_cosine_sine_decomposition(const QMatrixXcd &unitary, QMatrixXcd &u1, QMatrixXcd &u2,
                                                 std::vector<double> &theta, QMatrixXcd &v1, QMatrixXcd &v2)
{
    const Eigen::Index h = unitary.rows() / 2;
    const QMatrixXcd q11 = unitary.topLeftCorner(h, h);
    const QMatrixXcd q12 = unitary.topRightCorner(h, h);
    const QMatrixXcd q21 = unitary.bottomLeftCorner(h, h);
    const QMatrixXcd q22 = unitary.bottomRightCorner(h, h);

    // Increasing cosines, so the sines of the lower half come out decreasing.
    Eigen::JacobiSVD<QMatrixXcd> svd(q11, Eigen::ComputeFullU | Eigen::ComputeFullV);
    u1 = svd.matrixU().rowwise().reverse();
    Eigen::VectorXd cosines = svd.singularValues().reverse();
    QMatrixXcd vr = svd.matrixV().rowwise().reverse();
    v1 = vr.adjoint();

    Eigen::HouseholderQR<QMatrixXcd> qr(q21 * vr);
    u2 = qr.householderQ() * QMatrixXcd::Identity(h, h);
    QMatrixXcd r = qr.matrixQR().triangularView<Eigen::Upper>();
    // The columns of q21 vr are orthogonal when vr holds right singular vectors of
    // q11, and R is then diagonal. Cosines near 1 that lie within rounding of each
    // other (sines below about 1e-7, near the identity) leave those vectors open
    // inside their cluster, and R gets entries above its diagonal that the angles
    // would drop: the small sines are then settled from q21 itself.
    const QMatrixXcd above = r.triangularView<Eigen::StrictlyUpper>();
    if (h > 1 && above.cwiseAbs().maxCoeff() > kOrthogonalColumnsTolerance * static_cast<double>(h)) {
        settle_small_sines(q11, q21, u1, cosines, vr);
        v1 = vr.adjoint();
        qr.compute(q21 * vr);
        u2 = qr.householderQ() * QMatrixXcd::Identity(h, h);
        r = qr.matrixQR().triangularView<Eigen::Upper>();
    }

    // The sines are read as the real part of R: an exact synthesis turns every
    // phase into u2, however small the imaginary part or the entry.
    const double imaginary = synthesis_tolerance(1e-12, 0.0);
    const double negligible = synthesis_tolerance(1e-11, 0.0);
    bool complex_r = false;
    for (Eigen::Index c = 0; c < h && !complex_r; ++c)
        for (Eigen::Index i = 0; i < h; ++i)
            if (std::abs(r(i, c).imag()) > imaginary) {
                complex_r = true;
                break;
            }
    if (complex_r) {
        for (Eigen::Index i = 0; i < h; ++i) {
            const qcomplex_t rho = r(i, i);
            const double size = std::hypot(rho.real(), rho.imag());
            if (size > negligible) {
                const qcomplex_t unit = std::conj(rho) / size;
                r(i, i) *= unit;
                u2.col(i) /= unit;
            }
        }
    }
    Eigen::MatrixXd sines = r.real();
    for (Eigen::Index j = 0; j < h; ++j)
        if (sines(j, j) < 0) {
            sines(j, j) = -sines(j, j);
            u2.col(j) = -u2.col(j);
        }

    v2 = QMatrixXcd::Zero(h, h);
    const QMatrixXcd u1_q12 = u1.adjoint() * q12;
    const QMatrixXcd u2_q22 = u2.adjoint() * q22;
    for (Eigen::Index i = 0; i < h; ++i) {
        if (sines(i, i) > cosines(i))
            v2.row(i) = -u1_q12.row(i) / sines(i, i);
        else
            v2.row(i) = u2_q22.row(i) / cosines(i);
    }
    theta.clear();
    for (Eigen::Index j = 0; j < h; ++j)
        theta.push_back(std::atan2(sines(j, j), cosines(j)));

    const QMatrixXcd cos_matrix = cosines.cast<qcomplex_t>().asDiagonal();
    const QMatrixXcd sin_matrix = sines.cast<qcomplex_t>();
    QMatrixXcd rebuilt(2 * h, 2 * h);
    rebuilt.topLeftCorner(h, h) = u1 * cos_matrix * v1;
    rebuilt.topRightCorner(h, h) = -u1 * sin_matrix * v2;
    rebuilt.bottomLeftCorner(h, h) = u2 * sin_matrix * v1;
    rebuilt.bottomRightCorner(h, h) = u2 * cos_matrix * v2;
    if (!is_approx_equal(rebuilt, unitary, synthesis_tolerance(0.01, exact_rebuild_tolerance(unitary.rows()))))
        throw_logged({kSource, 433, "Hexlume::QSDecomposition::_cosine_sine_decomposition"}, "csd fail!");
}

} // namespace Hexlume
