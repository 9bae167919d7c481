#include "Transpiler/TwoQubitBlockSynthesis.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/SVD>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/SynthesisPrecision.h"
#include "Utils/TwoQubitDecomposer.h"

namespace Hexlume {

QMatrix4cd kron_2x2(const QMatrix2cd &x, const QMatrix2cd &y)
{
    QMatrix4cd k;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            k.block<2, 2>(2 * i, 2 * j) = x(i, j) * y;
    return k;
}

bool is_product_unitary(const QMatrix4cd &u)
{
    QMatrix4cd r;
    for (int a1 = 0; a1 < 2; ++a1)
        for (int a0 = 0; a0 < 2; ++a0)
            for (int b1 = 0; b1 < 2; ++b1)
                for (int b0 = 0; b0 < 2; ++b0)
                    r(2 * a0 + b0, 2 * a1 + b1) = u(2 * a1 + a0, 2 * b1 + b0);
    const Eigen::JacobiSVD<QMatrix4cd> svd(r);
    const auto &values = svd.singularValues();
    // A block whose entangling part is below the chip's error counts as a
    // product there; an exact synthesis takes only a product to rounding.
    const double threshold = synthesis_tolerance(1e-6);
    int large = 0;
    for (int i = 0; i < 4; ++i)
        if (values(i) > threshold)
            ++large;
    return large == 1;
}

void split_product_unitary(const QMatrix4cd &u, QMatrix2cd &a, QMatrix2cd &b)
{
    QMatrix2cd blocks[2][2];
    qcomplex_t roots[2][2];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            blocks[i][j] = u.block<2, 2>(2 * i, 2 * j);
            roots[i][j] = std::sqrt(blocks[i][j].determinant());
        }
    if (std::norm(u(0, 0)) > 1e-10 || std::norm(u(0, 1)) > 1e-10)
        b = blocks[0][0] / roots[0][0];
    else
        b = blocks[0][1] / roots[0][1];
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const QMatrix2cd scaled = roots[i][j] * b;
            // The root leaves the sign open: the nearer of the two settles it, so a
            // block that is a product only to the chip's tolerance keeps its signs.
            const bool same = (blocks[i][j] - scaled).squaredNorm() <= (blocks[i][j] + scaled).squaredNorm();
            a(i, j) = same ? roots[i][j] : -roots[i][j];
        }
}

namespace {

/// Splits a product block into its factors, A on the higher qubit; inside an
/// exact synthesis only when the factors give the block back exactly. What a
/// split drops is dropped again in every block: a rotation of 1e-13 taken for
/// rounding came to 1e-9 over 10,000 blocks.
bool split_product_block(const QMatrix4cd &u, QMatrix2cd &a, QMatrix2cd &b)
{
    if (!is_product_unitary(u))
        return false;
    split_product_unitary(u, a, b);
    return !exact_synthesis() || kron_2x2(a, b) == u;
}

/// A factor of a split block that may be left out: the identity up to a phase,
/// and inside an exact synthesis exactly that, for the reason above.
bool negligible_factor(const QMatrix2cd &m)
{
    if (!exact_synthesis())
        return is_identity_up_to_phase(m);
    return m(0, 1) == 0.0 && m(1, 0) == 0.0 && m(0, 0) == m(1, 1);
}

} // namespace

void unitary_synthesis(const DAGQCircuit &dag, const TwoQubitBlock &block, int index,
                       std::vector<QCircuit> &results, BlockFlags &flags)
{
    int two_qubit_gates = 0;
    for (qsize_t id : block.ids) {
        const QGate &gate = dag.vertex_index[id]->gate;
        if (is_barrier_like(gate) || is_projector(gate.gate_type()))
            return;
        if (gate.all_qubits_num() == 2)
            ++two_qubit_gates;
    }
    if (two_qubit_gates < 2)
        return;

    Qubits qubits = block.qubits;
    std::sort(qubits.begin(), qubits.end());
    const qsize_t lo = qubits[0], hi = qubits[1];

    QMatrix4cd u = QMatrix4cd::Identity();
    const QMatrix2cd identity = QMatrix2cd::Identity();
    for (qsize_t id : block.ids) {
        const QGate &gate = dag.vertex_index[id]->gate;
        const QMatrixXcd m = gate.matrix(true);
        if (gate.all_qubits_num() == 1) {
            const qsize_t x = gate.control_ref().empty() ? gate.target_ref()[0] : gate.control_ref()[0];
            const QMatrix2cd m2 = m;
            if (x == lo)
                u = kron_2x2(identity, m2) * u;
            else if (x == hi)
                u = kron_2x2(m2, identity) * u;
            else
                throw std::runtime_error("unitary_synthesis error");
        } else {
            u = QMatrix4cd(m) * u;
        }
    }
    // An ORACLE built without checks may hold any matrix; only a unitary block
    // may be replaced by unitary gates.
    if (!is_unitary_matrix(u))
        return;

    QCircuit &out = results[static_cast<std::size_t>(index)];
    QMatrix2cd a, b;
    if (split_product_block(u, a, b)) {
        if (!negligible_factor(a))
            out.append_gate(u4_gate_from_matrix(hi, a));
        if (!negligible_factor(b))
            out.append_gate(u4_gate_from_matrix(lo, b));
    } else {
        out.append_gate(matrix_gate({lo, hi}, QMatrixXcd(u)));
    }
    flags[static_cast<std::size_t>(index)] = 1;
}

} // namespace Hexlume
