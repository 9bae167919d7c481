// The blocks and derivative circuits of adjoint differentiation against independent
// references: the operator sum of a block's derivative terms against the central
// finite difference of the block's dense unitary in its angle (dense matrices from
// the circuit model's gate matrices), the product expansion against a table of its
// combinations, and the gradient assembled from the split blocks and their
// derivative circuits, simulated term by term on the processor simulator, against
// the blocked engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/DerivativeCircuits.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Support/TestSupport.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
using circuit_test::matrices_near;
using circuit_test::unitary_of;
using Complex = std::complex<double>;
using Amplitudes = std::vector<Complex>;

constexpr double kPi = 3.14159265358979323846;

/// The dense operator of a template's gates at the Parameter's binding, the first
/// gate applied first.
QMatrixXcd dense_of(const BrantleTemplate &t, qsize_t qubits)
{
    QCircuit circuit;
    t.to_circuit(circuit, false);
    return unitary_of(circuit, qubits);
}

/// The operator sum of derivative terms.
QMatrixXcd operator_sum(const std::vector<DerivativeTerm> &terms, qsize_t qubits)
{
    QMatrixXcd sum = QMatrixXcd::Zero(Eigen::Index{1} << qubits, Eigen::Index{1} << qubits);
    for (const DerivativeTerm &term : terms)
        sum += term.coefficient * dense_of(term.circuit, qubits);
    return sum;
}

/// A random fixed gate on `qubits` qubits: one- and two-qubit types, some daggered
/// or controlled.
QGate random_fixed_gate(qsize_t qubits, std::mt19937_64 &rng)
{
    std::uniform_int_distribution<qsize_t> qubit(0, qubits - 1);
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    const qsize_t a = qubit(rng);
    qsize_t b = qubit(rng);
    while (b == a)
        b = qubit(rng);
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0: return h_gate(a);
    case 1: return cnot_gate(a, b);
    case 2: return u3_gate(a, angle(rng), angle(rng), angle(rng)).dagger();
    case 3: return ry_gate(a, angle(rng)).control(b);
    case 4: return s_gate(a).dagger();
    case 5: return rphi_gate(a, angle(rng), angle(rng));
    default: return t_gate(b).control(a);
    }
}

/// A variational rotation of rule `rule` (14-16, 46-48) on a random target with
/// `controls` controls (a controlled rule has at least one), daggered or not.
VariationalQuantumGate random_rotation(int rule, std::size_t controls, bool dagger, const ExpressionNode &e,
                                       qsize_t qubits, std::mt19937_64 &rng)
{
    const int axis = (rule >= CRX_DERIVATIVE_GATE ? rule - CRX_DERIVATIVE_GATE : rule - RX_GATE);
    std::vector<qsize_t> order(qubits);
    for (qsize_t q = 0; q < qubits; ++q)
        order[q] = q;
    std::shuffle(order.begin(), order.end(), rng);
    QGate gate = axis == 0 ? rx_gate(order[0], 0) : axis == 1 ? ry_gate(order[0], 0) : rz_gate(order[0], 0);
    if (controls != 0)
        gate = gate.control(Qubits(order.begin() + 1, order.begin() + 1 + static_cast<std::ptrdiff_t>(controls)));
    gate.set_dagger(dagger);
    return VariationalQuantumGate(gate, {MutableParam(e)}, rule);
}

TEST(GateDerivative, RulesOfThePlainAndControlledRotations)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims({1});
    const ExpressionNode e = make_variable_expression(p, 0).node();

    // RX on qubit 2: (-0.5i, [RX(e) on 2, X on 2]).
    const std::vector<DerivativeTerm> rx = get_gate_derivative(make_variational_rx(2, e));
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].coefficient, Complex(0.0, -0.5));
    ASSERT_EQ(rx[0].circuit.size(), 2u);
    EXPECT_EQ(rx[0].circuit.gates()[0].gate_type(), RX_GATE);
    EXPECT_EQ(std::get<1>(rx[0].circuit.gates()[0].mutable_params()[0]), e);
    EXPECT_EQ(rx[0].circuit.gates()[1].gate().gate_type(), PAULI_X_GATE);
    EXPECT_EQ(rx[0].circuit.gates()[1].qubits(), Qubits{2});

    // Controlled RY (rule 47) with control 0, target 3: (-0.25i, [RY, Y]) then
    // (+0.25i, [Z on the control, RY, Y]).
    const std::vector<DerivativeTerm> cry = get_gate_derivative(
        VariationalQuantumGate(ry_gate(3, 0).control(0), {MutableParam(e)}, CRY_DERIVATIVE_GATE));
    ASSERT_EQ(cry.size(), 2u);
    EXPECT_EQ(cry[0].coefficient, Complex(0.0, -0.25));
    EXPECT_EQ(cry[1].coefficient, Complex(0.0, 0.25));
    ASSERT_EQ(cry[1].circuit.size(), 3u);
    EXPECT_EQ(cry[1].circuit.gates()[0].gate().gate_type(), PAULI_Z_GATE);
    EXPECT_EQ(cry[1].circuit.gates()[0].qubits(), Qubits{0});
    EXPECT_EQ(cry[1].circuit.gates()[1].qubits(), Qubits{3}); // the rotation itself carries no control
    EXPECT_EQ(cry[1].circuit.gates()[2].gate().gate_type(), PAULI_Y_GATE);

    // Daggered: the sign flips and the rotation in the terms is daggered too.
    QGate rz = rz_gate(1, 0);
    rz.set_dagger(true);
    const std::vector<DerivativeTerm> rzd = get_gate_derivative(VariationalQuantumGate(rz, {MutableParam(e)}, RZ_GATE));
    ASSERT_EQ(rzd.size(), 1u);
    EXPECT_EQ(rzd[0].coefficient, Complex(0.0, 0.5));
    EXPECT_TRUE(rzd[0].circuit.gates()[0].gate().is_dagger());

    EXPECT_TRUE(get_gate_derivative(VariationalQuantumGate(h_gate(0))).empty());
}

TEST(GateDerivative, OperatorSumEqualsTheFiniteDifferenceOfTheBlock)
{
    const qsize_t qubits = 4;
    const int rules[] = {RX_GATE, RY_GATE, RZ_GATE, CRX_DERIVATIVE_GATE, CRY_DERIVATIVE_GATE, CRZ_DERIVATIVE_GATE};
    std::mt19937_64 rng(3106);
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    int checked = 0;
    for (int rule : rules)
        for (std::size_t controls : {0u, 1u, 2u})
            for (bool dagger : {false, true}) {
                const bool controlled_rule = rule >= CRX_DERIVATIVE_GATE;
                if (controlled_rule && controls == 0)
                    continue;
                auto p = std::make_shared<Parameter>();
                p->set_dims({1});
                const double theta = angle(rng);
                p->bind_data(&theta);
                const ExpressionNode e = make_variable_expression(p, 0).node();

                // Fixed gates, the rotation, and fixed gates after it (as in the last block).
                BrantleTemplate block;
                for (int i = 0; i < 3; ++i)
                    block.append(random_fixed_gate(qubits, rng));
                const VariationalQuantumGate rotation = random_rotation(rule, controls, dagger, e, qubits, rng);
                block.append(rotation);
                for (int i = 0; i < 2; ++i)
                    block.append(random_fixed_gate(qubits, rng));

                const std::vector<DerivativeTerm> terms = get_derivative_circuits(block);
                EXPECT_EQ(terms.size(), std::size_t{1} << controls);
                const QMatrixXcd derivative = operator_sum(terms, qubits);

                const double h = 1e-5, shifted[2] = {theta + h, theta - h};
                p->bind_data(&shifted[0]);
                const QMatrixXcd up = dense_of(block, qubits);
                p->bind_data(&shifted[1]);
                const QMatrixXcd down = dense_of(block, qubits);
                const QMatrixXcd difference = (up - down) / (2 * h);
                EXPECT_TRUE(matrices_near(derivative, difference, 1e-7))
                    << gate_to_text(rotation, 8) << "controls " << controls;
                ++checked;
            }
    EXPECT_EQ(checked, 30);
}

TEST(GateDerivative, RefusalsKeepTheirTexts)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims({2});
    const ExpressionNode e = make_variable_expression(p, 0).node();
    TestSupport::expect_failure<std::bad_variant_access>(
        [&] { get_gate_derivative(VariationalQuantumGate(rx_gate(0, 0), {MutableParam(0.3), MutableParam(e)}, RX_GATE)); },
        "bad variant access");
    TestSupport::expect_failure<std::runtime_error>(
        [&] {
            get_gate_derivative(VariationalQuantumGate(u3_gate(0, 0, 0, 0),
                                                       {MutableParam(e), MutableParam(e), MutableParam(e)}, U3_GATE));
        },
        "Cannot implement gradient for GateType:U3");
    TestSupport::expect_failure<std::runtime_error>(
        [&] { get_gate_derivative(VariationalQuantumGate(p_gate(0, 0), {MutableParam(e)}, RX_GATE)); },
        "AdjointDiffEngine: a variational gate of type RX holds a P gate; only RX, RY and RZ gates can be "
        "differentiated.");
    TestSupport::expect_failure<std::out_of_range>(
        [&] { get_gate_derivative(VariationalQuantumGate(rx_gate(0, 0), {MutableParam(e)}, 40)); },
        "invalid map<K, T> key");
}

TEST(TermProducts, EveryCombinationTheFirstListVaryingSlowest)
{
    // Terms named by their coefficients' real parts.
    const auto list = [](std::initializer_list<double> names) {
        std::vector<DerivativeTerm> terms;
        for (double n : names)
            terms.push_back({Complex(n, 0.0), BrantleTemplate()});
        return terms;
    };
    const auto names = [](const std::vector<std::vector<DerivativeTerm>> &combinations) {
        std::vector<std::vector<double>> out;
        for (const auto &c : combinations) {
            out.emplace_back();
            for (const DerivativeTerm &t : c)
                out.back().push_back(t.coefficient.real());
        }
        return out;
    };
    using Table = std::vector<std::vector<double>>;
    const struct {
        std::vector<std::vector<DerivativeTerm>> lists;
        Table expected;
    } cases[] = {
        {{list({1, 2}), list({3}), list({4, 5, 6})},
         {{1, 3, 4}, {1, 3, 5}, {1, 3, 6}, {2, 3, 4}, {2, 3, 5}, {2, 3, 6}}},
        {{list({7}), list({8, 9})}, {{7, 8}, {7, 9}}},
        {{list({1, 2, 3})}, {{1}, {2}, {3}}},
        {{list({1}), list({}), list({2})}, {}},
        {{}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names(expand_term_products(c.lists)), c.expected);
}

TEST(DerivativeCircuits, BlocksWithoutVariationalGatesHaveNoTerms)
{
    BrantleTemplate fixed;
    fixed.append(h_gate(0));
    fixed.append(cnot_gate(0, 1));
    EXPECT_TRUE(get_derivative_circuits(fixed).empty());
    EXPECT_TRUE(get_derivative_circuits(BrantleTemplate()).empty());
}

// ---- the split and the gradient assembled from it ----

TEST(SplitParameterisedBlocks, EachBlockEndsWithOneVariationalGateTheLastKeepsTheTail)
{
    VariationalQuantumCircuit c;
    c.set_Param({2});
    const ParamExpression x = c.Param({0}), y = c.Param({1});
    c << h_gate(0) << cnot_gate(0, 1) << make_variational_rx(1, x) << make_variational_ry(0, 2.0 * y) << h_gate(1)
      << s_gate(0);
    AdjointDiffEngine &engine = c.engine();
    engine.split_parameterised_blocks();
    const std::vector<ParameterisedBlock> &blocks = engine.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].block.size(), 3u); // H, CNOT, RX
    EXPECT_EQ(blocks[0].expression, x.node());
    EXPECT_EQ(blocks[1].block.size(), 3u); // RY, then the tail H, S
    EXPECT_EQ(blocks[1].block.gates()[0].gate_type(), RY_GATE);
    EXPECT_EQ(blocks[1].block.gates()[2].gate().gate_type(), S_GATE);

    // Without variational gates: no blocks. A number as a first angle: refused.
    VariationalQuantumCircuit fixed;
    fixed << h_gate(0);
    fixed.engine().split_parameterised_blocks();
    EXPECT_TRUE(fixed.engine().blocks().empty());
    c << VariationalQuantumGate(rx_gate(0, 0), {MutableParam(0.5), MutableParam(x.node())}, RX_GATE);
    TestSupport::expect_failure<std::bad_variant_access>([&] { engine.split_parameterised_blocks(); },
                                                         "bad variant access");
    EXPECT_TRUE(engine.blocks().empty());
}

TEST(SplitParameterisedBlocks, AChangedTemplateIsSplitAgain)
{
    VariationalQuantumCircuit c;
    c.set_Param({2});
    c << h_gate(0) << make_variational_rx(0, c.Param({0})) << cnot_gate(0, 1);
    AdjointDiffEngine &engine = c.engine();
    engine.split_parameterised_blocks();
    ASSERT_EQ(engine.blocks().size(), 1u);
    EXPECT_EQ(engine.blocks()[0].block.size(), 3u);

    // Appending through a copy of the circuit (a handle on the same template).
    VariationalQuantumCircuit handle = c;
    handle << make_variational_ry(1, handle.Param({1})) << h_gate(1);
    engine.split_parameterised_blocks();
    ASSERT_EQ(engine.blocks().size(), 2u);
    EXPECT_EQ(engine.blocks()[0].block.size(), 2u); // H, RX: the CNOT no longer trails
    EXPECT_EQ(engine.blocks()[1].block.size(), 3u); // CNOT, RY, H

    // A new piece size is taken at the next split.
    VariationalQuantumCircuit wide;
    wide.set_Param({1});
    for (qsize_t q = 0; q < 8; ++q)
        wide << h_gate(q) << cnot_gate(q, (q + 1) % 8);
    wide << make_variational_rz(3, wide.Param({0}));
    wide.engine().split_parameterised_blocks();
    EXPECT_EQ(wide.engine().pass_count(), 1u);
    wide.engine().set_max_block_qubits(3);
    wide.engine().split_parameterised_blocks();
    EXPECT_GT(wide.engine().pass_count(), 1u);
}

/// A random ansatz on 4 qubits over a Parameter of 3 elements: fixed gates and
/// variational rotations of every rule, some daggered or controlled, whose angles
/// are x, 2y, x + z and y * z.
void build_random_ansatz(VariationalQuantumCircuit &c, std::mt19937_64 &rng)
{
    const qsize_t qubits = 4;
    c.set_Param({3});
    const ParamExpression x = c.Param({0}), y = c.Param({1}), z = c.Param({2});
    const std::vector<ParamExpression> angles = {x, 2.0 * y, x + z, y * z};
    const int rules[] = {RX_GATE, RY_GATE, RZ_GATE, CRX_DERIVATIVE_GATE, CRY_DERIVATIVE_GATE, CRZ_DERIVATIVE_GATE};
    std::uniform_int_distribution<int> pick(0, 5);
    for (int i = 0; i < 10; ++i) {
        c << random_fixed_gate(qubits, rng);
        if (pick(rng) < 4) {
            const int rule = rules[pick(rng)];
            const std::size_t controls = rule >= CRX_DERIVATIVE_GATE ? 1 : static_cast<std::size_t>(pick(rng) % 2);
            c << random_rotation(rule, controls, pick(rng) % 2 == 1, angles[static_cast<std::size_t>(pick(rng) % 4)].node(),
                                 qubits, rng);
        }
    }
    c << random_fixed_gate(qubits, rng);
}

/// The gradient by the blocks and their derivative circuits, each term simulated on
/// the processor simulator: one forward run, lambda = H psi, then block by block
/// from the last, both states moved back through the block's inverse and
/// 2 Re sum_k c_k <lambda| T_k |psi before the block> passed into the Parameter
/// through the block's expression.
std::vector<double> gradient_from_blocks(VariationalQuantumCircuit &c, const std::vector<double> &values,
                                         const Hamiltonian &h)
{
    Parameter &parameter = *c.parameter();
    parameter.bind_data(values.data());
    AdjointDiffEngine &engine = c.engine();
    engine.split_parameterised_blocks();
    const std::vector<ParameterisedBlock> &blocks = engine.blocks();

    QCircuit whole;
    c.get_template()->to_circuit(whole, false);
    CPUQVM<double> a, b;
    a.run_program(QProg(whole), 1, NoiseModel());
    Amplitudes lambda;
    apply_hamiltonian(a.get_state(), h, lambda);
    b.set_init_state(lambda);

    for (std::size_t i = blocks.size(); i-- > 0;) {
        QCircuit inverse;
        blocks[i].block.to_circuit(inverse, true);
        const Amplitudes before = a.apply_circuit(inverse);
        double s = 0.0;
        for (const DerivativeTerm &term : get_derivative_circuits(blocks[i].block)) {
            QCircuit x;
            term.circuit.append_to_circuit(x, false);
            const Amplitudes w = a.apply_circuit_from_state(x, before);
            Complex inner = 0.0;
            for (std::size_t j = 0; j < w.size(); ++j)
                inner += std::conj(b.get_state()[j]) * w[j];
            s += (term.coefficient * inner).real();
        }
        a.apply_circuit_from_state(QCircuit(), before);
        blocks[i].expression->forward();
        blocks[i].expression->backward(2 * s);
        if (i > 0)
            b.apply_circuit(inverse);
    }
    return parameter.get_gradients();
}

TEST(SplitParameterisedBlocks, GradientFromTheBlocksDerivativeCircuitsEqualsTheEngines)
{
    std::mt19937_64 rng(1063);
    std::uniform_real_distribution<double> angle(-kPi, kPi);
    const Hamiltonian h = Hamiltonian::from_terms(
        {{"Z0 Z1", 0.7}, {"X2 Y3", -0.4}, {"Y1 Z3", 0.9}, {"X0", 0.3}, {"", 0.2}, {"Z2 I6", -0.6}});
    for (int round = 0; round < 4; ++round) {
        VariationalQuantumCircuit c;
        build_random_ansatz(c, rng);
        const std::vector<double> values = {angle(rng), angle(rng), angle(rng)};
        const std::vector<double> engine = c.get_gradients(values.data(), h).gradients();
        const std::vector<double> reference = gradient_from_blocks(c, values, h);
        ASSERT_EQ(engine.size(), reference.size());
        for (std::size_t k = 0; k < engine.size(); ++k)
            EXPECT_NEAR(engine[k], reference[k], 1e-10) << "round " << round << " element " << k << "\n"
                                                        << c.display_ansatz();
    }
}

} // namespace
