#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/SwapInsertion.h"
#include "Transpiler/TranspilationParameter.h"

namespace Hexlume {

/// What every routing run of one circuit reads: the gates both ways round, their
/// qubit lists and dependency lists, and the qubits involved. Prepared once and
/// shared read-only by the trials.
struct RoutingData {
    std::vector<QGate> gates;
    std::vector<QGate> reversed_gates;
    std::vector<std::vector<qsize_t>> gate_qubits;
    std::vector<std::vector<qsize_t>> reversed_gate_qubits;
    /// The distinct qubits of all gates, ascending.
    std::vector<qsize_t> circuit_qubits;
    /// The chip's qubits that no gate uses, ascending; the names of ancilla positions.
    std::vector<qsize_t> spare_qubits;
    /// Indices of the one-qubit gates of the forward list.
    std::set<qsize_t> single_qubit_gates;
    DependencyLists dependencies;
    DependencyLists reversed_dependencies;
    /// The routing heuristic: the third method name.
    std::string heuristic;
};

/// Number of racing trials.
constexpr int kRoutingTrials = 2;

/// Makes the graph fit the parameter's chip topology: relabels every gate when a
/// layout search found a placement, routes once from a given mapping, and otherwise
/// races two routing trials. Afterwards the graph holds the routed gates without
/// edges and its mapping the final placement. On error the graph is unchanged.
void route_circuit(DAGQCircuit &dag, const TranspilationParameter &param);

/// Checks the gates (one or two qubits, BARRIERs aside) and the qubit count against
/// the topology's largest component, then prepares the shared routing data.
RoutingData prepare_routing_data(const std::vector<QGate> &gates, const TopologyGraph &topology,
                                 const std::string &heuristic);

/// Trial t's starting placement: the circuit qubits in ascending order (t = 0) or
/// descending order (t = 1) onto the main component's qubits in order.
QubitMapping initial_trial_mapping(const RoutingData &data, const TopologyGraph &topology, int trial);

/// One trial without a race: forward and backward dry runs refine `mapping`, then
/// the final run routes from it. `mapping` ends as the final placement.
DAGQCircuit run_single_trial(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping);

/// Races the trials from their initial mappings; the first to finish its final run
/// wins and stops the other. Returns the winner's graph and stores its final
/// placement in `mapping`. Both threads are joined on every way out; when no trial
/// finishes, the first error raised in a trial is rethrown here.
DAGQCircuit race_routing_trials(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping);

/// Called at the start of each trial thread with its index, and before each thread
/// is started; a test can make either throw. Both are empty in normal use.
struct RoutingTrialHooks {
    std::function<void(int)> on_trial_start;
    std::function<void(int)> before_thread_start;
};

/// Installs hooks while alive. Not for use while a race runs.
class ScopedRoutingTrialHooks {
public:
    explicit ScopedRoutingTrialHooks(RoutingTrialHooks hooks);
    ~ScopedRoutingTrialHooks();
    ScopedRoutingTrialHooks(const ScopedRoutingTrialHooks &) = delete;
    ScopedRoutingTrialHooks &operator=(const ScopedRoutingTrialHooks &) = delete;

private:
    RoutingTrialHooks m_previous;
};

/// The driver's checks of a caller's initial mapping (logical -> physical) against
/// the program's qubits and the chip's edges: one entry per program qubit, every
/// physical qubit a qubit of the chip's graph, every logical qubit one of the
/// program's, and no physical qubit given twice. Edges are checked as the chip
/// graph checks them.
void check_initial_mapping(const Qubits &prog_qubits, const std::vector<std::vector<int>> &chip_topology,
                           const QubitMapping &init_mapping);

} // namespace Hexlume
