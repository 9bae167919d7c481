// Children made by fork() draw afresh from the engines the library seeded
// itself, each other than its siblings and the parent, and draw what the
// parent draws next from an engine whose seed the caller set, by whichever
// route it was set.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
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
    testing_hooks::start_engines_afresh(); // earlier tests in this process seeded some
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

/// A way of setting an engine's state, done alike to the library's engine
/// type and to the standard one.
struct SeedRoute {
    const char *name;
    std::function<void(DrawEngine &)> on_draw_engine;
    std::function<void(std::mt19937_64 &)> on_standard;
};

std::string state_text(std::uint64_t seed)
{
    std::ostringstream out;
    out << std::mt19937_64(seed);
    return out.str();
}

const std::vector<SeedRoute> &seed_routes()
{
    static const std::vector<SeedRoute> routes = {
        {"seed(n)", [](DrawEngine &e) { e.seed(7); }, [](std::mt19937_64 &e) { e.seed(7); }},
        {"seed()", [](DrawEngine &e) { e.seed(); }, [](std::mt19937_64 &e) { e.seed(); }},
        {"seed(seed sequence)",
         [](DrawEngine &e) {
             std::seed_seq seq{1, 2, 3};
             e.seed(seq);
         },
         [](std::mt19937_64 &e) {
             std::seed_seq seq{1, 2, 3};
             e.seed(seq);
         }},
        {"a state read with >>",
         [](DrawEngine &e) {
             std::istringstream in(state_text(9));
             in >> e;
         },
         [](std::mt19937_64 &e) {
             std::istringstream in(state_text(9));
             in >> e;
         }},
        {"assigned a seeded engine",
         [](DrawEngine &e) {
             DrawEngine other;
             other.seed(11);
             e = other;
         },
         [](std::mt19937_64 &e) { e = std::mt19937_64(11); }},
        {"assigned an engine no caller seeded",
         [](DrawEngine &e) {
             const DrawEngine other;
             e = other;
         },
         [](std::mt19937_64 &e) { e = std::mt19937_64(); }},
    };
    return routes;
}

/// Sets the shared engine's state by `route`, forks, and has the child report
/// its next draws: 0 when they are the ones drawn here next.
int child_keeps_the_state_set_by(const SeedRoute &route)
{
    testing_hooks::start_engines_afresh();
    route.on_draw_engine(random_engine());
    std::array<std::uint64_t, kDraws> theirs{}, ours{};
    int ends[2];
    if (pipe(ends) != 0)
        return 10;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        for (std::uint64_t &value : theirs)
            value = random_engine()();
        _exit(write(ends[1], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs) ? 0 : 1);
    }
    close(ends[1]);
    int status = 0;
    if (pid < 0 || read(ends[0], &theirs, sizeof theirs) != static_cast<ssize_t>(sizeof theirs) ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 11;
    for (std::uint64_t &value : ours)
        value = random_engine()();
    return theirs == ours ? 0 : 1;
}

TEST(ForkedChildDraws, AStateSetByAnyRouteIsKeptInChildren)
{
    // No reference to the standard engine inside is handed out: setting the
    // state through the standard type is no route at all.
    EXPECT_FALSE((std::is_convertible_v<DrawEngine &, std::mt19937_64 &>));
    EXPECT_FALSE((std::is_base_of_v<std::mt19937_64, DrawEngine>));

    for (const SeedRoute &route : seed_routes()) {
        SCOPED_TRACE(route.name);
        // The engine draws what the standard engine draws after the same route.
        DrawEngine engine;
        std::mt19937_64 standard;
        route.on_draw_engine(engine);
        route.on_standard(standard);
        EXPECT_TRUE(engine.seed_fixed());
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(engine(), standard()) << i;

        // In a child of its own, which forks the child that must keep the state.
        EXPECT_EQ(test_support::status_of_child([&route] { return child_keeps_the_state_set_by(route); }), 0)
            << "1: the child drew other values than the parent";
    }
}

} // namespace
