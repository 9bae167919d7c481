// The matrices of the gate types in their own qubit order (get_unitary_matrix and
// QGate::matrix(false)), checked against Pauli-built references.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "DenseReference.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::dense_reference;

/// Angle lists to try for a type: special angles, then random ones (fixed seed).
std::vector<std::vector<double>> angle_sets(int type)
{
    // A type without parameters yields one empty angle list, so the test loop still checks that
    // type exactly once.
    const std::size_t count = gate_parameter_count(type);
    std::vector<std::vector<double>> sets;
    if (count == 0)
        return {{}};
    // Each special angle fills every parameter slot, so U3 with pi gets {pi, pi, pi}; values such
    // as 2*pi, -5.1 and 7.3 lie on or beyond one full turn.
    for (double special : {0.0, kPi, -kPi / 2, 2 * kPi, 0.37, -5.1, 7.3})
        sets.emplace_back(count, special);
    // The seed depends on the type, so each type gets its own random angles, and the same ones on
    // every run.
    std::mt19937_64 rng(1000 + type);
    std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
    // Twelve random lists follow, each entry uniform in [-2*pi, 2*pi], so a parameterised type is
    // checked with 7 + 12 = 19 angle lists.
    for (int n = 0; n < 12; ++n) {
        std::vector<double> set;
        for (std::size_t k = 0; k < count; ++k)
            set.push_back(angle(rng));
        sets.push_back(set);
    }
    return sets;
}

class GateMatrixOfType : public ::testing::TestWithParam<int> {};

TEST_P(GateMatrixOfType, MatchesPauliReferenceForSeveralAngles)
{
    const int type = GetParam();
    // The number of targets matches the type: three for TOFFOLI, two for two-target types, one
    // otherwise. The indices are deliberately unsorted, since qubit positions must not change the
    // unexpanded matrix.
    const Qubits targets = type == TOFFOLI_GATE ? Qubits{4, 1, 6}
                           : gate_target_count(type) == 2 ? Qubits{3, 0}
                                                          : Qubits{2};
    for (const auto &angles : angle_sets(type)) {
        SCOPED_TRACE(::testing::PrintToString(angles));
        // The expected matrix comes from the dense reference, not from get_unitary_matrix, so both
        // calls below are checked against a separate computation.
        const QMatrixXcd expected = reference_matrix(type, angles);
        EXPECT_TRUE(matrices_near(get_unitary_matrix(type, angles), expected));

        // Without expansion the gate's matrix is the type's matrix: qubits, controls
        // and the dagger flag play no part.
        QGate gate = gate_implementation.implement(type, targets, {7}, angles);
        EXPECT_TRUE(matrices_near(gate.matrix(false), expected));
        // dagger() returns a flagged copy, yet matrix(false) still gives the reference rather than
        // its adjoint.
        EXPECT_TRUE(matrices_near(gate.dagger().matrix(false), expected));
    }
}

// MS, ORACLE and the marker types are left out; get_unitary_matrix refuses them, as the failure
// table in the gate model tests shows. Each instance is named after its gate, e.g. RX.
INSTANTIATE_TEST_SUITE_P(
    EveryType, GateMatrixOfType,
    ::testing::Values(P0_GATE, P1_GATE, I_GATE, PAULI_X_GATE, PAULI_Y_GATE, PAULI_Z_GATE, X_HALF_PI,
                      Y_HALF_PI, Z_HALF_PI, HADAMARD_GATE, T_GATE, S_GATE, P_GATE, RX_GATE, RY_GATE,
                      RZ_GATE, RPHI_GATE, U1_GATE, U2_GATE, U3_GATE, U4_GATE, P00_GATE, P11_GATE,
                      CNOT_GATE, CZ_GATE, CU_GATE, CP_GATE, RYY_GATE, RXX_GATE, RZZ_GATE, RZX_GATE,
                      ISWAP_GATE, SQISWAP_GATE, SWAP_GATE, TOFFOLI_GATE),
    [](const ::testing::TestParamInfo<int> &info) { return gate_type_to_name.at(info.param); });

// Eigen's comma initializer fills row by row, so a, b form the first row and c, d the second,
// whatever the storage order.
QMatrixXcd rows2(qcomplex_t a, qcomplex_t b, qcomplex_t c, qcomplex_t d)
{
    QMatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

TEST(GateMatrix, NotableValues)
{
    const double r = std::sqrt(0.5);
    // P00 is the identity with only the |11> diagonal entry (index 3) set to zero.
    QMatrixXcd p00_expected = identity(4);
    p00_expected(3, 3) = 0;
    struct Case {
        const char *label;
        int type;
        std::vector<double> angles;
        QMatrixXcd expected;
    };
    // Each case pins one exact value. The CP(pi) case takes its expected value from
    // get_unitary_matrix(CZ), so it checks that two types agree, not a literal. The last case
    // shows that angles beyond the type's count are ignored.
    const std::vector<Case> cases = {
        {"RX(pi)", RX_GATE, {kPi}, rows2(0, -kI, -kI, 0)},
        {"RZ(pi)", RZ_GATE, {kPi}, rows2(-kI, 0, 0, kI)},
        {"U2(0, 0) is Y1", U2_GATE, {0, 0}, rows2(r, -r, r, r)},
        {"Y1", Y_HALF_PI, {}, rows2(r, -r, r, r)},
        {"CU(0, 0, 0, 0) is the identity", CU_GATE, {0, 0, 0, 0}, identity(4)},
        {"CP(pi) is CZ", CP_GATE, {kPi}, get_unitary_matrix(CZ_GATE, {})},
        {"P00 keeps |00>, |01>, |10>", P00_GATE, {}, p00_expected},
        {"RXX(pi) is -i X on both qubits", RXX_GATE, {kPi}, -kI * exchange(4, {{0, 3}, {1, 2}})},
        {"extra angles are ignored", RX_GATE, {kPi, 1.0, 2.0}, rows2(0, -kI, -kI, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(matrices_near(get_unitary_matrix(c.type, c.angles), c.expected));
    }
}

TEST(GateMatrix, CnotIsStoredColumnMajorWithItsControlOnTheHighBit)
{
    const QMatrixXcd cnot = get_unitary_matrix(CNOT_GATE, {});
    // ASSERT stops the test before 16 elements are read from a matrix of the wrong size.
    ASSERT_EQ(cnot.size(), 16);
    // data() exposes raw storage, so this vector holds column 0, then columns 1, 2 and 3. Column 2
    // is (0,0,0,1): basis index 2 (|10>) maps to index 3 (|11>). The high bit is therefore the
    // control, and it flips the low bit.
    const std::vector<qcomplex_t> storage(cnot.data(), cnot.data() + cnot.size());
    const std::vector<qcomplex_t> expected = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    EXPECT_EQ(storage, expected);
}

} // namespace
