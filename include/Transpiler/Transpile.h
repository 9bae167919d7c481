#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DefaultTranspilationPasses.h"

namespace Hexlume {

/// Runs the passes over the program's graph and returns the program they leave.
/// Measurements come back as measure nodes in their graph positions; Kraus nodes
/// are dropped. A non-empty `chip_topology` (edges of physical qubits) lets the
/// layout and routing passes place the program on the chip and insert SWAPs;
/// empty, the routing pass is skipped and the run only expands and optimises
/// (the simulator's road for wide programs). A non-empty `init_mapping` (logical
/// to physical qubit) is checked against the program and the topology and fixes
/// the starting layout. Non-empty `basic_gates` translate the result into those
/// gates (names of the gate-name map); empty, the graph is returned as it stands.
/// Throws std::runtime_error for an unknown basic gate name, a bad mapping, and
/// whatever a pass or the translation throws.
/// Transpilations must not overlap: the driver writes the routing pass's flag.
QProg transpile(const TranspilationPassList &passes, const QProg &prog,
                const std::vector<std::vector<int>> &chip_topology, const std::unordered_map<int, int> &init_mapping,
                int optimization_level, const std::vector<std::string> &basic_gates);

/// Calls `run` of every pass, in list order, with one parameter built from the arguments.
void run_passes(const TranspilationPassList &passes, DAGQCircuit &dag, std::vector<std::vector<int>> edges,
                std::string method_0, std::string method_1, std::string method_2, std::string method_3,
                std::string method_4, std::string method_5, int optimization_level, std::vector<int> basic_gate_types);

} // namespace Hexlume
