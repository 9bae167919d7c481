// Children made by fork() draw afresh from the engines the library seeded
// itself, each other than its siblings and the parent, and draw what the
// parent draws next from an engine whose seed the caller set.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/RandomEngines.h"
#include "Support/ChildProcess.h"

namespace {

using namespace Hexlume;

constexpr std::size_t kDraws = 8;
constexpr int kChildren = 4;

using Draws = std::array<std::array<std::uint64_t, kDraws>, 4>; // by engine

Draws next_draws()
{
    DrawEngine *const engines[] = {&random_engine(), &readout_engine_cpu(), &readout_engine_gpu(),
                                   &pauli_error_engine()};
    Draws draws{};
    for (std::size_t e = 0; e < draws.size(); ++e)
        for (std::uint64_t &value : draws[e])
            value = (*engines[e])();
    return draws;
}

/// Forks kChildren children that each report their next draws, then draws
/// itself: 0 when the fixed engine (the first) gave every child the values
/// drawn here, and every other engine gave all of them different values.
int children_draw_afresh_unless_the_seed_was_fixed()
{
    random_engine().seed(2024);
    (void)readout_engine_cpu()(); // seeded from the clock; the other two are not used before the fork
    std::vector<Draws> seen(kChildren);
    std::vector<pid_t> children;
    std::vector<int> readers;
    for (int c = 0; c < kChildren; ++c) {
        int ends[2];
        if (pipe(ends) != 0)
            return 10;
        const pid_t pid = fork();
        if (pid == 0) {
            const Draws draws = next_draws();
            _exit(write(ends[1], &draws, sizeof draws) == static_cast<ssize_t>(sizeof draws) ? 0 : 1);
        }
        close(ends[1]);
        children.push_back(pid);
        readers.push_back(ends[0]);
    }
    // Every child is forked before any is waited for, so they all have process ids of their own.
    for (int c = 0; c < kChildren; ++c) {
        int status = 0;
        if (read(readers[c], &seen[c], sizeof(Draws)) != static_cast<ssize_t>(sizeof(Draws)) ||
            waitpid(children[c], &status, 0) != children[c] || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 11;
        close(readers[c]);
    }
    seen.push_back(next_draws()); // the parent's, last
    for (int c = 0; c < kChildren; ++c)
        if (seen[c][0] != seen.back()[0])
            return 1;
    for (std::size_t e = 1; e < 4; ++e)
        for (std::size_t a = 0; a < seen.size(); ++a)
            for (std::size_t b = a + 1; b < seen.size(); ++b)
                if (seen[a][e] == seen[b][e])
                    return 2;
    return 0;
}

TEST(ForkedChildDraws, ChildrenDrawAfreshUnlessTheCallerFixedTheSeed)
{
    // In a child of its own: the fixed seed stays there.
    EXPECT_EQ(test_support::status_of_child(&children_draw_afresh_unless_the_seed_was_fixed), 0)
        << "1: a fixed seed was not kept; 2: children repeat each other's or the parent's draws";
}

} // namespace
