// The default translation rules: each one's output against the dense operator of
// its source gate, the registration order, the angle cases and their snaps.

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/TranslationRules.h"
#include "Transpiler/TranslationTestUtils.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::translation_test;
using TestSupport::dense_unitary;
using TestSupport::equal_up_to_phase;

// One default rule: its 1-based position in registration order, its source type, the target types
// it may emit and the plain function behind it.
struct RuleCase {
    int number;
    int source;
    GateTypeSet targets;
    TranslationFunctionPointer function;
};

// The 60 rules in registration order.
const std::vector<RuleCase> &rule_cases()
{
    // Built once, on the first call. Some functions serve several sources, for example
    // translate_cp_to_cx_p for CP, 43 and 44, and translate_s_to_rz for S and Z_HALF_PI. The bare
    // numbers are source types that have no named constant.
    static const std::vector<RuleCase> cases = {
        {1, U3_GATE, {RZ_GATE, RX_GATE}, translate_u3_to_rz_rx},
        {2, U3_GATE, {U4_GATE}, translate_u3_to_u4},
        {3, HADAMARD_GATE, {RZ_GATE, X_HALF_PI}, translate_h_to_rz_x1},
        {4, S_GATE, {RZ_GATE}, translate_s_to_rz},
        {5, T_GATE, {RZ_GATE}, translate_t_to_rz},
        {6, P_GATE, {RZ_GATE}, translate_p_to_rz},
        {7, PAULI_X_GATE, {X_HALF_PI}, translate_x_to_x1},
        {8, PAULI_Y_GATE, {RZ_GATE, X_HALF_PI}, translate_y_to_rz_x1},
        {9, PAULI_Z_GATE, {RZ_GATE}, translate_z_to_rz},
        {10, I_GATE, {U1_GATE}, translate_i_to_u1},
        {11, U3_GATE, {RPHI_GATE, RZ_GATE}, translate_u3_to_rphi_rz},
        {12, Y_HALF_PI, {RZ_GATE, X_HALF_PI}, translate_y1_to_rz_x1},
        {13, Z_HALF_PI, {RZ_GATE}, translate_s_to_rz},
        {14, RX_GATE, {RZ_GATE, X_HALF_PI}, translate_rx_to_rz_x1},
        {15, RY_GATE, {RZ_GATE, X_HALF_PI}, translate_ry_to_rz_x1},
        {16, RPHI_GATE, {U3_GATE}, translate_rphi_to_u3},
        {17, RZ_GATE, {U1_GATE}, translate_rz_to_u1},
        {18, PAULI_Z_GATE, {U1_GATE}, translate_z_to_u1},
        {19, T_GATE, {U1_GATE}, translate_t_to_u1},
        {20, P_GATE, {U1_GATE}, translate_rz_to_u1},
        {21, S_GATE, {U1_GATE}, translate_s_to_u1},
        {22, U1_GATE, {U3_GATE}, translate_u1_to_u3},
        {23, U2_GATE, {U3_GATE}, translate_u2_to_u3},
        {24, U4_GATE, {U3_GATE}, translate_u4_to_u3},
        {25, PAULI_Y_GATE, {U3_GATE}, translate_y_to_u3},
        {26, RY_GATE, {U3_GATE}, translate_ry_to_u3},
        {27, PAULI_X_GATE, {U3_GATE}, translate_x_to_u3},
        {28, RX_GATE, {U3_GATE}, translate_rx_to_u3},
        {29, HADAMARD_GATE, {U2_GATE}, translate_h_to_u2},
        {30, PAULI_X_GATE, {RX_GATE}, translate_x_to_rx},
        {31, X_HALF_PI, {RX_GATE}, translate_x1_to_rx},
        {32, PAULI_Y_GATE, {RY_GATE}, translate_y_to_ry},
        {33, HADAMARD_GATE, {RX_GATE, RY_GATE}, translate_h_to_rx_ry},
        {34, 42, {CNOT_GATE, HADAMARD_GATE, P_GATE}, translate_type42_to_cx_h_p},
        {35, 50, {CNOT_GATE, U1_GATE}, translate_type50_to_cx_u1},
        {36, 51, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type51_to_cx_u1_u3},
        {37, 52, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type52_to_cx_u1_u3},
        {38, CU_GATE, {CNOT_GATE, P_GATE, U3_GATE}, translate_cu_to_cx_p_u3},
        {39, CP_GATE, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p},
        {40, 43, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p},
        {41, 44, {CNOT_GATE, P_GATE}, translate_cp_to_cx_p},
        {42, 38, {CNOT_GATE, P_GATE}, translate_type38_to_cx_p},
        {43, CZ_GATE, {CNOT_GATE, HADAMARD_GATE}, translate_cz_to_cx_h},
        {44, 46, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type46_to_cx_u1_u3},
        {45, 39, {CNOT_GATE, U1_GATE, U3_GATE}, translate_type46_to_cx_u1_u3},
        {46, 47, {CNOT_GATE, RY_GATE}, translate_type47_to_cx_ry},
        {47, 40, {CNOT_GATE, RY_GATE}, translate_type47_to_cx_ry},
        {48, 48, {CNOT_GATE, RZ_GATE}, translate_type48_to_cx_rz},
        {49, 41, {CNOT_GATE, RZ_GATE}, translate_type48_to_cx_rz},
        {50, 49, {ORACLE_GATE}, translate_type49_to_oracle},
        {51, RXX_GATE, {CNOT_GATE, RZ_GATE, HADAMARD_GATE}, translate_rxx_to_cx_rz_h},
        {52, RYY_GATE, {CNOT_GATE, RX_GATE, RZ_GATE}, translate_ryy_to_cx_rx_rz},
        {53, RZX_GATE, {CNOT_GATE, RZ_GATE, HADAMARD_GATE}, translate_rzx_to_cx_rz_h},
        {54, RZZ_GATE, {CNOT_GATE, RZ_GATE}, translate_rzz_to_cx_rz},
        {55, ISWAP_GATE, {CNOT_GATE, S_GATE, HADAMARD_GATE}, translate_iswap_to_cx_s_h},
        {56, SQISWAP_GATE, {CZ_GATE, RZ_GATE, X_HALF_PI}, translate_sqiswap_to_cz_rz_x1},
        {57, SWAP_GATE, {CNOT_GATE}, translate_swap_to_cx},
        {58, CNOT_GATE, {CZ_GATE, RZ_GATE, X_HALF_PI}, translate_cx_to_cz_rz_x1},
        {59, CNOT_GATE, {CP_GATE, U3_GATE}, translate_cx_to_cp_u3},
        {60, ORACLE_GATE, {CZ_GATE, U4_GATE}, translate_oracle_to_cx_u4},
    };
    return cases;
}

// A type counts as two-qubit if it is CNOT_GATE or above, or lies from 38 to 52; every other
// source is given a single qubit.
bool is_two_qubit_source(int type) { return type >= CNOT_GATE || (type >= 38 && type <= 52); }

/// Checks one output against its source: types among the targets, nothing daggered,
/// same operator up to a global phase on three qubits.
void expect_reproduces(const RuleCase &rule, const SourceGate &source, const std::vector<QGate> &out,
                       double tolerance = 1e-10)
{
    SCOPED_TRACE("rule " + std::to_string(rule.number) + ": " + spell({source.reference}) + " -> " + spell(out));
    for (const QGate &g : out) {
        EXPECT_TRUE(rule.targets.count(g.gate_type())) << g.name();
        EXPECT_FALSE(g.is_dagger());
    }
    // Three qubits cover every placement used below, some of which reach qubit 2. The default
    // tolerance of 1e-10 is loosened only for snapped angles.
    EXPECT_TRUE(equal_up_to_phase(dense_unitary(out, 3), dense_unitary({source.reference}, 3), tolerance));
}

TEST(TranslationRulesTest, EveryRuleReproducesItsSourceGate)
{
    std::mt19937_64 rng(17);
    // Covers both qubit orders and non-adjacent pairs. Draw number d uses placement d mod 4, so
    // each placement gets two random samples per rule, and a single-qubit source takes only the
    // placement's first qubit.
    const std::vector<Qubits> placements = {{0, 1}, {1, 0}, {2, 0}, {1, 2}};
    for (const RuleCase &rule : rule_cases()) {
        for (int draw = 0; draw < 8; ++draw) {
            const Qubits &qubits = placements[draw % placements.size()];
            SourceGate source = make_source_gate(rule.source, is_two_qubit_source(rule.source) ? qubits
                                                                                                : Qubits{qubits[0]},
                                                 rng);
            expect_reproduces(rule, source, rule.function(source.gate));
            // The dagger flag is not the rule's business: the output still stands for the
            // undaggered gate.
            expect_reproduces(rule, source, rule.function(source.gate.dagger()));
        }
    }
}

TEST(TranslationRulesTest, AngleRulesHitEveryCaseAndItsBoundaries)
{
    const double half = kPi / 2;
    // Exact special angles, angles just inside the snap (1e-7 away) and just outside it (1e-5
    // away), values near and at whole multiples of 2 pi, negatives and two generic values.
    const std::vector<double> angles = {0,           half,        kPi,         3 * half,    half + 1e-7, half - 1e-7,
                                        half + 1e-5, half - 1e-5, 2 * kPi - 1e-9, -4 * kPi, 2 * kPi,   -half,
                                        kPi + 2e-7,  3 * half - 5e-7, 1.0,      -7.5};
    const std::map<int, const RuleCase *> by_number = [] {
        std::map<int, const RuleCase *> m;
        for (const RuleCase &r : rule_cases())
            m[r.number] = &r;
        return m;
    }();
    for (double x : angles) {
        // An angle snapped to its special value is off by at most the snap, 1e-6.
        const double d = reduced_angle(x);
        bool snapped = false;
        for (double special : {0.0, half, kPi, 3 * half})
            snapped = snapped || (d != special && std::abs(d - special) < 1e-6);
        const double tolerance = snapped ? 1e-6 : 1e-10;
        expect_reproduces(*by_number.at(14), {rx_gate(0, x), rx_gate(0, x)}, translate_rx_to_rz_x1(rx_gate(0, x)),
                          tolerance);
        expect_reproduces(*by_number.at(15), {ry_gate(0, x), ry_gate(0, x)}, translate_ry_to_rz_x1(ry_gate(0, x)),
                          tolerance);
        for (double phi : {0.3, -2.0})
            for (int rule : {1, 11}) {
                // Both U3 rules are run with theta set to the same angle, under each of the two
                // phi values.
                const QGate u3 = u3_gate(0, x, phi, 1.1);
                expect_reproduces(*by_number.at(rule), {u3, u3}, by_number.at(rule)->function(u3), tolerance);
            }
    }

    auto count = [](const std::vector<QGate> &gates) { return gates.size(); };
    // These angles reduce to 0, so the rotation is the identity and no gate is emitted.
    for (double x : {0.0, 2 * kPi, -4 * kPi}) {
        EXPECT_TRUE(translate_rx_to_rz_x1(rx_gate(0, x)).empty()) << x;
        EXPECT_TRUE(translate_ry_to_rz_x1(ry_gate(0, x)).empty()) << x;
    }
    EXPECT_EQ(spell(translate_rx_to_rz_x1(rx_gate(3, half + 1e-7))), "X1(3)");
    EXPECT_EQ(spell(translate_rx_to_rz_x1(rx_gate(3, half - 1e-7))), "X1(3)");
    // At 1e-5 from pi/2 no snap applies and RX takes its general five-gate form. 2 pi - 1e-9
    // reduces to itself, far from every special value, so it also takes the general form, which is
    // four gates for RY.
    EXPECT_EQ(count(translate_rx_to_rz_x1(rx_gate(3, half + 1e-5))), 5u);
    EXPECT_EQ(count(translate_rx_to_rz_x1(rx_gate(3, half - 1e-5))), 5u);
    EXPECT_EQ(count(translate_rx_to_rz_x1(rx_gate(3, 2 * kPi - 1e-9))), 5u);
    EXPECT_EQ(count(translate_ry_to_rz_x1(ry_gate(3, 2 * kPi - 1e-9))), 4u);
    // RX(pi) becomes two X1 in a row, and RY(3 pi/2) becomes an X1 between opposite RZ(pi/2)
    // turns.
    EXPECT_EQ(spell(translate_rx_to_rz_x1(rx_gate(0, kPi))), "X1(0) X1(0)");
    EXPECT_EQ(spell(translate_ry_to_rz_x1(ry_gate(0, 3 * half))), "RZ(0;1.5708) X1(0) RZ(0;-1.5708)");

    // U3(0, phi, lambda): one RZ of the reduced angles' sum.
    const std::vector<QGate> rz = translate_u3_to_rz_rx(u3_gate(2, 0, -1.0, 7.0));
    ASSERT_EQ(rz.size(), 1u);
    EXPECT_EQ(rz[0].gate_type(), RZ_GATE);
    // reduced_angle(7) is about 0.717 and reduced_angle(-1) about 5.283; their sum of about 6.0 is
    // used as it is, not reduced again.
    EXPECT_DOUBLE_EQ(rz[0].parameter_ref()[0], reduced_angle(7.0) + reduced_angle(-1.0));
    // The leading RZ with angle 0 is kept rather than dropped.
    EXPECT_EQ(spell(translate_u3_to_rphi_rz(u3_gate(2, kPi, 0, 0))), "RZ(2;0) RPHI(2;3.14159;0) RZ(2;3.14159)");
    EXPECT_DOUBLE_EQ(reduced_angle(-0.5), 2 * kPi - 0.5);
    EXPECT_DOUBLE_EQ(reduced_angle(2 * kPi + 0.25), 0.25);
}

TEST(TranslationRulesTest, ControlledFormsReadTheirFixedAnglesAndShareRule37)
{
    std::mt19937_64 rng(5);
    // Types 51 and 52: U2(p0, p1) is U3(pi/2, p0, p1).
    SourceGate u2 = make_source_gate(51, {2, 0}, rng);
    // The same operator rebuilt as a U3 with theta pi/2 on qubit 0, controlled by qubit 2 and
    // retyped 52, must give exactly the six gates of the type-51 rule.
    QGate u3 = u3_gate(0, kPi / 2, u2.gate.parameter_ref()[0], u2.gate.parameter_ref()[1]);
    u3.set_control({2});
    u3.set_gate_type(52);
    EXPECT_EQ(spell(translate_type51_to_cx_u1_u3(u2.gate)), spell(translate_type52_to_cx_u1_u3(u3)));
    EXPECT_EQ(translate_type51_to_cx_u1_u3(u2.gate).size(), 6u);

    // The fixed-angle controlled forms ignore whatever angles they carry.
    for (int type : {39, 40, 41, 43, 44}) {
        // Each fixed-angle type is built once from a controlled H and once from a controlled
        // RX(0.123). Equal outputs show the rule reads no parameter, and the output from the RX
        // version still matches a properly built sample of that type.
        QGate plain = h_gate(1).control(0);
        plain.set_gate_type(type);
        QGate noisy = QGate(RX_GATE, {1}, {0.123}).control(0);
        noisy.set_gate_type(type);
        for (const RuleCase &rule : rule_cases())
            if (rule.source == type) {
                EXPECT_EQ(spell(rule.function(plain)), spell(rule.function(noisy))) << type;
                expect_reproduces(rule, make_source_gate(type, {0, 1}, rng), rule.function(noisy));
            }
    }
}

TEST(TranslationRulesTest, SqiswapRuleGivesSqiswapNotItsAdjoint)
{
    const QGate sqiswap(SQISWAP_GATE, {0, 1}, {});
    const std::vector<QGate> out = translate_sqiswap_to_cz_rz_x1(sqiswap);
    // The 20 gates match the operator to 1e-12 up to phase but fail even at 1e-3 against the
    // adjoint, which pins the direction of the rotation.
    EXPECT_EQ(out.size(), 20u);
    const QMatrixXcd expected = dense_unitary({sqiswap}, 2);
    EXPECT_TRUE(equal_up_to_phase(dense_unitary(out, 2), expected, 1e-12));
    EXPECT_FALSE(equal_up_to_phase(dense_unitary(out, 2), expected.adjoint(), 1e-3));
}

TEST(TranslationRulesTest, ControlledRphiOracleHoldsForEitherQubitOrder)
{
    for (const Qubits &qubits : {Qubits{0, 2}, Qubits{2, 0}}) {
        // A controlled RPHI whose control is the lower qubit in one pass and the higher in the
        // other, retyped 49.
        QGate rphi = rphi_gate(qubits[1], 0.7, -1.3).control(qubits[0]);
        QGate source = rphi;
        source.set_gate_type(49);
        const std::vector<QGate> out = translate_type49_to_oracle(source);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].gate_type(), ORACLE_GATE);
        // The exact operator, not only up to a phase.
        EXPECT_TRUE(circuit_test::matrices_near(dense_unitary(out, 3), dense_unitary({rphi}, 3), 1e-12));
    }
}

TEST(TranslationRulesTest, OracleRuleTakesTwoQubitsOnly)
{
    std::mt19937_64 rng(3);
    const QGate three(TestSupport::haar_unitary(8, rng), {0, 1, 2});
    TestSupport::expect_failure<std::runtime_error>([&] { translate_oracle_to_cx_u4(three); },
                                                    "translate_oracle_to_cx_u4 only support two qubits oracle");
    const QGate controlled = QGate(TestSupport::haar_unitary(4, rng), {1, 2}).control({0});
    // Two targets plus one control also spans three qubits and is refused.
    EXPECT_THROW(translate_oracle_to_cx_u4(controlled), std::runtime_error);
    // One target and one control: the decomposer gets a 2x2 matrix and refuses it.
    const QGate small = QGate(TestSupport::haar_unitary(2, rng), {1}).control({0});
    EXPECT_THROW(translate_oracle_to_cx_u4(small), std::invalid_argument);
}

TEST(TranslationRulesTest, TableRegistersTheSixtyRulesInOrder)
{
    const TranslationRuleTable table = build_default_translation_rules();
    // There are 45 keys for 60 rules because sources such as U3, H and X carry several rules each.
    EXPECT_EQ(table.size(), 45u);
    std::map<int, std::vector<TranslationFunctionPointer>> expected;
    std::map<int, std::vector<GateTypeSet>> expected_targets;
    for (const RuleCase &rule : rule_cases()) {
        expected[rule.source].push_back(rule.function);
        expected_targets[rule.source].push_back(rule.targets);
    }
    std::size_t total = 0;
    for (const auto &[source, functions] : expected) {
        auto entry = table.find(GateTypeSet{source});
        ASSERT_NE(entry, table.end()) << source;
        ASSERT_EQ(entry->second.size(), functions.size()) << source;
        for (std::size_t i = 0; i < functions.size(); ++i) {
            // std::function::target returns the stored pointer only if a plain function pointer of
            // exactly this type was registered; a lambda would yield nullptr and fail here.
            const auto *held = entry->second[i].rule.target<TranslationFunctionPointer>();
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(*held, functions[i]) << "source " << source << " rule " << i;
            EXPECT_EQ(entry->second[i].targets, expected_targets[source][i]);
        }
        total += functions.size();
    }
    EXPECT_EQ(total, 60u);
    // These are the same two types whose plans fail with out_of_range.
    EXPECT_EQ(table.count(GateTypeSet{12}), 0u);
    EXPECT_EQ(table.count(GateTypeSet{45}), 0u);
}

} // namespace
