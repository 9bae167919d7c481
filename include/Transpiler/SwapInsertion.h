#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TopologyGraph.h"

namespace Hexlume {

/// (gate index, partner qubit) of one two-qubit gate on a logical qubit.
using GateDependency = std::pair<int, int>;
/// One list per logical qubit of its two-qubit gates in circuit order; routing
/// consumes the lists from the front.
using DependencyLists = std::vector<std::deque<GateDependency>>;
/// [q0, q1, gate index] of every two-qubit gate, in order.
using TwoQubitGateList = std::vector<std::vector<qsize_t>>;
/// Logical qubit -> physical qubit.
using QubitMapping = std::unordered_map<int, int>;

/// One routing run: walks the two-qubit gates in dependency order from `mapping`,
/// inserting SWAPs chosen by `heuristic` ("default", "decay" or "lookahead") until
/// every gate acts on coupled physical qubits. Emit mode returns the routed graph
/// (relabelled gates and SWAPs, no barriers, no edges); a dry run only moves the
/// mapping and returns an empty graph. `mapping` is rewritten to the final placement,
/// ancilla positions included, unless `stop` cut the run short.
DAGQCircuit route_with_swaps(const std::vector<QGate> &gates, const std::vector<std::vector<qsize_t>> &gate_qubits,
                             const std::vector<qsize_t> &circuit_qubits, const std::vector<qsize_t> &spare_qubits,
                             DependencyLists dependencies, std::set<qsize_t> single_qubit_gates,
                             const TopologyGraph &topology, QubitMapping &mapping, const std::atomic<bool> &stop,
                             const std::string &heuristic, bool dry_run);

DependencyLists build_gate_dependencies(const TwoQubitGateList &two_qubit_gates);

/// For every gate, the one-qubit gates that precede it on its qubits since their
/// previous two-qubit gate; they are emitted just before it.
std::vector<std::vector<qsize_t>> collect_pending_single_qubit_gates(
    const std::vector<std::vector<qsize_t>> &gate_qubits);

/// Look-ahead: the next two-qubit gates (at least 20 when there are so many) behind
/// the front, recorded as physical pairs in `extended`. Returns (half their
/// distance sum, their count).
std::pair<int, int> build_extended_set(const DependencyLists &dependencies, const std::vector<int> &l2p,
                                       const std::vector<int> &partner, const std::vector<std::vector<int>> &distances,
                                       std::vector<std::vector<int>> &extended, const std::vector<int> &logical_qubits);

/// Score of swapping physical qubits a and b (lower is better): front distance
/// change per front gate plus a tenth of the look-ahead change per extended gate.
double swap_score(int a, int b, std::size_t front_size, int extended_count, std::int64_t front_distance_sum,
                  int extended_half_sum, const std::vector<std::vector<int>> &distances,
                  const std::vector<int> &partner, const std::vector<std::vector<int>> &extended);

/// Physical qubits from source to target inclusive along a shortest path; empty
/// when no path joins them.
std::vector<int> shortest_path(const std::vector<std::vector<int>> &distances, int source, int target);

void reset_decay(std::vector<double> &decay);

/// The decay change per SWAP: +0.001 for "decay" and "lookahead", -0.001 otherwise.
double decay_step(const std::string &heuristic);

/// After a SWAP of a and b: raises their decay by `step`, except that every sixth
/// SWAP since the last reset resets all decays instead. Counts the SWAP.
void update_decay(std::vector<double> &decay, int a, int b, double step, int &swaps_since_reset);

QGate make_swap_gate(int a, int b);

/// A copy of the gate with every target and control qubit q below the table size
/// replaced by table[q].
QGate relabel_gate(const QGate &gate, const std::vector<int> &table);

/// Replaces the seed source of routing runs while alive (tests fix the random
/// tie-breaks). The source may be called from several threads at once.
class ScopedRoutingSeed {
public:
    explicit ScopedRoutingSeed(std::function<std::uint32_t()> seed);
    ~ScopedRoutingSeed();
    ScopedRoutingSeed(const ScopedRoutingSeed &) = delete;
    ScopedRoutingSeed &operator=(const ScopedRoutingSeed &) = delete;

private:
    std::function<std::uint32_t()> m_previous;
};

} // namespace Hexlume
