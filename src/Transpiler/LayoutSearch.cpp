/*
 * Places a circuit's logical qubits on a chip's physical qubits so that every pair joined by a
 * gate lands on neighbouring physical qubits. find_layout collects each logical qubit's partners.
 * find_subgraph_layout stamps the start time on the graph. search_layout_step then backtracks one
 * logical qubit per level until all are placed or the time budget runs out. Time comes from
 * layout_clock_now, which a ScopedLayoutClock can replace with a caller's function for the length
 * of its scope.
 */
#include "Transpiler/LayoutSearch.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace Hexlume {

namespace {

std::function<std::int64_t()> &clock_override()
{
    // Never destroyed: a call still running at exit goes on reading it.
    static std::function<std::int64_t()> &clock = *new std::function<std::int64_t()>;
    return clock;
}

} // namespace

// Without an override, this counts steady-clock ticks of 100 ns (ten million per second); the
// search budget is measured in these ticks.
std::int64_t layout_clock_now()
{
    if (const auto &clock = clock_override())
        return clock();
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Saves the clock already installed and puts the new one in its place. The destructor puts the
// saved clock back, so nested scopes unwind in reverse order.
ScopedLayoutClock::ScopedLayoutClock(std::function<std::int64_t()> clock)
    : m_previous(std::exchange(clock_override(), std::move(clock)))
{
}

ScopedLayoutClock::~ScopedLayoutClock() { clock_override() = std::move(m_previous); }

QubitPlacement LayoutSearch::find_layout(DAGQCircuit &dag)
{
    const QCircuit &circuit = dag.circuit();
    const std::vector<QGate> two_qubit_gates = circuit.gate_operations(true);
    const Qubits used = circuit.qubits();
    if (used.empty() || two_qubit_gates.empty())
        return {};

    // Logical numbers run from zero to the highest used qubit. Numbers the circuit never touches
    // still get a slot with no partners, and they are placed too.
    const qsize_t m = *std::max_element(used.begin(), used.end()) + 1;
    InteractionSets interactions(m);
    for (const QGate &gate : two_qubit_gates) {
        const Qubits pair = gate.all_qubits();
        const int a = static_cast<int>(pair[0]);
        const int b = static_cast<int>(pair[1]);
        interactions[pair[0]].insert(b);
        interactions[pair[1]].insert(a);
    }
    if (auto placement = find_subgraph_layout(topology, interactions))
        return std::move(*placement);
    return {};
}

std::optional<QubitPlacement> find_subgraph_layout(TopologyGraph &graph, const InteractionSets &interactions)
{
    LayoutSearchState state;
    state.assignment.assign(interactions.size(), -1);
    // The budget runs from here, so it covers the whole search of this call rather than each step.
    graph.search_start = layout_clock_now();
    return search_layout_step(graph, interactions, state, 0);
}

std::optional<QubitPlacement> search_layout_step(const TopologyGraph &graph, const InteractionSets &interactions,
                                                 LayoutSearchState &state, int depth)
{
    if (layout_clock_now() - graph.search_start >= kLayoutSearchBudget)
        return std::nullopt;

    const std::size_t m = state.assignment.size();
    if (static_cast<std::size_t>(depth) == m) {
        QubitPlacement placement;
        for (std::size_t i = 0; i < m; ++i)
            placement[static_cast<int>(i)] = state.assignment[i];
        return placement;
    }

    const auto unplaced = std::find(state.assignment.begin(), state.assignment.end(), -1);
    if (unplaced == state.assignment.end())
        return std::nullopt;
    const auto logical = static_cast<std::size_t>(unplaced - state.assignment.begin());
    const std::set<int> &partners = interactions[logical];

    // Physical qubits are tried in index order. A qubit with fewer neighbours than the logical
    // qubit has partners cannot hold it, and every partner already placed must sit on one of its
    // neighbours.
    for (std::size_t p = 0; p < graph.adjacency.size(); ++p) {
        // Numbers past the set cannot be marked in use, so they never count as taken.
        if (p < kLayoutSearchQubitLimit && state.in_use.test(p))
            continue;
        const std::vector<int> &neighbours = graph.adjacency[p];
        if (neighbours.size() < partners.size())
            continue;
        const bool fits = std::all_of(partners.begin(), partners.end(), [&](int partner) {
            const int placed = state.assignment[static_cast<std::size_t>(partner)];
            return placed == -1 || std::find(neighbours.begin(), neighbours.end(), placed) != neighbours.end();
        });
        if (!fits)
            continue;

        state.assignment[logical] = static_cast<int>(p);
        if (p >= kLayoutSearchQubitLimit)
            throw std::out_of_range("invalid bitset position");
        state.in_use.set(p);
        if (auto placement = search_layout_step(graph, interactions, state, depth + 1))
            return placement;
        state.assignment[logical] = -1;
        state.in_use.reset(p);
    }
    return std::nullopt;
}

} // namespace Hexlume
