// Shapes, indices, labels, binding and gradients of Parameter and the arrays under it.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/NdArray.h"
#include "Core/Variational/Parameter.h"

namespace {

using namespace Hexlume;
using Dims = std::vector<std::uint64_t>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
constexpr std::uint64_t k2to62 = std::uint64_t{1} << 62;
constexpr std::uint64_t k2to63 = std::uint64_t{1} << 63;
const std::string kDimsRefused = "NdArrayBase : failed to set dim_size_s\n";

/// Expects `call` to throw exactly `Exception` with `message`, and to write
/// nothing to standard error (these classes throw without an error line).
using TestSupport::expect_failure;

void expect_out_of_bounds(const std::function<void()> &call)
{
    expect_failure<IndexOutOfBoundsException>(call, "Unknown exception");
}

std::string dims_text(const Dims &dims)
{
    std::string s = "{";
    for (std::size_t i = 0; i < dims.size(); ++i)
        s += (i ? "," : "") + std::to_string(dims[i]);
    return s + "}";
}

// ---------------------------------------------------------------------------
// The exception of every flat-index check

TEST(IndexOutOfBounds, IsAPlainStdExceptionWithTheUnknownText)
{
    static_assert(std::is_base_of_v<std::exception, IndexOutOfBoundsException>);
    // Not a runtime_error or logic_error: handlers of those must let it through.
    static_assert(!std::is_base_of_v<std::runtime_error, IndexOutOfBoundsException>);
    static_assert(!std::is_base_of_v<std::logic_error, IndexOutOfBoundsException>);
    EXPECT_STREQ(IndexOutOfBoundsException().what(), "Unknown exception");
}

// ---------------------------------------------------------------------------
// Shapes

TEST(NdArrayBaseShape, SetsRowMajorStridesOrRefusesWithoutChange)
{
    const Dims preset = {2, 3};
    const struct Case {
        Dims dims;
        bool accepted;
        Dims strides;
        std::uint64_t total;
    } cases[] = {
        {{5}, true, {1}, 5},
        {{0}, true, {1}, 0},
        {{2, 3}, true, {3, 1}, 6},
        {{2, 3, 4}, true, {12, 4, 1}, 24},
        {{4, 1, 5}, true, {5, 5, 1}, 20},
        {{1, 1, 1}, true, {1, 1, 1}, 1},
        // A 0 is accepted last, giving total 0 and zero strides before it.
        {{3, 0}, true, {0, 1}, 0},
        {{k2to63, 0}, true, {0, 1}, 0},
        // Just below the quotient floor((2^64 - 1) / running product).
        {{k2to32, k2to32 - 2}, true, {k2to32 - 2, 1}, kMax - k2to32 * 2 + 1},
        {{1, kMax - 1}, true, {kMax - 1, 1}, kMax - 1},
        // A 0 followed by more dims.
        {{0, 3}, false, {}, 0},
        {{0, 1}, false, {}, 0},
        {{3, 0, 2}, false, {}, 0},
        // A size equal to the quotient is refused although the product fits.
        {{k2to32, k2to32 - 1}, false, {}, 0},
        {{1, kMax}, false, {}, 0},
        {{k2to63, 1}, false, {}, 0},
        {{2, k2to62, 1}, false, {}, 0},
        // Real overflow.
        {{3, k2to63}, false, {}, 0},
        {{k2to32, k2to32, 2}, false, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dims_text(c.dims));
        NdArrayBase shape;
        shape.set_dims(preset);
        if (c.accepted) {
            shape.set_dims(c.dims);
            EXPECT_EQ(shape.get_dims(), c.dims);
            EXPECT_EQ(shape.get_strides(), c.strides);
            EXPECT_EQ(shape.size(), c.total);
        } else {
            expect_failure<std::runtime_error>([&] { shape.set_dims(c.dims); }, kDimsRefused);
            EXPECT_EQ(shape.get_dims(), preset);
            EXPECT_EQ(shape.get_strides(), (Dims{3, 1}));
            EXPECT_EQ(shape.size(), 6u);
        }
    }
}

TEST(NdArrayBaseShape, EmptyListChangesNothing)
{
    NdArrayBase fresh;
    fresh.set_dims({});
    EXPECT_TRUE(fresh.get_dims().empty());
    EXPECT_TRUE(fresh.get_strides().empty());
    EXPECT_EQ(fresh.size(), 0u);

    NdArrayBase shaped;
    shaped.set_dims({2, 3});
    shaped.set_dims({});
    EXPECT_EQ(shaped.get_dims(), (Dims{2, 3}));
    EXPECT_EQ(shaped.get_strides(), (Dims{3, 1}));
    EXPECT_EQ(shaped.size(), 6u);
}

TEST(NdArrayBaseShape, FlatIndexBoundsOnlyTheRunningSum)
{
    enum Outcome { Flat, OutOfBounds, BadSubscript };
    // 3 * this wraps round to 2 in 64 bits.
    const std::uint64_t wraps_to_2 = kMax / 3 + 1;
    const struct Case {
        Dims dims;
        Dims idx;
        Outcome outcome;
        std::uint64_t flat;
    } cases[] = {
        {{2, 3}, {}, Flat, 0},
        {{2, 3}, {1, 2}, Flat, 5},
        {{2, 3}, {1}, Flat, 3},
        // Digits are not held to their own dimension.
        {{2, 3}, {0, 5}, Flat, 5},
        {{2, 3}, {0, 6}, OutOfBounds, 0},
        {{2, 3}, {2, 0}, OutOfBounds, 0},
        {{2, 3}, {1, 3}, OutOfBounds, 0},
        {{2, 3}, {0, kMax}, OutOfBounds, 0},
        {{2, 3}, {wraps_to_2, 0}, OutOfBounds, 0},
        {{2, 3}, {0, 0, 0}, BadSubscript, 0},
        // The bound is checked index by index, before the missing stride is reached.
        {{2, 3}, {2, 0, 0}, OutOfBounds, 0},
        {{5}, {4}, Flat, 4},
        {{5}, {5}, OutOfBounds, 0},
        {{3, 0}, {}, Flat, 0},
        {{3, 0}, {0}, OutOfBounds, 0},
        {{3, 0}, {0, 0}, OutOfBounds, 0},
        {{}, {}, Flat, 0},
        {{}, {0}, BadSubscript, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dims_text(c.dims) + " at " + dims_text(c.idx));
        NdArrayBase shape;
        shape.set_dims(c.dims);
        switch (c.outcome) {
        case Flat:
            EXPECT_EQ(shape.flat_index(c.idx), c.flat);
            break;
        case OutOfBounds:
            expect_out_of_bounds([&] { shape.flat_index(c.idx); });
            break;
        case BadSubscript:
            expect_failure<std::out_of_range>([&] { shape.flat_index(c.idx); }, "invalid vector subscript");
            break;
        }
    }
}

TEST(ParameterShape, FlatAndMultiIndexFollowRowMajorCounting)
{
    Parameter p;
    p.set_dims({2, 3, 4});
    std::uint64_t counter = 0;
    for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j)
            for (std::uint64_t k = 0; k < 4; ++k, ++counter) {
                EXPECT_EQ(p.flat_index({i, j, k}), counter);
                EXPECT_EQ(p.multi_index(counter), (Dims{i, j, k}));
            }
    EXPECT_EQ(counter, p.size());
}

TEST(ParameterShape, MultiIndexDigits)
{
    const struct Case {
        Dims dims;
        std::uint64_t flat;
        Dims digits;
    } cases[] = {
        {{2, 3}, 0, {0, 0}},
        {{2, 3}, 5, {1, 2}},
        // The total itself still gets digits; only larger indices give none.
        {{2, 3}, 6, {2, 0}},
        {{2, 3}, 7, {}},
        {{2, 3}, kMax, {}},
        {{4}, 3, {3}},
        {{3, 0}, 0, {0, 0}},
        {{3, 0}, 1, {}},
        {{}, 0, {}},
        {{}, 1, {}},
    };
    for (const auto &c : cases) {
        Parameter p;
        p.set_dims(c.dims);
        EXPECT_EQ(p.multi_index(c.flat), c.digits) << dims_text(c.dims) << " flat " << c.flat;
    }
}

TEST(NdArrayValues, FollowTheShapeWhileAssignKeepsTheirLength)
{
    NdArray a;
    a.set_dims({2, 2});
    EXPECT_EQ(a.values(), (std::vector<double>{0, 0, 0, 0}));
    a.values() = {1, 2, 3, 4};
    a.set_dims({5});
    EXPECT_EQ(a.values(), (std::vector<double>{1, 2, 3, 4, 0}));
    a.set_dims({3});
    EXPECT_EQ(a.values(), (std::vector<double>{1, 2, 3}));
    expect_failure<std::runtime_error>([&] { a.set_dims({0, 2}); }, kDimsRefused);
    EXPECT_EQ(a.values(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(a.get_dims(), (Dims{3}));

    // assign sets the shape alone: three values over a shape of one element stay three.
    NdArray r;
    r.assign({0.5, -1.5, 2.5}, {1});
    EXPECT_EQ(r.values(), (std::vector<double>{0.5, -1.5, 2.5}));
    EXPECT_EQ(r.get_dims(), (Dims{1}));
    EXPECT_EQ(r.size(), 1u);
    // Its own values are kept as they are.
    r.assign(r.values(), {3});
    EXPECT_EQ(r.values(), (std::vector<double>{0.5, -1.5, 2.5}));
    EXPECT_EQ(r.get_strides(), (Dims{1}));
    // The values are copied before the shape is refused.
    expect_failure<std::runtime_error>([&] { r.assign({7.0}, {0, 1}); }, kDimsRefused);
    EXPECT_EQ(r.values(), (std::vector<double>{7.0}));
    EXPECT_EQ(r.get_dims(), (Dims{3}));
}

TEST(ParameterShape, SetDimsReshapesGradientsAndResizesDimLabels)
{
    Parameter p;
    p.set_dims_info({2, 3}, {"row", "col"});
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    p.bind_data(values.data());
    p.add_gradient(0, 1.5);
    p.add_gradient(5, 2.0);

    p.set_dims({2, 3, 1});
    EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{"row", "col", ""}));
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{1.5, 0, 0, 0, 0, 2.0}));

    p.set_dims({4, 2});
    EXPECT_EQ(p.size(), 8u);
    EXPECT_EQ(p.get_strides(), (Dims{2, 1}));
    EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{"row", "col"}));
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{1.5, 0, 0, 0, 0, 2.0, 0, 0}));
    // Reshaping does not end the binding; elements new to the shape read 0.0.
    EXPECT_TRUE(p.is_bound());
    EXPECT_EQ(p.data_at(5), 6.0);
    EXPECT_EQ(p.data_at(7), 0.0);

    // An empty list keeps shape and gradients but drops the dim labels.
    p.set_dims({});
    EXPECT_EQ(p.get_dims(), (Dims{4, 2}));
    EXPECT_EQ(p.get_gradients().size(), 8u);
    EXPECT_TRUE(p.get_dim_labels().empty());

    p.set_dims({2});
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{1.5, 0}));
    EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{""}));
}

TEST(ParameterShape, RefusedShapeLeavesEverythingAsItWas)
{
    Parameter p;
    p.set_dims_info({2, 3}, {"row", "col"});
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    p.bind_data(values.data());
    p.add_gradient(4, -0.25);

    const auto expect_unchanged = [&] {
        EXPECT_EQ(p.get_dims(), (Dims{2, 3}));
        EXPECT_EQ(p.get_strides(), (Dims{3, 1}));
        EXPECT_EQ(p.size(), 6u);
        EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{"row", "col"}));
        EXPECT_EQ(p.get_gradients(), (std::vector<double>{0, 0, 0, 0, -0.25, 0}));
        EXPECT_TRUE(p.is_bound());
        EXPECT_EQ(p.data_at(5), 6.0);
    };
    expect_failure<std::runtime_error>([&] { p.set_dims({0, 3, 1}); }, kDimsRefused);
    expect_unchanged();
    // A shape that fits in 64 bits but not in memory fails while sizing the
    // buffers, after the shape itself was accepted.
    EXPECT_THROW(p.set_dims({k2to32, k2to32 - 2}), std::exception);
    expect_unchanged();
}

TEST(ParameterShape, SetDimsInfoChecksCountsThenLabelsThenDims)
{
    const std::string counts =
        "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()";
    const std::string repeated = "Parameter: Error, set_dims_info, can't use same labels";
    const struct Case {
        Dims dims;
        std::vector<std::string> labels;
        std::string message;
    } cases[] = {
        {{2, 3}, {"a"}, counts},
        {{0, 3}, {"a"}, counts},
        {{}, {"a"}, counts},
        {{2, 3}, {"a", "a"}, repeated},
        {{0, 3}, {"a", "a"}, repeated},
        {{2, 3}, {"", ""}, repeated},
        {{0, 3}, {"a", "b"}, kDimsRefused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(dims_text(c.dims) + " / " + c.message);
        Parameter p;
        p.set_dims_info({4}, {"k"});
        const std::vector<double> values = {1, 2, 3, 4};
        p.bind_data(values.data());
        expect_failure<std::runtime_error>([&] { p.set_dims_info(c.dims, c.labels); }, c.message);
        // A refused call neither reshapes nor ends the binding.
        EXPECT_EQ(p.get_dims(), (Dims{4}));
        EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{"k"}));
        EXPECT_TRUE(p.is_bound());
        EXPECT_EQ(p.data_at(3), 4.0);
    }

    Parameter p;
    const std::vector<double> values = {1, 2, 3};
    p.set_dims({3});
    p.bind_data(values.data());
    p.set_dims_info({2, 3}, {"row", "col"});
    EXPECT_EQ(p.get_dims(), (Dims{2, 3}));
    EXPECT_EQ(p.get_dim_labels(), (std::vector<std::string>{"row", "col"}));
    // Accepted: the binding ends.
    EXPECT_FALSE(p.is_bound());
    EXPECT_EQ(p.data_at(0), 0.0);
}

// ---------------------------------------------------------------------------
// Labels

TEST(ParameterLabels, OneElementPerLabelWhileOldLabelsStillFindTheirElement)
{
    Parameter p;
    p.set_dims({2, 3});
    const std::string used = "Can't set same label to different data element of the parameter";

    EXPECT_EQ(p.set_label({1, 2}, "x"), 5u);
    EXPECT_EQ(p.label_at(5), "x");
    EXPECT_EQ(p.pos_at("x"), 5u);
    EXPECT_EQ(p.label_at(0), "");
    EXPECT_EQ(p.label_at(kMax), "");

    // A used label is refused on any element, also its own, and before the index is looked at.
    expect_failure<std::runtime_error>([&] { p.set_label({0, 0}, "x"); }, used);
    expect_failure<std::runtime_error>([&] { p.set_label({1, 2}, "x"); }, used);
    expect_failure<std::runtime_error>([&] { p.set_label({9, 9}, "x"); }, used);

    // A second label replaces the first on the element, but the first still finds it.
    EXPECT_EQ(p.set_label({1, 2}, "y"), 5u);
    EXPECT_EQ(p.label_at(5), "y");
    EXPECT_EQ(p.pos_at("y"), 5u);
    EXPECT_EQ(p.pos_at("x"), 5u);

    // insert_label refuses nothing: it moves a used label.
    p.insert_label({0, 1}, "x");
    EXPECT_EQ(p.pos_at("x"), 1u);
    EXPECT_EQ(p.label_at(1), "x");
    EXPECT_EQ(p.label_at(5), "y");

    // Index failures record nothing.
    expect_out_of_bounds([&] { p.set_label({2, 0}, "z"); });
    expect_failure<std::out_of_range>([&] { p.set_label({0, 0, 0}, "w"); }, "invalid vector subscript");
    expect_out_of_bounds([&] { p.insert_label({0, 6}, "v"); });
    for (const char *label : {"z", "w", "v", "nope"})
        expect_failure<std::runtime_error>([&] { p.pos_at(label); },
                                           std::string("Parameter: Error, pos_at, no element with label(") +
                                               label + ")");

    // Element labels outlive reshaping.
    p.set_dims({6});
    EXPECT_EQ(p.label_at(5), "y");
    EXPECT_EQ(p.pos_at("x"), 1u);
}

// ---------------------------------------------------------------------------
// Binding, values and gradients

TEST(ParameterBinding, ChecksDimsThenDataAndStaysFlaggedWhenRefused)
{
    const std::vector<double> values = {1, 2};
    const std::string no_dims = "NdArray: Before bind data,should set dims first";
    const std::string no_data = "NdArray: No data to bind";
    const std::string not_bound = "NdArray: No data is bound";

    Parameter fresh;
    EXPECT_FALSE(fresh.is_bound());
    EXPECT_EQ(fresh.data_at(0), 0.0);
    EXPECT_EQ(fresh.get_expectation(), 0.0);
    EXPECT_TRUE(fresh.get_gradients().empty());

    const struct Case {
        Dims dims;
        const double *data;
        std::string message;
    } cases[] = {
        {{}, values.data(), no_dims},
        {{}, nullptr, no_dims},
        {{2}, nullptr, no_data},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Parameter p;
        p.set_dims(c.dims);
        expect_failure<std::runtime_error>([&] { p.bind_data(c.data); }, c.message);
        EXPECT_TRUE(p.is_bound());
        expect_failure<std::runtime_error>([&] { p.data_at(0); }, not_bound);
    }
}

TEST(ParameterBinding, KeepsItsOwnCopyOfTheBoundValues)
{
    Parameter p;
    p.set_dims({2, 2});
    {
        // Exactly size() values: reading one more would be an overflow.
        auto caller = std::make_unique<std::vector<double>>(std::vector<double>{1.0, -2.0, 3.5, 4.0});
        p.bind_data(caller->data());
        for (double &v : *caller)
            v = -99.0;
    } // the caller's array is gone
    EXPECT_EQ(p.data_at(0), 1.0);
    EXPECT_EQ(p.data_at(1), -2.0);
    EXPECT_EQ(p.data_at(2), 3.5);
    EXPECT_EQ(p.data_at(3), 4.0);

    // A refused binding keeps the values and gradients of the last good one.
    p.add_gradient(2, 0.5);
    EXPECT_THROW(p.bind_data(nullptr), std::runtime_error);
    EXPECT_EQ(p.data_at(3), 4.0);
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{0, 0, 0.5, 0}));

    // The copy follows later reshaping.
    p.set_dims({5});
    EXPECT_EQ(p.data_at(3), 4.0);
    EXPECT_EQ(p.data_at(4), 0.0);
    p.set_dims({2});
    EXPECT_EQ(p.data_at(1), -2.0);
    expect_out_of_bounds([&] { p.data_at(2); });
}

TEST(ParameterBinding, ZeroesGradientsAndExpectation)
{
    Parameter p;
    p.set_dims({3});
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(p.add_gradient(1, 0.25), 0.25);
    EXPECT_EQ(p.add_gradient(1, 0.5), 0.75);
    EXPECT_EQ(p.add_gradient(2, -1.0), -1.0);
    EXPECT_EQ(p.add_expectation(1.25), 1.25);
    EXPECT_EQ(p.add_expectation(-0.5), 0.75);
    EXPECT_EQ(p.get_expectation(), 0.75);

    const std::vector<double> values = {0.1, 0.2, 0.3};
    p.bind_data(values.data());
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(p.get_expectation(), 0.0);
    EXPECT_EQ(p.data_at(2), 0.3);
}

TEST(ParameterBinding, FlatIndexCheckedAgainstTheCurrentTotal)
{
    Parameter p;
    p.set_dims({2, 3});
    // Not bound: nothing is read, so any index gives 0.0; gradients are still checked.
    EXPECT_EQ(p.data_at(100), 0.0);
    expect_out_of_bounds([&] { p.add_gradient(6, 1.0); });

    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    p.bind_data(values.data());
    EXPECT_EQ(p.data_at(5), 6.0);
    EXPECT_EQ(p.add_gradient(5, 1.0), 1.0);
    for (const std::uint64_t flat : {std::uint64_t{6}, std::uint64_t{7}, kMax}) {
        SCOPED_TRACE(flat);
        expect_out_of_bounds([&] { p.data_at(flat); });
        expect_out_of_bounds([&] { p.add_gradient(flat, 1.0); });
    }
    EXPECT_EQ(p.get_gradients(), (std::vector<double>{0, 0, 0, 0, 0, 1.0}));

    // An element index taken before the dims shrank.
    p.set_dims({2, 2});
    expect_out_of_bounds([&] { p.data_at(5); });
    expect_out_of_bounds([&] { p.add_gradient(4, 1.0); });
    EXPECT_EQ(p.add_gradient(3, 2.0), 2.0);
}

} // namespace
