// Condition checkers: branch selection and counting of each class, and how a
// program's checker travels with copies of the program.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>

#include "Core/QuantumCircuit/ConditionChecker.h"
#include "Core/QuantumCircuit/QProg.h"

namespace {

using namespace Hexlume;

// The key under which if and switch checkers keep their default branch: in the cases below, a
// value with no entry of its own selects the branch stored under this key, once the checker has
// been reset.
constexpr std::uint64_t kDefaultKey = 2147483647;

/// The counted lookup of the base class, which no program checker uses itself.
class PlainLookup : public ConditionCheckerBase {
public:
    // Each reset allows two selections. The "base" case shows that only hits use them up: "R 4 3 4
    // 3 3" answers -1 1 -1 1 -1.
    void reset() override { remaining = 2; }
};

template <class Checker>
std::shared_ptr<ConditionCheckerBase> held(Checker checker, std::unordered_map<std::uint64_t, int> branches)
{
    // The branches are set before the checker is moved into the variant, so the copy that is held
    // carries them.
    checker.branches = std::move(branches);
    // Held in the program's union and called through the common base.
    auto holder = std::make_shared<ConditionChecker>(std::move(checker));
    // Aliasing constructor: the pointer addresses the base part inside the variant but shares
    // ownership of `holder`. The variant therefore lives exactly as long as the returned pointer.
    return std::shared_ptr<ConditionCheckerBase>(holder, &as_base(*holder));
}

/// Runs a script: "R" resets, a number asks next_branch of it. Returns the answers.
std::string run(ConditionCheckerBase &checker, const std::string &script)
{
    // Tokens are split on whitespace. "R" produces no answer, so the answer string lists only
    // next_branch results, joined by single spaces.
    std::istringstream in(script);
    std::string token, answers;
    while (in >> token) {
        if (token == "R")
            checker.reset();
        else
            answers += (answers.empty() ? "" : " ") + std::to_string(checker.next_branch(std::stoull(token)));
    }
    return answers;
}

TEST(ConditionCheckers, SelectBranchesByClass)
{
    const struct {
        const char *what;
        std::function<std::shared_ptr<ConditionCheckerBase>()> make;
        std::string script;
        std::string answers;
    } cases[] = {
        {"a new program's checker selects nothing",
         [] {
             auto prog = std::make_shared<QProg>();
             // Same aliasing as in held: the pointer keeps the whole program alive while
             // addressing its checker.
             return std::shared_ptr<ConditionCheckerBase>(prog, &as_base(prog->checker()));
         },
         "0 1 2147483647 R 5", "-1 -1 -1 -1"},
        {"if: hit, count used up, default branch after reset",
         [] { return held(QIfChecker(), {{3, 1}, {kDefaultKey, 0}}); }, "R 3 3 R 5", "1 -1 0"},
        {"if: one selection before any reset", [] { return held(QIfChecker(), {{3, 1}}); }, "3 3", "1 -1"},
        {"if: a miss uses up the selection", [] { return held(QIfChecker(), {{3, 1}}); }, "R 4 3", "-1 -1"},
        {"switch: as if", [] { return held(QSwitchChecker(), {{3, 1}, {7, 2}, {kDefaultKey, 0}}); },
         "R 7 7 R 3 R 9", "2 -1 1 0"},
        {"switch: no default branch", [] { return held(QSwitchChecker(), {{3, 1}}); }, "R 9 R 3", "-1 1"},
        {"while: answers on every call",
         [] {
             QWhileChecker w;
             // The count is set by hand before wrapping. The answers show this checker selecting
             // on every call, both before and after reset, and returning -1 for values without a
             // branch.
             w.remaining = 5;
             return held(w, {{3, 1}, {4, 2}});
         },
         "3 3 4 R 3 3 5 2147483647", "1 1 2 1 1 -1 -1"},
        {"for: the loop count, whatever the value", [] { return held(QForChecker(2), {}); }, "R 9 0 1 R 7",
         "0 0 -1 0"},
        {"for: nothing before the first reset", [] { return held(QForChecker(2), {}); }, "4", "-1"},
        {"for: a loop count of 0", [] { return held(QForChecker(), {{0, 3}}); }, "R 0", "-1"},
        {"base: a miss keeps the count",
         [] {
             auto plain = std::make_shared<PlainLookup>();
             plain->branches = {{3, 1}};
             return std::shared_ptr<ConditionCheckerBase>(plain);
         },
         "R 4 3 4 3 3 R 2147483647", "-1 1 -1 1 -1 -1"},
    };
    for (const auto &c : cases) {
        // Labels any failure with the case's description, since all cases share one loop.
        SCOPED_TRACE(c.what);
        auto checker = c.make();
        EXPECT_EQ(run(*checker, c.script), c.answers);
    }
}

TEST(ConditionCheckers, DefaultCheckerOfAProgram)
{
    const QProg prog;
    // A default program holds an if checker with one selection left, which matches "if: one
    // selection before any reset".
    ASSERT_TRUE(std::holds_alternative<QIfChecker>(prog.checker()));
    const auto &checker = std::get<QIfChecker>(prog.checker());
    EXPECT_EQ(checker.remaining, 1);
    EXPECT_EQ(checker.kind, 0);
    EXPECT_TRUE(checker.conditions.empty());
    EXPECT_TRUE(checker.branches.empty());
}

// A checker that only copies makes every program and node copy instead of move
// when a node list grows, and makes freeing a stopped preparation slow.
static_assert(std::is_nothrow_move_constructible_v<ConditionChecker> &&
                  std::is_nothrow_move_assignable_v<ConditionChecker>,
              "checkers move without throwing");
static_assert(std::is_nothrow_move_constructible_v<QProg> && std::is_nothrow_move_constructible_v<QProgNode>,
              "programs and program nodes move without throwing");

TEST(ConditionCheckers, ProgramCopiesCarryTheCheckerClassAndCount)
{
    QProg prog;
    QForChecker loop(3);
    loop.kind = 3;
    loop.branches = {{1, 4}};
    loop.conditions = {{5, 6}};
    prog.checker() = loop;
    as_base(prog.checker()).reset();
    // After the reset, a loop count of 3 leaves 3; this call uses one, so every copy below is
    // expected to show 2.
    ASSERT_EQ(as_base(prog.checker()).next_branch(0), 0);

    auto expect_loop_with = [](const QProg &p, int remaining) {
        ASSERT_TRUE(std::holds_alternative<QForChecker>(p.checker()));
        const auto &c = std::get<QForChecker>(p.checker());
        EXPECT_EQ(c.remaining, remaining);
        EXPECT_EQ(c.loop_count, 3);
        EXPECT_EQ(c.kind, 3);
        EXPECT_EQ(c.branches.at(1), 4);
        ASSERT_EQ(c.conditions.size(), 1u);
        EXPECT_EQ(c.conditions[0].second, 6u);
    };

    QProg copy = prog;
    {
        SCOPED_TRACE("copy construction");
        // The copy takes the current count (2), not a freshly reset one.
        expect_loop_with(copy, 2);
    }
    {
        SCOPED_TRACE("the copy counts on its own");
        // The copy's count drops to 1 while prog keeps 2, so the two states are separate.
        EXPECT_EQ(as_base(copy.checker()).next_branch(0), 0);
        expect_loop_with(copy, 1);
        expect_loop_with(prog, 2);
    }
    {
        SCOPED_TRACE("assignment over another class");
        QProg other;
        other = prog;
        expect_loop_with(other, 2);
        // Assigning a new program restores the default if checker with its count of 1.
        other = QProg();
        ASSERT_TRUE(std::holds_alternative<QIfChecker>(other.checker()));
        EXPECT_EQ(std::get<QIfChecker>(other.checker()).remaining, 1);
    }
    {
        SCOPED_TRACE("assignment within one class");
        QProg other;
        // Here other already holds a for checker, so the assignment replaces one of the same
        // alternative, including its loop count.
        other.checker() = QForChecker(9);
        other = prog;
        expect_loop_with(other, 2);
    }
    {
        SCOPED_TRACE("move construction and move assignment");
        // The moves act on a copy, leaving prog intact for the last block.
        QProg source = prog;
        QProg moved = std::move(source);
        expect_loop_with(moved, 2);
        QProg target;
        target = std::move(moved);
        expect_loop_with(target, 2);
    }
    {
        SCOPED_TRACE("a nested program node and its flattened copy");
        prog.set_dynamic(true);
        QProg outer;
        outer.append_prog(prog);
        expect_loop_with(std::get<QProgNode::PROG>(outer.nodes()[0]), 2);
        // With prog marked dynamic, flattening a copy of outer keeps prog as one PROG entry, and
        // its checker count is unchanged.
        const auto ops = QProg(outer).operations();
        ASSERT_EQ(ops.size(), 1u);
        expect_loop_with(std::get<QProgNode::PROG>(ops[0]), 2);
    }
}

} // namespace
