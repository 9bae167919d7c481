// Gate matrices in ascending qubit order (get_unitary_matrix_order, QGate::matrix(true))
// and the multi-controlled expansion, checked against operators assembled basis state
// by basis state.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateMatrixOrder.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "DenseReference.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dense_reference;

// Checks that gate matrices expanded in ascending qubit order, from QGate::matrix(true),
// get_unitary_matrix_order and matrix_expanded, equal reference operators that the dense_reference
// helpers build independently, and that get_multi_controlled_unitary matches the same
// construction. make_gate pairs each gate with its reference by embedding the kind's base matrix
// on its qubits in native_bit_order and adding the controls. The tests draw random qubits,
// controls and dagger flags for every kind in kGateKinds. The three negative kinds mean an ORACLE
// on 1, 2 or 3 qubits; make_gate turns them into ORACLE_GATE, and target_count gives their widths.
constexpr int kOracle1 = -101, kOracle2 = -102, kOracle3 = -103; // ORACLE on 1, 2, 3 qubits

/// Every kind of gate whose expanded matrix follows the ascending qubit order. TOFFOLI
/// and a three-qubit ORACLE keep their own bit order, so they are drawn with their
/// qubits placed such that it coincides with the ascending one.
const std::vector<int> kGateKinds = {
    P0_GATE,   P1_GATE,   I_GATE,    PAULI_X_GATE, PAULI_Y_GATE, PAULI_Z_GATE, X_HALF_PI,  Y_HALF_PI,
    Z_HALF_PI, HADAMARD_GATE, T_GATE, S_GATE,    P_GATE,       RX_GATE,      RY_GATE,    RZ_GATE,
    RPHI_GATE, U1_GATE,   U2_GATE,   U3_GATE,      U4_GATE,      P00_GATE,     P11_GATE,   CNOT_GATE,
    CZ_GATE,   CU_GATE,   CP_GATE,   RYY_GATE,     RXX_GATE,     RZZ_GATE,     RZX_GATE,   ISWAP_GATE,
    SQISWAP_GATE, SWAP_GATE, TOFFOLI_GATE, kOracle1, kOracle2, kOracle3};

// The widths of the three ORACLE kinds come from the kind itself; every real gate type asks
// gate_target_count.
std::size_t target_count(int kind)
{
    switch (kind) {
    case kOracle1: return 1;
    case kOracle2: return 2;
    case kOracle3: return 3;
    default: return gate_target_count(kind);
    }
}

/// A gate together with its reference operator built independently of the library.
struct GateWithReference {
    QGate gate;
    QMatrixXcd reference; // over all of the gate's qubits, ascending, dagger applied
};

// Builds the gate and its reference from the same matrix u. For an ORACLE, u is a random unitary
// of dimension 2^targets; otherwise u is the dense reference of the kind, with angles drawn
// uniformly from [-2π, 2π). The rng advances on every call, so two calls with the same qubits give
// different gates.
GateWithReference make_gate(int kind, Qubits targets, const Qubits &controls, bool dagger,
                            std::mt19937_64 &rng)
{
    QMatrixXcd u;
    QGate gate;
    if (kind == kOracle1 || kind == kOracle2 || kind == kOracle3) {
        u = random_unitary(Eigen::Index{1} << targets.size(), rng);
        // A three-qubit ORACLE keeps its stored bit order, so sorting its targets makes that order
        // the ascending one.
        if (kind == kOracle3)
            std::sort(targets.begin(), targets.end());
        gate = Oracle(targets, u).control(controls);
        // From here on the ORACLE kinds count as ORACLE_GATE, so native_bit_order sees the real
        // gate type.
        kind = ORACLE_GATE;
    } else {
        // Example: targets (4, 9, 1) become (9, 4, 1).
        if (kind == TOFFOLI_GATE) // the target (last) is the smallest qubit
            std::sort(targets.rbegin(), targets.rend());
        std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
        std::vector<double> angles;
        for (std::size_t k = 0; k < gate_parameter_count(kind); ++k)
            angles.push_back(angle(rng));
        u = reference_matrix(kind, angles);
        gate = gate_implementation.implement(kind, targets, controls, angles);
    }
    gate.set_dagger(dagger);
    // The reference is built from u before the dagger and then conjugate-transposed, so the check
    // covers the gate's own handling of set_dagger.
    QMatrixXcd reference = embed(u, native_bit_order(kind, targets), controls);
    if (dagger)
        reference.adjointInPlace();
    return {gate, reference};
}

std::string describe(const QGate &gate)
{
    return gate.name() + " targets " + ::testing::PrintToString(gate.qubits()) + " controls " +
           ::testing::PrintToString(gate.control_qubits()) + (gate.is_dagger() ? " dagger" : "");
}

// Each trial keeps one random set of distinct qubits below 10 and one dagger flag for both orders,
// but each order gets a freshly drawn gate, so angles and ORACLE matrices differ between the
// passes. For TOFFOLI and the three-qubit ORACLE, make_gate re-sorts the targets, so the reversal
// leaves their placement as it was.
TEST(ExpandedGateMatrix, FollowsAscendingQubitOrderForEveryTypeAndQubitOrder)
{
    std::mt19937_64 rng(20240611);
    std::bernoulli_distribution coin;
    for (int kind : kGateKinds) {
        for (int trial = 0; trial < 12; ++trial) {
            Qubits targets = random_distinct_qubits(target_count(kind), 10, rng);
            const bool dagger = coin(rng);
            // Both orders of the same qubits: the reversed order is where the
            // control-on-low-bit cases (CNOT, CU, RZX, ORACLE) differ.
            for (int order = 0; order < 2; ++order) {
                auto [gate, reference] = make_gate(kind, targets, {}, dagger, rng);
                SCOPED_TRACE(describe(gate));
                EXPECT_TRUE(matrices_near(gate.matrix(true), reference));
                // The reversal comes after the check, so the second pass sees the opposite order
                // of the same qubits.
                std::reverse(targets.begin(), targets.end());
            }
        }
    }
}

// Up to three targets plus one to three controls means at most six distinct qubits drawn from
// 0..8. The first n_targets drawn become targets and the rest become controls.
TEST(ExpandedGateMatrix, RandomGatesUnderRandomControlsMatchDenseConstruction)
{
    std::mt19937_64 rng(77);
    std::bernoulli_distribution coin;
    std::uniform_int_distribution<std::size_t> control_count(1, 3);
    for (int kind : kGateKinds) {
        for (int trial = 0; trial < 8; ++trial) {
            const std::size_t n_targets = target_count(kind);
            Qubits qubits = random_distinct_qubits(n_targets + control_count(rng), 9, rng);
            const Qubits targets(qubits.begin(), qubits.begin() + n_targets);
            const Qubits controls(qubits.begin() + n_targets, qubits.end());
            auto [gate, reference] = make_gate(kind, targets, controls, coin(rng), rng);
            SCOPED_TRACE(describe(gate));
            EXPECT_TRUE(matrices_near(gate.matrix(true), reference));
        }
    }
}

TEST(ExpandedGateMatrix, NotableControlledGates)
{
    // co and si are the cosine and sine of half the angle, the entries the expected RZX matrices
    // are written in.
    const double theta = 1.234, co = std::cos(theta / 2), si = std::sin(theta / 2);
    // Qubits 2, 3, 5 on bits 0, 1, 2; the control 3 is set in states 2, 3, 6, 7; the Z of
    // RZX sits on qubit 5, so its sign flips between the pairs (2, 3) and (6, 7).
    QMatrixXcd rzx_expected = identity(8);
    rzx_expected(2, 2) = rzx_expected(3, 3) = rzx_expected(6, 6) = rzx_expected(7, 7) = co;
    rzx_expected(2, 3) = rzx_expected(3, 2) = -kI * si;
    rzx_expected(6, 7) = rzx_expected(7, 6) = kI * si;

    struct Case {
        const char *label;
        QGate gate;
        QMatrixXcd expected;
    };
    // With qubits 2, 5, 7 on bits 0, 1, 2, both controls set means bits 0 and 2 are set: states 5
    // and 7, which X on bit 1 exchanges. In the CNOT case, qubits 0, 1, 4 sit on bits 0, 1, 2, and
    // controls 0 and 1 set pick states 3 and 7.
    const std::vector<Case> cases = {
        {"X on 5, controls 2 and 7", gate_implementation.implement(PAULI_X_GATE, {5}, {2, 7}, {}),
         exchange(8, {{5, 7}})},
        {"CNOT 1 -> 4, control 0", cnot_gate(1, 4).control(0), exchange(8, {{3, 7}})},
        {"RZX on (5, 2), control 3", gate_implementation.implement(RZX_GATE, {5, 2}, {3}, {theta}),
         rzx_expected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(matrices_near(c.gate.matrix(true), c.expected));
        // The dagger of each gate must give the adjoint of the same expanded matrix.
        EXPECT_TRUE(matrices_near(c.gate.dagger().matrix(true), c.expected.adjoint()));
    }
}

TEST(GateMatrixOrder, NotableTwoAndThreeQubitCases)
{
    const double theta = 0.77, co = std::cos(theta / 2), si = std::sin(theta / 2);
    // RZX with its Z on bit 1: where that bit is clear (states 0, 1), the X part carries -i sin;
    // where it is set (states 2, 3), it carries +i sin.
    QMatrixXcd rzx_z_high = co * identity(4);
    rzx_z_high(0, 1) = rzx_z_high(1, 0) = -kI * si;
    rzx_z_high(2, 3) = rzx_z_high(3, 2) = kI * si;
    const QMatrixXcd toffoli = reference_matrix(TOFFOLI_GATE, {});

    struct Case {
        const char *label;
        QGate gate;
        QMatrixXcd expected;
    };
    // CNOT 2 -> 5 puts control 2 on bit 0, so states 1 and 3 are exchanged; CNOT 5 -> 2 puts it on
    // bit 1, exchanging states 2 and 3. TOFFOLI must give the same matrix for either order of its
    // qubits.
    const std::vector<Case> cases = {
        {"CNOT 2 -> 5: control on the low bit", cnot_gate(2, 5), exchange(4, {{1, 3}})},
        {"CNOT 5 -> 2: control on the high bit", cnot_gate(5, 2), exchange(4, {{2, 3}})},
        {"RZX on (2, 5): Z on the low bit", gate_implementation.implement(RZX_GATE, {2, 5}, {}, {theta}),
         reference_matrix(RZX_GATE, {theta})},
        {"RZX on (5, 2): Z on the high bit", gate_implementation.implement(RZX_GATE, {5, 2}, {}, {theta}),
         rzx_z_high},
        {"TOFFOLI on (1, 2, 3)", gate_implementation.implement(TOFFOLI_GATE, {1, 2, 3}, {}, {}), toffoli},
        {"TOFFOLI on (3, 2, 1)", gate_implementation.implement(TOFFOLI_GATE, {3, 2, 1}, {}, {}), toffoli},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(matrices_near(get_unitary_matrix_order(c.gate, c.gate.parameters()), c.expected));
        EXPECT_TRUE(matrices_near(c.gate.matrix_expanded(), c.expected));
    }
}

TEST(GateMatrixOrder, OracleMatrixFollowsItsFirstQubit)
{
    std::mt19937_64 rng(5);
    const QMatrixXcd a = random_unitary(4, rng);
    // Conjugating by the exchange of states 1 and 2 swaps the two index bits, which is the
    // expected effect of listing qubit 5 first.
    const QMatrixXcd a_swapped = exchange(4, {{1, 2}}) * a * exchange(4, {{1, 2}});
    const QMatrixXcd b = random_unitary(8, rng);

    struct Case {
        const char *label;
        QGate gate;
        QMatrixXcd expected;
    };
    const std::vector<Case> cases = {
        {"two qubits (2, 5)", Oracle({2, 5}, a), a},
        {"two qubits (5, 2)", Oracle({5, 2}, a), a_swapped},
        {"three qubits keep the stored order", Oracle({7, 1, 4}, b), b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(matrices_near(get_unitary_matrix_order(c.gate, {}), c.expected));
        EXPECT_TRUE(matrices_near(c.gate.matrix_expanded(), c.expected));
        // Unexpanded, the gate's matrix must be its stored oracle matrix, whatever its qubit
        // order.
        EXPECT_TRUE(matrices_near(c.gate.matrix(false), c.gate.oracle_matrix()));
    }
}

// 200 trials with one to three targets and zero to three controls among qubits 0..11. The targets
// are the first qubits drawn, so they come in random order.
TEST(MultiControlledUnitary, RandomMatricesMatchDenseConstruction)
{
    std::mt19937_64 rng(314159);
    std::uniform_int_distribution<std::size_t> target_count_of(1, 3), control_count_of(0, 3);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t n_targets = target_count_of(rng);
        Qubits qubits = random_distinct_qubits(n_targets + control_count_of(rng), 12, rng);
        const Qubits targets(qubits.begin(), qubits.begin() + n_targets);
        const Qubits controls(qubits.begin() + n_targets, qubits.end());
        const QMatrixXcd u = random_unitary(Eigen::Index{1} << n_targets, rng);
        SCOPED_TRACE("targets " + ::testing::PrintToString(targets) + " controls " +
                     ::testing::PrintToString(controls));

        // U's bit j belongs to the j-th smallest target, whatever order the targets come in.
        Qubits ascending = targets;
        std::sort(ascending.begin(), ascending.end());
        const QMatrixXcd result = GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, controls, targets);
        EXPECT_TRUE(matrices_near(result, embed(u, ascending, controls)));
        // Without controls the result must also be u itself, in whatever order the targets were
        // given.
        if (controls.empty()) {
            EXPECT_TRUE(matrices_near(result, u));
        }
    }
}

TEST(MultiControlledUnitary, WithoutControlsReturnsTheMatrixUnchanged)
{
    std::mt19937_64 rng(11);
    const QMatrixXcd u = random_unitary(4, rng);
    // Tolerance 0: without controls u must come back exactly, for both target orders.
    EXPECT_TRUE(matrices_near(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {}, {3, 9}), u, 0));
    EXPECT_TRUE(matrices_near(GateUnitaryMatrixUtils::get_multi_controlled_unitary(u, {}, {9, 3}), u, 0));
}

TEST(MultiControlledUnitary, BitStringsVaryTheFirstFreePositionSlowest)
{
    // From the expected lists, each '0' takes both values and each '1' stays set, with the first
    // free position (index 1) changing slowest; a string with no '0' yields only itself.
    EXPECT_EQ(enumerate_bit_strings("1010"), (std::vector<std::string>{"1010", "1011", "1110", "1111"}));
    EXPECT_EQ(enumerate_bit_strings("11"), (std::vector<std::string>{"11"}));
}

} // namespace
