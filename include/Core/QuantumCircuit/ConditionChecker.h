#pragma once

#include <cstdint>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Hexlume {

/// One operand record of a classical condition.
struct ConditionRecord {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

/// Chooses the next branch of a dynamic program from a measured classical value.
/// `next_branch` returns a branch index, or -1 when no branch is selected.
class ConditionCheckerBase {
public:
    /// The branch-map key of the default branch.
    static constexpr std::uint64_t kDefaultBranchKey = 2147483647;

    ConditionCheckerBase() = default;
    // The virtual destructor would otherwise turn every move into a copy, and
    // with it every move of a program and every growth of a node list.
    ConditionCheckerBase(const ConditionCheckerBase &) = default;
    ConditionCheckerBase(ConditionCheckerBase &&) = default;
    ConditionCheckerBase &operator=(const ConditionCheckerBase &) = default;
    ConditionCheckerBase &operator=(ConditionCheckerBase &&) = default;
    virtual ~ConditionCheckerBase() = default;

    /// Looks the value up; each selection uses up one of the remaining count.
    virtual int next_branch(std::uint64_t value);
    virtual void reset() = 0;

    std::vector<ConditionRecord> conditions;
    std::unordered_map<std::uint64_t, int> branches;
    int remaining = 0;
    int kind = 0;

protected:
    /// The default-branch rule of if and switch: every call uses up a selection.
    int counted_lookup_with_default(std::uint64_t value);
};

class QIfChecker : public ConditionCheckerBase {
public:
    QIfChecker() { remaining = 1; }
    int next_branch(std::uint64_t value) override { return counted_lookup_with_default(value); }
    void reset() override { remaining = 1; }
};

class QWhileChecker : public ConditionCheckerBase {
public:
    int next_branch(std::uint64_t value) override;
    void reset() override { remaining = 0; }
};

class QSwitchChecker : public ConditionCheckerBase {
public:
    QSwitchChecker() { remaining = 1; }
    int next_branch(std::uint64_t value) override { return counted_lookup_with_default(value); }
    void reset() override { remaining = 1; }
};

class QForChecker : public ConditionCheckerBase {
public:
    explicit QForChecker(int loop_count = 0) : loop_count(loop_count) {}
    int next_branch(std::uint64_t value) override;
    void reset() override { remaining = loop_count; }

    int loop_count;
};

/// A program's checker held by value; a `QIfChecker` by default.
using ConditionChecker = std::variant<QIfChecker, QWhileChecker, QSwitchChecker, QForChecker>;

/// The checker as its common base, for calls through the virtual interface.
ConditionCheckerBase &as_base(ConditionChecker &checker);

} // namespace Hexlume
