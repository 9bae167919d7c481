#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DefaultTranspilationPasses.h"

namespace Hexlume {

/// Runs the passes over the program's graph and returns the program they leave.
/// Measurements come back as measure nodes in their graph positions; Kraus nodes
/// are dropped. Empty `chip_topology`, `init_mapping` and `basic_gates` mean no
/// topology, no initial mapping and no translation; only that road is available
/// yet, and a call that needs another throws std::runtime_error saying so.
/// Transpilations must not overlap: the driver writes the routing pass's flag.
QProg transpile(const TranspilationPassList &passes, const QProg &prog,
                const std::vector<std::vector<int>> &chip_topology, const std::unordered_map<int, int> &init_mapping,
                int optimization_level, const std::vector<std::string> &basic_gates);

/// Calls `run` of every pass, in list order, with one parameter built from the arguments.
void run_passes(const TranspilationPassList &passes, DAGQCircuit &dag, std::vector<std::vector<int>> edges,
                std::string method_0, std::string method_1, std::string method_2, std::string method_3,
                std::string method_4, std::string method_5, int optimization_level, std::vector<int> basic_gate_types);

} // namespace Hexlume
