#include "Transpiler/TopologyGraph.h"

#include <fmt/format.h>
#include <stdexcept>

namespace Hexlume {

TopologyGraph::TopologyGraph(std::vector<std::vector<int>> chip_edges) : edges(std::move(chip_edges))
{
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto &edge = edges[i];
        // Qubit numbers index the graph's tables: a short edge or a negative number
        // would be read past its end or index before the tables.
        if (edge.size() < 2 || edge[0] < 0 || edge[1] < 0)
            throw std::runtime_error(
                fmt::format("TopologyGraph: edge {} needs two non-negative qubit numbers.", i));
        qubits.insert(edge[0]);
        qubits.insert(edge[1]);
    }
}

} // namespace Hexlume
