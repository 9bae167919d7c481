#pragma once

// Shared by the layout and routing tests: small coupling maps, random circuits on
// logical qubits 0 .. n-1, and the checks every routed circuit must pass (coupled
// two-qubit gates; the same final state once qubits are moved by the mappings).

#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Support/RandomGates.h"
#include "Support/ReferenceSimulator.h"
#include "Transpiler/DAGQCircuit.h"

namespace Hexlume::routing_test {

using Edges = std::vector<std::vector<int>>;

inline Edges line_edges(int n)
{
    Edges edges;
    for (int i = 0; i + 1 < n; ++i)
        edges.push_back({i, i + 1});
    return edges;
}

inline Edges ring_edges(int n)
{
    Edges edges = line_edges(n);
    edges.push_back({n - 1, 0});
    return edges;
}

inline Edges grid_edges(int rows, int cols)
{
    Edges edges;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int q = r * cols + c;
            if (c + 1 < cols)
                edges.push_back({q, q + 1});
            if (r + 1 < rows)
                edges.push_back({q, q + cols});
        }
    return edges;
}

/// Rows of `cols` qubits in a line, neighbouring rows joined through one bridge
/// qubit every fourth column (columns 0, 4, ... below even rows, 2, 6, ... below
/// odd ones): degree at most 3, hexagons with their edges subdivided.
inline Edges heavy_hex_like_edges(int rows, int cols)
{
    Edges edges;
    auto row_qubit = [cols](int r, int c) { return r * cols + c; };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c + 1 < cols; ++c)
            edges.push_back({row_qubit(r, c), row_qubit(r, c + 1)});
    int next = rows * cols;
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = r % 2 == 0 ? 0 : 2; c < cols; c += 4) {
            edges.push_back({row_qubit(r, c), next});
            edges.push_back({next, row_qubit(r + 1, c)});
            ++next;
        }
    return edges;
}

struct NamedCoupling {
    std::string name;
    Edges edges;
};

/// The couplings of the property tests, none above 16 qubits.
inline std::vector<NamedCoupling> small_couplings()
{
    return {{"line12", line_edges(12)},
            {"ring12", ring_edges(12)},
            {"grid3x4", grid_edges(3, 4)},
            {"heavyhex16", heavy_hex_like_edges(2, 7)}};
}

/// `count` random one- and two-qubit gates (some controlled) on qubits 0 .. n-1,
/// opened by one random one-qubit gate per qubit so that every qubit is used, with
/// a BARRIER now and then.
inline std::vector<QGate> random_circuit(std::mt19937_64 &rng, qsize_t n, std::size_t count)
{
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    std::vector<QGate> gates;
    for (qsize_t q = 0; q < n; ++q)
        gates.push_back(TestSupport::random_gate(rng, {q}, 1));
    std::uniform_int_distribution<int> barrier(0, 15);
    while (gates.size() < count + n) {
        if (barrier(rng) == 0) {
            gates.push_back(QGate(BARRIER_GATE, {all[0], all[n - 1]}, {}));
            continue;
        }
        QGate gate = TestSupport::random_gate(rng, all, 2, 1);
        if (gate.all_qubits_num() <= 2)
            gates.push_back(gate);
    }
    return gates;
}

inline bool coupled(const Edges &edges, qsize_t a, qsize_t b)
{
    for (const auto &edge : edges)
        if ((static_cast<qsize_t>(edge[0]) == a && static_cast<qsize_t>(edge[1]) == b) ||
            (static_cast<qsize_t>(edge[0]) == b && static_cast<qsize_t>(edge[1]) == a))
            return true;
    return false;
}

/// Every gate on at most two qubits, every two-qubit gate on a chip edge, no BARRIER.
inline void expect_coupled(const std::vector<QGate> &routed, const Edges &edges)
{
    for (const QGate &gate : routed) {
        EXPECT_NE(gate.gate_type(), BARRIER_GATE);
        ASSERT_LE(gate.all_qubits_num(), 2u);
        if (gate.all_qubits_num() == 2) {
            const Qubits q = gate.all_qubits();
            EXPECT_TRUE(coupled(edges, q[0], q[1])) << gate.name() << " on " << q[0] << "," << q[1];
        }
    }
}

/// The logical state moved onto physical qubits: logical q (q < logical qubits)
/// sits on mapping[q]; every other physical qubit is |0>.
inline Eigen::VectorXcd place_state(const Eigen::VectorXcd &logical, qsize_t logical_qubits,
                                    const std::unordered_map<int, int> &mapping, qsize_t physical_qubits)
{
    Eigen::VectorXcd placed = Eigen::VectorXcd::Zero(Eigen::Index{1} << physical_qubits);
    for (Eigen::Index i = 0; i < logical.size(); ++i) {
        if (logical(i) == 0.0)
            continue; // a zero amplitude needs no placement (|0...0> needs none at all)
        Eigen::Index j = 0;
        for (qsize_t q = 0; q < logical_qubits; ++q)
            if ((i >> q) & 1)
                j |= Eigen::Index{1} << mapping.at(static_cast<int>(q));
        placed(j) = logical(i);
    }
    return placed;
}

/// Runs the original circuit from `start` on the logical qubits and the routed one
/// from `start` placed by `initial`; the results agree once the logical result is
/// placed by `final_mapping`.
inline void expect_same_state(const std::vector<QGate> &original, qsize_t logical_qubits,
                              const std::vector<QGate> &routed, qsize_t physical_qubits,
                              const std::unordered_map<int, int> &initial,
                              const std::unordered_map<int, int> &final_mapping, const Eigen::VectorXcd &start)
{
    TestSupport::ReferenceSimulator logical(logical_qubits, 1);
    logical.set_state(start);
    logical.apply(original);
    TestSupport::ReferenceSimulator physical(physical_qubits, 1);
    physical.set_state(place_state(start, logical_qubits, initial, physical_qubits));
    physical.apply(routed);
    const Eigen::VectorXcd expected = place_state(logical.state(), logical_qubits, final_mapping, physical_qubits);
    EXPECT_LT((physical.state() - expected).norm(), 1e-10);
}

inline Eigen::VectorXcd random_state(std::mt19937_64 &rng, qsize_t qubits)
{
    std::normal_distribution<double> normal;
    Eigen::VectorXcd state(Eigen::Index{1} << qubits);
    for (Eigen::Index i = 0; i < state.size(); ++i)
        state(i) = {normal(rng), normal(rng)};
    return state.normalized();
}

inline Eigen::VectorXcd zero_state(qsize_t qubits)
{
    Eigen::VectorXcd state = Eigen::VectorXcd::Zero(Eigen::Index{1} << qubits);
    state(0) = 1;
    return state;
}

/// (type, all qubits) of every gate, for comparing gate lists.
inline std::vector<std::pair<int, Qubits>> shape(const std::vector<QGate> &gates)
{
    std::vector<std::pair<int, Qubits>> out;
    for (const QGate &gate : gates)
        out.emplace_back(gate.gate_type(), gate.all_qubits());
    return out;
}

} // namespace Hexlume::routing_test
