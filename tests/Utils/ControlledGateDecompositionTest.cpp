/*
 * Checks that controlled gates are broken down into gates on at most two qubits whose dense
 * unitary matches the original, global phase included. Each result is compared by deviation, the
 * largest entry-wise difference, against dense_unitary of the gate itself or against a matrix
 * placed by hand, in which qubit q is bit q of the index. The tests cover random gates of every
 * unitary kind on shuffled qubits, gate counts of the multi-controlled ladders, named gates with
 * hand-built matrices, and 2x2 roots whose d-th power must give the gate back, including gates
 * with equal or nearly equal eigenvalues. The last test checks the error messages at the
 * qubit-count and degree limits.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/InitPass.h"
#include "Utils/ControlledGateDecomposition.h"

namespace Hexlume {
namespace {

using circuit_test::describe;
using TestSupport::dense_unitary;
using TestSupport::expect_failure;

constexpr double kPi = 3.14159265358979323846;

// Phase is not factored out, so a decomposition that is off by a global phase fails this check.
double deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

QGate make_gate(int type, Qubits targets, Qubits controls, std::vector<double> parameters, bool dagger)
{
    // Builds the gate through gate_implementation and then sets its dagger flag on the result.
    QGate gate = gate_implementation.implement(type, std::move(targets), std::move(controls), std::move(parameters));
    gate.set_dagger(dagger);
    return gate;
}

// Types the Shannon decomposition handles; their results hold to its tolerances.
bool shannon_row(int type)
{
    // Kinds that get the looser 1e-9 tolerance below. The RYY..RZX range depends on the numeric
    // order of the gate-type constants.
    return type == P_GATE || (type >= RYY_GATE && type <= RZX_GATE) || type == ORACLE_GATE || type == TOFFOLI_GATE;
}

TEST(ControlledGateDecomposition, EveryUnitaryRowReproducesTheControlledGateWithItsPhase)
{
    std::mt19937_64 rng(1508);
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    std::vector<TestSupport::GateKind> kinds = TestSupport::unitary_gate_kinds();
    // An oracle kind is added with two targets and no parameters; its matrix is drawn below.
    kinds.push_back({ORACLE_GATE, 2, 0});
    int checked = 0;
    for (const auto &kind : kinds) {
        for (qsize_t n = 3; n <= 5; ++n) {
            // Skips sizes where the targets would use up every qubit and leave none for a control;
            // the Toffoli row runs at every size.
            if (kind.targets >= n && kind.type != TOFFOLI_GATE)
                continue;
            for (bool dagger : {false, true}) {
                // Qubits in a scrambled order, so neither the controls nor the targets are sorted.
                Qubits pool(n);
                std::iota(pool.begin(), pool.end(), 0);
                std::shuffle(pool.begin(), pool.end(), rng);
                // The first kind.targets shuffled qubits are the targets and the rest are
                // controls, so n=4 with two targets gives two controls.
                const Qubits targets(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(kind.targets));
                const Qubits controls(pool.begin() + static_cast<std::ptrdiff_t>(kind.targets), pool.end());
                QGate gate;
                if (kind.type == ORACLE_GATE) {
                    // A Haar 4x4 on the two targets, with the controls and the dagger flag set
                    // after construction.
                    gate = QGate(TestSupport::haar_unitary(4, rng), targets);
                    gate.set_control(controls);
                    gate.set_dagger(dagger);
                } else {
                    std::vector<double> parameters(kind.parameters);
                    for (auto &p : parameters)
                        p = angle(rng);
                    gate = make_gate(kind.type, targets, controls, parameters, dagger);
                }
                const std::vector<QGate> gates = decompose_controlled_gate(gate);
                for (const auto &g : gates)
                    ASSERT_LE(g.all_qubits_num(), 2u) << describe(g);
                const double tolerance = shannon_row(kind.type) ? 1e-9 : 1e-10;
                EXPECT_LT(deviation(dense_unitary(gates, n), dense_unitary({gate}, n)), tolerance)
                    << describe(gate);
                ++checked;
            }
        }
    }
    // The factor 2 is the two dagger settings. The total fixes how many kind and size pairs ran,
    // so changing the kind list or the skip rule shows up here.
    EXPECT_EQ(checked, 2 * (18 * 3 + 12 * 3 + 3));
}

TEST(ControlledGateDecomposition, MultiControlledUnitaryGateCountsAndExactness)
{
    std::mt19937_64 rng(1509);
    // Counts for 1 to 4 controls; each is three times the previous plus two, as in 1, 5, 17, 53.
    const int expected[] = {1, 5, 17, 53};
    for (qsize_t n = 2; n <= 5; ++n) {
        Qubits q(n);
        std::iota(q.begin(), q.end(), 0);
        std::shuffle(q.begin(), q.end(), rng);
        const QMatrix2cd u = TestSupport::haar_unitary(2, rng);
        // The last qubit of q is the target and the rest are controls, as the reference below is
        // built.
        const QCircuit circuit = decompose_multi_controlled_unitary(q, u, false);
        const std::vector<QGate> gates = circuit.gate_operations();
        EXPECT_EQ(gates.size(), static_cast<std::size_t>(expected[n - 2])) << n;
        const Qubits controls(q.begin(), q.end() - 1);
        const QMatrixXcd reference = dense_unitary({u4_gate_from_matrix(q.back(), u).control(controls)}, n);
        EXPECT_LT(deviation(dense_unitary(gates, n), reference), 1e-10) << n;
        // Inverted: the controlled adjoint.
        EXPECT_LT(deviation(dense_unitary(decompose_multi_controlled_unitary(q, u, true), n), reference.adjoint()),
                  1e-10)
            << n;
    }
    // No controls: the unitary alone.
    const QMatrix2cd u = TestSupport::haar_unitary(2, rng);
    // A one-qubit list means no controls, so only u on qubit 1 is left.
    EXPECT_LT(deviation(dense_unitary(decompose_multi_controlled_unitary({1}, u, false), 2),
                        dense_unitary({u4_gate_from_matrix(1, u)}, 2)),
              1e-12);
}

TEST(ControlledGateDecomposition, ControlledXCases)
{
    // One control: the single controlled U4 of X.
    const std::vector<QGate> one = decompose_controlled_gate(pauli_x_gate(1).control(Qubits{0}));
    ASSERT_EQ(one.size(), 1u);
    // The U4 targets qubit 1 and is controlled by qubit 0; its own 2x2 matrix must equal X within
    // 1e-15.
    EXPECT_EQ(describe(one[0]), "U4(1)@0");
    EXPECT_LT(deviation(one[0].matrix(false), pauli_x_gate(0).matrix(false)), 1e-15);
    // These match the table above: 5 gates for two controls and 17 for three.
    EXPECT_EQ(decompose_controlled_gate(pauli_x_gate(2).control(Qubits{0, 1})).size(), 5u);
    EXPECT_EQ(decompose_controlled_gate(pauli_x_gate(3).control(Qubits{0, 1, 2})).size(), 17u);

    // RX(pi) = -iX: the Toffoli with the phase -i where both controls are 1.
    const QCircuit rx = decompose_multi_controlled_x({0, 1, 2});
    QMatrixXcd reference = QMatrixXcd::Identity(8, 8);
    // Index 3 is 0b011 and index 7 is 0b111, so both controls (bits 0 and 1) are set and the two
    // indices differ only on the target, bit 2.
    reference(3, 3) = reference(7, 7) = 0;
    reference(3, 7) = reference(7, 3) = qcomplex_t(0, -1);
    EXPECT_LT(deviation(dense_unitary(rx, 3), reference), 1e-12);
    EXPECT_EQ(rx.gate_operations().size(), 5u);
    // With one control the result is a single RX on qubit 2 controlled by 4, so the last qubit is
    // the target here too.
    EXPECT_EQ(describe(decompose_multi_controlled_x({4, 2}).gate_operations()), "RX(2)@4");
    // Four qubits, against the same matrix placed by hand.
    QMatrixXcd four = QMatrixXcd::Identity(16, 16);
    // Indices 7 (0b0111) and 15 (0b1111) have controls 0 to 2 set and differ on target bit 3.
    four(7, 7) = four(15, 15) = 0;
    four(7, 15) = four(15, 7) = qcomplex_t(0, -1);
    EXPECT_LT(deviation(dense_unitary(decompose_multi_controlled_x({0, 1, 2, 3}), 4), four), 1e-12);
}

TEST(ControlledGateDecomposition, NamedCases)
{
    // SWAP of 1 and 2 controlled by 0: the Fredkin gate, a permutation.
    QMatrixXcd fredkin = QMatrixXcd::Identity(8, 8);
    // Indices 3 (0b011) and 5 (0b101) have control bit 0 set and swap the values of qubits 1 and
    // 2.
    fredkin(3, 3) = fredkin(5, 5) = 0;
    fredkin(3, 5) = fredkin(5, 3) = 1;
    const QGate swap = make_gate(SWAP_GATE, {1, 2}, {0}, {}, false);
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(swap), 3), fredkin), 1e-10);

    // Daggered T with two controls: the controlled T-dagger, diag phase e^{-i pi/4}.
    QMatrixXcd t_dagger = QMatrixXcd::Identity(8, 8);
    // Only index 7, where controls 0 and 1 and target 2 are all 1, picks up the phase.
    t_dagger(7, 7) = std::exp(qcomplex_t(0, -kPi / 4));
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(make_gate(T_GATE, {2}, {0, 1}, {}, true)), 3),
                        t_dagger),
              1e-10);

    // Daggered CP(theta) is the controlled CP(-theta).
    const QGate cp = make_gate(CP_GATE, {1, 0}, {2}, {0.83}, true);
    const QGate cp_minus = make_gate(CP_GATE, {1, 0}, {2}, {-0.83}, false);
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(cp), 3), dense_unitary({cp_minus}, 3)), 1e-10);

    // Controlled SQISWAP itself, by hand: 1/sqrt2 and +i/sqrt2 in the swapped block.
    QMatrixXcd sqiswap = QMatrixXcd::Identity(8, 8);
    const double s = std::sqrt(0.5);
    // The same indices 3 and 5 as for Fredkin: control 0 set, qubits 1 and 2 exchanged.
    sqiswap(3, 3) = sqiswap(5, 5) = s;
    sqiswap(3, 5) = sqiswap(5, 3) = qcomplex_t(0, s);
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(make_gate(SQISWAP_GATE, {1, 2}, {0}, {}, false)), 3),
                        sqiswap),
              1e-10);
    // Controlled ISWAP: i in the swapped block.
    QMatrixXcd iswap = QMatrixXcd::Identity(16, 16);
    // Both indices have controls 0 and 3 set, and they exchange qubits 1 and 2: 0b1011 has qubit 1
    // set, 0b1101 has qubit 2 set.
    iswap(0b1011, 0b1011) = iswap(0b1101, 0b1101) = 0;
    iswap(0b1011, 0b1101) = iswap(0b1101, 0b1011) = qcomplex_t(0, 1);
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(make_gate(ISWAP_GATE, {1, 2}, {0, 3}, {}, false)), 4),
                        iswap),
              1e-10);

    // RZZ with one control goes to the Shannon decomposition: CNOT/CZ and unrooted rotations.
    const std::vector<QGate> rzz = decompose_controlled_gate(make_gate(RZZ_GATE, {2, 0}, {1}, {0.4}, false));
    // At least one CNOT or CZ appears, and no emitted gate keeps a control qubit.
    EXPECT_TRUE(std::any_of(rzz.begin(), rzz.end(),
                            [](const QGate &g) { return g.gate_type() == CNOT_GATE || g.gate_type() == CZ_GATE; }));
    EXPECT_TRUE(std::none_of(rzz.begin(), rzz.end(), [](const QGate &g) { return !g.control_qubits().empty(); }));

    // An oracle on three unsorted qubits with a control: its first qubit on bit 0.
    std::mt19937_64 rng(1511);
    const QMatrixXcd o = TestSupport::haar_unitary(8, rng);
    QGate oracle(o, {3, 0, 2});
    oracle.set_control({1});
    QMatrixXcd placed = QMatrixXcd::Identity(16, 16);
    for (Eigen::Index r = 0; r < 8; ++r)
        for (Eigen::Index c = 0; c < 8; ++c) {
            // Bit j of the oracle index goes to qubit (3, 0, 2)[j]; qubit 1 is set.
            const auto spread = [](Eigen::Index i) { return ((i & 1) << 3) | ((i >> 1 & 1) << 0) | ((i >> 2 & 1) << 2) | 2; };
            placed(spread(r), spread(c)) = o(r, c);
        }
    // Indices with the control bit clear are left as identity.
    for (Eigen::Index i = 0; i < 16; i += 1)
        if (!(i & 2))
            placed(i, i) = 1;
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(oracle), 4), placed), 1e-9);
    oracle.set_dagger(true);
    // With the dagger flag set the same decomposition must give the adjoint.
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(oracle), 4), placed.adjoint()), 1e-9);
    // TOFFOLI with its target not the smallest qubit: X on qubit 1 where 0, 3 and 2 are 1.
    QMatrixXcd toffoli = QMatrixXcd::Identity(16, 16);
    // 0b1101 has qubits 0, 2 and 3 set, and 0b1111 also has qubit 1, the target.
    toffoli(0b1101, 0b1101) = toffoli(0b1111, 0b1111) = 0;
    toffoli(0b1101, 0b1111) = toffoli(0b1111, 0b1101) = 1;
    EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(make_gate(TOFFOLI_GATE, {0, 3, 1}, {2}, {}, false)), 4),
                        toffoli),
              1e-9);

    // An identity under controls and a barrier both decompose to an empty gate list.
    EXPECT_TRUE(decompose_controlled_gate(make_gate(I_GATE, {2}, {0, 1}, {}, false)).empty());
    EXPECT_TRUE(decompose_controlled_gate(QGate(BARRIER_GATE, {0, 1, 2, 3}, {})).empty());
}

TEST(ControlledGateDecomposition, RootsAndLadders)
{
    std::mt19937_64 rng(1510);
    const QMatrix2cd u = TestSupport::haar_unitary(2, rng);
    for (std::int32_t d : {1, 2, 4, 16}) {
        // The root is a U4 on qubit 3 controlled by 1; its d-th power must give u back, d=1
        // included.
        const QGate root = controlled_root_gate(3, 1, u, d);
        EXPECT_EQ(describe(root), "U4(3)@1");
        QMatrixXcd power = QMatrixXcd::Identity(2, 2);
        for (std::int32_t i = 0; i < d; ++i)
            power *= root.matrix(false);
        EXPECT_LT(deviation(power, u), 1e-12) << d;
    }
    // A real negative eigenvalue with a zero imaginary part: X^(1/2) has eigenvalues 1 and e^{i pi/2}.
    const QMatrixXcd sqrt_x = controlled_root_gate(0, 1, pauli_x_gate(0).matrix(false), 2).matrix(false);
    EXPECT_LT(deviation(sqrt_x * sqrt_x, pauli_x_gate(0).matrix(false)), 1e-12);

    // Controls 1 and 2 each drive an RX on target 3; the inverted ladder reverses their order and
    // marks both with a prime.
    EXPECT_EQ(describe(controlled_rx_ladder({0, 1, 2, 3}, false).gate_operations()), "RX(3)@1 RX(3)@2");
    const auto ladder = controlled_rx_ladder({0, 1, 2, 3}, true).gate_operations();
    EXPECT_EQ(describe(ladder), "RX'(3)@2 RX'(3)@1");
    // In the inverted ladder, the gate controlled by 2 has angle pi/2 and the one controlled by 1
    // has pi/4.
    EXPECT_DOUBLE_EQ(ladder[0].parameters()[0], kPi / 2);
    EXPECT_DOUBLE_EQ(ladder[1].parameters()[0], kPi / 4);
    // Five qubits give a root ladder of three gates; two qubits give empty ladders and empty
    // prefixes.
    EXPECT_EQ(controlled_root_ladder({0, 1, 2, 3, 4}, u, false).gate_operations().size(), 3u);
    EXPECT_TRUE(controlled_rx_ladder({0, 1}, false).gate_operations().empty());
    EXPECT_TRUE(multi_controlled_x_prefixes({0, 1}, false).gate_operations().empty());
    // Prefixes of lengths 2 and 3: 1 + 5 gates.
    EXPECT_EQ(multi_controlled_x_prefixes({0, 1, 2, 3}, false).gate_operations().size(), 6u);

    // u4_gate keeps its four parameters in the order given.
    const QGate u4 = u4_gate(2, 0.1, 0.2, 0.3, 0.4);
    EXPECT_EQ(u4.gate_type(), U4_GATE);
    EXPECT_EQ(u4.qubits(), Qubits{2});
    EXPECT_EQ(u4.parameters(), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
}

/// One-qubit gates whose eigenvalues coincide exactly or nearly, and generic ones:
/// a general eigen-solver's eigenvectors are far from unitary for the former.
/// x in its shortest printf form, for case names.
std::string shortest(double x)
{
    // %g prints at most six significant digits, so 1e-13 prints as "1e-13" and 0.7 as "0.7"; the
    // buffer holds any such text.
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

std::vector<std::pair<std::string, QGate>> degenerate_and_generic_gates()
{
    // The first seven cases are exact forms. The eps loop adds three families whose small
    // parameter shrinks from 1e-6 to 1e-15, then come four Haar draws, H and T, for 34 cases in
    // all.
    std::vector<std::pair<std::string, QGate>> cases = {
        {"I", u3_gate(0, 0, 0.2, -0.2)},
        {"-I", u4_gate_from_matrix(0, -QMatrix2cd::Identity())},
        {"U4(pi,0,0,0)", u4_gate(0, kPi, 0, 0, 0)},
        {"RY(2pi)", gate_implementation.implement(RY_GATE, {0}, {}, {2 * kPi})},
    };
    for (double phi : {0.0, 0.7, -2.1})
        cases.push_back({"RPHI(2pi," + shortest(phi) + ")", rphi_gate(0, 2 * kPi, phi)});
    for (double eps : {1e-6, 1e-8, 1e-10, 1e-12, 1e-13, 1e-14, 1e-15}) {
        cases.push_back({"U3(" + shortest(eps) + ",0.2,-0.2)", u3_gate(0, eps, 0.2, -0.2)});
        cases.push_back({"U4(0.3,0.4," + shortest(eps) + ",-0.4)", u4_gate(0, 0.3, 0.4, eps, -0.4)});
        cases.push_back({"RPHI(2pi+" + shortest(eps) + ",0.7)", rphi_gate(0, 2 * kPi + eps, 0.7)});
    }
    // A fixed seed inside the function gives both tests that call it the same Haar cases.
    std::mt19937_64 rng(1512);
    for (int i = 0; i < 4; ++i)
        cases.push_back({"Haar " + std::to_string(i), u4_gate_from_matrix(0, TestSupport::haar_unitary(2, rng))});
    cases.push_back({"H", h_gate(0)});
    cases.push_back({"T", t_gate(0)});
    return cases;
}

TEST(ControlledGateDecomposition, RootsOfDegenerateAndNearlyDegenerateGatesAreRoots)
{
    for (const auto &[name, gate] : degenerate_and_generic_gates()) {
        const QMatrixXcd u = gate.matrix(false);
        for (std::int32_t d : {1, 2, 4, 8, 16}) {
            QMatrixXcd power = QMatrixXcd::Identity(2, 2);
            const QMatrixXcd root = controlled_root_gate(0, 1, u, d).matrix(false);
            for (std::int32_t i = 0; i < d; ++i)
                power *= root;
            EXPECT_LT(deviation(power, u), 1e-12) << name << " d=" << d;
        }
    }
    // Exactly -I, not rounded through U4 angles, under two and three controls.
    for (const Qubits &q : {Qubits{2, 0, 1}, Qubits{3, 1, 0, 2}}) {
        const QMatrix2cd minus = -QMatrix2cd::Identity();
        // The reference is -1 on the diagonal where every control (every qubit but the last) is
        // set. For q={2,0,1} those indices are 5 and 7, whatever the target's value.
        QMatrixXcd reference = QMatrixXcd::Identity(Eigen::Index{1} << q.size(), Eigen::Index{1} << q.size());
        for (Eigen::Index i = 0; i < reference.rows(); ++i) {
            bool all = true;
            for (std::size_t j = 0; j + 1 < q.size(); ++j)
                all = all && (i >> q[j] & 1);
            if (all)
                reference(i, i) = -1;
        }
        EXPECT_LT(deviation(dense_unitary(decompose_multi_controlled_unitary(q, minus, false), q.size()), reference),
                  1e-12)
            << q.size();
    }
}

TEST(ControlledGateDecomposition, DegenerateGatesUnderOneToFourControlsKeepTheirPhase)
{
    std::mt19937_64 rng(1513);
    for (const auto &[name, base] : degenerate_and_generic_gates()) {
        for (qsize_t controls = 1; controls <= 4; ++controls) {
            const qsize_t n = controls + 1;
            Qubits q(n);
            std::iota(q.begin(), q.end(), 0);
            std::shuffle(q.begin(), q.end(), rng);
            // Rebuilds the base gate's type and parameters on shuffled qubits, with the last one
            // as the target.
            QGate gate(base.gate_type(), {q.back()}, Qubits(q.begin(), q.end() - 1), base.parameters());
            // Daggered for an even number of controls, so both flag settings are covered.
            gate.set_dagger(controls % 2 == 0);
            const QMatrixXcd reference = dense_unitary({gate}, n);
            const std::string what = name + " under " + std::to_string(controls) + " controls";
            EXPECT_LT(deviation(dense_unitary(decompose_controlled_gate(gate), n), reference), 1e-10) << what;
            QCircuit circuit;
            circuit << gate;
            // The same gate must also come out right through expand_multi_qubit_gates on a
            // one-gate circuit.
            EXPECT_LT(deviation(dense_unitary(expand_multi_qubit_gates(circuit), n), reference), 1e-10) << what;
        }
    }
}

TEST(ControlledGateDecomposition, RefusesWhatTheRootExponentsCannotHold)
{
    // Thirty-three qubits, one more than the 32 the functions accept.
    Qubits wide(33);
    std::iota(wide.begin(), wide.end(), 0);
    const QMatrix2cd x = pauli_x_gate(0).matrix(false);
    expect_failure<std::runtime_error>([&] { decompose_multi_controlled_unitary(wide, x, false); },
                                       "decompose_multi_controlled_unitary: a gate on more than 32 qubits is not "
                                       "supported.");
    expect_failure<std::runtime_error>(
        [&] { decompose_controlled_gate(pauli_x_gate(32).control(Qubits(wide.begin(), wide.end() - 1))); },
        "decompose_controlled_gate: a gate on more than 32 qubits is not supported.");
    expect_failure<std::runtime_error>([&] { controlled_root_gate(0, 1, x, 0); },
                                       "controlled_root_gate: the root degree must be at least 1.");
    expect_failure<std::runtime_error>([&] { decompose_multi_controlled_x({3}); },
                                       "decompose_multi_controlled_x: needs at least one control and a target.");
    expect_failure<std::runtime_error>([&] { decompose_multi_controlled_unitary({}, x, false); },
                                       "decompose_multi_controlled_unitary: the qubit list is empty.");
    // A barrier on that many qubits still gives nothing.
    EXPECT_TRUE(decompose_controlled_gate(QGate(BARRIER_GATE, wide, {})).empty());
}

} // namespace
} // namespace Hexlume
