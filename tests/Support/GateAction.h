#pragma once

// The true action of a gate as a dense operator, applied to the rows of a matrix
// (a state vector, or the columns of a unitary under construction). Independent of
// the simulator's kernels: the only library code used is the gate's own matrix.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace TestSupport {

/// `matrix` acts on `targets` (index bit j on targets[j]) where every control is 1.
struct GateAction {
    Hexlume::QMatrixXcd matrix;
    Hexlume::Qubits targets;
    Hexlume::Qubits controls;
};

/// What the gate does, dagger applied. QGate::matrix(true) orders a gate's qubits
/// ascending, which holds for every type but two: TOFFOLI's own matrix puts its
/// target on bit 0 and its controls above it, and an ORACLE's stored matrix puts
/// its first listed qubit on bit 0; both are taken in their own order here.
/// BARRIER, ECHO and IDLE do nothing.
inline GateAction gate_action(const Hexlume::QGate &gate)
{
    using namespace Hexlume;
    const int type = gate.gate_type();
    GateAction action;
    if (type == BARRIER_GATE || type == ECHO_GATE || type == IDLE_GATE) {
        action.matrix = QMatrixXcd::Identity(1, 1);
        return action;
    }
    if (type == MEASURE_GATE) {
        ADD_FAILURE() << "a measurement has no unitary";
        action.matrix = QMatrixXcd::Identity(1, 1);
        return action;
    }
    action.controls = gate.control_qubits();
    const Qubits targets = gate.qubits();
    if (type == TOFFOLI_GATE) {
        action.matrix = gate.matrix_not_expanded();
        action.targets = {targets[2], targets[1], targets[0]};
    } else if (type == ORACLE_GATE) {
        action.matrix = gate.matrix_not_expanded();
        action.targets = targets;
    } else {
        action.matrix = gate.matrix_expanded();
        action.targets = targets;
        std::sort(action.targets.begin(), action.targets.end());
    }
    if (gate.is_dagger())
        action.matrix = action.matrix.adjoint().eval();
    return action;
}

/// Applies the action to every column of the column-major `data` (rows x cols),
/// whose rows are indexed by the basis states of log2(rows) qubits (qubit q on
/// index bit q). Plain loops: the sanitized build runs this at -O1.
inline void apply_action(const GateAction &action, std::complex<double> *data, Eigen::Index rows, Eigen::Index cols)
{
    using Index = Eigen::Index;
    Index control_mask = 0, target_mask = 0;
    for (auto c : action.controls) {
        ASSERT_LT(Index{1} << c, rows) << "control " << c << " outside the register";
        control_mask |= Index{1} << c;
    }
    for (auto t : action.targets) {
        ASSERT_LT(Index{1} << t, rows) << "target " << t << " outside the register";
        ASSERT_EQ(target_mask & (Index{1} << t), 0) << "target " << t << " named twice";
        target_mask |= Index{1} << t;
    }
    ASSERT_EQ(control_mask & target_mask, 0) << "a qubit is both control and target";
    const Index sub = Index{1} << action.targets.size();
    ASSERT_EQ(action.matrix.rows(), sub);
    ASSERT_EQ(action.matrix.cols(), sub);

    // Offsets of the 2^k rows one group mixes, and the first row of every group: the
    // rows with the target bits clear and the control bits set, found by spreading a
    // counter over the other bit positions.
    std::vector<Index> offset(static_cast<std::size_t>(sub), 0);
    for (Index j = 0; j < sub; ++j)
        for (std::size_t b = 0; b < action.targets.size(); ++b)
            if ((j >> b) & 1)
                offset[static_cast<std::size_t>(j)] |= Index{1} << action.targets[b];
    std::vector<int> fixed;
    for (Index b = 0; (Index{1} << b) < rows; ++b)
        if (((control_mask | target_mask) >> b) & 1)
            fixed.push_back(static_cast<int>(b));
    std::vector<Index> bases(static_cast<std::size_t>(rows >> fixed.size()));
    for (std::size_t i = 0; i < bases.size(); ++i) {
        Index base = static_cast<Index>(i);
        for (int b : fixed) {
            const Index low = base & ((Index{1} << b) - 1);
            base = low | ((base ^ low) << 1);
        }
        bases[i] = base | control_mask;
    }
    std::vector<std::complex<double>> m(static_cast<std::size_t>(sub * sub));
    for (Index r = 0; r < sub; ++r)
        for (Index j = 0; j < sub; ++j)
            m[static_cast<std::size_t>(r * sub + j)] = action.matrix(r, j);

    const std::size_t n = static_cast<std::size_t>(sub);
    std::vector<std::complex<double>> in(n);
    for (Index col = 0; col < cols; ++col) {
        std::complex<double> *column = data + col * rows;
        for (Index base : bases) {
            for (std::size_t j = 0; j < n; ++j)
                in[j] = column[base + offset[j]];
            for (std::size_t r = 0; r < n; ++r) {
                std::complex<double> sum = 0;
                for (std::size_t j = 0; j < n; ++j)
                    sum += m[r * n + j] * in[j];
                column[base + offset[r]] = sum;
            }
        }
    }
}

inline void apply_action(const GateAction &action, Hexlume::QMatrixXcd &states)
{
    apply_action(action, states.data(), states.rows(), states.cols());
}

inline void apply_action(const GateAction &action, Eigen::VectorXcd &state)
{
    apply_action(action, state.data(), state.rows(), 1);
}

/// The unitary of a gate list on `qubits_num` qubits (qubit q on index bit q), the
/// first gate applied first. The cost grows as 4^n per gate: meant for up to 10 qubits.
inline Hexlume::QMatrixXcd dense_unitary(const std::vector<Hexlume::QGate> &gates, Hexlume::qsize_t qubits_num)
{
    Hexlume::QMatrixXcd u = Hexlume::QMatrixXcd::Identity(Eigen::Index{1} << qubits_num, Eigen::Index{1} << qubits_num);
    for (const auto &gate : gates)
        apply_action(gate_action(gate), u);
    return u;
}

/// The unitary of a circuit's flattened gates, its dagger and control marks applied.
inline Hexlume::QMatrixXcd dense_unitary(const Hexlume::QCircuit &circuit, Hexlume::qsize_t qubits_num)
{
    return dense_unitary(circuit.gate_operations(false), qubits_num);
}

} // namespace TestSupport
