// Gradient result classes: text forms, the multi-index reads over their shape,
// the data accessors, and the per-group lists with their index refusal.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <locale>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Core/Variational/BrantleResult.h"
#include "Core/Variational/IndexOutOfBoundsException.h"

namespace {

using namespace Hexlume;
using Gradients = BrantleResult::ResGradients;
using WithExpectation = BrantleResult::ResGradientsAndExpectation;
using Dims = std::vector<std::uint64_t>;

// The `what` label marks which call failed when several refusals are checked in one test.
template <class Exception>
void expect_throw(const std::function<void()> &call, const std::string &message, const std::string &what)
{
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::exception &e) {
        EXPECT_EQ(typeid(e), typeid(Exception)) << what << ": " << e.what();
        EXPECT_EQ(std::string(e.what()), message) << what;
    }
}

TEST(BrantleResult, TextForms)
{
    struct Case {
        std::vector<double> values;
        Dims dims;
        // `typed` is the expected to_string(true) text and `plain` the to_string(false) text.
        std::string typed, plain;
    };
    const std::vector<Case> cases = {
        {{0.1, -0.2}, {2}, "{gradient(double):{Parameter.at([0]):0.1,Parameter.at([1]):-0.2}}",
         "{Parameter.at([0]):0.1,Parameter.at([1]):-0.2}"},
        {{1, 2, 3, 4}, {2, 2}, "{gradient(double):{Parameter.at([0,0]):1,Parameter.at([0,1]):2,Parameter.at([1,0]):3,"
                               "Parameter.at([1,1]):4}}",
         "{Parameter.at([0,0]):1,Parameter.at([0,1]):2,Parameter.at([1,0]):3,Parameter.at([1,1]):4}"},
        {{1.0 / 3, 1e-7, 123456789.0}, {1, 3, 1},
         "{gradient(double):{Parameter.at([0,0,0]):0.333333,Parameter.at([0,1,0]):1e-07,"
         "Parameter.at([0,2,0]):1.23457e+08}}",
         "{Parameter.at([0,0,0]):0.333333,Parameter.at([0,1,0]):1e-07,Parameter.at([0,2,0]):1.23457e+08}"},
        {{}, {}, "{gradient(double):{}}", "{}"},
    };
    // The decimal point is the classic one whatever the global locale.
    const std::locale before = std::locale::global(std::locale::classic());
    for (const Case &k : cases) {
        const Gradients g(k.values, k.dims);
        EXPECT_EQ(g.to_string(true), k.typed);
        EXPECT_EQ(g.to_string(false), k.plain);
    }
    // The earlier global locale is put back, so later tests see it unchanged.
    std::locale::global(before);

    // The plain text wraps the gradients' own plain text after the expectation, inside a
    // quoted-key object.
    const WithExpectation we(Gradients({0.1, -0.2}, {2}), -0.5);
    EXPECT_EQ(we.to_string(true), "(gradient and expectation){\"expectation\":-0.5,\"gradients\":"
                                  "{Parameter.at([0]):0.1,Parameter.at([1]):-0.2}}");
    EXPECT_EQ(we.to_string(false),
              "{\"expectation\":-0.5,\"gradients\":{Parameter.at([0]):0.1,Parameter.at([1]):-0.2}}");

    BrantleResult::ResN<Gradients> grads;
    // An empty list still prints its element type's label, followed by [].
    EXPECT_EQ(grads.to_string(), "(gradient(double)):[]");
    grads.push_back(Gradients({0.1, -0.2}, {2}));
    grads.push_back(Gradients({3}, {1}));
    // Each element prints in its plain form, without its own type label.
    EXPECT_EQ(grads.to_string(), "(gradient(double)):[{Parameter.at([0]):0.1,Parameter.at([1]):-0.2},"
                                 "{Parameter.at([0]):3}]");
    BrantleResult::ResN<WithExpectation> both({we, WithExpectation(Gradients({}, {}), 2)});
    EXPECT_EQ(both.to_string(), "((gradient and expectation)):[{\"expectation\":-0.5,\"gradients\":"
                                "{Parameter.at([0]):0.1,Parameter.at([1]):-0.2}},{\"expectation\":2,\"gradients\":{}}]");
}

TEST(BrantleResult, MultiIndexReadsFollowTheShape)
{
    const Gradients g({10, 11, 12, 13, 14, 15}, {2, 3});
    EXPECT_EQ(g.size(), 6u);
    EXPECT_EQ(g.element_total(), 6u);
    // Row-major strides for {2, 3}: one step in the first index skips 3 values.
    EXPECT_EQ(g.strides(), (Dims{3, 1}));
    // {1, 2} is offset 1 x 3 + 2 = 5, so it reads 15; {0, 2} is offset 2, so it reads 12.
    EXPECT_EQ(g.at({1, 2}), 15);
    EXPECT_EQ(g.at({0, 2}), 12);
    // A shorter multi-index uses only its leading strides: {1} is offset 3, so it reads 13.
    EXPECT_EQ(g.at({1}), 13); // a prefix is a row start
    EXPECT_EQ(g.at({}), 10);
    // An index equal to its dim is refused with the library's exception, and more indices than
    // dims with std::out_of_range.
    EXPECT_THROW(g.at({2, 0}), IndexOutOfBoundsException);
    expect_throw<std::out_of_range>([&] { g.at({0, 0, 0}); }, "invalid vector subscript", "too many indices");

    // A shape covering more than the values: the read past them is refused.
    const Gradients short_values({1, 2}, {4});
    // size() counts the values held (2), not the 4 the shape names.
    EXPECT_EQ(short_values.size(), 2u);
    EXPECT_EQ(short_values.at({1}), 2);
    // {3} passes the shape check but lands at offset 3, past the two values.
    expect_throw<std::out_of_range>([&] { short_values.at({3}); }, "invalid vector subscript", "past the values");

    // Without dims only the empty multi-index reads, and it reads the first value.
    const Gradients no_dims({1, 2}, {});
    EXPECT_EQ(no_dims.at({}), 1);
    expect_throw<std::out_of_range>([&] { no_dims.at({0}); }, "invalid vector subscript", "no dims");
}

TEST(BrantleResult, DataAccessorsAndGroups)
{
    const WithExpectation a(Gradients({0.5, -1.5}, {2}), 0.25);
    EXPECT_EQ(a.expectation_val(), 0.25);
    // data() pairs the expectation with the gradient values, in that order.
    EXPECT_EQ(a.data(), (std::pair<double, std::vector<double>>(0.25, {0.5, -1.5})));
    EXPECT_EQ(a.gradients(), (std::vector<double>{0.5, -1.5}));
    EXPECT_EQ(a.at({1}), -1.5);

    // A list built from two elements reports size 2, and data() gives each element's pair in
    // order.
    BrantleResult::ResN<WithExpectation> both({a, WithExpectation(Gradients({7}, {1}), -3)});
    EXPECT_EQ(both.size(), 2u);
    const auto data = both.data();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], a.data());
    EXPECT_EQ(data[1], (std::pair<double, std::vector<double>>(-3, {7})));
    EXPECT_EQ(both.at(1).expectation_val(), -3);

    // For a gradients-only list, data() is each element's values.
    BrantleResult::ResN<Gradients> grads({Gradients({1, 2}, {2}), Gradients({3, 4}, {2})});
    EXPECT_EQ(grads.data(), (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
    // A copy is independent of the list it came from.
    Gradients copy = grads.at(1);
    // Replacing the list with an empty one leaves it with no elements, so grads.at(0) below is
    // refused.
    grads = BrantleResult::ResN<Gradients>();
    EXPECT_EQ(copy.gradients(), (std::vector<double>{3, 4}));

    EXPECT_EQ(BrantleResult::ResN<Gradients>::class_name(), "ResN<ResGradients>");
    EXPECT_EQ(BrantleResult::ResN<WithExpectation>::class_name(), "ResN<ResGradientsAndExpectation>");
    // The list's own refusals are std::runtime_error, and their messages start with the class name
    // shown above.
    expect_throw<std::runtime_error>([&] { grads.at(0); }, "ResN<ResGradients>::at : idx out of range\n", "empty");
    expect_throw<std::runtime_error>([&] { both.at(2); }, "ResN<ResGradientsAndExpectation>::at : idx out of range\n",
                                     "past the end");
    EXPECT_EQ(static_cast<int>(ADJOINT_DIFF), 1);
}

} // namespace
