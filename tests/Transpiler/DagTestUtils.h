#pragma once

// Shared by the graph tests: random programs with measurements and barriers, the
// edges a graph should have computed directly from its gate list, and a
// position-based picture of a graph's edges that survives renumbering.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/RandomGates.h"
#include "Transpiler/DAGQCircuit.h"

namespace Hexlume::dag_test {

inline QGate measure(qsize_t qubit, qsize_t bit) { return QGate(MEASURE_GATE, {qubit}, {static_cast<double>(bit)}); }
inline QGate barrier(const Qubits &qubits) { return QGate(BARRIER_GATE, qubits, {}); }

/// `count` operations on qubits 0 .. n-1: mostly one- and two-qubit gates (some of
/// them controlled), with measurements and barriers on random subsets when
/// `with_barriers`.
inline std::vector<QGate> random_program(std::mt19937_64 &rng, qsize_t n, std::size_t count, bool with_barriers)
{
    Qubits all(n);
    for (qsize_t q = 0; q < n; ++q)
        all[q] = q;
    auto pick = [&rng](std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng); };
    std::vector<QGate> gates;
    std::size_t bit = 0;
    while (gates.size() < count) {
        const std::size_t kind = with_barriers ? pick(12) : 0;
        if (kind == 10) {
            gates.push_back(measure(pick(n), bit++));
        } else if (kind == 11) {
            Qubits subset = all;
            std::shuffle(subset.begin(), subset.end(), rng);
            subset.resize(1 + pick(n));
            gates.push_back(pick(4) == 0 ? QGate(ECHO_GATE + static_cast<int>(pick(2)), {subset[0]}, {})
                                         : barrier(subset));
        } else {
            QGate gate = TestSupport::random_gate(rng, all, 2, 1);
            if (gate.all_qubits_num() <= 2)
                gates.push_back(gate);
        }
    }
    return gates;
}

/// A graph of the gates with its edges built.
inline DAGQCircuit graph_of(const std::vector<QGate> &gates)
{
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    dag.build();
    return dag;
}

/// For every position, the positions of its predecessors in edge order, and of its
/// successors in edge order.
struct EdgePicture {
    std::vector<std::vector<int>> predecessors;
    std::vector<std::vector<int>> successors;
    std::vector<std::string> gates;
    bool operator==(const EdgePicture &o) const
    {
        return predecessors == o.predecessors && successors == o.successors && gates == o.gates;
    }
};

inline std::string to_string(const std::vector<std::vector<int>> &lists)
{
    std::string text;
    for (std::size_t i = 0; i < lists.size(); ++i) {
        text += std::to_string(i) + ":{";
        for (std::size_t j = 0; j < lists[i].size(); ++j)
            text += (j ? "," : "") + std::to_string(lists[i][j]);
        text += "} ";
    }
    return text;
}

inline std::ostream &operator<<(std::ostream &os, const EdgePicture &p)
{
    os << "gates ";
    for (const auto &g : p.gates)
        os << g << " ";
    return os << "preds " << to_string(p.predecessors) << "succs " << to_string(p.successors);
}

/// The graph's edges by list position; also checks that every edge is stored on
/// both ends and that the index points at the listed vertices.
inline EdgePicture picture(const DAGQCircuit &dag)
{
    std::vector<const DagVertex *> order;
    for (const DagVertex &v : dag.vertices())
        order.push_back(&v);
    auto position = [&order](const DagVertex *v) {
        auto it = std::find(order.begin(), order.end(), v);
        EXPECT_NE(it, order.end()) << "edge to a vertex outside the list";
        return static_cast<int>(it - order.begin());
    };
    EdgePicture p;
    for (const DagVertex *v : order) {
        EXPECT_LT(v->id, dag.vertex_index.size());
        if (v->id < dag.vertex_index.size()) {
            EXPECT_EQ(dag.vertex_index[v->id], v) << "index entry of id " << v->id;
        }
        std::vector<int> preds, succs;
        for (const DagVertex *x : v->predecessors) {
            preds.push_back(position(x));
            EXPECT_EQ(std::count(x->successors.begin(), x->successors.end(), v), 1);
        }
        for (const DagVertex *x : v->successors) {
            succs.push_back(position(x));
            EXPECT_EQ(std::count(x->predecessors.begin(), x->predecessors.end(), v), 1);
        }
        p.predecessors.push_back(preds);
        p.successors.push_back(succs);
        p.gates.push_back(circuit_test::describe(v->gate));
    }
    return p;
}

/// The predecessors a gate list must have: for each operation and each of its
/// qubits, the nearest earlier operation on that qubit, each named once (sorted).
inline std::vector<std::vector<int>> expected_predecessors(const std::vector<QGate> &gates)
{
    std::vector<std::vector<int>> result;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        std::vector<int> preds;
        for (qsize_t q : gates[i].all_qubits()) {
            for (std::size_t j = i; j-- > 0;) {
                const Qubits other = gates[j].all_qubits();
                if (std::find(other.begin(), other.end(), q) != other.end()) {
                    preds.push_back(static_cast<int>(j));
                    break;
                }
            }
        }
        std::sort(preds.begin(), preds.end());
        preds.erase(std::unique(preds.begin(), preds.end()), preds.end());
        result.push_back(preds);
    }
    return result;
}

} // namespace Hexlume::dag_test
