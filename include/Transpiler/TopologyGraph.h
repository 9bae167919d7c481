#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "Core/QuantumCircuit/QMatrix.h"

namespace Hexlume {

/// A chip's coupling graph of physical qubits. Only the edges and the qubit set
/// are filled on construction; the derived tables stay empty until computed.
struct TopologyGraph {
    /// Takes the edges as given; every edge needs two non-negative qubit numbers
    /// (further entries are kept but play no part).
    explicit TopologyGraph(std::vector<std::vector<int>> chip_edges = {});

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
};

} // namespace Hexlume
