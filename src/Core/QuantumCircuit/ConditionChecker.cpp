/*
 * Turns a value into a branch index, with -1 meaning no branch; the base and QFor checkers spend a
 * remaining count, QWhile never does, and QFor ignores the value.
 */
#include "Core/QuantumCircuit/ConditionChecker.h"

namespace Hexlume {

int ConditionCheckerBase::next_branch(std::uint64_t value)
{
    if (remaining == 0)
        return -1;
    auto it = branches.find(value);
    if (it == branches.end())
        return -1;
    --remaining;
    return it->second;
}

int ConditionCheckerBase::counted_lookup_with_default(std::uint64_t value)
{
    if (remaining == 0)
        return -1;
    // Unlike next_branch, the turn is spent before the lookup, so a value that misses even the
    // default still uses one.
    --remaining;
    auto it = branches.find(value);
    if (it != branches.end())
        return it->second;
    it = branches.find(kDefaultBranchKey);
    return it != branches.end() ? it->second : -1;
}

int QWhileChecker::next_branch(std::uint64_t value)
{
    auto it = branches.find(value);
    return it != branches.end() ? it->second : -1;
}

int QForChecker::next_branch(std::uint64_t)
{
    if (remaining == 0)
        return -1;
    --remaining;
    return 0;
}

ConditionCheckerBase &as_base(ConditionChecker &checker)
{
    return std::visit([](auto &c) -> ConditionCheckerBase & { return c; }, checker);
}

} // namespace Hexlume
