// The shared helpers: file_base_name, make_unique_name and QuantumRegister.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/QuantumCircuit/QuantumRegister.h"
#include "Core/Utilities/ErrorLine.h"
#include "Core/Utilities/UniqueName.h"

namespace {

using namespace Hexlume;

TEST(FileBaseName, TakesTextAfterTheLastSeparator)
{
    const struct {
        const char *path;
        const char *base;
    } cases[] = {
        {"src/Core/QuantumCircuit/QuantumGate/QGate", "QGate"},
        {"include/Core/QuantumCircuit/QuantumRegister", "QuantumRegister"},
        {"/abs/dir/file.cpp", "file.cpp"},
        // A slash wins even when backslashes follow it.
        {"a\\b/c\\d", "c\\d"},
        {"dir/name\\", "name\\"},
        // Backslashes only.
        {"C:\\src\\Core\\QGate.cpp", "QGate.cpp"},
        {"\\x", "x"},
        // Neither separator: the whole text.
        {"QGate", "QGate"},
        {"", ""},
        // A trailing separator leaves nothing.
        {"dir/", ""},
        {"dir\\", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_base_name(c.path), c.base) << '"' << c.path << '"';
}

/// Prefixes no other code uses, fresh on every run of a test (so counts start at 0
/// even when the test binary repeats its tests).
std::string fresh_prefix(const std::string &stem)
{
    static int runs = 0;
    return "UtilitiesTest" + stem + "Run" + std::to_string(runs++);
}

TEST(UniqueName, EachPrefixCountsFromZero)
{
    const std::string first = fresh_prefix("A");
    const std::string second = fresh_prefix("B");

    EXPECT_EQ(make_unique_name(first), first + "_0");
    EXPECT_EQ(make_unique_name(first), first + "_1");
    EXPECT_EQ(make_unique_name(second), second + "_0");
    EXPECT_EQ(make_unique_name(first), first + "_2");
    // A prefix that extends another one is a prefix of its own.
    EXPECT_EQ(make_unique_name(first + "_2"), first + "_2_0");
    EXPECT_EQ(make_unique_name(second), second + "_1");
}

TEST(UniqueName, ConcurrentCallersNeverShareANumber)
{
    const std::string prefix = fresh_prefix("Threads");
    constexpr int threads = 8;
    constexpr int calls = 500;

    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i)
                drawn[t].push_back(make_unique_name(prefix));
        });
    for (auto &w : workers)
        w.join();

    std::set<std::string> names;
    for (const auto &list : drawn)
        names.insert(list.begin(), list.end());
    std::set<std::string> expected;
    for (int n = 0; n < threads * calls; ++n)
        expected.insert(prefix + "_" + std::to_string(n));
    EXPECT_EQ(names, expected);
}

/// The number after "QuantumRegister" in a default register name.
std::uint64_t default_name_number(const std::string &name)
{
    const std::string stem = "QuantumRegister";
    EXPECT_EQ(name.compare(0, stem.size(), stem), 0) << name;
    const std::string digits = name.substr(stem.size());
    EXPECT_FALSE(digits.empty()) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    return digits.empty() ? 0 : std::stoull(digits);
}

TEST(QuantumRegister, SizeAndQubits)
{
    const QuantumRegister counted(3);
    EXPECT_EQ(counted.qubits_num(), 3u);
    EXPECT_EQ(counted.qubits(), std::vector<std::uint64_t>({0, 1, 2}));
    EXPECT_FALSE(counted.is_up_to_date());
    EXPECT_EQ(counted.scanned_nodes(), 0u);

    // Given qubits are kept as they are; the count stays the size given.
    const QuantumRegister listed(3, "r", {4, 5, 6});
    EXPECT_EQ(listed.name(), "r");
    EXPECT_EQ(listed.qubits_num(), 3u);
    EXPECT_EQ(listed.qubits(), std::vector<std::uint64_t>({4, 5, 6}));

    const QuantumRegister unordered(2, "u", {9, 1});
    EXPECT_EQ(unordered.qubits(), std::vector<std::uint64_t>({9, 1}));

    const QuantumRegister empty(0, "e");
    EXPECT_EQ(empty.qubits_num(), 0u);
    EXPECT_TRUE(empty.qubits().empty());
}

TEST(QuantumRegister, DefaultNamesCountOnlyUnnamedRegisters)
{
    const QuantumRegister first(1);
    const std::uint64_t n = default_name_number(first.name());
    EXPECT_EQ(first.name(), "QuantumRegister" + std::to_string(n));

    // Named registers and refused constructions draw no number.
    const QuantumRegister named(1, "kept");
    EXPECT_EQ(named.name(), "kept");
    EXPECT_THROW(QuantumRegister(3, "", {4, 5}), std::runtime_error);

    const QuantumRegister second(2);
    EXPECT_EQ(second.name(), "QuantumRegister" + std::to_string(n + 1));
    const QuantumRegister third;
    EXPECT_EQ(third.name(), "QuantumRegister" + std::to_string(n + 2));
    EXPECT_EQ(third.qubits_num(), 0u);
}

TEST(QuantumRegister, AddQubitAppendsNewQubitsAndRaisesTheCount)
{
    QuantumRegister reg(2, "r");
    reg.add_qubit(1);
    EXPECT_EQ(reg.qubits(), std::vector<std::uint64_t>({0, 1}));
    EXPECT_EQ(reg.qubits_num(), 2u);

    reg.add_qubit(5);
    EXPECT_EQ(reg.qubits(), std::vector<std::uint64_t>({0, 1, 5}));
    EXPECT_EQ(reg.qubits_num(), 6u);

    // A lower new qubit is listed in order of first use but never lowers the count.
    reg.add_qubit(3);
    reg.add_qubit(5);
    EXPECT_EQ(reg.qubits(), std::vector<std::uint64_t>({0, 1, 5, 3}));
    EXPECT_EQ(reg.qubits_num(), 6u);

    // The count given at construction is not recomputed from the listed qubits;
    // add_qubit only ever raises it.
    QuantumRegister wide(4, "w", {7, 0, 2, 1});
    wide.add_qubit(3);
    EXPECT_EQ(wide.qubits_num(), 4u);
    EXPECT_EQ(wide.qubits(), std::vector<std::uint64_t>({7, 0, 2, 1, 3}));
}

} // namespace
