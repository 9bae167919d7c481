// The test-side references themselves: the dense action of every gate type against
// operators built from the Pauli matrices, the reference simulator against the
// processor simulator on random programs, and measurement with a seed.

#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Support/GateAction.h"
#include "Support/RandomGates.h"
#include "Support/RandomUnitary.h"
#include "Support/ReferenceSimulator.h"

namespace {

using namespace Hexlume;
using namespace TestSupport;
namespace ref = Hexlume::dense_reference;

TEST(GateActionTest, EveryTypeActsAsItsPauliBuiltReference)
{
    std::mt19937_64 rng(11);
    // Four rounds cover each pairing of controls and dagger: rounds 0 and 2 have no control,
    // rounds 1 and 3 have one, and rounds 2 and 3 are daggered.
    for (int round = 0; round < 4; ++round) {
        for (const auto &kind : unitary_gate_kinds()) {
            // The gate's qubits are 0 .. k-1 in random order, so the operator over
            // them in ascending order is the whole k-qubit operator.
            const std::size_t controls = round % 2;
            Qubits qubits(kind.targets + controls);
            for (std::size_t i = 0; i < qubits.size(); ++i)
                qubits[i] = i;
            std::shuffle(qubits.begin(), qubits.end(), rng);
            // After the shuffle, the first `kind.targets` qubits become targets and the remaining
            // one, if any, the control.
            const Qubits targets(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(kind.targets));
            const Qubits control_qubits(qubits.begin() + static_cast<std::ptrdiff_t>(kind.targets), qubits.end());
            std::vector<double> p(kind.parameters);
            for (auto &x : p)
                x = std::uniform_real_distribution<double>(-3, 3)(rng);
            QGate gate = QGate(kind.type, targets, p).control(control_qubits);
            gate.set_dagger(round >= 2);

            // The dagger is applied to the gate's own matrix before embedding, so the control
            // still guards the adjoint.
            QMatrixXcd own = ref::reference_matrix(kind.type, p);
            if (gate.is_dagger())
                own = own.adjoint().eval();
            // `native_bit_order` places the targets in the order the gate's matrix expects its
            // bits.
            const QMatrixXcd expected = ref::embed(own, ref::native_bit_order(kind.type, targets), control_qubits);
            EXPECT_TRUE(ref::matrices_near(dense_unitary({gate}, qubits.size()), expected))
                << gate.name() << " round " << round;
        }
    }
}

TEST(GateActionTest, ToffoliAndOracleFollowTheirOwnQubitOrder)
{
    // TOFFOLI(2, 0, 1): controls 2 and 0, target 1 -> |q2 q1 q0> = |101> becomes |111>.
    const QMatrixXcd toffoli = dense_unitary({QGate(TOFFOLI_GATE, {2, 0, 1}, {})}, 3);
    // Index 5 is |101>, where both controls are set, so the target flips it to 7 and back.
    EXPECT_EQ(toffoli(7, 5), 1.0);
    EXPECT_EQ(toffoli(5, 7), 1.0);
    // Index 3 is |011>, where control 2 is clear, so it stays put even though q0 and q1 are set.
    EXPECT_EQ(toffoli(3, 3), 1.0);

    // An ORACLE's stored matrix has its first listed qubit on bit 0: a matrix that
    // maps |00> to |01> (bit 0 set) on qubits (2, 0) sets qubit 2.
    std::mt19937_64 rng(5);
    // X as the second Kronecker factor acts on bit 0 of the 4x4 matrix, which is the first listed
    // qubit, 2.
    QMatrixXcd x_on_low = ref::kron(ref::identity(2), ref::pauli_x());
    const QMatrixXcd oracle = dense_unitary({QGate(x_on_low, {2, 0})}, 3);
    // Column 0 (|000>) goes to row 4, since 4 = 1 << 2 is qubit 2 set.
    EXPECT_EQ(oracle(4, 0), 1.0);
    const QMatrixXcd u = haar_unitary(8, rng);
    // A general unitary on three qubits in a mixed order must match an embedding in that same
    // order.
    EXPECT_TRUE(ref::matrices_near(dense_unitary({QGate(u, {2, 0, 1})}, 3), ref::embed(u, {2, 0, 1}, {})));
}

TEST(ReferenceSimulatorTest, AgreesWithTheProcessorSimulatorOnRandomPrograms)
{
    std::mt19937_64 rng(2024);
    for (qsize_t n : {3u, 5u, 7u}) {
        Qubits all(n);
        for (qsize_t q = 0; q < n; ++q)
            all[q] = q;
        QProg prog;
        std::vector<QGate> gates;
        for (int i = 0; i < 40; ++i) {
            gates.push_back(random_gate(rng, all, 3, 2, true));
            prog << gates.back();
        }
        CPUQVM<double> qvm;
        // One shot with an empty noise model leaves the processor simulator's final state to
        // compare.
        qvm.run_program(prog, 1, NoiseModel());
        const auto &cpu = qvm.get_state();

        ReferenceSimulator sim(n, 0);
        sim.apply(gates);
        ASSERT_EQ(static_cast<Eigen::Index>(cpu.size()), sim.state().size());
        double deviation = 0;
        for (std::size_t i = 0; i < cpu.size(); ++i)
            deviation = std::max(deviation, std::abs(cpu[i] - sim.state()(static_cast<Eigen::Index>(i))));
        EXPECT_LT(deviation, 1e-12) << n << " qubits";
    }
}

TEST(ReferenceSimulatorTest, MeasurementsFollowTheSeedAndCollapseTheState)
{
    auto bell_run = [](std::uint64_t seed) {
        QProg prog;
        // H then CNOT make (|00> + |11>)/√2, so the two bits must always match.
        prog << h_gate(0) << cnot_gate(0, 1) << QMeasure(0, 3) << QMeasure(1, 4);
        ReferenceSimulator sim(2, seed);
        sim.run(prog);
        return sim;
    };
    int ones = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        const ReferenceSimulator sim = bell_run(seed);
        const int a = sim.cbits().at(3), b = sim.cbits().at(4);
        EXPECT_EQ(a, b);
        // A second run with the same seed must draw the same outcomes.
        EXPECT_EQ(bell_run(seed).cbits(), sim.cbits()) << "seed " << seed;
        // Collapse leaves all weight on |00> (index 0) or |11> (index 3).
        EXPECT_NEAR(std::norm(sim.state()(a ? 3 : 0)), 1.0, 1e-12);
        ones += a;
    }
    // Binomial(200, 1/2): within five standard deviations of 100.
    EXPECT_NEAR(ones, 100, 36);
}

TEST(ReferenceSimulatorTest, HandlesTwentyTwoQubits)
{
    ReferenceSimulator sim(22, 1);
    // The Measure gate's parameter 7.0 names classical bit 7.
    sim.apply({h_gate(21), cnot_gate(21, 0), QGate(MEASURE_GATE, {0}, {7.0})});
    const int outcome = sim.cbits().at(7);
    // Measuring qubit 0 also collapses qubit 21, so its probability of reading 1 equals the
    // outcome.
    EXPECT_NEAR(sim.probability_one(21), outcome, 1e-12);
    // Outcome 1 leaves |q21 … q0> with bits 21 and 0 set, which is index 2^21 + 1.
    EXPECT_NEAR(std::norm(sim.state()(outcome ? (Eigen::Index{1} << 21) + 1 : 0)), 1.0, 1e-12);
}

} // namespace
