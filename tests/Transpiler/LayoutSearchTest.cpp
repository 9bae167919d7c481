/*
 * Checks that LayoutSearch finds a placement of logical qubits on a chip's physical qubits exactly
 * when every two-qubit interaction can land on a coupled pair, and refuses otherwise. Each test
 * builds a topology from an edge list with chip(), a DAG from a gate list with dag_of(), and reads
 * the result of find_layout(), where an empty placement means refusal. The search reads a
 * replaceable clock; a ScopedLayoutClock must be alive around each search to decide when the
 * budget runs out. A brute-force embedder gives the ground truth for random circuits, and further
 * cases cover a spent budget, the real tick rate and the top physical qubit number that is
 * accepted.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/LayoutSearch.h"
#include "Transpiler/RoutingTestUtils.h"
#include "Transpiler/TranspilationParameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::routing_test;

// Builds a whole transpilation parameter from the edges only to take its topology, so the tests
// search over the same adjacency and distances that parameter derives for the chip.
TopologyGraph chip(const Edges &edges)
{
    return TranspilationParameter(edges, "default", "default", "default", "default", "default", "default", 1, {})
        .topology;
}

QGate cnot(qsize_t a, qsize_t b) { return QGate(CNOT_GATE, {a, b}, {}); }

// Wraps a flat gate list in a DAG, which is the form find_layout takes.
DAGQCircuit dag_of(const std::vector<QGate> &gates)
{
    DAGQCircuit dag;
    dag.add_gate_vertices(gates);
    return dag;
}

/// A clock frozen at 0: the budget never runs out.
ScopedLayoutClock unlimited_budget() { return ScopedLayoutClock([] { return std::int64_t{0}; }); }

TEST(LayoutSearchTest, SmallCases)
{
    auto clock = unlimited_budget();
    struct Case {
        const char *name;
        Edges edges;
        std::vector<QGate> gates;
        QubitPlacement expected;
    };
    // An empty expected placement means the search must refuse: a triangle of interactions cannot
    // sit on a path, a circuit with no two-qubit gate is refused, and so are three logical qubits
    // on two physical ones. In the chip (5,6) case, CNOT(0,3) takes 5 and 6, and the idle logical
    // qubits 1 and 2 are expected on physical 0 and 1.
    const std::vector<Case> cases = {
        {"path", {{0, 1}, {1, 2}}, {cnot(0, 1), cnot(1, 2)}, {{0, 0}, {1, 1}, {2, 2}}},
        {"triangle on a path", {{0, 1}, {1, 2}}, {cnot(0, 1), cnot(1, 2), cnot(0, 2)}, {}},
        {"CNOT(0,3) on the chip (5,6)", {{5, 6}}, {h_gate(1), cnot(0, 3), h_gate(2)}, {{0, 5}, {1, 0}, {2, 1}, {3, 6}}},
        {"no two-qubit gate", {{0, 1}}, {h_gate(0), h_gate(1)}, {}},
        {"more logical than physical qubits", {{0, 1}}, {cnot(0, 1), cnot(1, 2)}, {}},
        {"controlled gate counts as two-qubit", {{0, 1}, {1, 2}}, {QGate(PAULI_X_GATE, {2}, {0}, {})},
         {{0, 0}, {1, 2}, {2, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayoutSearch search(chip(c.edges));
        DAGQCircuit dag = dag_of(c.gates);
        // The trace names the failing case, because every case shares this single assertion.
        EXPECT_EQ(search.find_layout(dag), c.expected);
    }
}

/// All injective maps of logical 0 .. m-1 onto physical 0 .. slots-1, checked in full.
bool embeds(const InteractionSets &interactions, const TopologyGraph &graph)
{
    // Tries up to slots·(slots-1)·…·(slots-m+1) full assignments; with m ≤ 5 and 12 slots that is
    // 95,040, small enough for an exact answer.
    const std::size_t m = interactions.size();
    const std::size_t slots = graph.adjacency.size();
    std::vector<int> assignment(m, -1);
    std::vector<bool> used(slots, false);
    // Gives logical qubit i each free physical slot in turn, recursing and then releasing the slot
    // when the deeper call fails, so the first success stops the whole search.
    std::function<bool(std::size_t)> place = [&](std::size_t i) {
        if (i == m) {
            // The couplings are only checked once all m qubits are placed, and every interacting
            // pair must sit at distance exactly 1.
            for (std::size_t a = 0; a < m; ++a)
                for (int b : interactions[a])
                    if (graph.distances[static_cast<std::size_t>(assignment[a])]
                                       [static_cast<std::size_t>(assignment[static_cast<std::size_t>(b)])] != 1)
                        return false;
            return true;
        }
        for (std::size_t p = 0; p < slots; ++p) {
            if (used[p])
                continue;
            used[p] = true;
            assignment[i] = static_cast<int>(p);
            if (place(i + 1))
                return true;
            used[p] = false;
        }
        return false;
    };
    return place(0);
}

TEST(LayoutSearchTest, FindsAPlacementExactlyWhenOneExists)
{
    auto clock = unlimited_budget();
    // A fixed seed makes the trials, and so the found/refused counts checked at the end, the same
    // on every run.
    std::mt19937_64 rng(105);
    const std::vector<NamedCoupling> couplings = {{"line7", line_edges(7)},
                                                  {"ring8", ring_edges(8)},
                                                  {"grid2x4", grid_edges(2, 4)},
                                                  {"heavyhex12", heavy_hex_like_edges(2, 5)}};
    int found = 0;
    int refused = 0;
    for (const auto &coupling : couplings) {
        const TopologyGraph graph = chip(coupling.edges);
        for (int trial = 0; trial < 16; ++trial) {
            // Two to five logical qubits with one to 2m interacting pairs, so the four chips give
            // both embeddable and unembeddable circuits.
            const std::size_t m = 2 + rng() % 4;
            std::vector<QGate> gates;
            const std::size_t pairs = 1 + rng() % (2 * m);
            for (std::size_t k = 0; k < pairs; ++k) {
                const qsize_t a = rng() % m;
                // The offset 1 .. m-1 taken modulo m never returns a, e.g. m = 3, a = 2, offset 2
                // gives b = (2 + 1 + 1) % 3 = 1.
                const qsize_t b = (a + 1 + rng() % (m - 1)) % m;
                gates.push_back(rng() % 2 ? cnot(a, b) : QGate(CZ_GATE, {a, b}, {}));
            }
            gates.push_back(h_gate(m - 1)); // every number below m is used
            // Interactions are stored in both directions, and repeated pairs collapse in the sets,
            // so CNOT and CZ on the same qubits count once.
            InteractionSets interactions(m);
            for (const QGate &g : gates)
                if (g.all_qubits_num() == 2) {
                    const Qubits q = g.all_qubits();
                    interactions[q[0]].insert(static_cast<int>(q[1]));
                    interactions[q[1]].insert(static_cast<int>(q[0]));
                }
            SCOPED_TRACE(coupling.name + " trial " + std::to_string(trial));

            LayoutSearch search(graph);
            DAGQCircuit dag = dag_of(gates);
            const QubitPlacement placement = search.find_layout(dag);
            // The search must succeed exactly when the exhaustive embedder does, so it is neither
            // incomplete nor wrong on success.
            EXPECT_EQ(!placement.empty(), embeds(interactions, graph));
            if (placement.empty()) {
                ++refused;
                continue;
            }
            ++found;
            // A found placement must cover every logical qubit 0 .. m-1 and map them onto m
            // distinct physical qubits.
            ASSERT_EQ(placement.size(), m);
            std::set<int> physical;
            for (const auto &[logical, p] : placement) {
                EXPECT_LT(static_cast<std::size_t>(logical), m);
                physical.insert(p);
            }
            EXPECT_EQ(physical.size(), m) << "not one-to-one";
            for (std::size_t a = 0; a < m; ++a)
                for (int b : interactions[a])
                    EXPECT_TRUE(coupled(coupling.edges, static_cast<qsize_t>(placement.at(static_cast<int>(a))),
                                        static_cast<qsize_t>(placement.at(b))));
        }
    }
    // Both outcomes must have been exercised.
    EXPECT_GT(found, 5);
    EXPECT_GT(refused, 5);
}

TEST(LayoutSearchTest, SpentBudgetFindsNothing)
{
    const TopologyGraph graph = chip({{0, 1}, {1, 2}});
    const std::vector<QGate> gates = {cnot(0, 1), cnot(1, 2)};

    // The budget runs out after `readings` clock readings (the first one stamps the start).
    for (int readings : {1, 2, 3, 4, 5}) {
        int calls = 0;
        // Returns 0 for the first `readings` calls and the full budget afterwards, so the budget
        // is spent after exactly that many readings.
        ScopedLayoutClock clock([&calls, readings] {
            return calls++ < readings ? std::int64_t{0} : kLayoutSearchBudget;
        });
        LayoutSearch search(graph);
        DAGQCircuit dag = dag_of(gates);
        const QubitPlacement placement = search.find_layout(dag);
        // One reading stamps the start, then one per step: depths 0 .. 3 need four more.
        EXPECT_EQ(placement.empty(), readings < 5) << readings;
        // A refused or interrupted search must leave the DAG's gates, mapping and found flag as
        // they were.
        EXPECT_EQ(dag.size(), 2u);
        EXPECT_TRUE(dag.qubit_mapping.empty());
        EXPECT_FALSE(dag.layout_found);
    }

    // Just below the budget still searches; the start is stamped on the search's own copy.
    ScopedLayoutClock clock([] { return std::int64_t{1000}; });
    LayoutSearch search(graph);
    DAGQCircuit dag = dag_of(gates);
    EXPECT_EQ(search.find_layout(dag).size(), 3u);
    // The start stamp lands on the search's own topology while the caller's graph keeps 0, so
    // LayoutSearch works on a copy of the topology.
    EXPECT_EQ(search.topology.search_start, 1000);
    EXPECT_EQ(graph.search_start, 0);
}

TEST(LayoutSearchTest, RealClockCountsHundredNanosecondTicks)
{
    // Without a replacement the budget reads the machine's monotonic clock. Only
    // lower bounds: a busy machine may sleep longer, never shorter.
    const ScopedLayoutClock real{std::function<std::int64_t()>()};
    // An empty function in the scope selects the machine's clock for these readings.
    const std::int64_t before = layout_clock_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::int64_t after = layout_clock_now();
    // 5 ms is 5,000,000 ns, which is 50,000 ticks of 100 ns.
    EXPECT_GE(after - before, 50000);
    EXPECT_GE(layout_clock_now(), after);
}

TEST(LayoutSearchTest, EasyPlacementTakesFewStepsOfTheBudget)
{
    // One clock reading per search step: the line embeds in a handful of steps,
    // far below the budget, so a real clock would not run out either.
    std::int64_t readings = 0;
    // Each reading returns the number of earlier readings, so `readings` ends as the count of
    // clock reads and the elapsed time grows by one per read.
    const ScopedLayoutClock clock([&readings] { return readings++; });
    LayoutSearch search(chip(line_edges(5)));
    DAGQCircuit dag = dag_of({cnot(0, 1), cnot(1, 2), cnot(2, 3), cnot(3, 4)});
    EXPECT_EQ(search.find_layout(dag), (QubitPlacement{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    EXPECT_LT(readings, kLayoutSearchBudget / 100);
}

TEST(LayoutSearchTest, PhysicalQubitBeyondTheSetIsRefused)
{
    auto clock = unlimited_budget();
    // Both an edge at 2048/2049 and one at 2047/2048 must throw, so physical number 2048 is past
    // the limit.
    for (const Edges &edges : {Edges{{2048, 2049}}, Edges{{2047, 2048}}}) {
        LayoutSearch search(chip(edges));
        DAGQCircuit dag = dag_of({cnot(0, 1)});
        try {
            search.find_layout(dag);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "invalid bitset position");
        }
    }
    // Below the limit the top qubit is usable.
    LayoutSearch search(chip({{2046, 2047}}));
    DAGQCircuit dag = dag_of({cnot(0, 1)});
    // Physical 2046 and 2047 are accepted, so 2047 is the highest usable number.
    EXPECT_EQ(search.find_layout(dag), (QubitPlacement{{0, 2046}, {1, 2047}}));
}

} // namespace
