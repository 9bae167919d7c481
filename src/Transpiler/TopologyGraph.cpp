#include "Transpiler/TopologyGraph.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>
#include <utility>

namespace Hexlume {

TopologyGraph::TopologyGraph(std::vector<std::vector<int>> chip_edges) : edges(std::move(chip_edges))
{
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto &edge = edges[i];
        // Qubit numbers index the graph's tables: a short edge or a negative number
        // would be read past its end or index before the tables.
        if (edge.size() < 2 || edge[0] < 0 || edge[1] < 0)
            throw std::runtime_error(
                fmt::format("TopologyGraph: edge {} needs two non-negative qubit numbers.", i));
        qubits.insert(edge[0]);
        qubits.insert(edge[1]);
    }
}

std::size_t TopologyGraph::slot_count() const
{
    return qubits.empty() ? 0 : static_cast<std::size_t>(*qubits.rbegin()) + 1;
}

void TopologyGraph::compute_distances()
{
    const std::size_t n = slot_count();
    // Every edge weighs one, so a breadth-first search per source gives the same
    // hop counts as a shortest-path search over the dense coupling matrix.
    std::vector<std::vector<int>> neighbours(n);
    for (const auto &edge : edges) {
        neighbours[static_cast<std::size_t>(edge[0])].push_back(edge[1]);
        neighbours[static_cast<std::size_t>(edge[1])].push_back(edge[0]);
    }
    for (auto &list : neighbours) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    distances.assign(n, std::vector<int>(n, kUnreachable));
    std::vector<int> queue;
    queue.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
        auto &dist = distances[s];
        dist[s] = 0;
        queue.assign(1, static_cast<int>(s));
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const int u = queue[head];
            for (int v : neighbours[static_cast<std::size_t>(u)]) {
                if (dist[static_cast<std::size_t>(v)] == kUnreachable) {
                    dist[static_cast<std::size_t>(v)] = dist[static_cast<std::size_t>(u)] + 1;
                    queue.push_back(v);
                }
            }
        }
    }
}

void TopologyGraph::build_adjacency()
{
    adjacency.assign(slot_count(), {});
    for (const auto &edge : edges) {
        adjacency[static_cast<std::size_t>(edge[0])].push_back(edge[1]);
        adjacency[static_cast<std::size_t>(edge[1])].push_back(edge[0]);
    }
}

void TopologyGraph::connected_components()
{
    std::vector<bool> visited(adjacency.size(), false);
    main_component.clear();
    std::vector<qsize_t> component;
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        if (visited[i])
            continue;
        component.clear();
        visit_component(static_cast<int>(i), component, visited);
        if (component.size() > main_component.size())
            main_component = component;
    }
}

void TopologyGraph::visit_component(int qubit, std::vector<qsize_t> &component, std::vector<bool> &visited) const
{
    // An explicit stack instead of recursion: a long chain of qubits would
    // otherwise be as deep as the component is large. Each frame remembers the
    // next neighbour to look at, which keeps the recursive visiting order.
    std::vector<std::pair<int, std::size_t>> stack;
    visited[static_cast<std::size_t>(qubit)] = true;
    component.push_back(static_cast<qsize_t>(qubit));
    stack.emplace_back(qubit, 0);
    while (!stack.empty()) {
        auto &[vertex, next] = stack.back();
        const auto &neighbours = adjacency[static_cast<std::size_t>(vertex)];
        if (next == neighbours.size()) {
            stack.pop_back();
            continue;
        }
        const int candidate = neighbours[next++];
        if (!visited[static_cast<std::size_t>(candidate)]) {
            visited[static_cast<std::size_t>(candidate)] = true;
            component.push_back(static_cast<qsize_t>(candidate));
            stack.emplace_back(candidate, 0);
        }
    }
}

} // namespace Hexlume
