#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/DenseReference.h"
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
    const Eigen::Index dim = Eigen::Index{1} << qubits_num;
    QMatrixXcd m = QMatrixXcd::Zero(dim, dim);
    for (Eigen::Index col = 0; col < dim; ++col) {
        std::size_t state = 0;
        for (std::size_t b = 0; b < controls.size(); ++b)
            state |= static_cast<std::size_t>((col >> controls[b]) & 1) << b;
        const QMatrixXcd r = rotation(angles[state]);
        const Eigen::Index bit = (col >> target) & 1;
        const Eigen::Index base = col & ~(Eigen::Index{1} << target);
        for (Eigen::Index out = 0; out < 2; ++out)
            m(base | (out << target), col) = r(out, bit);
    }
    return m;
}

int count_type(const QCircuit &circuit, int type)
{
    const auto gates = circuit.gate_operations();
    return static_cast<int>(std::count_if(gates.begin(), gates.end(), [&](const QGate &g) { return g.gate_type() == type; }));
}

TEST(UniformlyControlledRotations, EqualTheDenseMultiplexedRotationWithTwoToTheKCnots)
{
    std::mt19937_64 rng(1331);
    std::uniform_real_distribution<double> angle(-4, 4);
    for (int k = 0; k <= 6; ++k) {
        // Controls in a scrambled order around a target in the middle.
        Qubits all(static_cast<std::size_t>(k + 1));
        std::iota(all.begin(), all.end(), 0);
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
        const int cnots = k == 0 ? 0 : 1 << k;
        EXPECT_EQ(count_type(ry, CNOT_GATE), cnots) << k;
        EXPECT_EQ(count_type(rz, CNOT_GATE), cnots) << k;
        EXPECT_EQ(count_type(ry, RY_GATE), 1 << k) << k;
        EXPECT_EQ(count_type(rz, RZ_GATE), 1 << k) << k;
    }
}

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
    const auto one_control = ucry_decomposition({1}, 3, {0.9, 0.2}).gate_operations();
    ASSERT_EQ(one_control.size(), 4u);
    EXPECT_DOUBLE_EQ(one_control[0].parameters()[0], (0.9 + 0.2) / 2);
    EXPECT_DOUBLE_EQ(one_control[2].parameters()[0], (0.9 - 0.2) / 2);
}

TEST(UniformlyControlledRotations, GrayCodeAndControlIndexTables)
{
    EXPECT_EQ(gray_code_table(3), (std::vector<std::int32_t>{0, 1, 3, 2, 6, 7, 5, 4}));
    EXPECT_EQ(control_index_table(gray_code_table(3)), (std::vector<std::int32_t>{0, 1, 0, 2, 0, 1, 0, 2}));
    EXPECT_EQ(gray_code_table(0), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(control_index_table(gray_code_table(1)), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(uc_angle_transform({0.9, 0.2}), (std::vector<double>{(0.9 + 0.2) / 2, (0.9 - 0.2) / 2}));
    // Large enough that every thread owns several indices.
    const std::vector<std::int32_t> gray = gray_code_table(12);
    const std::vector<std::int32_t> index = control_index_table(gray);
    for (std::size_t i = 0; i < gray.size(); ++i) {
        ASSERT_EQ(gray[i], static_cast<std::int32_t>(i ^ (i >> 1)));
        ASSERT_EQ(1 << index[i], gray[(i + 1) % gray.size()] ^ gray[i]);
    }
}

TEST(UniformlyControlledRotations, RefusesAngleListsThatDoNotFitTheControls)
{
    using TestSupport::expect_failure;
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
    expect_failure<std::runtime_error>([] { gray_code_table(-1); }, "gray_code_table: k must lie in [0, 30].");
}

} // namespace
} // namespace Hexlume
