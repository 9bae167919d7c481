/*
 * Tests for the multiplexed-rotation, multiplexed-unitary and diagonal decompositions, checked
 * against dense matrices built entry by entry and against exact gate counts and circuit shapes.
 * The dense references come from `multiplexed` and `multiplexed_blocks`, which read control bits
 * in list order (controls[b] is bit b of the block index). `count_type` and `top_level_gates` turn
 * a circuit into the counts the tests compare. The remaining tests pin the Gray-code tables, the
 * angle transform, the small-angle cut-off, the error messages with their stderr log lines, and
 * the fixed 2x2 matrices.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Utils/GateApplication.h"
#include "Utils/UniformlyControlledGates.h"

namespace Hexlume {
namespace {

using circuit_test::describe;
using circuit_test::unitary_of;

/// The multiplexed rotation placed entry by entry: for each state i of the
/// controls (controls[b] is bit b of i), rotation(angles[i]) on the target.
QMatrixXcd multiplexed(const Qubits &controls, qsize_t target, const std::vector<double> &angles,
                       QMatrixXcd (*rotation)(double), qsize_t qubits_num)
{
    // The matrix spans every qubit index up to qubits_num, so the qubits named in controls and
    // target must all be below qubits_num; for example qubits_num 3 gives an 8x8 matrix.
    const Eigen::Index dim = Eigen::Index{1} << qubits_num;
    QMatrixXcd m = QMatrixXcd::Zero(dim, dim);
    // Fills one column per input basis state, and each column gets exactly two nonzero rows: the
    // ones that differ from col only in the target bit.
    for (Eigen::Index col = 0; col < dim; ++col) {
        // Gathers the control bits into the block index: with controls {2, 0} and col = 0b101, bit
        // 2 of col becomes bit 0 of state and bit 0 of col becomes bit 1, so state = 3.
        std::size_t state = 0;
        for (std::size_t b = 0; b < controls.size(); ++b)
            state |= static_cast<std::size_t>((col >> controls[b]) & 1) << b;
        const QMatrixXcd r = rotation(angles[state]);
        // bit is the target's input value and base is col with the target bit cleared. For
        // example, target 1 and col 0b011 give bit 1 and base 0b001, so rows 0b001 and 0b011
        // receive r(0,1) and r(1,1).
        const Eigen::Index bit = (col >> target) & 1;
        const Eigen::Index base = col & ~(Eigen::Index{1} << target);
        for (Eigen::Index out = 0; out < 2; ++out)
            m(base | (out << target), col) = r(out, bit);
    }
    return m;
}

// Counts the gates of one type in the list that gate_operations() returns; the tests compare these
// counts with the 2^k formulas.
int count_type(const QCircuit &circuit, int type)
{
    const auto gates = circuit.gate_operations();
    return static_cast<int>(std::count_if(gates.begin(), gates.end(), [&](const QGate &g) { return g.gate_type() == type; }));
}

// For k = 0..6 controls, both decompositions must match the dense multiplexed rotation. They must
// use 2^k rotations and 2^k CNOTs, except that no CNOT is allowed when k = 0.
TEST(UniformlyControlledRotations, EqualTheDenseMultiplexedRotationWithTwoToTheKCnots)
{
    std::mt19937_64 rng(1331);
    std::uniform_real_distribution<double> angle(-4, 4);
    for (int k = 0; k <= 6; ++k) {
        // Controls in a scrambled order around a target in the middle.
        Qubits all(static_cast<std::size_t>(k + 1));
        std::iota(all.begin(), all.end(), 0);
        // Shuffling varies both the control order and which qubit is the target (the last shuffled
        // entry), so any mix-up of bit positions shows up as a mismatch.
        std::shuffle(all.begin(), all.end(), rng);
        const qsize_t target = all.back();
        const Qubits controls(all.begin(), all.end() - 1);
        std::vector<double> angles(std::size_t{1} << k);
        for (auto &a : angles)
            a = angle(rng);
        const auto n = static_cast<qsize_t>(k + 1);

        const QCircuit ry = ucry_decomposition(controls, target, angles);
        const QCircuit rz = ucrz_decomposition(controls, target, angles);
        // Small registers through the dense product as well, to pin the faster form.
        if (k <= 2) {
            EXPECT_TRUE(circuit_test::matrices_near(unitary_of(ry, n), gate_application::unitary_by_application(ry, n)));
        }
        EXPECT_TRUE(circuit_test::matrices_near(gate_application::unitary_by_application(ry, n),
                                                multiplexed(controls, target, angles, &dense_reference::ry, n)))
            << k;
        EXPECT_TRUE(circuit_test::matrices_near(gate_application::unitary_by_application(rz, n),
                                                multiplexed(controls, target, angles, &dense_reference::rz, n)))
            << k;
        // With k = 1 this expects 2 CNOTs, and with k = 6 it expects 64.
        const int cnots = k == 0 ? 0 : 1 << k;
        EXPECT_EQ(count_type(ry, CNOT_GATE), cnots) << k;
        EXPECT_EQ(count_type(rz, CNOT_GATE), cnots) << k;
        EXPECT_EQ(count_type(ry, RY_GATE), 1 << k) << k;
        EXPECT_EQ(count_type(rz, RZ_GATE), 1 << k) << k;
    }
}

// The cases show that rotations whose transformed angle has magnitude at most 1e-10 are dropped
// while their CNOTs stay. For {2e-10, 0} both transformed angles, (2e-10 + 0)/2 and (2e-10 - 0)/2,
// come to 1e-10 and vanish. For {0.7, 0.7} the difference term is 0, so only the first RY remains.
TEST(UniformlyControlledRotations, SmallTransformedAnglesAreLeftOut)
{
    struct Case {
        Qubits controls;
        std::vector<double> angles;
        const char *gates;
    };
    const Case cases[] = {
        {{}, {1e-11}, ""},
        {{}, {1e-10}, ""},
        {{}, {1.0000001e-10}, "RY(3)"},
        {{}, {0.5}, "RY(3)"},
        {{1}, {2e-10, 0}, "CNOT(1,3) CNOT(1,3)"},
        {{1}, {2.0000002e-10, 0}, "RY(3) CNOT(1,3) RY(3) CNOT(1,3)"},
        {{1}, {0.7, 0.7}, "RY(3) CNOT(1,3) CNOT(1,3)"},
        {{0, 2}, {0.3, 0.3, 0.3, 0.3}, "RY(3) CNOT(0,3) CNOT(2,3) CNOT(0,3) CNOT(2,3)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(ucry_decomposition(c.controls, 3, c.angles).gate_operations()), c.gates);
    // Angles {0.9, 0.2} give RY(0.55), CNOT, RY(0.35), CNOT: the mean first, then half the
    // difference.
    const auto one_control = ucry_decomposition({1}, 3, {0.9, 0.2}).gate_operations();
    ASSERT_EQ(one_control.size(), 4u);
    EXPECT_DOUBLE_EQ(one_control[0].parameters()[0], (0.9 + 0.2) / 2);
    EXPECT_DOUBLE_EQ(one_control[2].parameters()[0], (0.9 - 0.2) / 2);
}

TEST(UniformlyControlledRotations, GrayCodeAndControlIndexTables)
{
    // Entry i of the Gray table is i ^ (i >> 1). The index table records which bit flips from each
    // entry to the next, wrapping around at the end: 0 to 1 flips bit 0, 1 to 3 flips bit 1, 2 to
    // 6 flips bit 2, and 4 back to 0 flips bit 2.
    EXPECT_EQ(gray_code_table(3), (std::vector<std::int32_t>{0, 1, 3, 2, 6, 7, 5, 4}));
    EXPECT_EQ(control_index_table(gray_code_table(3)), (std::vector<std::int32_t>{0, 1, 0, 2, 0, 1, 0, 2}));
    EXPECT_EQ(gray_code_table(0), (std::vector<std::int32_t>{0}));
    // With one bit the table is {0, 1}, and both steps, 0 to 1 and 1 back to 0, flip bit 0.
    EXPECT_EQ(control_index_table(gray_code_table(1)), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(uc_angle_transform({0.9, 0.2}), (std::vector<double>{(0.9 + 0.2) / 2, (0.9 - 0.2) / 2}));
    // Large enough that every thread owns several indices.
    const std::vector<std::int32_t> gray = gray_code_table(12);
    const std::vector<std::int32_t> index = control_index_table(gray);
    for (std::size_t i = 0; i < gray.size(); ++i) {
        // Checks every one of the 4096 entries against the closed form, including the wrap from
        // the last entry back to the first.
        ASSERT_EQ(gray[i], static_cast<std::int32_t>(i ^ (i >> 1)));
        ASSERT_EQ(1 << index[i], gray[(i + 1) % gray.size()] ^ gray[i]);
    }
}

TEST(UniformlyControlledRotations, RefusesAngleListsThatDoNotFitTheControls)
{
    using TestSupport::expect_failure;
    // Zero controls still need exactly one angle, so an empty list is refused.
    expect_failure<std::runtime_error>([] { ucry_decomposition({}, 0, {}); },
                                       "ucry_decomposition: expected 2^k angles for k controls.");
    expect_failure<std::runtime_error>([] { ucrz_decomposition({1, 2}, 0, {0.1, 0.2, 0.3}); },
                                       "ucrz_decomposition: expected 2^k angles for k controls.");
    expect_failure<std::runtime_error>([] { ucry_decomposition({1}, 0, {0.1, 0.2, 0.3, 0.4}); },
                                       "ucry_decomposition: expected 2^k angles for k controls.");
    expect_failure<std::runtime_error>([] { uc_angle_transform({}); },
                                       "uc_angle_transform: the angle list size must be a power of 2.");
    expect_failure<std::runtime_error>([] { uc_angle_transform({1, 2, 3}); },
                                       "uc_angle_transform: the angle list size must be a power of 2.");
    // gray_code_table accepts only k in [0, 30], so -1 is rejected.
    expect_failure<std::runtime_error>([] { gray_code_table(-1); }, "gray_code_table: k must lie in [0, 30].");
}

/// The multiplexed unitary placed entry by entry: blocks[i] on the target for the
/// state i of the controls (controls[b] is bit b of i).
QMatrixXcd multiplexed_blocks(const Qubits &controls, qsize_t target, const std::vector<QMatrixXcd> &blocks,
                              qsize_t qubits_num)
{
    const Eigen::Index dim = Eigen::Index{1} << qubits_num;
    QMatrixXcd m = QMatrixXcd::Zero(dim, dim);
    for (Eigen::Index col = 0; col < dim; ++col) {
        std::size_t state = 0;
        for (std::size_t b = 0; b < controls.size(); ++b)
            state |= static_cast<std::size_t>((col >> controls[b]) & 1) << b;
        // Places blocks the same way multiplexed places rotations, with an arbitrary 2x2 block
        // chosen by the control state instead of a rotation.
        const Eigen::Index bit = (col >> target) & 1;
        const Eigen::Index base = col & ~(Eigen::Index{1} << target);
        for (Eigen::Index out = 0; out < 2; ++out)
            m(base | (out << target), col) = blocks[state](out, bit);
    }
    return m;
}

/// The gate nodes of a circuit's top level, and its nested circuits counted apart.
std::vector<QGate> top_level_gates(const QCircuit &circuit, int *nested_circuits = nullptr)
{
    // Keeps only the QGate alternatives of the operation variant; nested circuits are counted but
    // not searched, so their gates never reach the returned list.
    std::vector<QGate> gates;
    int nested = 0;
    for (const auto &node : circuit.operations()) {
        if (const auto *gate = std::get_if<QGate>(&node))
            gates.push_back(*gate);
        else
            ++nested;
    }
    // A null pointer means the caller does not need the nested count.
    if (nested_circuits)
        *nested_circuits = nested;
    return gates;
}

// For k controls, the full decomposition must have 2^k U4 gates and 2^k - 1 CNOTs at top level, so
// 2^(k+1) - 1 top-level gates in all. It must also have one nested circuit, which holds the
// diagonal, when k > 0. For example, k = 2 gives 4 + 3 = 7 gates.
TEST(UniformlyControlledUnitary, EqualsTheMultiplexedUnitaryWithTwoToTheKGatesAndOneCnotFewer)
{
    std::mt19937_64 rng(1507);
    for (int k = 0; k <= 4; ++k) {
        Qubits all(static_cast<std::size_t>(k + 1));
        std::iota(all.begin(), all.end(), 0);
        std::shuffle(all.begin(), all.end(), rng);
        const qsize_t target = all.back();
        const Qubits controls(all.begin(), all.end() - 1);
        std::vector<QMatrixXcd> blocks;
        for (int i = 0; i < (1 << k); ++i)
            blocks.push_back(TestSupport::haar_unitary(2, rng));
        const auto n = static_cast<qsize_t>(k + 1);
        const QMatrixXcd expected = multiplexed_blocks(controls, target, blocks, n);

        const QCircuit full = uc_decomposition(controls, target, blocks, false);
        int nested = 0;
        const std::vector<QGate> walk = top_level_gates(full, &nested);
        EXPECT_EQ(nested, k == 0 ? 0 : 1) << k;
        const auto count = [&](int type) {
            return std::count_if(walk.begin(), walk.end(), [&](const QGate &g) { return g.gate_type() == type; });
        };
        EXPECT_EQ(count(U4_GATE), 1 << k) << k;
        EXPECT_EQ(count(CNOT_GATE), (1 << k) - 1) << k;
        EXPECT_EQ(walk.size(), static_cast<std::size_t>((1 << (k + 1)) - 1)) << k;
        // Compared up to a global phase, so the decomposition is free to drop an overall phase.
        EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(full, n), expected, 1e-10)) << k;

        // Without the diagonal the circuit is the multiplexed unitary followed by a diagonal.
        const QMatrixXcd partial = TestSupport::dense_unitary(uc_decomposition(controls, target, blocks, true), n);
        // If partial = D * expected for some diagonal D, then partial * expected^H equals D. The
        // next two checks therefore require the off-diagonal entries to vanish and D to be
        // unitary.
        const QMatrixXcd diagonal = partial * expected.adjoint();
        EXPECT_LT((diagonal - QMatrixXcd(diagonal.diagonal().asDiagonal())).cwiseAbs().maxCoeff(), 1e-10) << k;
        EXPECT_TRUE(diagonal.isUnitary(1e-10)) << k;
    }
}

TEST(UniformlyControlledUnitary, CircuitShapes)
{
    std::mt19937_64 rng(1508);
    std::vector<QMatrixXcd> four;
    for (int i = 0; i < 4; ++i)
        four.push_back(TestSupport::haar_unitary(2, rng));
    // Two controls and up_to_diagonal = true: four U4 gates on the target separated by three
    // CNOTs, with no nested diagonal at top level.
    EXPECT_EQ(describe(top_level_gates(uc_decomposition({5, 2}, 0, four, true))),
              "U4(0) CNOT(5,0) U4(0) CNOT(2,0) U4(0) CNOT(5,0) U4(0)");
    const std::vector<QMatrixXcd> two(four.begin(), four.begin() + 2);
    const QCircuit one_control = uc_decomposition({3}, 1, two, false);
    EXPECT_EQ(describe(top_level_gates(one_control)), "U4(1) CNOT(3,1) U4(1)");
    // The diagonal on [target, control]: level 0 on the target controlled by 3, then 3 alone.
    const auto &diagonal = std::get<QCircuit>(one_control.operations().back());
    const auto diagonal_gates = diagonal.gate_operations();
    EXPECT_EQ(std::count_if(diagonal_gates.begin(), diagonal_gates.end(),
                            [](const QGate &g) { return g.gate_type() == CNOT_GATE; }),
              2);

    // No controls: one U4 gate and no diagonal whatever the flag says.
    for (bool up_to_diagonal : {false, true}) {
        // With no controls the flag is ignored, and the single U4 gate must carry the block's
        // matrix itself.
        const QCircuit single = uc_decomposition({}, 4, {four[0]}, up_to_diagonal);
        EXPECT_EQ(single.operations().size(), 1u);
        EXPECT_EQ(describe(single.gate_operations()), "U4(4)");
        EXPECT_LT((single.gate_operations()[0].matrix(false) - four[0]).cwiseAbs().maxCoeff(), 1e-12);
    }

    // Fewer than two blocks are copied with a diagonal of ones.
    std::vector<QMatrixXcd> gates;
    std::vector<qcomplex_t> phases;
    // A single block is returned unchanged, with two unit phases.
    uc_demultiplex({four[1]}, gates, phases);
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0], four[1]);
    EXPECT_EQ(phases, (std::vector<qcomplex_t>{1, 1}));
    // The output vectors already hold entries from the previous call, yet they end with 4 and 8
    // entries, not 5 and 10, so uc_demultiplex replaces its outputs. It gives two phases per
    // block.
    uc_demultiplex(four, gates, phases);
    EXPECT_EQ(gates.size(), 4u);
    EXPECT_EQ(phases.size(), 8u);
}

// Diagonals on n = 1..6 shuffled qubits need 2^n - 2 CNOTs: none for one qubit and two for two
// qubits, as in the CZ case below.
TEST(DiagonalDecomposition, RandomPhasesWithTwoToTheNMinusTwoCnots)
{
    std::mt19937_64 rng(1509);
    std::uniform_real_distribution<double> phase(-3.14159265358979323846, 3.14159265358979323846);
    for (qsize_t n = 1; n <= 6; ++n) {
        Qubits qubits(n);
        std::iota(qubits.begin(), qubits.end(), 0);
        std::shuffle(qubits.begin(), qubits.end(), rng);
        std::vector<qcomplex_t> d(std::size_t{1} << n);
        for (auto &entry : d)
            entry = std::exp(qcomplex_t(0, phase(rng)));
        // Bit i of the index belongs to qubits[i].
        QMatrixXcd expected = QMatrixXcd::Zero(Eigen::Index{1} << n, Eigen::Index{1} << n);
        for (std::size_t i = 0; i < d.size(); ++i) {
            // Maps bit b of the entry index to qubit qubits[b]. For example, with qubits {1, 0},
            // entry 1 lands on row 2.
            Eigen::Index row = 0;
            for (qsize_t b = 0; b < n; ++b)
                row |= static_cast<Eigen::Index>((i >> b) & 1) << qubits[b];
            expected(row, row) = d[i];
        }
        const QCircuit circuit = diagonal_decomposition(qubits, d);
        EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(circuit, n), expected, 1e-10)) << n;
        EXPECT_EQ(count_type(circuit, CNOT_GATE), (1 << n) - 2) << n;
    }
    // A longer qubit list: only the first k qubits are used.
    const QCircuit longer = diagonal_decomposition({2, 0, 1}, {1, qcomplex_t(0, 1)});
    // Two entries use only one qubit, the first in the list (2). The relative phase between 1 and
    // i becomes a single RZ on that qubit.
    EXPECT_EQ(describe(longer.gate_operations()), "RZ(2)");
}

TEST(DiagonalDecomposition, SmallCases)
{
    const auto one = diagonal_decomposition({4}, {1, qcomplex_t(0, 1)}).gate_operations();
    ASSERT_EQ(describe(one), "RZ(4)");
    // diag(1, i) has a relative phase of pi/2, which the RZ angle carries directly.
    EXPECT_DOUBLE_EQ(one[0].parameters()[0], 3.14159265358979323846 / 2);
    // diag(1, 1, 1, -1): a first level on q0 controlled by q1, then a level on q1.
    const QCircuit cz = diagonal_decomposition({0, 1}, {1, 1, 1, -1});
    ASSERT_EQ(cz.operations().size(), 2u);
    EXPECT_EQ(describe(std::get<QCircuit>(cz.operations()[0]).gate_operations()), "RZ(0) CNOT(1,0) RZ(0) CNOT(1,0)");
    EXPECT_EQ(describe(std::get<QCircuit>(cz.operations()[1]).gate_operations()), "RZ(1)");
    // A single entry is only a global phase, so nothing is emitted. The same holds for an empty
    // qubit list with the entry 1.
    EXPECT_TRUE(diagonal_decomposition({0}, {qcomplex_t(0, 1)}).gate_operations().empty());
    EXPECT_TRUE(diagonal_decomposition({}, {1}).gate_operations().empty());
}

// Each case's call must throw a std::runtime_error with exactly the given message and print
// exactly the given text to stderr; an empty log string means nothing may be printed.
TEST(UniformlyControlledUnitary, ErrorsAndLogLines)
{
    std::mt19937_64 rng(1510);
    const QMatrixXcd u = TestSupport::haar_unitary(2, rng);
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;
        const char *log;
    };
    const Case cases[] = {
        {"three blocks", [&] { uc_decomposition({0, 1}, 2, {u, u, u}, false); }, "need power of 2", ""},
        {"no blocks", [&] { uc_decomposition({}, 2, {}, false); }, "need power of 2", ""},
        {"four blocks, one control", [&] { uc_decomposition({0}, 2, {u, u, u, u}, false); },
         "not correspond  ctrl qubits size", ""},
        {"3x3 block", [&] { uc_decomposition({0}, 2, {u, QMatrixXcd::Identity(3, 3)}, false); },
         "uc_circuit not valid matrix!",
         "UniformlyControlledGates 227 Hexlume::uc_decomposition uc_circuit not valid matrix!\n"},
        {"non-unitary block", [&] { uc_decomposition({}, 2, {QMatrixXcd(2.0 * u)}, true); },
         "uc_circuit not valid matrix!",
         "UniformlyControlledGates 227 Hexlume::uc_decomposition uc_circuit not valid matrix!\n"},
        {"three entries", [&] { diagonal_decomposition({0, 1}, {1, 1, 1}); }, "diag size must be 2^k", ""},
        {"no entries", [&] { diagonal_decomposition({0, 1}, {}); }, "diag size must be 2^k", ""},
        {"modulus 1.1", [&] { diagonal_decomposition({0, 1}, {1, 1, 1.1, 1}); }, "val error",
         "UniformlyControlledGates 169 Hexlume::diagonal_decomposition val error\n"},
        {"NaN entry", [&] { diagonal_decomposition({0}, {1, qcomplex_t(NAN, 0)}); }, "val error",
         "UniformlyControlledGates 169 Hexlume::diagonal_decomposition val error\n"},
        {"too few qubits", [&] { diagonal_decomposition({0}, {1, 1, 1, 1}); },
         "diagonal_decomposition: a diagonal of 2^k entries needs at least k qubits.", ""},
        {"demultiplexing three blocks",
         [&] {
             std::vector<QMatrixXcd> gates;
             std::vector<qcomplex_t> phases;
             uc_demultiplex({u, u, u}, gates, phases);
         },
         "uc_demultiplex: expected 2^k blocks of size 2x2.", ""},
        {"demultiplexing a 1x1 block",
         [&] {
             std::vector<QMatrixXcd> gates;
             std::vector<qcomplex_t> phases;
             uc_demultiplex({u, QMatrixXcd::Identity(1, 1)}, gates, phases);
         },
         "uc_demultiplex: expected 2^k blocks of size 2x2.", ""},
        {"negative number", [] { int_to_binary_string(-3); },
         "int_to_binary_string: the number must not be negative.", ""},
    };
    for (const auto &c : cases) {
        // Capture starts before the call so that anything logged while the exception is raised is
        // collected. It is read back only after the try block has finished.
        testing::internal::CaptureStderr();
        try {
            c.call();
            // Reached only when the call returns normally, which counts as a failure for every
            // case.
            ADD_FAILURE() << "no exception: " << c.name;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
    }
}

TEST(UniformlyControlledUnitary, FixedMatricesAndBinaryDigits)
{
    // This value is 1/sqrt(2), the Hadamard entry.
    const double s = 0.7071067811865476;
    EXPECT_EQ(hadamard_matrix(), (QMatrix2cd() << s, s, s, -s).finished());
    // rz_phase_matrix(theta) is diag(e^{i theta/2}, e^{-i theta/2}), so pi/2 gives the phases e^{i
    // pi/4} and e^{-i pi/4}.
    const QMatrix2cd p = rz_phase_matrix(3.14159265358979323846 / 2);
    EXPECT_LT(std::abs(p(0, 0) - std::exp(qcomplex_t(0, 3.14159265358979323846 / 4))), 1e-15);
    EXPECT_LT(std::abs(p(1, 1) - std::exp(qcomplex_t(0, -3.14159265358979323846 / 4))), 1e-15);
    EXPECT_EQ(p(0, 1), qcomplex_t(0));
    EXPECT_EQ(p(1, 0), qcomplex_t(0));
    // The RZ gate of the opposite angle.
    EXPECT_LT((QMatrixXcd(rz_phase_matrix(0.7)) - rz_gate(0, -0.7).matrix(false)).cwiseAbs().maxCoeff(), 1e-15);
    // Zero prints as "0", not as an empty string.
    EXPECT_EQ(int_to_binary_string(0), "0");
    EXPECT_EQ(int_to_binary_string(1), "1");
    EXPECT_EQ(int_to_binary_string(6), "110");
    EXPECT_EQ(int_to_binary_string(8), "1000");
    // 2147483647 = 2^31 - 1, so its binary form is 31 ones.
    EXPECT_EQ(int_to_binary_string(2147483647), std::string(31, '1'));
}

} // namespace
} // namespace Hexlume
