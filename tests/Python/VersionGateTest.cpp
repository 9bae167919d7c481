/*
 * Table-driven test of interpreter_version_matches: the expected results accept an interpreter
 * string that starts with the compiled major.minor, then ends or goes on with a non-digit, and
 * reject longer or shorter numbers.
 */
#include <gtest/gtest.h>

#include "common/VersionGate.h"

using Hexlume::Python::interpreter_version_matches;

TEST(InterpreterVersionGate, AcceptsOnlyTheCompiledMajorMinor)
{
    struct Case {
        const char *compiled_for;
        const char *interpreter;
        bool matches;
    };
    // The "3.110.1" and "3.91.0" rows begin with the compiled text yet expect false, since a
    // further digit makes another minor version.
    const Case cases[] = {
        {"3.11", "3.11.7 (main, Dec  1 2026, 10:00:00) [GCC 12.2.0]", true},
        {"3.11", "3.11", true},
        {"3.11", "3.11+", true},
        {"3.11", "3.110.1", false},
        {"3.11", "3.12.1", false},
        {"3.11", "3.1", false},
        {"3.11", "", false},
        {"3.9", "3.9.18 (main)", true},
        {"3.9", "3.10.4", false},
        {"3.9", "3.91.0", false},
    };
    // Both strings go into the failure message, so a failing row can be told apart from the
    // others.
    for (const auto &c : cases)
        EXPECT_EQ(interpreter_version_matches(c.compiled_for, c.interpreter), c.matches)
            << c.compiled_for << " vs " << c.interpreter;
}
