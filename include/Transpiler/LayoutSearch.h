#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TopologyGraph.h"

namespace Hexlume {

/// Logical qubit -> physical qubit.
using QubitPlacement = std::unordered_map<int, int>;
/// Entry i: the logical qubits that share a two-qubit gate with logical qubit i.
using InteractionSets = std::vector<std::set<int>>;

/// Physical qubits the search can mark as used.
constexpr std::size_t kLayoutSearchQubitLimit = 2048;
/// Time budget of one search, in 100 ns clock units (2 ms).
constexpr std::int64_t kLayoutSearchBudget = 20000;

/// The backtracking state: the physical qubit of every logical qubit (-1 while
/// unplaced) and the physical qubits taken.
struct LayoutSearchState {
    std::vector<int> assignment;
    std::bitset<kLayoutSearchQubitLimit> in_use;
};

/// Searches for a placement of a circuit's logical qubits on a chip in which every
/// interacting pair sits on a chip edge.
class LayoutSearch {
public:
    explicit LayoutSearch(TopologyGraph graph) : topology(std::move(graph)) {}

    /// The placement of every logical qubit 0 .. m-1 (m: largest used qubit + 1);
    /// empty when the circuit has no two-qubit gate or no placement was found in time.
    QubitPlacement find_layout(DAGQCircuit &dag);

    TopologyGraph topology;
};

/// One search over the graph's adjacency; stamps the graph's `search_start`.
std::optional<QubitPlacement> find_subgraph_layout(TopologyGraph &graph, const InteractionSets &interactions);

/// One level of the backtracking: places the lowest unplaced logical qubit and
/// recurses. Empty when the budget is spent or no candidate leads to a placement.
std::optional<QubitPlacement> search_layout_step(const TopologyGraph &graph, const InteractionSets &interactions,
                                                 LayoutSearchState &state, int depth);

/// A monotonic clock reading in 100 ns units, as the layout budget reads it.
std::int64_t layout_clock_now();

/// Replaces the layout budget's clock while alive (tests make the budget never
/// expire, or expire at a chosen reading). Not for concurrent searches.
class ScopedLayoutClock {
public:
    explicit ScopedLayoutClock(std::function<std::int64_t()> clock);
    ~ScopedLayoutClock();
    ScopedLayoutClock(const ScopedLayoutClock &) = delete;
    ScopedLayoutClock &operator=(const ScopedLayoutClock &) = delete;

private:
    std::function<std::int64_t()> m_previous;
};

} // namespace Hexlume
