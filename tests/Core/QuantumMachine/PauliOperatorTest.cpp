// Merging the terms of a Pauli operator that carry the same letters, against the
// plain pairwise search: same terms, same order, bit-identical coefficients.

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

/// Each term compared with every earlier kept one.
std::vector<PauliTerm> pairwise_merge(const PauliOperator &op)
{
    std::vector<PauliTerm> kept;
    for (const auto &[key, term] : op.terms()) {
        bool found = false;
        for (PauliTerm &k : kept)
            if (k.paulis == term.paulis) {
                k.coef += term.coef;
                found = true;
                break;
            }
        if (!found)
            kept.push_back(term);
    }
    return kept;
}

TEST(PauliOperatorMerge, MatchesThePairwiseSearchBitForBit)
{
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> letter(0, 4); // 4 is a non-standard letter that reads as Z
    std::uniform_int_distribution<int> length(0, 3);
    std::uniform_int_distribution<std::uint64_t> qubit(0, 5);
    std::normal_distribution<double> number(0.0, 1.0);

    for (int trial = 0; trial < 20; ++trial) {
        PauliOperator op;
        for (int t = 0; t < 300; ++t) {
            std::map<std::uint64_t, std::int32_t> letters;
            for (int k = length(rng); k > 0; --k)
                letters[qubit(rng)] = letter(rng);
            op.add_term(PauliTerm(std::move(letters), {number(rng) * 1e3, number(rng)}));
        }
        const std::vector<PauliTerm> expected = pairwise_merge(op);
        const PauliOperator merged = merge_like_terms(op);
        ASSERT_EQ(merged.size(), expected.size());
        std::size_t i = 0;
        for (const auto &[key, term] : merged.terms()) {
            EXPECT_EQ(key, i);
            EXPECT_EQ(term.paulis, expected[i].paulis);
            // Exact: the sums run in the same order.
            EXPECT_EQ(term.coef, expected[i].coef);
            ++i;
        }
    }
}

TEST(PauliOperatorMerge, KeepsIdentityLettersApartAndEmptyStaysEmpty)
{
    EXPECT_TRUE(merge_like_terms(PauliOperator()).empty());
    // "Z0 I1" names an I letter, so it is not the same product as "Z0".
    const PauliOperator op = PauliOperator::from_terms(
        {{"Z0", 1.0}, {"Z0 I1", 2.0}, {"", 0.5}, {"Z0", 3.0}, {"I0", 4.0}, {"", 0.25}});
    const PauliOperator merged = merge_like_terms(op);
    std::vector<std::complex<double>> coefficients;
    for (const auto &[key, term] : merged.terms())
        coefficients.push_back(term.coef);
    EXPECT_EQ(coefficients, (std::vector<std::complex<double>>{4.0, 2.0, 0.75, 4.0}));
}

} // namespace
