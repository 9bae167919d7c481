/*
 * Synthesises a two-qubit unitary as one-qubit U4 gates interleaved with zero to three CZ gates.
 * The shared decomposer is built once: it takes the KAK decomposition of CZ as its basis and
 * precomputes the fixed 2x2 matrices that the two-use and three-use formulas place around the
 * target's local factors. decompose first turns a nearly unitary target into its polar factor. It
 * then picks the number of CZ uses, by exact coordinates under exact synthesis and otherwise by
 * the best trace fidelity. It builds two factors per use plus two more and emits them as q0, q1
 * pairs with a CZ after each pair. The phases of any dropped identity factors, together with the
 * global phase, are folded into the last q1 factor.
 */
#include "Utils/TwoQubitDecomposer.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

constexpr double kPi = M_PI;
const qcomplex_t kI(0, 1);

// Counts how many decomposers have been built; the test hook reads it to check that the shared one
// is built only once.
std::atomic<int> constructions{0};

QMatrix2cd make_2x2(qcomplex_t m00, qcomplex_t m01, qcomplex_t m10, qcomplex_t m11)
{
    QMatrix2cd m;
    m << m00, m01, m10, m11;
    return m;
}

QMatrix2cd as2(const QMatrixXcd &m) { return m; }

QMatrix2cd rz2(double x) { return rz_rotation_matrix(x); }

double magnitude(qcomplex_t z) { return std::hypot(z.real(), z.imag()); }

// The Weyl decomposition only accepts an exact simultaneous diagonalisation, which
// a target unitary only to 1e-8, say, does not have. Such a target (the Shannon
// decomposition admits 1e-6) is replaced by its closest unitary, the polar factor.
QMatrix4cd nearly_unitary_to_unitary(const QMatrixXcd &target)
{
    const QMatrix4cd u = target;
    const double deviation = (u.adjoint() * u - QMatrix4cd::Identity()).cwiseAbs().maxCoeff();
    // The target is returned unchanged when U^H U misses the identity by at most 1e-14, when the
    // deviation is NaN, or when it is not unitary even to 1e-6.
    if (!(deviation > 1e-14) || !target.isUnitary(1e-6))
        return u;
    Eigen::JacobiSVD<QMatrix4cd> svd(u, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // U V^H from the SVD is the unitary nearest to the target.
    return svd.matrixU() * svd.matrixV().adjoint();
}

} // namespace

namespace testing_hooks {
int two_qubit_decomposer_constructions() { return constructions.load(); }
} // namespace testing_hooks

// Gives diag(e^{-ix/2}, e^{ix/2}); for example x = pi gives diag(-i, i).
QMatrixXcd rz_rotation_matrix(double x)
{
    QMatrixXcd m = QMatrixXcd::Zero(2, 2);
    m(0, 0) = std::exp(-kI * (x / 2));
    m(1, 1) = std::exp(kI * (x / 2));
    return m;
}

QGate make_cz_gate(qsize_t q0, qsize_t q1) { return gate_implementation.implement(CZ_GATE, {q0, q1}, {}, {}); }

bool equal_up_to_global_phase(const QMatrixXcd &a, const QMatrixXcd &b, double tolerance)
{
    if (a.rows() != b.rows() || a.cols() != b.cols())
        throw std::invalid_argument("Matrices A and B must have the same dimensions.");
    qcomplex_t s = 0;
    for (Eigen::Index j = 0; j < a.rows(); ++j)
        for (Eigen::Index k = 0; k < a.cols(); ++k)
            s += std::conj(a(j, k)) * b(j, k);
    return tolerance > std::abs(1.0 - magnitude(s) / static_cast<double>(a.rows()));
}

bool is_identity_up_to_phase(const QMatrix2cd &m)
{
    if (!exact_synthesis())
        return equal_up_to_global_phase(m, QMatrixXcd::Identity(2, 2), 1e-12);
    // The trace test above is quadratic in the angle: a linear one keeps small rotations.
    const qcomplex_t trace = m.trace();
    const double size = magnitude(trace);
    // A zero trace has no phase to compare with, and such a matrix is never taken as the identity.
    if (!(size > 0))
        return false;
    const qcomplex_t phase = trace / size;
    return (m - phase * QMatrix2cd::Identity()).cwiseAbs().maxCoeff() <= kExactSynthesisTolerance;
}

// Returns the CZ count from the target's coordinates: 0 when all are zero, 1 when they equal the
// basis coordinates, 2 when only c is zero, and 3 otherwise.
int exact_basis_uses(const TwoQubitDecomposer &decomposer, const KakDecomposition &target)
{
    const double tolerance = kExactSynthesisTolerance;
    const KakDecomposition &basis = decomposer.basis;
    if (std::abs(target.a) <= tolerance && std::abs(target.b) <= tolerance && std::abs(target.c) <= tolerance)
        return 0;
    if (std::abs(target.a - basis.a) <= tolerance && std::abs(target.b - basis.b) <= tolerance &&
        std::abs(target.c - basis.c) <= tolerance)
        return 1;
    return std::abs(target.c) <= tolerance ? 2 : 3;
}

TwoQubitDecomposer::TwoQubitDecomposer()
{
    // The basis is the same whichever caller builds the shared decomposer first.
    const SynthesisPrecisionScope chip_precision(SynthesisPrecision::chip);
    // The CZ basis is decomposed under chip precision whatever scope the first caller is in.
    const QGate cz = make_cz_gate(0, 1);
    basis.kak_decompose(cz.matrix(true), 1e-15);
    precompute_basis_terms();
    constructions.fetch_add(1);
}

TwoQubitDecomposer::~TwoQubitDecomposer() = default;

// Each product combines the fixed matrices of the factor formulas with the basis's local factors.
// They depend only on the basis, so decompose_k_basis only multiplies them with the target's K
// factors and z rotations by its coordinates.
void TwoQubitDecomposer::precompute_basis_terms()
{
    const double beta = basis.b;
    const double s = 1 / std::sqrt(2.0);
    const qcomplex_t u = qcomplex_t(1) / qcomplex_t(1, 1);
    const qcomplex_t v = qcomplex_t(1) / qcomplex_t(1, -1);
    const qcomplex_t em = std::exp(-kI * beta);
    const qcomplex_t ep = std::exp(kI * beta);
    const qcomplex_t em2 = std::exp(-2.0 * kI * beta);
    const qcomplex_t ep2 = std::exp(2.0 * kI * beta);

    const QMatrix2cd n1 = u * make_2x2(-kI * em, em, -kI * ep, -ep);
    const QMatrix2cd n2 = s * make_2x2(kI * em, -em, ep, -kI * ep);
    const QMatrix2cd n3 = u * make_2x2(kI, kI, -1.0, 1.0);
    const QMatrix2cd n4 = s * make_2x2(kI, 1.0, -1.0, -kI);
    const QMatrix2cd n5 = s * make_2x2(1.0 + kI * std::cos(2 * beta), kI * std::sin(2 * beta),
                                       kI * std::sin(2 * beta), 1.0 - kI * std::cos(2 * beta));
    const QMatrix2cd n6 = v * make_2x2(-kI * em2, em2, kI * ep2, ep2);
    const QMatrix2cd n7 = s * make_2x2(1.0, -1.0, 1.0, 1.0);
    const QMatrix2cd n8 = make_2x2(0.0, 1.0, -1.0, 0.0);
    const QMatrix2cd n9 = s * make_2x2(em, em, -ep, ep);
    const QMatrix2cd n10 = make_2x2(kI * ep, 0.0, 0.0, -kI * em);
    const QMatrix2cd n11 = v * make_2x2(ep, -em, -kI * ep, -kI * em);
    const QMatrix2cd &iz = i_pauli_z();

    const QMatrix2cd b1l_h = as2(basis.K1l).adjoint();
    const QMatrix2cd b1r_h = as2(basis.K1r).adjoint();
    const QMatrix2cd b2l_h = as2(basis.K2l).adjoint();
    const QMatrix2cd b2r_h = as2(basis.K2r).adjoint();

    three_use_0l = n9 * b1l_h;
    three_use_0r = n10 * b1r_h;
    three_use_1l = b2l_h * n5 * b1l_h;
    three_use_1r_outer = b2r_h * n11;
    three_use_1r_inner = n6 * b1r_h;
    three_use_2l_outer = b2l_h * n7;
    three_use_2l_inner = n1 * b1l_h;
    three_use_2r_outer = b2r_h * n8;
    three_use_2r_inner = n2 * b1r_h;
    three_use_3l = b2l_h * n3;
    three_use_3r = b2r_h * n4;
    two_use_0l = n3.adjoint() * b1l_h;
    two_use_0r = n4.adjoint() * iz * b1r_h;
    two_use_1l_outer = b2l_h * n1.adjoint();
    two_use_1l_inner = n1 * b1l_h;
    two_use_1r_outer = b2r_h * iz * n2.adjoint();
    two_use_1r_inner = n2 * b1r_h;
    two_use_2l = b2l_h * n3;
    two_use_2r = b2r_h * n4;
}

// Term k is the trace that k uses of the basis reach for this target. Term 3 is always 4, so three
// uses always reach the target exactly.
std::array<qcomplex_t, 4> basis_trace_terms(const TwoQubitDecomposer &decomposer, const KakDecomposition &target)
{
    const double a = target.a;
    const double b = target.b;
    const double c = target.c;
    const double beta = decomposer.basis.b;
    return {4.0 * qcomplex_t(std::cos(b) * std::cos(a) * std::cos(c), std::sin(b) * std::sin(a) * std::sin(c)),
            4.0 * qcomplex_t(std::cos(kPi / 4 - a) * std::cos(beta - b) * std::cos(c),
                             std::sin(kPi / 4 - a) * std::sin(beta - b) * std::sin(c)),
            qcomplex_t(4 * std::cos(c), 0), qcomplex_t(4, 0)};
}

std::vector<QMatrix2cd> TwoQubitDecomposer::decompose_0_basis(const KakDecomposition &t) const
{
    return {as2(t.K1r * t.K2r), as2(t.K1l * t.K2l)};
}

// The target's K2 follows the inverse of the basis K2 before the CZ, and the target's K1 absorbs
// the inverse of the basis K1 after it.
std::vector<QMatrix2cd> TwoQubitDecomposer::decompose_1_basis(const KakDecomposition &t) const
{
    return {as2(basis.K2r.adjoint() * t.K2r), as2(basis.K2l.adjoint() * t.K2l),
            as2(t.K1r * basis.K1r.adjoint()), as2(t.K1l * basis.K1l.adjoint())};
}

// The factors come in execution order, one pair per slot: before the first CZ, between the two
// CZs, and after the second; the first of each pair goes to q0.
std::vector<QMatrix2cd> TwoQubitDecomposer::decompose_2_basis(const KakDecomposition &t) const
{
    return {as2(two_use_2r * t.K2r),
            as2(two_use_2l * t.K2l),
            as2(two_use_1r_outer * rz2(2 * t.b) * two_use_1r_inner),
            as2(two_use_1l_outer * rz2(-2 * t.a) * two_use_1l_inner),
            as2(t.K1r * two_use_0r),
            as2(t.K1l * two_use_0l)};
}

std::vector<QMatrix2cd> TwoQubitDecomposer::decompose_3_basis(const KakDecomposition &t) const
{
    return {as2(three_use_3r * t.K2r),
            as2(three_use_3l * t.K2l),
            as2(three_use_2r_outer * rz2(2 * t.b) * three_use_2r_inner),
            as2(three_use_2l_outer * rz2(-2 * t.a) * three_use_2l_inner),
            as2(three_use_1r_outer * rz2(-2 * t.c) * three_use_1r_inner),
            as2(three_use_1l),
            as2(t.K1r * three_use_0r),
            as2(t.K1l * three_use_0l)};
}

QCircuit TwoQubitDecomposer::decompose(const QMatrixXcd &target, const Qubits &qubits) const
{
    if (target.rows() != 4 || target.cols() != 4)
        throw std::invalid_argument("Expected a 4x4 matrix for target.");
    // Only the first two qubits are used; any further entries are ignored.
    if (qubits.size() < 2 || qubits[0] == qubits[1])
        throw std::invalid_argument("TwoQubitDecomposer::decompose: two distinct qubits are needed.");
    const qsize_t q0 = qubits[0];
    const qsize_t q1 = qubits[1];

    const KakDecomposition t(nearly_unitary_to_unitary(target), 1e-15);
    int uses = 0;
    if (exact_synthesis()) {
        // The trace fidelity rounds to 1 for coordinates up to about 1e-8 from a
        // cheaper family: only coordinates on the family may take it.
        uses = exact_basis_uses(*this, t);
    } else {
        const std::array<qcomplex_t, 4> traces = basis_trace_terms(*this, t);
        double best = -1;
        for (int k = 0; k < 4; ++k) {
            // (|tr|^2 + 4) / 20 is the average gate fidelity for dimension 4. The comparison is
            // strict, so a tie keeps the smaller count; for example, c = 0 gives term 2 a value of
            // 4, and two uses are taken over three.
            const double f = (magnitude(traces[k]) * magnitude(traces[k]) + 4) / 20;
            if (f > best) {
                best = f;
                uses = k;
            }
        }
    }
    std::vector<QMatrix2cd> factors;
    switch (uses) {
    case 0: factors = decompose_0_basis(t); break;
    case 1: factors = decompose_1_basis(t); break;
    case 2: factors = decompose_2_basis(t); break;
    // Both a count of 3 and any other value use the three-use formula.
    default: factors = decompose_3_basis(t); break;
    }

    QCircuit circuit;
    // Each CZ brings the basis's global phase, which is subtracted once per use, and the two-use
    // formulas need a further phase of pi.
    double phase = t.global_phase - uses * basis.global_phase;
    if (uses == 2)
        phase += kPi;
    // Factors that are the identity up to a phase are left out; their phases
    // ride on the last q1 factor so the circuit keeps the target's global phase.
    qcomplex_t carried = 1;
    auto append_one_qubit = [&](qsize_t qubit, const QMatrix2cd &factor) {
        if (is_identity_up_to_phase(factor)) {
            const qcomplex_t trace = factor.trace();
            carried *= trace / magnitude(trace);
        } else {
            circuit.append_gate(u4_gate_from_matrix(qubit, factor));
        }
    };
    // Factors 2i and 2i+1 precede the i-th CZ; the last pair, at index 2·uses, follows the final
    // CZ.
    for (int i = 0; i < uses; ++i) {
        append_one_qubit(q0, factors[2 * i]);
        append_one_qubit(q1, factors[2 * i + 1]);
        circuit.append_gate(make_cz_gate(q0, q1));
    }
    append_one_qubit(q0, factors[2 * uses]);
    // The q1 factor carries the target's global phase and all dropped phases, so it is compared
    // with the identity itself rather than up to a phase.
    const QMatrix2cd last = std::polar(1.0, phase) * carried * factors[2 * uses + 1];
    // Under a control the phase this factor carries becomes a relative one: an
    // exact synthesis keeps it down to rounding.
    if ((last - QMatrix2cd::Identity()).cwiseAbs().maxCoeff() > synthesis_tolerance(1e-12))
        circuit.append_gate(u4_gate_from_matrix(q1, last));
    return circuit;
}

// A function-local static is initialised once even when threads race to call it first; the same
// decomposer is handed to every caller.
const TwoQubitDecomposer &get_two_qubit_decomposer()
{
    // Never destroyed: a call still running at exit goes on using it.
    static const TwoQubitDecomposer &decomposer = *new TwoQubitDecomposer;
    return decomposer;
}

} // namespace Hexlume
