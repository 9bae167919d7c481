#pragma once

#include <array>
#include <string>
#include <vector>

#include "Transpiler/TopologyGraph.h"

namespace Hexlume {

/// The settings every pass receives with the graph it works on.
struct TranspilationParameter {
    /// For a non-empty edge list, computes the topology's distances, adjacency and
    /// main component; an empty list (no chip) costs nothing.
    TranspilationParameter(std::vector<std::vector<int>> chip_topology, std::string method_0, std::string method_1,
                           std::string method_2, std::string method_3, std::string method_4, std::string method_5,
                           int level, std::vector<int> basic_gates);

    TopologyGraph topology;
    /// The third is the routing heuristic; the others are carried along.
    std::array<std::string, 6> method_names;
    int optimization_level = 0;
    /// Gate types the output is translated into; empty means no translation.
    std::vector<int> basic_gate_types;
};

} // namespace Hexlume
