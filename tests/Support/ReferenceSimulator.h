#pragma once

// A plain state-vector simulator for checking transpiled programs and other
// backends: every gate is applied through its dense matrix (GateAction.h), never
// through the library's kernels. Up to 22 qubits; measurements draw from a
// generator seeded by the caller, so a run is reproducible.

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <variant>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QProg.h"
#include "Support/GateAction.h"

namespace TestSupport {

class ReferenceSimulator {
public:
    static constexpr Hexlume::qsize_t kMaxQubits = 22;

    /// |0...0> on `qubits_num` qubits.
    ReferenceSimulator(Hexlume::qsize_t qubits_num, std::uint64_t seed) : m_qubits(qubits_num), m_rng(seed)
    {
        EXPECT_LE(qubits_num, kMaxQubits);
        m_state = Eigen::VectorXcd::Zero(Eigen::Index{1} << std::min(qubits_num, kMaxQubits));
        m_state(0) = 1;
    }

    Hexlume::qsize_t qubits_num() const { return m_qubits; }
    const Eigen::VectorXcd &state() const { return m_state; }
    void set_state(const Eigen::VectorXcd &state)
    {
        ASSERT_EQ(state.size(), m_state.size());
        m_state = state;
    }

    /// A gate; a Measure gate (type 54) measures its target into the classical bit
    /// named by its first parameter.
    void apply(const Hexlume::QGate &gate)
    {
        if (gate.gate_type() == Hexlume::MEASURE_GATE) {
            const auto bit = static_cast<std::uint64_t>(gate.parameter_ref().at(0));
            m_cbits[bit] = measure(gate.target_ref().at(0));
            return;
        }
        apply_action(gate_action(gate), m_state);
    }

    void apply(const std::vector<Hexlume::QGate> &gates)
    {
        for (const auto &gate : gates)
            apply(gate);
    }

    /// Gates, circuits, measurements and nested programs, in order. Kraus channels
    /// are not simulated here.
    void run(const Hexlume::QProg &prog)
    {
        using Hexlume::QProgNode;
        for (const QProgNode &node : prog.flat_operations()) {
            switch (node.index()) {
            case QProgNode::GATE: apply(std::get<QProgNode::GATE>(node)); break;
            case QProgNode::MEASURE: {
                const auto &m = std::get<QProgNode::MEASURE>(node);
                m_cbits[m.cbit().index] = measure(m.qubit());
                break;
            }
            default: ADD_FAILURE() << "node kind " << node.index() << " is not simulated"; break;
            }
        }
    }

    /// Probability that `qubit` reads 1.
    double probability_one(Hexlume::qsize_t qubit) const
    {
        double p = 0;
        for (Eigen::Index i = 0; i < m_state.size(); ++i)
            if ((i >> qubit) & 1)
                p += std::norm(m_state(i));
        return p;
    }

    /// Measures one qubit: draws the outcome, collapses and renormalises the state.
    int measure(Hexlume::qsize_t qubit)
    {
        EXPECT_LT(qubit, m_qubits);
        const double p1 = probability_one(qubit);
        const int outcome = std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < p1 ? 1 : 0;
        const double norm = std::sqrt(outcome ? p1 : 1 - p1);
        for (Eigen::Index i = 0; i < m_state.size(); ++i) {
            if (static_cast<int>((i >> qubit) & 1) == outcome)
                m_state(i) /= norm;
            else
                m_state(i) = 0;
        }
        return outcome;
    }

    /// Classical bit -> the value last measured into it.
    const std::map<std::uint64_t, int> &cbits() const { return m_cbits; }

    /// |amplitude|^2 of every basis state.
    std::vector<double> probabilities() const
    {
        std::vector<double> p(static_cast<std::size_t>(m_state.size()));
        for (Eigen::Index i = 0; i < m_state.size(); ++i)
            p[static_cast<std::size_t>(i)] = std::norm(m_state(i));
        return p;
    }

private:
    Hexlume::qsize_t m_qubits;
    std::mt19937_64 m_rng;
    Eigen::VectorXcd m_state;
    std::map<std::uint64_t, int> m_cbits;
};

} // namespace TestSupport
