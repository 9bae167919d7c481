/*
 * Runs a list of passes over a program's DAG and, when basic gates are named, translates the
 * result into them. The DAG is built under chip synthesis precision and given an optional initial
 * mapping, and routing is switched off when there is no topology. run_passes then packs the
 * settings into one TranspilationParameter and runs each pass in list order on the same graph.
 */
#include "Transpiler/Transpile.h"

#include <algorithm>
#include <stdexcept>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/Cancellation.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/RoutingPass.h"
#include "Transpiler/RoutingTrials.h"
#include "Transpiler/TranspilationParameter.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

void run_passes(const TranspilationPassList &passes, DAGQCircuit &dag, std::vector<std::vector<int>> edges,
                std::string method_0, std::string method_1, std::string method_2, std::string method_3,
                std::string method_4, std::string method_5, int optimization_level, std::vector<int> basic_gate_types)
{
    // Built once per run and shared by every pass; if its constructor throws, no pass has run.
    const TranspilationParameter param(std::move(edges), std::move(method_0), std::move(method_1),
                                       std::move(method_2), std::move(method_3), std::move(method_4),
                                       std::move(method_5), optimization_level, std::move(basic_gate_types));
    for (TranspilationPass *pass : passes)
        pass->run(dag, param);
}

QProg transpile(const TranspilationPassList &passes, const QProg &prog,
                const std::vector<std::vector<int>> &chip_topology, const std::unordered_map<int, int> &init_mapping,
                int optimization_level, const std::vector<std::string> &basic_gates)
{
    std::vector<int> basic_gate_types;
    basic_gate_types.reserve(basic_gates.size());
    for (const std::string &name : basic_gates) {
        // An unknown name throws before any graph is built; the codes keep the order of the names.
        const auto found = gate_name_to_type.find(name);
        if (found == gate_name_to_type.end())
            throw std::runtime_error(name + " not supported by the basic_gates");
        basic_gate_types.push_back(found->second);
    }

    // A chip's tolerances, unless the caller (the simulator's preparation) asked for exactness.
    const SynthesisPrecisionScope precision(precision_unless_chosen(SynthesisPrecision::chip));
    // Declared outside the try so that the catch can hand the graph to background release.
    DAGQCircuit dag;
    try {
        dag.build_from_prog(prog, false);

        // An empty mapping is neither checked nor applied, so the DAG keeps its own placement.
        if (!init_mapping.empty()) {
            check_initial_mapping(prog.qubits(), chip_topology, init_mapping);
            dag.set_qubit_mapping(init_mapping);
        }

        // The flag is set either way: skip with no topology, run with one.
        for (TranspilationPass *pass : passes)
            if (auto *routing = dynamic_cast<RoutingPass *>(pass))
                routing->set_skip(chip_topology.empty());

        // Only the third method slot varies: levels 0 and 1 keep default, and any other level,
        // negative ones too, selects decay.
        const bool decay = optimization_level != 0 && optimization_level != 1;
        run_passes(passes, dag, chip_topology, "default", "default", decay ? "decay" : "default", "default",
                   "default", "default", optimization_level, basic_gate_types);
        if (basic_gate_types.empty())
            return dag.to_prog();
    } catch (const OperationCancelled &) {
        // A stopped run does not wait for the graph of a large program to be freed.
        release_in_background(dag);
        // Only cancellation is caught here; other exceptions leave dag to its destructor.
        throw;
    }

    // Only a call with basic gates builds the translation rules: the simulator's
    // road never pays for them.
    BasicTranslationPass translation("default", 1);
    // Translation runs outside the try, so a cancellation during it gets no background release.
    std::vector<QGate> gates = dag.gates();
    GateTypeSet present;
    qsize_t max_qubit = 0;
    qsize_t wide_gates = 0;
    // Each gate is normalized before it is read, so present, wide_gates and max_qubit describe the
    // normalized list; wide_gates counts types numbered CU_GATE or higher.
    for (QGate &gate : gates) {
        BasicTranslationPass::normalize_controlled_gate(gate);
        present.insert(gate.gate_type());
        if (gate.gate_type() >= CU_GATE)
            ++wide_gates;
        for (qsize_t q : gate.all_qubits())
            max_qubit = std::max(max_qubit, q);
    }
    QProg result;
    translation.translate_gate_list(gates, result, present, max_qubit, wide_gates, optimization_level,
                                    basic_gate_types);
    return result;
}

} // namespace Hexlume
