// The grouped gradient members refuse, before any group runs, a group count whose
// results could not all be held; an empty Parameter leaves nothing else to bound it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;

// Dims {0} give a Parameter of zero elements, so each group reads no values, and nullptr with a
// size of 0 is accepted for any group count.
TEST(GroupedGradientLimit, RefusesResultsThatCannotBeHeld)
{
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.0}});
    VariationalQuantumCircuit empty;
    empty.set_Param({0});
    empty << h_gate(0);
    VariationalQuantumCircuit one;
    one.set_Param({1});
    one << make_variational_rx(0, one.Param({0}));
    const std::vector<double> x(4, 0.25);
    // 2^62 is 4611686018427387904, the decimal text each refusal below expects to name.
    const std::uint64_t huge = std::uint64_t{1} << 62;

    struct Case {
        const char *name;
        std::function<void()> call;
        std::string who;
        std::string groups;
    };
    const std::vector<Case> cases = {
        {"empty set, 2^62 groups", [&] { empty.get_gradients(nullptr, 0, h, huge); }, "Brantle.get_gradients",
         "4611686018427387904"},
        {"empty set with E, 2^62 groups", [&] { empty.get_gradients_and_expectation(nullptr, 0, h, huge); },
         "Brantle.get_gradients_and_expectation", "4611686018427387904"},
        {"empty set, 2^40 groups", [&] { empty.get_gradients(nullptr, 0, h, std::uint64_t{1} << 40); },
         "Brantle.get_gradients", "1099511627776"},
    };
    for (const Case &k : cases) {
        try {
            k.call();
            ADD_FAILURE() << k.name << ": nothing thrown";
        } catch (const std::runtime_error &e) {
            const std::string text = e.what();
            // rfind with a start position of 0 matches only at the front, so this checks that the
            // message begins with the method name and group count.
            EXPECT_EQ(text.rfind(k.who + " : the results of " + k.groups + " parameter groups need ", 0), 0u)
                << k.name << ": " << text;
            EXPECT_NE(text.find(" bytes of memory of this machine."), std::string::npos) << text;
        }
        // The refused call returns before binding anything, so the Parameter stays unbound.
        EXPECT_FALSE(empty.parameter()->is_bound()) << k.name;
    }

    // Counts that fit still run, the empty set giving empty gradients.
    EXPECT_EQ(empty.get_gradients(x.data(), 0, h, 3).size(), 3u);
    const auto results = one.get_gradients_and_expectation(x.data(), 4, h, 4);
    ASSERT_EQ(results.size(), 4u);
    // Group 3 reads x[3] = 0.25. RX(0.25) on |0> gives a Z expectation of cos(0.25), and the
    // Hamiltonian's coefficient is 1.0.
    EXPECT_NEAR(results.at(3).expectation_val(), std::cos(0.25), 1e-12);
}

} // namespace
