#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// A chip's coupling graph of physical qubits. Only the edges and the qubit set
/// are filled on construction; the derived tables stay empty until computed.
struct TopologyGraph {
    /// Stands for "no path" in `distances`.
    static constexpr int kUnreachable = 2147483647;

    /// Takes the edges as given; every edge needs two non-negative qubit numbers
    /// (further entries are kept but play no part).
    explicit TopologyGraph(std::vector<std::vector<int>> chip_edges = {});

    /// Fills `distances` with hop counts between every two qubits.
    void compute_distances();
    /// Fills `adjacency` from the edges, in edge order.
    void build_adjacency();
    /// Fills `main_component` with the first largest component; needs `adjacency`.
    void connected_components();
    /// Appends `qubit` and every unvisited qubit reachable from it to `component`,
    /// in depth-first order (neighbours in adjacency order), marking them visited.
    void visit_component(int qubit, std::vector<qsize_t> &component, std::vector<bool> &visited) const;

    /// Entry q: the qubits joined to q, in edge order, both directions.
    std::vector<std::vector<int>> adjacency;
    /// Every qubit named as the first or second entry of an edge.
    std::set<int> qubits;
    /// The coupling edges exactly as passed in.
    std::vector<std::vector<int>> edges;
    /// Least number of edges between two qubits; the largest int where none connects them.
    std::vector<std::vector<int>> distances;
    /// The qubits of the largest connected component.
    std::vector<qsize_t> main_component;
    /// Clock reading (100 ns units) at which the current layout search started.
    std::int64_t search_start = 0;

private:
    /// Number of slots of the tables: largest qubit + 1 (0 without edges).
    std::size_t slot_count() const;
};

} // namespace Hexlume
