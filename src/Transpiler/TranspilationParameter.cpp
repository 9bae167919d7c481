/*
 * Gathers one transpilation's settings (the chip's coupling edges, six method names, an
 * optimization level and basic gate type codes) into a single parameter object that passes read.
 */
#include "Transpiler/TranspilationParameter.h"

#include <stdexcept>

namespace Hexlume {

TranspilationParameter::TranspilationParameter(std::vector<std::vector<int>> chip_topology, std::string method_0,
                                               std::string method_1, std::string method_2, std::string method_3,
                                               std::string method_4, std::string method_5, int level,
                                               std::vector<int> basic_gates)
    : topology(std::move(chip_topology)),
      method_names{std::move(method_0), std::move(method_1), std::move(method_2),
                   std::move(method_3), std::move(method_4), std::move(method_5)},
      optimization_level(level),
      basic_gate_types(std::move(basic_gates))
{
    // Any edge in the topology makes construction throw, so only a parameter with an empty
    // topology can be built.
    if (!topology.edges.empty())
        throw std::runtime_error("TranspilationParameter: chip topologies are not available yet.");
}

} // namespace Hexlume
