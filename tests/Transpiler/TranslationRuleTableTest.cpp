// The rule table, the ranking of rules, the depth-first rule-path search and the
// translation plan, on the default table and on small tables made here.

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Support/GateAction.h"
#include "Support/RandomUnitary.h"
#include "Support/TestSupport.h"
#include "Transpiler/TranslationRules.h"
#include "Transpiler/TranslationTestUtils.h"
#include "Utils/TwoQubitDecomposer.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::translation_test;
using TestSupport::expect_failure;

/// The plan's output for one gate: the steps of its type, in order.
std::vector<QGate> apply_plan(const TranslationPlan &plan, const QGate &gate)
{
    // Starts from the single gate and feeds the whole vector through each step for its type in
    // turn; a type with no entry, such as a basis type, comes back unchanged.
    std::vector<QGate> gates{gate};
    auto entry = plan.find(gate.gate_type());
    if (entry != plan.end())
        for (const auto &step : entry->second)
            gates = step(gates);
    return gates;
}

// Reduces a rule path to its source types so that orders can be compared.
std::vector<int> path_sources(const std::vector<TranslationStep> &path)
{
    std::vector<int> sources;
    for (const TranslationStep &step : path)
        sources.push_back(step.source);
    return sources;
}

// Small rules for hand-made tables: SWAP -> X, Y; X -> Z; Y -> Z; Z -> U3.
std::vector<QGate> swap_to_x_y(const QGate &g) { return {pauli_x_gate(g.qubits()[0]), pauli_y_gate(g.qubits()[1])}; }
// Has the same body as y_to_z but is a separate function, so the two register as different rules.
std::vector<QGate> x_to_z(const QGate &g) { return {pauli_z_gate(g.qubits()[0])}; }
std::vector<QGate> y_to_z(const QGate &g) { return {pauli_z_gate(g.qubits()[0])}; }
// Z becomes U3 with angles 0, 0, pi on the same qubit.
std::vector<QGate> z_to_u3(const QGate &g) { return {u3_gate(g.qubits()[0], 0, 0, kPi)}; }

TEST(TranslationRuleTableTest, TypeSetHashIgnoresInsertionOrder)
{
    GateTypeSet forward, backward;
    for (int t : {3, 24, -1, 54})
        forward.insert(t);
    for (int t : {54, -1, 24, 3})
        backward.insert(t);
    const GateTypeSetHash hash;
    EXPECT_EQ(hash(forward), hash(backward));
    // The expected values fit an XOR of the elements widened to 64 bits: 3 XOR -1 gives ~3, and
    // the empty set gives 0. XOR does not depend on insertion order.
    EXPECT_EQ(hash(GateTypeSet{3, -1}), static_cast<std::size_t>(~std::uint64_t{3}));
    EXPECT_EQ(hash(GateTypeSet{}), 0u);
    TranslationVisitMap visited;
    visited[forward] = true;
    // A visit map keyed by one set finds the entry under the same set built in another order.
    EXPECT_TRUE(visited.at(backward));
}

TEST(TranslationRuleTableTest, RulesKeepRegistrationOrderAndPlainFunctionsKeepTheirId)
{
    TranslationRuleTable table;
    add_translation_rule(table, PAULI_X_GATE, {PAULI_Z_GATE}, x_to_z);
    add_translation_rule(table, PAULI_X_GATE, {U3_GATE}, [](const QGate &g) { return z_to_u3(g); });
    add_translation_rule(table, PAULI_Y_GATE, {PAULI_Z_GATE}, x_to_z);
    add_translation_rule(table, PAULI_Y_GATE, {U3_GATE}, [](const QGate &g) { return z_to_u3(g); });
    // Rules are keyed by a singleton set of their source type, so four registrations make two
    // keys.
    ASSERT_EQ(table.size(), 2u);
    const auto &x_rules = table.at(GateTypeSet{PAULI_X_GATE});
    const auto &y_rules = table.at(GateTypeSet{PAULI_Y_GATE});
    ASSERT_EQ(x_rules.size(), 2u);
    EXPECT_EQ(x_rules[0].targets, GateTypeSet{PAULI_Z_GATE});
    EXPECT_EQ(x_rules[1].targets, GateTypeSet{U3_GATE});
    // One function is one rule; each lambda registration is a rule of its own.
    EXPECT_EQ(x_rules[0].id, y_rules[0].id);
    std::set<std::uint64_t> ids{x_rules[0].id, x_rules[1].id, y_rules[1].id};
    EXPECT_EQ(ids.size(), 3u);
}

TEST(TranslationRuleTableTest, RankingPrefersTwoQubitBasisTypesAndKeepsTies)
{
    const TranslationRuleTable table = build_default_translation_rules();
    // Lists each ranked rule as a pair of its score and its index in the source's registration
    // list, the index found by matching ids.
    auto ranked_ids = [&](int source, const GateTypeSet &basis) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out; // score, position in the list
        const auto &rules = table.at(GateTypeSet{source});
        for (const auto &[score, rule] : rank_rule_candidates(rules, basis)) {
            std::size_t position = 0;
            while (rules[position].id != rule.id)
                ++position;
            out.emplace_back(score, position);
        }
        return out;
    };
    using Ranked = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // CNOT -> {CZ, RZ, X1} scores 102, CNOT -> {CP, U3} scores 0.
    EXPECT_EQ(ranked_ids(CNOT_GATE, {CZ_GATE, RZ_GATE, X_HALF_PI, BARRIER_GATE, MEASURE_GATE}),
              (Ranked{{102, 0}, {0, 1}}));
    // The same CNOT rules swap places into {CP, U3}: the rule at index 1 scores 101 and comes
    // first. All scores here fit 100 for a two-qubit target type in the basis plus 1 for each
    // other target type in it.
    EXPECT_EQ(ranked_ids(CNOT_GATE, {CP_GATE, U3_GATE}), (Ranked{{101, 1}, {0, 0}}));
    // All three H rules score 0 into {CNOT, U3}: registration order.
    EXPECT_EQ(ranked_ids(HADAMARD_GATE, {CNOT_GATE, U3_GATE}), (Ranked{{0, 0}, {0, 1}, {0, 2}}));
    // X into {U3}: X -> {U3} (1) before X -> {X1} and X -> {RX} (0, in order).
    EXPECT_EQ(ranked_ids(PAULI_X_GATE, {U3_GATE, MEASURE_GATE, BARRIER_GATE}), (Ranked{{1, 1}, {0, 0}, {0, 2}}));
}

TEST(TranslationRuleTableTest, PlansOfTheDefaultTable)
{
    const TranslationRuleTable table = build_default_translation_rules();
    const std::vector<int> u3_basis = {U3_GATE, MEASURE_GATE, BARRIER_GATE};
    TranslationPlan plan = build_translation_plan(table, {PAULI_X_GATE, U3_GATE}, u3_basis);
    EXPECT_EQ(plan.count(U3_GATE), 0u); // a basis type has no entry
    ASSERT_EQ(plan.at(PAULI_X_GATE).size(), 1u);
    // X becomes U3 on the same qubit with angles pi, 0, pi, printed as the qubit and then the
    // angles.
    EXPECT_EQ(spell(apply_plan(plan, pauli_x_gate(4))), "U3(4;3.14159;0;3.14159)");

    plan = build_translation_plan(table, {CNOT_GATE}, {CZ_GATE, RZ_GATE, X_HALF_PI});
    ASSERT_EQ(plan.at(CNOT_GATE).size(), 1u);
    // One step turns CNOT(0,1) into seven gates: a single CZ, with every RZ and X1 on the target
    // qubit 1.
    EXPECT_EQ(spell(apply_plan(plan, cnot_gate(0, 1))),
              "RZ(1;1.5708) X1(1) RZ(1;1.5708) CZ(0,1) RZ(1;1.5708) X1(1) RZ(1;1.5708)");

    // CZ into {CNOT, U3}: CZ -> {CNOT, H}, H -> {RZ, X1}, then RZ -> U1 -> U3 and X1 -> RX -> U3.
    TranslationVisitMap visited;
    std::vector<TranslationStep> path;
    // Six steps: H yields both RZ and X1, and those two branches may be expanded in either order,
    // so both orders of the tail are accepted.
    ASSERT_TRUE(search_translation_path(table, {CZ_GATE}, {CNOT_GATE, U3_GATE}, visited, path));
    const std::vector<int> sources = path_sources(path);
    ASSERT_EQ(sources.size(), 6u);
    EXPECT_EQ(sources[0], CZ_GATE);
    EXPECT_EQ(sources[1], HADAMARD_GATE);
    const std::vector<int> rz_branch = {RZ_GATE, U1_GATE}, x1_branch = {X_HALF_PI, RX_GATE};
    const std::vector<int> tail(sources.begin() + 2, sources.end());
    std::vector<int> either = rz_branch;
    either.insert(either.end(), x1_branch.begin(), x1_branch.end());
    std::vector<int> other = x1_branch;
    other.insert(other.end(), rz_branch.begin(), rz_branch.end());
    EXPECT_TRUE(tail == either || tail == other);
    // The search clears a set's on-stack flag when it leaves that set, so no flag is still set
    // after a successful search.
    for (const auto &[set, on_stack] : visited)
        EXPECT_FALSE(on_stack);

    plan = build_translation_plan(table, {CZ_GATE}, {CNOT_GATE, U3_GATE});
    // The plan holds every step of the path. Applying it to CZ(2,0) leaves only CNOT and U3 gates,
    // with the same operator up to a global phase on three qubits.
    EXPECT_EQ(plan.at(CZ_GATE).size(), 6u);
    const std::vector<QGate> out = apply_plan(plan, make_cz_gate(2, 0));
    for (const QGate &g : out)
        EXPECT_TRUE(g.gate_type() == CNOT_GATE || g.gate_type() == U3_GATE) << spell(out);
    EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out, 3),
                                               TestSupport::dense_unitary(std::vector<QGate>{make_cz_gate(2, 0)}, 3), 1e-10));
}

TEST(TranslationRuleTableTest, StepNeededByTwoBranchesStandsOnceAtItsLastOccurrence)
{
    TranslationRuleTable table;
    add_translation_rule(table, SWAP_GATE, {PAULI_X_GATE, PAULI_Y_GATE}, swap_to_x_y);
    add_translation_rule(table, PAULI_X_GATE, {PAULI_Z_GATE}, x_to_z);
    add_translation_rule(table, PAULI_Y_GATE, {PAULI_Z_GATE}, y_to_z);
    add_translation_rule(table, PAULI_Z_GATE, {U3_GATE}, z_to_u3);

    TranslationVisitMap visited;
    std::vector<TranslationStep> path;
    ASSERT_TRUE(search_translation_path(table, {SWAP_GATE}, {U3_GATE}, visited, path));
    const std::vector<int> sources = path_sources(path);
    // The path holds Z twice, once under each branch, in whichever branch order the search took.
    EXPECT_TRUE(sources == (std::vector<int>{SWAP_GATE, PAULI_X_GATE, PAULI_Z_GATE, PAULI_Y_GATE, PAULI_Z_GATE}) ||
                sources == (std::vector<int>{SWAP_GATE, PAULI_Y_GATE, PAULI_Z_GATE, PAULI_X_GATE, PAULI_Z_GATE}));

    // Only the last Z step is kept, so it also rewrites the Z of the second branch.
    const TranslationPlan plan = build_translation_plan(table, {SWAP_GATE}, {U3_GATE});
    // Four steps, not five. SWAP(3,5) gives X(3) Y(5), X and Y each then become Z, and the one Z
    // step placed after both turns both Z gates into U3. Had the first Z step been kept, the Z
    // made by the later branch would be left over.
    EXPECT_EQ(plan.at(SWAP_GATE).size(), 4u);
    EXPECT_EQ(spell(apply_plan(plan, QGate(SWAP_GATE, {3, 5}, {}))), "U3(3;0;0;3.14159) U3(5;0;0;3.14159)");
}

TEST(TranslationRuleTableTest, SearchSkipsSetsOnItsStackAndReportsFailures)
{
    const TranslationRuleTable table = build_default_translation_rules();
    const std::vector<int> basis = {U3_GATE};
    // P0 has a name but no rule, and the failure message names the type.
    expect_failure<std::runtime_error>([&] { build_translation_plan(table, {P0_GATE}, basis); },
                                       "gate typeP0 cannot convert to the current basic gates");
    // Types 12 and 45 have no rule entry; for them the failure surfaces as std::out_of_range
    // carrying the map's key message, not as a runtime_error.
    for (int unnamed : {12, 45})
        expect_failure<std::out_of_range>([&] { build_translation_plan(table, {unnamed}, basis); },
                                          "invalid map<K, T> key");
    // H has rules, but none leads into {CZ}.
    expect_failure<std::runtime_error>([&] { build_translation_plan(table, {HADAMARD_GATE}, {CZ_GATE}); },
                                       "Cannot convert to the current basic gates");

    // A cycle X -> Z -> X ends: the candidate whose set is on the stack is skipped.
    TranslationRuleTable cycle;
    add_translation_rule(cycle, PAULI_X_GATE, {PAULI_Z_GATE}, x_to_z);
    add_translation_rule(cycle, PAULI_Z_GATE, {PAULI_X_GATE}, [](const QGate &g) { return x_to_z(g); });
    TranslationVisitMap visited;
    std::vector<TranslationStep> path;
    // Neither rule reaches U3, so the search gives up and leaves the path empty instead of
    // looping.
    EXPECT_FALSE(search_translation_path(cycle, {PAULI_X_GATE}, {U3_GATE}, visited, path));
    EXPECT_TRUE(path.empty());
}

TEST(TranslationRuleTableTest, StepRewritesItsSourceTypeOnly)
{
    // Only gates of the step's source type are rewritten: H passes through, and a daggered X
    // becomes the same Z as a plain one.
    const TranslationStep step{PAULI_X_GATE, x_to_z, 1};
    const std::vector<QGate> out = apply_translation_step(step, {h_gate(0), pauli_x_gate(1), pauli_x_gate(2).dagger()});
    EXPECT_EQ(spell(out), "H(0) Z(1) Z(2)");
}

TEST(TranslationRuleTableTest, EverySearchOnRandomBasesEnds)
{
    // Every rule source, with the named types as candidates for the basis.
    const TranslationRuleTable table = build_default_translation_rules();
    std::vector<int> sources;
    // Each key is a singleton set, so its only element is that rule group's source type.
    for (const auto &entry : table)
        sources.push_back(*entry.first.begin());
    std::sort(sources.begin(), sources.end());
    std::vector<int> named;
    // Only named types with a non-negative number are offered as basis candidates.
    for (const auto &[type, name] : gate_type_to_name)
        if (type >= 0)
            named.push_back(type);

    std::mt19937_64 rng(29);
    int plans = 0, failures = 0;
    for (int draw = 0; draw < 60; ++draw) {
        std::vector<int> basis = named;
        std::shuffle(basis.begin(), basis.end(), rng);
        // Keeps one to six of the shuffled types as the basis.
        basis.resize(1 + rng() % 6);
        // Every other draw holds a complete set, so that many searches succeed.
        const std::vector<std::vector<int>> complete = {
            {CZ_GATE, RZ_GATE, X_HALF_PI}, {CNOT_GATE, U3_GATE}, {CNOT_GATE, RX_GATE, RZ_GATE}, {CZ_GATE, U4_GATE}};
        // draw / 2 walks through the four complete sets in turn, so each one is added on seven or
        // eight of the even draws.
        if (draw % 2 == 0)
            for (int type : complete[static_cast<std::size_t>(draw / 2) % complete.size()])
                basis.push_back(type);
        const GateTypeSet basis_set(basis.begin(), basis.end());
        for (int source : sources) {
            TranslationPlan plan;
            try {
                plan = build_translation_plan(table, {source}, basis);
            } catch (const std::runtime_error &e) {
                const std::string text = e.what();
                // A failure must carry one of the two search messages; rfind at position 0 tests
                // that the text begins with "gate type".
                EXPECT_TRUE(text == "Cannot convert to the current basic gates" ||
                            (text.rfind("gate type", 0) == 0 &&
                             text.find(" cannot convert to the current basic gates") != std::string::npos))
                    << text;
                ++failures;
                continue;
            }
            ++plans;
            // A plan takes its gates into the basis and keeps their operator.
            const SourceGate sample = make_source_gate(source, {0, 1}, rng);
            const std::vector<QGate> out = apply_plan(plan, sample.gate);
            for (const QGate &g : out)
                EXPECT_TRUE(basis_set.count(g.gate_type())) << spell({sample.gate}) << " -> " << spell(out);
            EXPECT_TRUE(TestSupport::equal_up_to_phase(TestSupport::dense_unitary(out, 2),
                                                       TestSupport::dense_unitary({sample.reference}, 2), 1e-8))
                << spell({sample.gate}) << " -> " << spell(out);
        }
    }
    // With 45 sources and 60 draws there are 2700 searches; requiring over 600 of each outcome
    // shows that both plans and failures are exercised.
    EXPECT_GT(plans, 600);
    EXPECT_GT(failures, 600);
}

} // namespace
