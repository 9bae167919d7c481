/*
 * Checks the topology graph built from an edge list of qubit pairs: its adjacency lists, all-pairs
 * hop distances, main component, qubit set and search start. Hand-made cases fix exact tables,
 * including a repeated edge, a self-loop, a qubit with no edges and an edge with a third entry.
 * Random graphs are checked against a breadth-first oracle for distances and components. Two
 * further tests pin the depth-first order of the main component and run the component search on a
 * 300,000-qubit chain.
 */
#include <algorithm>
#include <climits>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Transpiler/TranspilationParameter.h"

namespace {

using namespace Hexlume;
using Edges = std::vector<std::vector<int>>;
using Table = std::vector<std::vector<int>>;

// Marks an unreachable pair in both the expected tables and the bfs oracle, so INT_MAX never
// stands for an actual hop count.
constexpr int kFar = INT_MAX;

// Runs the full TranspilationParameter construction with fixed arguments and keeps only its
// topology, so each case goes through the same graph building the parameter does.
TopologyGraph computed(const Edges &edges)
{
    return TranspilationParameter(edges, "default", "default", "default", "default", "default", "default", 1, {})
        .topology;
}

TEST(TopologyGraphTest, SmallCases)
{
    struct Case {
        Edges edges;
        Table adjacency;
        Table distances;
        std::vector<qsize_t> main_component;
    };
    // Points of note: with {0,1},{3,4}, qubit 2 has no neighbours but still gets a row, and of the
    // two size-two components the lower one, {0,1}, is main. Adjacency keeps edge order, so {0,2}
    // before {0,1} gives 0 the list {2,1}. A repeated edge repeats the neighbour. A third entry
    // such as 5 is neither a neighbour nor a qubit. A self-loop {2,2} puts 2 twice in its own
    // list.
    const std::vector<Case> cases = {
        {{}, {}, {}, {}},
        {{{0, 1}, {1, 2}}, {{1}, {0, 2}, {1}}, {{0, 1, 2}, {1, 0, 1}, {2, 1, 0}}, {0, 1, 2}},
        {{{0, 1}, {3, 4}},
         {{1}, {0}, {}, {4}, {3}},
         {{0, 1, kFar, kFar, kFar},
          {1, 0, kFar, kFar, kFar},
          {kFar, kFar, 0, kFar, kFar},
          {kFar, kFar, kFar, 0, 1},
          {kFar, kFar, kFar, 1, 0}},
         {0, 1}},
        {{{0, 2}, {0, 1}}, {{2, 1}, {0}, {0}}, {{0, 1, 1}, {1, 0, 2}, {1, 2, 0}}, {0, 2, 1}},
        {{{0, 1}, {0, 1}}, {{1, 1}, {0, 0}}, {{0, 1}, {1, 0}}, {0, 1}},
        {{{0, 1, 5}}, {{1}, {0}}, {{0, 1}, {1, 0}}, {0, 1}},
        {{{2, 2}, {1, 2}}, {{}, {2}, {2, 2, 1}}, {{0, kFar, kFar}, {kFar, 0, 1}, {kFar, 1, 0}}, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.edges));
        const TopologyGraph graph = computed(c.edges);
        EXPECT_EQ(graph.edges, c.edges);
        EXPECT_EQ(graph.adjacency, c.adjacency);
        EXPECT_EQ(graph.distances, c.distances);
        EXPECT_EQ(graph.main_component, c.main_component);
        EXPECT_EQ(graph.search_start, 0);
    }
    EXPECT_EQ(computed({{0, 1, 5}}).qubits, (std::set<int>{0, 1}));
}

/// Breadth-first hop counts from one qubit over the edge list.
std::vector<int> bfs(const Edges &edges, int n, int source)
{
    // Each dequeued qubit scans the whole edge list in both directions, which costs vertices times
    // edges but needs no adjacency of its own. Only the first two entries of an edge are read. A
    // self-loop changes nothing, since its qubit already has a distance. Every endpoint must be
    // below n.
    std::vector<int> dist(static_cast<std::size_t>(n), kFar);
    dist[static_cast<std::size_t>(source)] = 0;
    std::queue<int> queue;
    queue.push(source);
    while (!queue.empty()) {
        const int u = queue.front();
        queue.pop();
        for (const auto &e : edges)
            for (auto [a, b] : {std::pair{e[0], e[1]}, std::pair{e[1], e[0]}})
                if (a == u && dist[static_cast<std::size_t>(b)] == kFar) {
                    dist[static_cast<std::size_t>(b)] = dist[static_cast<std::size_t>(u)] + 1;
                    queue.push(b);
                }
    }
    return dist;
}

TEST(TopologyGraphTest, RandomGraphsMatchBreadthFirstSearch)
{
    // The fixed seed keeps all 40 trials reproducible. n runs from 2 to 25, each edge gets a
    // random orientation and the list is shuffled, so the checks may depend on neither edge
    // direction nor edge order.
    std::mt19937_64 rng(102);
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 2 + static_cast<int>(rng() % 24);
        // Sparse graphs fall apart into several components, dense ones do not.
        const double density = trial % 2 == 0 ? 0.08 : 0.4;
        Edges edges;
        std::bernoulli_distribution keep(density);
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b)
                if (keep(rng))
                    edges.push_back(rng() % 2 ? std::vector<int>{a, b} : std::vector<int>{b, a});
        // Without any drawn edge the graph would be empty; joining 0 and n-1 leaves every qubit in
        // between isolated.
        if (edges.empty())
            edges.push_back({0, n - 1});
        std::shuffle(edges.begin(), edges.end(), rng);
        SCOPED_TRACE(testing::PrintToString(edges));

        const TopologyGraph graph = computed(edges);
        // Rows run up to the highest qubit named in an edge, not up to n: with n = 10 and 7 as the
        // highest endpoint there are 8 rows, and qubits below 7 that have no edges still get a
        // row.
        const int slots = graph.qubits.empty() ? 0 : *graph.qubits.rbegin() + 1;
        ASSERT_EQ(graph.distances.size(), static_cast<std::size_t>(slots));
        for (int s = 0; s < slots; ++s)
            EXPECT_EQ(graph.distances[static_cast<std::size_t>(s)], bfs(edges, slots, s)) << "source " << s;

        // Components by the oracle, in order of their lowest qubit; the first of
        // greatest size is the main one.
        std::vector<int> owner(static_cast<std::size_t>(slots), -1);
        std::vector<std::set<qsize_t>> components;
        // Each qubit not yet owned starts a component of everything the oracle reaches from it, so
        // components come out ordered by their lowest qubit and an isolated qubit forms a
        // component of size one.
        for (int s = 0; s < slots; ++s) {
            if (owner[static_cast<std::size_t>(s)] != -1)
                continue;
            std::set<qsize_t> component;
            const auto dist = bfs(edges, slots, s);
            for (int v = 0; v < slots; ++v)
                if (dist[static_cast<std::size_t>(v)] != kFar) {
                    owner[static_cast<std::size_t>(v)] = static_cast<int>(components.size());
                    component.insert(static_cast<qsize_t>(v));
                }
            components.push_back(component);
        }
        std::size_t largest = 0;
        // The strict comparison keeps the earliest of several equally large components.
        for (std::size_t i = 1; i < components.size(); ++i)
            if (components[i].size() > components[largest].size())
                largest = i;
        const std::set<qsize_t> main(graph.main_component.begin(), graph.main_component.end());
        // Equal sizes of the set and the vector show that the main component lists no qubit twice.
        EXPECT_EQ(main.size(), graph.main_component.size());
        EXPECT_EQ(main, components[largest]);
        // The depth-first walk is expected to start from the component's lowest qubit.
        EXPECT_EQ(graph.main_component.front(), *components[largest].begin());
        // Depth-first order: every qubit after the first is joined to an earlier one.
        for (std::size_t i = 1; i < graph.main_component.size(); ++i) {
            const auto &neighbours = graph.adjacency[graph.main_component[i]];
            EXPECT_TRUE(std::any_of(graph.main_component.begin(), graph.main_component.begin() + static_cast<long>(i),
                                    [&](qsize_t q) {
                                        return std::find(neighbours.begin(), neighbours.end(),
                                                         static_cast<int>(q)) != neighbours.end();
                                    }));
        }
    }
}

TEST(TopologyGraphTest, DepthFirstOrderFollowsEdgeOrder)
{
    // 0 has neighbours 3 then 1; 3 leads on to 2 before 1 is looked at.
    const TopologyGraph graph = computed({{0, 3}, {0, 1}, {3, 2}, {2, 1}});
    // Breadth-first order would give 0, 3, 1, 2; the order 0, 3, 2, 1 shows the walk goes deep
    // through 3 before taking 0's second edge.
    EXPECT_EQ(graph.main_component, (std::vector<qsize_t>{0, 3, 2, 1}));
}

TEST(TopologyGraphTest, LongChainDoesNotExhaustTheStack)
{
    // A chain of 300,000 qubits: as deep as a recursive visit would go.
    const int n = 300000;
    Edges edges;
    for (int i = 0; i + 1 < n; ++i)
        edges.push_back({i, i + 1});
    // Built directly, with adjacency before components and no distance table asked for; at 300,000
    // qubits that table would hold 9e10 entries.
    TopologyGraph graph(edges);
    graph.build_adjacency();
    graph.connected_components();
    ASSERT_EQ(graph.main_component.size(), static_cast<std::size_t>(n));
    // Sampling every 9973rd position checks that the chain is walked straight from 0, with each
    // qubit at its own index.
    for (int i = 0; i < n; i += 9973)
        EXPECT_EQ(graph.main_component[static_cast<std::size_t>(i)], static_cast<qsize_t>(i));
}

} // namespace
