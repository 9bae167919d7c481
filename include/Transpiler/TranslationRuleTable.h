#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

/// A set of gate types.
using GateTypeSet = std::unordered_set<int>;

/// XOR of the members, each sign-extended to 64 bits: independent of the order
/// in which the members were inserted, so equal sets always hash alike.
struct GateTypeSetHash {
    std::size_t operator()(const GateTypeSet &types) const noexcept;
};

/// Rewrites one gate into replacement gates in circuit order (first applied first).
/// A rule never reads or sets the dagger flag.
using TranslationFunction = std::function<std::vector<QGate>(const QGate &)>;
/// The plain-function form every built-in rule has.
using TranslationFunctionPointer = std::vector<QGate> (*)(const QGate &);

/// One rule of the table: what it emits, how, and an identity. `std::function`
/// has no equality, so each registration gets an id; registering a plain
/// function that the table already holds reuses that function's id.
struct TranslationRule {
    GateTypeSet targets;
    TranslationFunction rule;
    std::uint64_t id = 0;
};

/// Source type's one-element set -> its rules in registration order.
using TranslationRuleTable = std::unordered_map<GateTypeSet, std::vector<TranslationRule>, GateTypeSetHash>;

/// One element of a search path: rewrite every gate of type `source` with `rule`.
struct TranslationStep {
    int source = GATE_UNDEFINED;
    TranslationFunction rule;
    std::uint64_t rule_id = 0;
};

/// Rewrites a gate list; one step of a plan. Taken by value, so that gates the step
/// leaves alone are moved rather than copied.
using TranslationStepFunction = std::function<std::vector<QGate>(std::vector<QGate>)>;

/// Source type -> the steps that take its gates into the basis, in application
/// order. A type that needs no rewriting has no entry: look types up with `find`
/// (never `operator[]`, the plan is shared read-only by worker tasks).
using TranslationPlan = std::unordered_map<int, std::vector<TranslationStepFunction>>;

/// The search's marks: true while a set is on the recursion stack.
using TranslationVisitMap = std::unordered_map<GateTypeSet, bool, GateTypeSetHash>;

/// Highest score first; equal scores keep the order of insertion.
using RankedTranslationRules = std::multimap<std::uint64_t, TranslationRule, std::greater<std::uint64_t>>;

/// Appends {targets, rule} to the rules of `source`. A plain function keeps one id
/// however often it is registered.
void add_translation_rule(TranslationRuleTable &table, int source, GateTypeSet targets, TranslationFunction rule);

/// Scores each rule by its target types in the basis: 100 for CNOT, CZ and CP, 1 for
/// any other; ties keep the list order.
RankedTranslationRules rank_rule_candidates(const std::vector<TranslationRule> &rules, const GateTypeSet &basis);

/// Depth-first search for rules that take every member of `current` into `basis`;
/// appends the chosen steps to `path` (pre-order). On false the caller drops
/// whatever this call appended. Throws for a type outside the basis without rules.
bool search_translation_path(const TranslationRuleTable &table, const GateTypeSet &current, const GateTypeSet &basis,
                             TranslationVisitMap &visited, std::vector<TranslationStep> &path);

/// One chain of steps per source type, repeated steps kept at their last occurrence.
/// Throws "Cannot convert to the current basic gates" when some type has no chain.
TranslationPlan build_translation_plan(const TranslationRuleTable &table, const GateTypeSet &sources,
                                       const std::vector<int> &basis);

/// Replaces every gate of the step's source type by its rule's output; other gates are copied.
std::vector<QGate> apply_translation_step(const TranslationStep &step, std::vector<QGate> gates);

} // namespace Hexlume
