// Angles that an expression over finite values makes infinite or NaN, and
// gradients that overflow through an angle's expression: evaluation and every
// gradient form, single and grouped, refuse them with std::invalid_argument
// naming the method, the parameter set and the gate, and leave the Parameter
// bound as before the call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using TarnParamSystem::ParamExpression;

/// The message of the std::invalid_argument `call` throws; empty when it throws none.
std::string refusal_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::invalid_argument &e) {
        return e.what();
    }
    return "";
}

/// What a call may change in the Parameter, to compare before and after.
struct Bound {
    std::vector<double> values;
    std::vector<double> gradients;
    double expectation;
    bool operator==(const Bound &other) const
    {
        return values == other.values && gradients == other.gradients && expectation == other.expectation;
    }
};

Bound bound(const Parameter &parameter)
{
    Bound b{{}, parameter.get_gradients(), parameter.get_expectation()};
    for (std::uint64_t i = 0; i < parameter.size(); ++i)
        b.values.push_back(parameter.data_at(i));
    return b;
}

TEST(NonFiniteAngle, OverflowingAnglesAreRefusedInEveryFormWithTheBindingKept)
{
    using Angle = std::function<ParamExpression(const ParamExpression &, const ParamExpression &)>;
    struct Case {
        const char *name;
        Angle angle;
        std::vector<double> values;
        const char *value_text;
    };
    const std::vector<Case> cases = {
        {"product", [](const auto &x, const auto &) { return x * x; }, {1e200, 0.5}, "inf"},
        {"scaled twice", [](const auto &x, const auto &) { return (x * 1e150) * 1e150; }, {1e10, 0.5}, "inf"},
        {"odd power", [](const auto &x, const auto &) { return x * x * x; }, {-1e103, 0.5}, "-inf"},
        {"sum", [](const auto &x, const auto &y) { return x + y; }, {1e308, 1e308}, "inf"},
        {"opposite overflows", [](const auto &x, const auto &) { return x * x + (x * x) * -1.0; }, {1e200, 0.5},
         "nan"},
    };
    const std::vector<double> good = {0.3, -0.7};
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0 Z1", 1.0}, {"X0", 0.5}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VariationalQuantumCircuit circuit;
        circuit.set_Param({2});
        const ParamExpression x = circuit.Param({0}), y = circuit.Param({1});
        circuit << h_gate(0) << make_variational_rx(0, c.angle(x, y)) << make_variational_ry(1, x + y)
                << cnot_gate(0, 1);
        std::vector<double> both = good;
        both.insert(both.end(), c.values.begin(), c.values.end());

        const auto kept = circuit.get_gradients_and_expectation(good.data(), good.size(), h);
        const Bound before = bound(*circuit.parameter());
        const auto refusal = [&](const char *who, int set) {
            return std::string(who) + " : parameter set " + std::to_string(set) + " gives gate 1 (RX) the angle " +
                   c.value_text + ", which is not finite.";
        };
        const std::vector<std::pair<std::string, std::function<void()>>> calls = {
            {refusal("Brantle.__call__", 0), [&] { circuit(c.values.data(), {2}); }},
            {refusal("Brantle.__call__", 1), [&] { circuit(both.data(), {2, 2}); }},
            {refusal("Brantle.get_gradients", 0), [&] { circuit.get_gradients(c.values.data(), 2, h); }},
            {refusal("Brantle.get_gradients", 1), [&] { circuit.get_gradients(both.data(), 4, h, 2); }},
            {refusal("Brantle.get_gradients_and_expectation", 0),
             [&] { circuit.get_gradients_and_expectation(c.values.data(), 2, h); }},
            {refusal("Brantle.get_gradients_and_expectation", 1),
             [&] { circuit.get_gradients_and_expectation(both.data(), 4, h, 2); }},
        };
        for (const auto &[message, call] : calls) {
            EXPECT_EQ(refusal_of(call), message);
            EXPECT_TRUE(bound(*circuit.parameter()) == before) << message;
        }
        const auto again = circuit.get_gradients_and_expectation(good.data(), good.size(), h);
        EXPECT_EQ(again.gradients(), kept.gradients());
        EXPECT_EQ(again.expectation_val(), kept.expectation_val());
    }
}

TEST(NonFiniteAngle, GradientsThatOverflowThroughAFiniteAngleAreRefused)
{
    const std::vector<double> good = {0.3, -0.7};
    {
        // One gate: the angle (z x) y is 1e300, its derivative in z is g x y.
        SCOPED_TRACE("one gate");
        VariationalQuantumCircuit circuit;
        circuit.set_Param({3});
        const ParamExpression x = circuit.Param({0}), y = circuit.Param({1}), z = circuit.Param({2});
        circuit << make_variational_rx(0, (z * x) * y) << make_variational_ry(0, x);
        const std::vector<double> values = {1e300, 1e300, 1e-300};
        const Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.0}});
        const std::string message = refusal_of([&] { circuit.get_gradients(values.data(), 3, h); });
        EXPECT_TRUE(message == "Brantle.get_gradients : parameter set 0 makes the gradient of Param([2]) not "
                               "finite (inf) at gate 0 (RX)." ||
                    message == "Brantle.get_gradients : parameter set 0 makes the gradient of Param([2]) not "
                               "finite (-inf) at gate 0 (RX).")
            << message;
        // Evaluation needs no derivative: the finite angle runs.
        EXPECT_NO_THROW(circuit(values.data(), {3}));
    }
    {
        // Two gates of angle x y = pi/4 each: E = c cos(2 x y), and each adds
        // -c y = -1.2e308 to the gradient in x, a sum beyond the largest double.
        SCOPED_TRACE("sum of two gates");
        VariationalQuantumCircuit circuit;
        circuit.set_Param({2});
        const ParamExpression x = circuit.Param({0}), y = circuit.Param({1});
        circuit << make_variational_rx(0, x * y) << make_variational_rx(0, x * y);
        const std::vector<double> values = {(M_PI / 4) / 1e300, 1e300};
        const Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.2e8}});
        const double max = std::numeric_limits<double>::max();
        EXPECT_LT(1.2e8 * 1e300, max);
        const auto kept = circuit.get_gradients_and_expectation(good.data(), 2, h, 1);
        const std::vector<double> both = {good[0], good[1], values[0], values[1]};
        EXPECT_EQ(refusal_of([&] { circuit.get_gradients_and_expectation(both.data(), 4, h, 2); }),
                  "Brantle.get_gradients_and_expectation : parameter set 1 makes the gradient of Param([0]) not "
                  "finite (-inf) at gate 0 (RX).");
        EXPECT_EQ(circuit.parameter()->data_at(0), good[0]);
        EXPECT_EQ(circuit.parameter()->get_gradients(), kept.at(0).gradients());
    }
}

} // namespace
