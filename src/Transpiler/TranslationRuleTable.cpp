/*
 * Keeps a table from single gate types to the rules that rewrite them, and turns it into a plan of
 * rewrite steps for each source type. add_translation_rule fills the table and gives each distinct
 * function pointer one id. build_translation_plan runs a depth-first search_translation_path for
 * each source type, which tries rules in the order rank_rule_candidates gives. It then drops
 * repeated steps and wraps each kept step as a function that runs apply_translation_step over a
 * whole gate list.
 */
#include "Transpiler/TranslationRuleTable.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

#include "Core/QuantumCircuit/GateType.h"

namespace Hexlume {

// XOR of the members makes the hash independent of iteration order. Distinct sets can collide,
// e.g. {1, 2} and {3} both hash to 3, and the table's equality test then tells them apart.
// Widening through int64 first sign-extends a negative type.
std::size_t GateTypeSetHash::operator()(const GateTypeSet &types) const noexcept
{
    std::uint64_t hash = 0;
    for (int type : types)
        hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(type));
    return static_cast<std::size_t>(hash);
}

namespace {

// One above the largest id in the table, so an empty table yields 1 and 0 is never issued;
// add_translation_rule relies on that to use 0 as "no id found".
std::uint64_t next_rule_id(const TranslationRuleTable &table)
{
    std::uint64_t highest = 0;
    for (const auto &entry : table)
        for (const TranslationRule &rule : entry.second)
            highest = std::max(highest, rule.id);
    return highest + 1;
}

void append_rule(TranslationRuleTable &table, int source, TranslationRule rule)
{
    // operator[] creates an empty list the first time a source type is seen, and rules for one
    // source stay in registration order.
    table[GateTypeSet{source}].push_back(std::move(rule));
}

bool is_basis_member(const GateTypeSet &basis, int type) { return basis.find(type) != basis.end(); }

} // namespace

// Only rules that wrap a plain TranslationFunctionPointer can share an id; any other callable,
// such as a lambda, always gets a fresh one.
void add_translation_rule(TranslationRuleTable &table, int source, GateTypeSet targets, TranslationFunction rule)
{
    // One function is one rule wherever it is registered: steps are told apart by id.
    std::uint64_t id = 0;
    if (const auto *function = rule.target<TranslationFunctionPointer>())
        for (const auto &entry : table)
            for (const TranslationRule &known : entry.second) {
                const auto *held = known.rule.target<TranslationFunctionPointer>();
                // Every earlier registration of this pointer already carries the same id, so it
                // does not matter which match is kept.
                if (held != nullptr && *held == *function)
                    id = known.id;
            }
    if (id == 0)
        id = next_rule_id(table);
    append_rule(table, source, TranslationRule{std::move(targets), std::move(rule), id});
}

// A candidate's score counts its target types that are already in the basis: CNOT, CZ and CP are
// worth 100 and any other type 1. Against the basis {CZ, RZ, X_HALF_PI}, targets {CZ, RZ,
// X_HALF_PI} score 102 and {CP, U3} score 0. The search then tries candidates in the multimap's
// key order.
RankedTranslationRules rank_rule_candidates(const std::vector<TranslationRule> &rules, const GateTypeSet &basis)
{
    RankedTranslationRules ranked;
    for (const TranslationRule &rule : rules) {
        std::uint64_t score = 0;
        for (int type : rule.targets) {
            if (!is_basis_member(basis, type))
                continue;
            score += (type == CNOT_GATE || type == CZ_GATE || type == CP_GATE) ? 100 : 1;
        }
        // A multimap inserts equal keys after the ones it holds: registration order breaks ties.
        ranked.emplace(score, rule);
    }
    return ranked;
}

// Succeeds once every type in current is in the basis. Steps are appended in the order they must
// run: a source's step comes before the steps that rewrite its targets. visited marks only the
// sets on the current recursion stack, so the same set may be reached again down another branch.
bool search_translation_path(const TranslationRuleTable &table, const GateTypeSet &current, const GateTypeSet &basis,
                             TranslationVisitMap &visited, std::vector<TranslationStep> &path)
{
    visited[current] = true;
    bool all_in_basis = true;
    for (int type : current)
        if (!is_basis_member(basis, type))
            all_in_basis = false;
    // An empty set also lands here and succeeds with no steps.
    if (all_in_basis) {
        visited[current] = false;
        return true;
    }

    bool ok = true;
    for (int type : current) {
        if (is_basis_member(basis, type))
            continue;
        // Rules are looked up by a one-type key, the same way append_rule stores them.
        auto rules = table.find(GateTypeSet{type});
        if (rules == table.end())
            throw std::runtime_error("gate type" + gate_type_to_name.at(type) +
                                     " cannot convert to the current basic gates");
        // The path length before this type is tried, so a failed candidate's steps, including any
        // its recursion added, can be cut off.
        const std::size_t length = path.size();
        bool done = false;
        for (const auto &candidate : rank_rule_candidates(rules->second, basis)) {
            const TranslationRule &rule = candidate.second;
            // With {U3} on the stack, a rule from U4 back to {U3} is skipped, so the U3 to U4 to
            // U3 loop is never followed.
            auto mark = visited.find(rule.targets);
            if (mark != visited.end() && mark->second)
                continue; // that set is on the recursion stack: a cycle
            path.push_back(TranslationStep{type, rule.rule, rule.id});
            if (search_translation_path(table, rule.targets, basis, visited, path)) {
                done = true;
                break;
            }
            path.resize(length);
        }
        // A type with no workable rule fails the whole set, but the loop still tries the remaining
        // types.
        if (!done)
            ok = false;
    }
    visited[current] = false;
    return ok;
}

// Each source type gets its own search with a fresh path and visit map. Any failure throws. A
// source already in the basis has an empty path and gets no entry in the plan.
TranslationPlan build_translation_plan(const TranslationRuleTable &table, const GateTypeSet &sources,
                                       const std::vector<int> &basis)
{
    const GateTypeSet basis_set(basis.begin(), basis.end());
    TranslationPlan plan;
    for (int source : sources) {
        std::vector<TranslationStep> path;
        TranslationVisitMap visited;
        if (!search_translation_path(table, GateTypeSet{source}, basis_set, visited, path))
            throw std::runtime_error("Cannot convert to the current basic gates");

        // A step rewrites every gate of its type present when it runs, so only its
        // last occurrence is kept: that one also sees what later branches produced.
        std::vector<bool> removed(path.size(), false);
        // Walks backwards from the last step down to index 1. The step at index 0 can be removed
        // but never removes others, since nothing precedes it. Example: a path A, B, A', where A'
        // has A's source and id, keeps B and A' and drops A.
        for (std::size_t i = path.size(); i-- > 1;) {
            if (removed[i])
                continue;
            for (std::size_t j = 0; j < i; ++j)
                if (path[j].source == path[i].source && path[j].rule_id == path[i].rule_id)
                    removed[j] = true;
        }
        std::vector<TranslationStepFunction> steps;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (removed[i])
                continue;
            // Each step is moved into its own closure, so the plan holds its functions without
            // referring to path.
            steps.emplace_back([step = std::move(path[i])](std::vector<QGate> gates) {
                return apply_translation_step(step, std::move(gates));
            });
        }
        if (!steps.empty())
            plan.emplace(source, std::move(steps));
    }
    return plan;
}

// Each gate whose type equals step.source is replaced by the rule's gates, and all other gates
// pass through unchanged in their order. A rule that returns an empty list deletes the gate.
std::vector<QGate> apply_translation_step(const TranslationStep &step, std::vector<QGate> gates)
{
    std::vector<QGate> output;
    // Room for three output gates per input; longer replacements just make the vector grow.
    output.reserve(3 * gates.size());
    for (QGate &gate : gates) {
        if (gate.gate_type() != step.source) {
            output.push_back(std::move(gate));
            continue;
        }
        std::vector<QGate> replacement = step.rule(gate);
        output.insert(output.end(), std::make_move_iterator(replacement.begin()),
                      std::make_move_iterator(replacement.end()));
    }
    return output;
}

} // namespace Hexlume
