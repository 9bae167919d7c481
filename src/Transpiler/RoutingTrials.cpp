/*
 * Prepares the per-gate tables that SWAP routing reads, then picks how a DAG is routed. A found
 * layout is only relabelled, a given mapping gets one forward run, and with no mapping several
 * trials race on their own threads. Each trial refines its start placement with a forward and a
 * backward dry run before its real forward run. The first trial to finish publishes its circuit
 * through a promise in RaceState and raises the other trials' stop flags.
 */
#include "Transpiler/RoutingTrials.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace Hexlume {

namespace {

RoutingTrialHooks &trial_hooks()
{
    // Never destroyed: a call still running at exit goes on reading it.
    static RoutingTrialHooks &hooks = *new RoutingTrialHooks;
    return hooks;
}

/// What the racing trials share: their placements, the flags through which the
/// winner stops the others, the winner's result and the first failure.
struct RaceState {
    std::array<QubitMapping, kRoutingTrials> mappings;
    // Per-trial stop flag read by route_with_swaps on each step; only the winner or a failed
    // thread start raises them.
    std::array<std::atomic<bool>, kRoutingTrials> stop{};
    // Set by exchange by the first trial to finish its real run, so at most one trial calls
    // set_value on the promise, which would throw if called twice.
    std::atomic<bool> finished{false};
    std::promise<std::pair<DAGQCircuit, int>> winner;
    std::mutex error_mutex;
    std::exception_ptr first_error;
};

// Routes the gates in program order from mapping. A dry run emits nothing, but an unstopped run
// still leaves mapping at its final placement. route_with_swaps takes the dependency lists and
// single-qubit set by value, so data is only read.
DAGQCircuit forward_run(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping,
                        const std::atomic<bool> &stop, bool dry_run)
{
    return route_with_swaps(data.gates, data.gate_qubits, data.circuit_qubits, data.spare_qubits, data.dependencies,
                            data.single_qubit_gates, topology, mapping, stop, data.heuristic, dry_run);
}

// Routes the reversed gate list from the placement the forward dry run ended on; where it ends
// becomes the start of the trial's real run.
void backward_dry_run(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping,
                      const std::atomic<bool> &stop)
{
    route_with_swaps(data.reversed_gates, data.reversed_gate_qubits, data.circuit_qubits, data.spare_qubits,
                     data.reversed_dependencies, data.single_qubit_gates, topology, mapping, stop, data.heuristic,
                     true);
}

/// The body of trial thread t. Nothing may escape a thread, so a failure is kept
/// for the caller and the other trial is left to win.
void run_routing_trial(const RoutingData &data, const TopologyGraph &topology, RaceState &race, int t)
{
    try {
        if (const auto &hook = trial_hooks().on_trial_start)
            hook(t);
        QubitMapping &mapping = race.mappings[static_cast<std::size_t>(t)];
        const std::atomic<bool> &stop = race.stop[static_cast<std::size_t>(t)];
        // finished is checked between phases, so a trial that has lost stops at the next boundary.
        // Inside a run the stop flag ends route_with_swaps early, and that half-routed result is
        // dropped because the winner sets finished before it raises any stop flag.
        if (!race.finished.load()) {
            forward_run(data, topology, mapping, stop, true);
            if (race.finished.load())
                return;
            backward_dry_run(data, topology, mapping, stop);
            if (race.finished.load())
                return;
        }
        if (race.finished.load())
            return;
        DAGQCircuit routed = forward_run(data, topology, mapping, stop, false);
        // exchange returns the old value, so only the first trial here sees false and publishes;
        // any later trial, including one cut short by its stop flag, returns and its circuit is
        // dropped.
        if (race.finished.exchange(true))
            return;
        race.winner.set_value({std::move(routed), t});
        // Raising the other flags makes their routing loops return at the next step, so join_all
        // does not wait for full runs.
        for (int u = 0; u < kRoutingTrials; ++u)
            if (u != t)
                race.stop[static_cast<std::size_t>(u)].exchange(true);
    } catch (...) {
        // Only the first error is kept; finished is not set, so another trial can still win, and
        // the error is then ignored.
        std::lock_guard<std::mutex> lock(race.error_mutex);
        if (!race.first_error)
            race.first_error = std::current_exception();
    }
}

} // namespace

ScopedRoutingTrialHooks::ScopedRoutingTrialHooks(RoutingTrialHooks hooks)
    : m_previous(std::exchange(trial_hooks(), std::move(hooks)))
{
}

ScopedRoutingTrialHooks::~ScopedRoutingTrialHooks() { trial_hooks() = std::move(m_previous); }

RoutingData prepare_routing_data(const std::vector<QGate> &gates, const TopologyGraph &topology,
                                 const std::string &heuristic)
{
    RoutingData data;
    data.heuristic = heuristic;
    std::unordered_set<qsize_t> seen;
    for (const QGate &gate : gates)
        for (qsize_t q : gate.all_qubits())
            if (seen.insert(q).second)
                data.circuit_qubits.push_back(q);
    for (int q : topology.qubits)
        if (!seen.count(static_cast<qsize_t>(q)))
            data.spare_qubits.push_back(static_cast<qsize_t>(q));
    // Only the largest connected part can hold the circuit: 5 circuit qubits against a main
    // component of 4 throws here.
    if (data.circuit_qubits.size() > topology.main_component.size())
        throw std::runtime_error(fmt::format("Your circuit contains {} qubits that exceed the topology's range {}",
                                             data.circuit_qubits.size(), topology.main_component.size()));

    data.gates = gates;
    data.reversed_gates.assign(gates.rbegin(), gates.rend());
    std::sort(data.circuit_qubits.begin(), data.circuit_qubits.end());

    TwoQubitGateList pairs;
    TwoQubitGateList reversed_pairs;
    // Fills one gate's qubit list and, for a two-qubit gate, its (qubit, qubit, index) entry. A
    // barrier gets an empty list, which keeps the lists aligned with gate indices but puts it in
    // no dependency list or single-qubit set. Any other gate shape throws.
    auto describe = [](const QGate &gate, qsize_t index, std::vector<std::vector<qsize_t>> &qubit_lists,
                       TwoQubitGateList &two_qubit_list, std::set<qsize_t> *singles) {
        if (gate.gate_type() == BARRIER_GATE) {
            qubit_lists.emplace_back();
        } else if (gate.all_qubits_num() == 2) {
            const Qubits all = gate.all_qubits();
            qubit_lists.push_back({all[0], all[1]});
            two_qubit_list.push_back({all[0], all[1], index});
        } else if (gate.all_qubits_num() == 1 && !gate.target_ref().empty()) {
            qubit_lists.push_back({gate.target_ref()[0]});
            if (singles)
                singles->insert(index);
        } else {
            throw std::runtime_error("You must send single/double quantum gates into this pass");
        }
    };
    for (qsize_t i = 0; i < gates.size(); ++i) {
        describe(data.gates[i], i, data.gate_qubits, pairs, &data.single_qubit_gates);
        describe(data.reversed_gates[i], i, data.reversed_gate_qubits, reversed_pairs, nullptr);
    }
    data.dependencies = build_gate_dependencies(pairs);
    data.reversed_dependencies = build_gate_dependencies(reversed_pairs);
    return data;
}

// Trial 1 places the sorted circuit qubits in reverse order, any other trial in ascending order,
// onto the main component as listed. Example: circuit qubits {0,2,5} and main component [3,4,7]
// give 0→3, 2→4, 5→7 for trial 0 and 5→3, 2→4, 0→7 for trial 1.
QubitMapping initial_trial_mapping(const RoutingData &data, const TopologyGraph &topology, int trial)
{
    std::vector<qsize_t> order = data.circuit_qubits;
    if (trial == 1)
        std::reverse(order.begin(), order.end());
    QubitMapping mapping;
    for (std::size_t i = 0; i < order.size() && i < topology.main_component.size(); ++i)
        mapping[static_cast<int>(order[i])] = static_cast<int>(topology.main_component[i]);
    return mapping;
}

DAGQCircuit run_single_trial(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping)
{
    const std::atomic<bool> never{false};
    forward_run(data, topology, mapping, never, true);
    backward_dry_run(data, topology, mapping, never);
    return forward_run(data, topology, mapping, never, false);
}

DAGQCircuit race_routing_trials(const RoutingData &data, const TopologyGraph &topology, QubitMapping &mapping)
{
    RaceState race;
    for (int t = 0; t < kRoutingTrials; ++t)
        race.mappings[static_cast<std::size_t>(t)] = initial_trial_mapping(data, topology, t);
    std::future<std::pair<DAGQCircuit, int>> result = race.winner.get_future();

    std::array<std::thread, kRoutingTrials> threads;
    auto join_all = [&threads] {
        for (auto &thread : threads)
            if (thread.joinable())
                thread.join();
    };
    for (int t = 0; t < kRoutingTrials; ++t) {
        try {
            if (const auto &hook = trial_hooks().before_thread_start)
                hook(t);
            threads[static_cast<std::size_t>(t)] = std::thread(run_routing_trial, std::cref(data),
                                                               std::cref(topology), std::ref(race), t);
        } catch (...) {
            // Stop whatever already runs, so that it neither publishes nor outlives the call.
            race.finished.exchange(true);
            for (auto &stop : race.stop)
                stop.exchange(true);
            join_all();
            throw;
        }
    }
    join_all();

    // After the joins the promise is set or never will be, so a zero wait decides it. Without a
    // result the first error is rethrown, or a runtime_error is raised if none was kept.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (race.first_error)
            std::rethrow_exception(race.first_error);
        throw std::runtime_error("race_routing_trials: no routing trial finished.");
    }
    auto [routed, winner] = result.get();
    // The winner's slot holds the placement its real run ended on.
    mapping = race.mappings[static_cast<std::size_t>(winner)];
    return std::move(routed);
}

// A found layout with a mapping is relabelled without SWAPs, a mapping alone is routed once from
// that placement, and no mapping starts the race. Each path stores the final mapping on the DAG.
void route_circuit(DAGQCircuit &dag, const TranspilationParameter &param)
{
    const QubitMapping given = dag.qubit_mapping;
    const TopologyGraph &topology = param.topology;
    const std::vector<QGate> gates = dag.gates();

    if (dag.layout_found && !given.empty()) {
        // Logical-to-physical table, -1 where no mapping exists; relabel_gate throws for such a
        // qubit. Example: mapping {0→4, 1→2} gives [4,2], so CNOT(0,1) becomes CNOT(4,2).
        std::vector<int> table(given.size(), -1);
        for (const auto &[logical, physical] : given) {
            if (logical < 0)
                continue;
            if (static_cast<std::size_t>(logical) >= table.size())
                table.resize(static_cast<std::size_t>(logical) + 1, -1);
            table[static_cast<std::size_t>(logical)] = physical;
        }
        DAGQCircuit relabelled;
        for (const QGate &gate : gates)
            relabelled.append_gate(relabel_gate(gate, table));
        dag = std::move(relabelled);
        dag.set_qubit_mapping(given);
        return;
    }

    const RoutingData data = prepare_routing_data(gates, topology, param.method_names[2]);
    if (!given.empty()) {
        // One real run with no dry runs and no race; place() completes and checks the mapping.
        QubitMapping mapping = given;
        const std::atomic<bool> never{false};
        DAGQCircuit routed = forward_run(data, topology, mapping, never, false);
        dag = std::move(routed);
        dag.set_qubit_mapping(mapping);
        return;
    }
    QubitMapping mapping;
    DAGQCircuit routed = race_routing_trials(data, topology, mapping);
    dag = std::move(routed);
    dag.set_qubit_mapping(mapping);
}

// Rejects a mapping unless it has one entry per program qubit, maps only program qubits to chip
// qubits, and gives no physical qubit twice.
void check_initial_mapping(const Qubits &prog_qubits, const std::vector<std::vector<int>> &chip_topology,
                           const QubitMapping &init_mapping)
{
    if (prog_qubits.size() != init_mapping.size())
        throw std::runtime_error("Error: init_mapping.size() != prog.qubits_num()");
    // Only the first two entries of an edge name coupled qubits; the graph refuses
    // malformed edges before anything else is looked at.
    const TopologyGraph graph(chip_topology);
    const std::set<qsize_t> used(prog_qubits.begin(), prog_qubits.end());
    std::set<int> taken;
    for (const auto &[logical, physical] : init_mapping) {
        if (!graph.qubits.count(physical))
            throw std::runtime_error(
                fmt::format("The physical qubit {} in init_mapping  are not in the chip_topology", physical));
        if (logical < 0 || !used.count(static_cast<qsize_t>(logical)))
            throw std::runtime_error(fmt::format("The logic qubit {} in init_mapping are not in the prog", logical));
        // Two logical qubits on one physical qubit cannot both be routed.
        if (!taken.insert(physical).second)
            throw std::runtime_error(fmt::format(
                "The physical qubit {} in init_mapping is given to more than one logic qubit", physical));
    }
}

} // namespace Hexlume
