// Routing onto chip couplings: 1,000 random two-qubit gates over every qubit of a
// 27-qubit heavy-hex map, a 127-qubit heavy-hex-like map and a 10x10 grid.
// Reported: SWAPs inserted per two-qubit gate for each heuristic (counter
// "swaps_per_2q"), and the race of the two trials against the faster trial run
// alone (counter "race_over_faster", expected near 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Transpiler/RoutingTrials.h"
#include "Transpiler/TranspilationParameter.h"

using namespace Hexlume;

namespace {

using Edges = std::vector<std::vector<int>>;

/// The 27-qubit heavy-hex coupling of a Falcon-class chip.
Edges heavy_hex_27()
{
    return {{0, 1},   {1, 2},   {1, 4},   {2, 3},   {3, 5},   {4, 7},   {5, 8},   {6, 7},   {7, 10},  {8, 9},
            {8, 11},  {10, 12}, {11, 14}, {12, 13}, {12, 15}, {13, 14}, {14, 16}, {15, 18}, {16, 19}, {17, 18},
            {18, 21}, {19, 20}, {19, 22}, {21, 23}, {22, 25}, {23, 24}, {24, 25}, {25, 26}};
}

/// Seven rows of 15 qubits (the first without its last qubit, the last without its
/// first) joined by four bridge qubits between neighbouring rows: 127 qubits.
Edges heavy_hex_127()
{
    const int rows = 7;
    const int cols = 15;
    std::map<std::pair<int, int>, int> number;
    int next = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (!(r == 0 && c == cols - 1) && !(r == rows - 1 && c == 0))
                number[{r, c}] = next++;
    Edges edges;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c + 1 < cols; ++c)
            if (number.count({r, c}) && number.count({r, c + 1}))
                edges.push_back({number[{r, c}], number[{r, c + 1}]});
    for (int r = 0; r + 1 < rows; ++r)
        for (int c = r % 2 == 0 ? 0 : 2; c < cols; c += 4) {
            const int bridge = next++;
            edges.push_back({number.at({r, c}), bridge});
            edges.push_back({bridge, number.at({r + 1, c})});
        }
    return edges;
}

Edges grid_10x10()
{
    Edges edges;
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
            const int q = r * 10 + c;
            if (c + 1 < 10)
                edges.push_back({q, q + 1});
            if (r + 1 < 10)
                edges.push_back({q, q + 10});
        }
    return edges;
}

Edges coupling(std::int64_t which)
{
    switch (which) {
    case 0: return heavy_hex_27();
    case 1: return heavy_hex_127();
    default: return grid_10x10();
    }
}

const char *kHeuristics[] = {"default", "decay", "lookahead"};
const char *kCouplingNames[] = {"heavyhex27", "heavyhex127", "grid10x10"};

/// 1,000 CNOTs between random distinct qubits of the chip.
std::vector<QGate> random_two_qubit_gates(int qubits)
{
    std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(qubits));
    std::uniform_int_distribution<qsize_t> pick(0, static_cast<qsize_t>(qubits) - 1);
    std::vector<QGate> gates;
    for (int i = 0; i < 1000; ++i) {
        const qsize_t a = pick(rng);
        qsize_t b = pick(rng);
        while (b == a)
            b = pick(rng);
        gates.emplace_back(CNOT_GATE, Qubits{a, b}, std::vector<double>{});
    }
    return gates;
}

TranspilationParameter parameter(const Edges &edges, const std::string &heuristic)
{
    return TranspilationParameter(edges, "default", "default", heuristic, "default", "default", "default", 2, {});
}

/// The whole routing of the pass (two racing trials); SWAPs per two-qubit gate.
void BM_RouteRandomGates(benchmark::State &state)
{
    const std::string heuristic = kHeuristics[state.range(1)];
    const TranspilationParameter param = parameter(coupling(state.range(0)), heuristic);
    const std::vector<QGate> gates = random_two_qubit_gates(static_cast<int>(param.topology.qubits.size()));
    double swaps = 0;
    double runs = 0;
    for (auto _ : state) {
        DAGQCircuit dag;
        dag.add_gate_vertices(gates);
        route_circuit(dag, param);
        for (const DagVertex &v : dag.vertices())
            swaps += v.gate.gate_type() == SWAP_GATE;
        runs += 1;
        benchmark::DoNotOptimize(dag.size());
    }
    state.counters["swaps_per_2q"] = swaps / runs / static_cast<double>(gates.size());
    state.SetLabel(std::string(kCouplingNames[state.range(0)]) + " " + heuristic);
}

/// The race's wall time over that of the faster of the two trials run alone from
/// the same starting placements.
void BM_RaceOverFasterTrial(benchmark::State &state)
{
    const std::string heuristic = kHeuristics[state.range(1)];
    const TranspilationParameter param = parameter(coupling(state.range(0)), heuristic);
    const std::vector<QGate> gates = random_two_qubit_gates(static_cast<int>(param.topology.qubits.size()));
    const RoutingData data = prepare_routing_data(gates, param.topology, heuristic);
    using Clock = std::chrono::steady_clock;
    double race_seconds = 0;
    double faster_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        QubitMapping mapping;
        DAGQCircuit raced = race_routing_trials(data, param.topology, mapping);
        race_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(raced.size());

        double fastest = 1e300;
        for (int t = 0; t < kRoutingTrials; ++t) {
            QubitMapping alone = initial_trial_mapping(data, param.topology, t);
            start = Clock::now();
            DAGQCircuit routed = run_single_trial(data, param.topology, alone);
            fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
            benchmark::DoNotOptimize(routed.size());
        }
        faster_seconds += fastest;
    }
    state.counters["race_over_faster"] = race_seconds / faster_seconds;
    state.counters["race_ms"] = 1e3 * race_seconds / static_cast<double>(state.iterations());
    state.counters["faster_trial_ms"] = 1e3 * faster_seconds / static_cast<double>(state.iterations());
    state.SetLabel(std::string(kCouplingNames[state.range(0)]) + " " + heuristic);
}

} // namespace

BENCHMARK(BM_RouteRandomGates)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_RaceOverFasterTrial)
    ->ArgsProduct({{0, 1, 2}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);
