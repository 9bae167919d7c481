// Multi-controlled constructions against multi-controlled unitaries built here
// from the Pauli-matrix references: exact, global phase included, for every state
// of the borrowed ancillas; their gate counts; their refusals.

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/MultiControlledDecomposition.h"

namespace {

using namespace Hexlume;
namespace ref = Hexlume::dense_reference;
using circuit_test::describe;
using TestSupport::dense_unitary;
using TestSupport::expect_failure;

constexpr double kPi = 3.14159265358979323846;
// Tolerance for comparing whole unitaries, global phase included.
constexpr double kExact = 1e-12;

/// `count` distinct qubits 0 .. count-1 in random order.
Qubits scrambled(std::size_t count, std::mt19937_64 &rng)
{
    // A random permutation of 0 .. count-1, so controls, target and ancillas are tested in any
    // order and not only in ascending order.
    Qubits q(count);
    for (std::size_t i = 0; i < count; ++i)
        q[i] = i;
    std::shuffle(q.begin(), q.end(), rng);
    return q;
}

/// W on `target` where every control is 1, identity elsewhere, on the qubits 0 .. n-1.
QMatrixXcd multi_controlled(const QMatrixXcd &w, const Qubits &controls, qsize_t target, qsize_t n)
{
    // Qubit c is bit c of a basis index, so the matrix has dimension 2^n.
    const Eigen::Index dim = Eigen::Index{1} << n;
    QMatrixXcd m = QMatrixXcd::Zero(dim, dim);
    for (Eigen::Index col = 0; col < dim; ++col) {
        // A column is active only if every control bit is 1; with no controls the condition holds
        // for every column, and the result is W on the target alone.
        const bool active = std::all_of(controls.begin(), controls.end(), [col](qsize_t c) { return (col >> c) & 1; });
        if (!active) {
            m(col, col) = 1;
            continue;
        }
        // In an active column, W's column is chosen by the target bit and written into the two
        // rows that differ only in that bit. For example, with n = 2, controls {0}, target 1 and
        // col = 1, this sets m(1,1) = w(0,0) and m(3,1) = w(1,0).
        const Eigen::Index bit = (col >> target) & 1;
        for (Eigen::Index r = 0; r < 2; ++r)
            m((col & ~(Eigen::Index{1} << target)) | (r << target), col) = w(r, bit);
    }
    return m;
}

/// A 2x2 special unitary with a real main diagonal, or a real secondary diagonal.
QMatrixXcd real_diagonal_su2(double theta, double phi, bool secondary)
{
    QMatrixXcd w(2, 2);
    const double c = std::cos(theta), s = std::sin(theta);
    // Both forms have determinant 1. The secondary form gives |a|² + s² = cos² + sin², and the
    // main form gives c² + |b|² = 1.
    if (secondary) {
        const qcomplex_t a = std::polar(c, phi);
        w << a, -s, s, std::conj(a);
    } else {
        const qcomplex_t b = std::polar(s, phi);
        w << c, -std::conj(b), b, c;
    }
    return w;
}

// Pairs a gate handed to one of the decompositions with its reference 2x2 matrix, so its
// multi-controlled version can be compared exactly.
struct Construction {
    std::string name;
    QGate gate;       // the input gate (its own qubits are placeholders)
    QMatrixXcd w;     // the one-qubit unitary it stands for, dagger applied
    // Selects which decomposition function construct() calls for this gate.
    enum Kind { MCX, MCPHASE, MCSU2, MCU } kind;
};

// Calls the decomposition chosen by the kind. MCU leaves the switch and reaches the call after it.
std::vector<QGate> construct(const Construction &c, const Qubits &controls, qsize_t target)
{
    switch (c.kind) {
    case Construction::MCX: return decompose_mcx_gates(c.gate, controls, target);
    case Construction::MCPHASE: return decompose_mcphase_gates(c.gate, controls, target);
    case Construction::MCSU2: {
        // Below two controls the gate itself comes back, so it must stand on the real qubits.
        const QGate gate = QGate(c.gate.gate_type(), {target}, c.gate.parameters()).control(controls);
        return decompose_mcsu2_real_diagonal(gate, static_cast<int>(controls.size()), controls, target);
    }
    case Construction::MCU: break;
    }
    return decompose_mcu_gates(c.gate, controls, target);
}

std::vector<Construction> constructions(std::mt19937_64 &rng)
{
    // Fixed angles for the parametrised gates.
    const double lambda = 1.2345, theta = -2.2;
    std::vector<Construction> list = {
        {"X", pauli_x_gate(0), ref::pauli_x(), Construction::MCX},
        {"X daggered", pauli_x_gate(0).dagger(), ref::pauli_x(), Construction::MCX},
        {"P", p_gate(0, lambda), ref::phase_gate(lambda), Construction::MCPHASE},
        {"P daggered", p_gate(0, lambda).dagger(), ref::phase_gate(-lambda), Construction::MCPHASE},
        {"RX", rx_gate(0, theta), ref::rx(theta), Construction::MCSU2},
        {"RY", ry_gate(0, theta), ref::ry(theta), Construction::MCSU2},
        {"RZ", rz_gate(0, theta), ref::rz(theta), Construction::MCSU2},
        {"U4 = -I", QGate(U4_GATE, {0}, {kPi, 0, 0, 0}), -ref::identity(2), Construction::MCSU2},
        {"U4 real main diagonal", u4_gate_from_matrix(0, real_diagonal_su2(0.7, 0.4, false)),
         real_diagonal_su2(0.7, 0.4, false), Construction::MCSU2},
        {"U4 real secondary diagonal", u4_gate_from_matrix(0, real_diagonal_su2(1.1, -2.5, true)),
         real_diagonal_su2(1.1, -2.5, true), Construction::MCSU2},
    };
    // X, Y, Z and H are their own inverses: only T and S are also taken daggered.
    for (int type : {PAULI_X_GATE, PAULI_Y_GATE, PAULI_Z_GATE, HADAMARD_GATE, T_GATE, S_GATE})
        for (bool dagger : {false, true}) {
            // Daggered forms are added only for T and S; for the other types the flag would leave
            // the matrix unchanged.
            if (dagger && type != T_GATE && type != S_GATE)
                continue;
            const QMatrixXcd w = ref::reference_matrix(type, {});
            list.push_back({gate_type_to_name.at(type) + (dagger ? " daggered" : ""),
                            QGate(type, {0}, {}).set_dagger(dagger), dagger ? QMatrixXcd(w.adjoint()) : w,
                            Construction::MCU});
        }
    // Two Haar-random unitaries from the test's seeded generator cover a general U4, one of them
    // taken daggered.
    const QMatrixXcd u = TestSupport::haar_unitary(2, rng), v = TestSupport::haar_unitary(2, rng);
    list.push_back({"general U4", u4_gate_from_matrix(0, u), u, Construction::MCU});
    list.push_back({"general U4 daggered", u4_gate_from_matrix(0, v).dagger(), v.adjoint(), Construction::MCU});
    list.push_back({"RY daggered", ry_gate(0, theta).dagger(), ref::ry(-theta), Construction::MCU});
    list.push_back({"identity", QGate(I_GATE, {0}, {}), ref::identity(2), Construction::MCU});
    return list;
}

TEST(MultiControlledDecompositionTest, EveryConstructionIsExactWithPhaseOne)
{
    std::mt19937_64 rng(8);
    const auto all = constructions(rng);
    // From 0 to 6 controls with no ancillas, so the dense unitary on k+1 qubits holds everything
    // the construction touches.
    for (std::size_t k = 0; k <= 6; ++k) {
        for (const auto &c : all) {
            const Qubits qubits = scrambled(k + 1, rng);
            const Qubits controls(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(k));
            const qsize_t target = qubits[k];
            const std::vector<QGate> gates = construct(c, controls, target);
            for (const QGate &g : gates)
                ASSERT_LE(g.all_qubits_num(), 2u) << c.name; // and on these qubits only, as the unitary's size shows
            EXPECT_TRUE(circuit_test::matrices_near(dense_unitary(gates, k + 1),
                                                    multi_controlled(c.w, controls, target, k + 1), kExact))
                << c.name << " with " << k << " controls";
        }
    }
}

TEST(MultiControlledDecompositionTest, GateCountsFollowTheConstructions)
{
    std::mt19937_64 rng(1);
    // The expected gate counts, indexed by the number of controls from 0 to 6; the mcsu2 counts
    // are indexed from 2 controls.
    const std::vector<std::size_t> mcphase = {1, 2, 10, 46, 110, 206, 334};
    const std::vector<std::size_t> mcx = {3, 4, 15, 31, 112, 208, 336};
    const std::vector<std::size_t> mcsu2 = {8, 36, 64, 96, 128, 202}; // 2 to 7 controls
    for (std::size_t k = 0; k <= 7; ++k) {
        const Qubits q = scrambled(k + 1, rng);
        const Qubits c(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
        const qsize_t t = q[k];
        if (k <= 6) {
            EXPECT_EQ(decompose_mcphase_gates(p_gate(0, 0.3), c, t).size(), mcphase[k]) << k;
            EXPECT_EQ(decompose_mcx_gates(pauli_x_gate(0), c, t).size(), mcx[k]) << k;
        }
        if (k >= 2) {
            EXPECT_EQ(decompose_mcsu2_real_diagonal(rz_gate(0, 0.3), static_cast<int>(k), c, t).size(), mcsu2[k - 2]);
            EXPECT_EQ(decompose_mcsu2_real_diagonal(ry_gate(0, 0.3), static_cast<int>(k), c, t).size(), mcsu2[k - 2]);
            // RX carries two more gates than RZ and RY, which are the H pair around its RZ
            // sequence, as the exact list in SmallCasesHaveTheirExactGateLists shows.
            EXPECT_EQ(decompose_mcsu2_real_diagonal(rx_gate(0, 0.3), static_cast<int>(k), c, t).size(),
                      mcsu2[k - 2] + 2);
        }
    }
    EXPECT_EQ(toffoli_sequence(0, 1, 2).size(), 15u);
    EXPECT_EQ(decompose_c3x({0, 1, 2, 3}).gate_operations().size(), 31u);
    // The controls are 0 .. k-1, the target is k and the k-2 ancillas start at k+1. The count is
    // 20k-12, e.g. 68 gates for k = 4.
    for (int k = 4; k <= 8; ++k) {
        Qubits c, a;
        for (int i = 0; i < k; ++i)
            c.push_back(static_cast<qsize_t>(i));
        for (int i = 0; i < k - 2; ++i)
            a.push_back(static_cast<qsize_t>(k + 1 + i));
        EXPECT_EQ(decompose_mcx_circuit(k, c, a, static_cast<qsize_t>(k)).gate_operations().size(),
                  static_cast<std::size_t>(20 * k - 12));
    }
}

TEST(MultiControlledDecompositionTest, ToffoliSequencesAreExactForEveryAncillaState)
{
    std::mt19937_64 rng(4);
    {
        const Qubits q = scrambled(3, rng);
        EXPECT_TRUE(circuit_test::matrices_near(dense_unitary(toffoli_sequence(q[0], q[1], q[2]), 3),
                                                multi_controlled(ref::pauli_x(), {q[0], q[1]}, q[2], 3), kExact));
        // Pins the exact fifteen-gate order, where ' marks a daggered gate.
        EXPECT_EQ(describe(toffoli_sequence(0, 1, 2)),
                  "H(2) CNOT(1,2) T'(2) CNOT(0,2) T(2) CNOT(1,2) T'(2) CNOT(0,2) T(1) T(2) H(2) CNOT(0,1) T(0) T'(1) "
                  "CNOT(0,1)");
    }
    {
        const Qubits q = scrambled(4, rng);
        EXPECT_TRUE(circuit_test::matrices_near(dense_unitary(decompose_c3x(q).gate_operations(), 4),
                                                multi_controlled(ref::pauli_x(), {q[0], q[1], q[2]}, q[3], 4),
                                                kExact));
    }
    for (int k = 0; k <= 6; ++k) {
        // k controls, the target and k - 2 ancillas, every one of them in the dense unitary.
        const std::size_t ancillas = k >= 4 ? static_cast<std::size_t>(k - 2) : 1;
        // n grows from 2 at k = 0 to 9 at k = 5 and 11 at k = 6, so only the last case takes the
        // sampled path.
        const std::size_t n = static_cast<std::size_t>(k) + 1 + ancillas;
        const Qubits q = scrambled(n, rng);
        const Qubits c(q.begin(), q.begin() + k);
        const Qubits a(q.begin() + k + 1, q.end());
        const std::vector<QGate> gates = decompose_mcx_circuit(k, c, a, q[static_cast<std::size_t>(k)]).gate_operations();
        // The expected operator is identity on every ancilla, so matching it means the ancillas
        // are returned unchanged whatever state they held.
        const QMatrixXcd expected = multi_controlled(ref::pauli_x(), c, q[static_cast<std::size_t>(k)], n);
        if (n <= 9) {
            EXPECT_TRUE(circuit_test::matrices_near(dense_unitary(gates, n), expected, kExact)) << k << " controls";
            continue;
        }
        // Eleven qubits: the dense unitary is costly, so compare on random states, which
        // have weight on every ancilla basis state; a differing operator cannot agree
        // on them.
        for (int trial = 0; trial < 4; ++trial) {
            const auto amplitudes = TestSupport::random_amplitudes(n, rng);
            Eigen::VectorXcd psi(static_cast<Eigen::Index>(amplitudes.size()));
            for (std::size_t i = 0; i < amplitudes.size(); ++i)
                psi(static_cast<Eigen::Index>(i)) = amplitudes[i];
            Eigen::VectorXcd out = psi;
            for (const QGate &g : gates)
                TestSupport::apply_action(TestSupport::gate_action(g), out);
            EXPECT_LT((out - expected * psi).cwiseAbs().maxCoeff(), kExact) << k << " controls";
        }
    }
}

TEST(MultiControlledDecompositionTest, SmallCasesHaveTheirExactGateLists)
{
    // With two controls, 0.8 is split into quarter angles: the second gate carries -0.8 / 4 =
    // -0.2.
    const std::vector<QGate> rz = decompose_mcsu2_real_diagonal(rz_gate(9, 0.8), 2, {4, 1}, 2);
    EXPECT_EQ(describe(rz), "CNOT(4,2) RZ(2) CNOT'(1,2) RZ'(2) CNOT(4,2) RZ(2) CNOT(1,2) RZ'(2)");
    EXPECT_DOUBLE_EQ(rz[1].parameters()[0], -0.2);
    EXPECT_EQ(describe(decompose_mcsu2_real_diagonal(ry_gate(9, 0.8), 2, {4, 1}, 2)),
              "CNOT(4,2) RY(2) CNOT'(1,2) RY'(2) CNOT(4,2) RY(2) CNOT(1,2) RY'(2)");
    EXPECT_EQ(describe(decompose_mcsu2_real_diagonal(rx_gate(9, 0.8), 2, {4, 1}, 2)),
              "H(2) CNOT(4,2) RZ(2) CNOT'(1,2) RZ'(2) CNOT(4,2) RZ(2) CNOT(1,2) RZ'(2) H(2)");

    // Fewer than two controls: the gate itself, controls and dagger flag included.
    const QGate given = rx_gate(3, 0.5).control(7).dagger();
    // With 0 or 1 as the count, the given gate is returned unchanged, still on qubit 3 with
    // control 7 and its dagger flag, even though the passed controls and target are ignored.
    for (int n : {0, 1}) {
        const std::vector<QGate> same = decompose_mcsu2_real_diagonal(given, n, {7}, 3);
        ASSERT_EQ(same.size(), 1u);
        EXPECT_EQ(describe(same[0]), "RX'(3)@7");
    }
    // From two controls on, the dagger flag is the caller's to apply.
    EXPECT_EQ(describe(decompose_mcsu2_real_diagonal(rz_gate(9, 0.8).dagger(), 2, {4, 1}, 2)), describe(rz));

    // One control: RZ(λ) on the target under the control, then P(λ/2) on the control, here 0.6 and
    // 0.3.
    const std::vector<QGate> one = decompose_mcphase_gates(p_gate(0, 0.6), {5}, 2);
    EXPECT_EQ(describe(one), "RZ(2)@5 P(5)");
    EXPECT_DOUBLE_EQ(one[0].parameters()[0], 0.6);
    EXPECT_DOUBLE_EQ(one[1].parameters()[0], 0.3);
    // The daggered form reverses the order and daggers each gate.
    EXPECT_EQ(describe(decompose_mcphase_gates(p_gate(0, 0.6).dagger(), {5}, 2)), "P'(5) RZ'(2)@5");
    EXPECT_EQ(describe(decompose_mcphase_gates(p_gate(0, 0.6), {}, 2)), "P(2)");
    // With no controls, the X construction reduces to H, P, H on the target.
    EXPECT_EQ(describe(decompose_mcx_gates(pauli_x_gate(8), {}, 2)), "H(2) P(2) H(2)");
    EXPECT_EQ(describe(decompose_mcx_circuit(0, {}, {}, 2).gate_operations()), "X(2)");
    EXPECT_EQ(describe(decompose_mcx_circuit(1, {6}, {}, 2).gate_operations()), "CNOT(6,2)");
    // A multi-controlled identity gives no gates at all.
    EXPECT_TRUE(decompose_mcu_gates(QGate(I_GATE, {0}, {}), {1, 2, 3}, 0).empty());
}

TEST(MultiControlledDecompositionTest, PhaseAnglesStayExactBeyondThirtyOneControls)
{
    Qubits controls;
    // Thirty-three controls, qubits 1 .. 33, with the target 0.
    for (qsize_t q = 1; q <= 33; ++q)
        controls.push_back(q);
    const double lambda = 0.9;
    const std::vector<QGate> gates = decompose_mcphase_gates(p_gate(0, lambda), controls, 0);
    // The last two gates: RZ(lambda / 2^32) under one control, then P(lambda / 2^33).
    const QGate &rz = gates[gates.size() - 2];
    const QGate &p = gates.back();
    EXPECT_EQ(describe(rz), "RZ(2)@1");
    // ldexp scales by an exact power of two, so plain equality is demanded rather than a
    // tolerance, for exponents 32 and 33.
    EXPECT_EQ(rz.parameters()[0], std::ldexp(lambda, -32));
    EXPECT_EQ(describe(p), "P(1)");
    EXPECT_EQ(p.parameters()[0], std::ldexp(lambda, -33));
}

TEST(MultiControlledDecompositionTest, RefusalsHaveTheirTexts)
{
    using Call = std::function<void()>;
    // Each call must throw std::runtime_error with exactly this text. The cases cover a control
    // count that does not match the list, a negative count, a U4 matrix with no real diagonal, a
    // determinant other than 1, too few ancillas, an ancilla clashing with a control, the target
    // or another ancilla, too few qubits for C3X, and a two-qubit gate given to
    // decompose_mcu_gates.
    const std::vector<std::pair<Call, std::string>> cases = {
        {[] { decompose_mcx_circuit(3, {0, 1}, {}, 2); }, "Decompose error!!!!!!!!"},
        {[] { decompose_mcx_circuit(-1, {}, {}, 2); }, "Decompose error!!!!!!!!"},
        {[] { decompose_mcsu2_real_diagonal(QGate(U4_GATE, {0}, {0, 0.3, 0.5, 0.7}), 2, {1, 2}, 0); },
         "Matrix must have one real diagonal."},
        {[] { decompose_mcsu2_real_diagonal(QGate(P0_GATE, {0}, {}), 2, {1, 2}, 0); },
         "Unitary must have determinant 1."},
        {[] { decompose_mcsu2_real_diagonal(rz_gate(0, 1), 3, {1, 2}, 0); }, "Decompose error!!!!!!!!"},
        {[] { decompose_mcx_circuit(5, {0, 1, 2, 3, 4}, {6, 7}, 5); },
         "decompose_mcx_circuit: 5 controls need 3 ancilla qubits, 2 given."},
        {[] { decompose_mcx_circuit(4, {0, 1, 2, 3}, {6, 2}, 5); },
         "decompose_mcx_circuit: ancilla qubit 2 is also a control, the target or another ancilla."},
        {[] { decompose_mcx_circuit(4, {0, 1, 2, 3}, {5, 6}, 5); },
         "decompose_mcx_circuit: ancilla qubit 5 is also a control, the target or another ancilla."},
        {[] { decompose_mcx_circuit(4, {0, 1, 2, 3}, {6, 6}, 5); },
         "decompose_mcx_circuit: ancilla qubit 6 is also a control, the target or another ancilla."},
        {[] { decompose_c3x({0, 1, 2}); }, "decompose_c3x: three controls and a target are needed."},
        {[] { decompose_mcu_gates(cnot_gate(0, 1), {2}, 1); },
         "decompose_mcu_gates: the gate must act on one target qubit."},
    };
    for (const auto &[call, message] : cases)
        expect_failure<std::runtime_error>(call, message);
    // Only the first k - 2 ancillas are read: a longer list may hold anything after them.
    EXPECT_NO_THROW(decompose_mcx_circuit(4, {0, 1, 2, 3}, {6, 7, 0, 5}, 5));
}

} // namespace
