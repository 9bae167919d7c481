// Translation into basic gates: translated gates per second for 10^5 random
// gates (gate-list form, into {CZ, RZ, X1} and {CNOT, U3}); the chunked runs
// against the same work done on the calling thread alone (in pieces below the
// chunking thresholds); and the cost of building a plan beside translating
// 1,000 gates. Run under `taskset -c 0,1` for the two-core figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/BasicTranslationPass.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranslationRules.h"

using namespace Hexlume;

namespace {

constexpr qsize_t kQubits = 20;
/// Pieces this small are translated on the calling thread by both forms.
constexpr std::size_t kPiece = 2000;

const std::vector<std::vector<int>> kBases = {{CZ_GATE, RZ_GATE, X_HALF_PI}, {CNOT_GATE, U3_GATE}};

/// Normalised random gates: the named one- and two-qubit types with random angles,
/// a quarter of the one-qubit ones controlled; built once per size.
struct GateList {
    std::vector<QGate> gates;
    GateTypeSet sources;
    qsize_t max_qubit = 0;
};

GateList prepare(std::vector<QGate> gates)
{
    GateList list;
    for (QGate &g : gates) {
        BasicTranslationPass::normalize_controlled_gate(g);
        list.sources.insert(g.gate_type());
        for (qsize_t q : g.all_qubits())
            list.max_qubit = std::max(list.max_qubit, q);
    }
    list.gates = std::move(gates);
    return list;
}

const GateList &random_gates(std::size_t count)
{
    static std::map<std::size_t, GateList> cache;
    auto found = cache.find(count);
    if (found != cache.end())
        return found->second;
    static const std::vector<std::pair<int, std::size_t>> kinds = {
        {PAULI_X_GATE, 0}, {PAULI_Y_GATE, 0}, {PAULI_Z_GATE, 0}, {X_HALF_PI, 0}, {HADAMARD_GATE, 0},
        {T_GATE, 0},       {S_GATE, 0},       {RX_GATE, 1},      {RY_GATE, 1},   {RZ_GATE, 1},
        {U1_GATE, 1},      {U3_GATE, 3},      {CNOT_GATE, 0},    {CZ_GATE, 0},   {CP_GATE, 1},
        {SWAP_GATE, 0},    {RZZ_GATE, 1},     {ISWAP_GATE, 0},   {CU_GATE, 4},   {RXX_GATE, 1}};
    std::mt19937_64 rng(static_cast<std::uint64_t>(count));
    std::uniform_int_distribution<qsize_t> pick_qubit(0, kQubits - 1);
    std::uniform_real_distribution<double> pick_angle(-3.14, 3.14);
    std::vector<QGate> gates;
    gates.reserve(count);
    while (gates.size() < count) {
        const auto &[type, angles] = kinds[rng() % kinds.size()];
        const qsize_t a = pick_qubit(rng);
        qsize_t b = pick_qubit(rng);
        while (b == a)
            b = pick_qubit(rng);
        std::vector<double> parameters(angles);
        for (double &p : parameters)
            p = pick_angle(rng);
        const bool two = gate_target_count(type) == 2;
        QGate gate(type, two ? Qubits{a, b} : Qubits{a}, parameters);
        if (!two && rng() % 4 == 0)
            gate.set_control({b});
        gates.push_back(gate);
    }
    return cache.emplace(count, prepare(std::move(gates))).first->second;
}

void translate(const BasicTranslationPass &pass, const GateList &list, std::size_t begin, std::size_t end,
               const std::vector<int> &basis, QProg &program)
{
    const std::vector<QGate> piece(list.gates.begin() + static_cast<std::ptrdiff_t>(begin),
                                   list.gates.begin() + static_cast<std::ptrdiff_t>(end));
    GateTypeSet sources = list.sources;
    qsize_t wide = 0;
    for (const QGate &g : piece)
        wide += g.gate_type() >= CU_GATE;
    const int level = 0;
    pass.translate_gate_list(piece, program, sources, list.max_qubit, wide, level, basis);
}

// Gate-list form, one call: above 20,000 gates it runs in four async chunks.
void BM_GateListChunked(benchmark::State &state)
{
    const GateList &list = random_gates(static_cast<std::size_t>(state.range(1)));
    const auto &basis = kBases[static_cast<std::size_t>(state.range(0))];
    const BasicTranslationPass &pass = default_basic_translation_pass();
    std::size_t out = 0;
    for (auto _ : state) {
        QProg program;
        translate(pass, list, 0, list.gates.size(), basis, program);
        out = program.nodes().size();
        benchmark::DoNotOptimize(program);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.gates.size()));
    state.counters["output_gates"] = static_cast<double>(out);
}

// The same gates in pieces of 2,000: all on the calling thread.
void BM_GateListCallingThread(benchmark::State &state)
{
    const GateList &list = random_gates(static_cast<std::size_t>(state.range(1)));
    const auto &basis = kBases[static_cast<std::size_t>(state.range(0))];
    const BasicTranslationPass &pass = default_basic_translation_pass();
    // The chunked form reserves its program; so does this one, for a fair comparison.
    QProg sizing;
    translate(pass, list, 0, list.gates.size(), basis, sizing);
    const std::size_t output = sizing.nodes().size();
    for (auto _ : state) {
        QProg program;
        program.reserve(output);
        for (std::size_t begin = 0; begin < list.gates.size(); begin += kPiece)
            translate(pass, list, begin, std::min(begin + kPiece, list.gates.size()), basis, program);
        benchmark::DoNotOptimize(program);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.gates.size()));
}

// Graph form: above 2,000 gates `run` uses ten async chunks; pieces of 2,000 stay
// on the calling thread.
void BM_GraphRun(benchmark::State &state)
{
    const GateList &list = random_gates(static_cast<std::size_t>(state.range(1)));
    const auto &basis = kBases[static_cast<std::size_t>(state.range(0))];
    const bool chunked = state.range(2) != 0;
    const BasicTranslationPass &pass = default_basic_translation_pass();
    const TranspilationParameter param({}, "default", "default", "default", "default", "default", "default", 0,
                                       basis);
    const std::size_t piece = chunked ? list.gates.size() : kPiece;
    for (auto _ : state) {
        for (std::size_t begin = 0; begin < list.gates.size(); begin += piece) {
            state.PauseTiming();
            DAGQCircuit dag;
            dag.add_gate_vertices(std::vector<QGate>(
                list.gates.begin() + static_cast<std::ptrdiff_t>(begin),
                list.gates.begin() + static_cast<std::ptrdiff_t>(std::min(begin + piece, list.gates.size()))));
            state.ResumeTiming();
            pass.run(dag, param);
            benchmark::DoNotOptimize(dag);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.gates.size()));
}

// Plan building alone, for the types of 1,000 random gates ...
void BM_BuildPlan(benchmark::State &state)
{
    const GateList &list = random_gates(1000);
    const auto &basis = kBases[static_cast<std::size_t>(state.range(0))];
    const TranslationRuleTable &rules = default_basic_translation_pass().rules();
    std::vector<int> full = basis;
    full.insert(full.end(), {MEASURE_GATE, BARRIER_GATE, ECHO_GATE, IDLE_GATE});
    for (auto _ : state)
        benchmark::DoNotOptimize(build_translation_plan(rules, list.sources, full));
}

// ... beside the whole translation of those 1,000 gates (plan included).
void BM_Translate1000(benchmark::State &state)
{
    const GateList &list = random_gates(1000);
    const auto &basis = kBases[static_cast<std::size_t>(state.range(0))];
    const BasicTranslationPass &pass = default_basic_translation_pass();
    for (auto _ : state) {
        QProg program;
        translate(pass, list, 0, list.gates.size(), basis, program);
        benchmark::DoNotOptimize(program);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

// Building a pass (its 60-rule table), as the driver does per call.
void BM_ConstructPass(benchmark::State &state)
{
    for (auto _ : state) {
        BasicTranslationPass pass("default", 1);
        benchmark::DoNotOptimize(pass);
    }
}

} // namespace

BENCHMARK(BM_GateListChunked)->ArgsProduct({{0, 1}, {100000}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GateListCallingThread)->ArgsProduct({{0, 1}, {100000}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GraphRun)->ArgsProduct({{0, 1}, {100000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildPlan)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translate1000)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConstructPass)->Unit(benchmark::kMicrosecond);
