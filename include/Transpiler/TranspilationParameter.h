#pragma once

#include <array>
#include <string>
#include <vector>

#include "Transpiler/TopologyGraph.h"

namespace Hexlume {

/// The settings every pass receives with the graph it works on.
struct TranspilationParameter {
    /// Refuses a non-empty edge list: routing onto chip topologies is not built yet,
    /// and the simulator never passes one.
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
