// The run result: bit-string keys of recorded shots, probability lists from the
// counts and from the state, the binary text of outcomes, and shot sampling
// from a final state (exact mappings on basis states, statistics on a known
// distribution with fixed bounds, and batched draws against one sorted pass
// over all of them).

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/QResult.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

using namespace Hexlume;

using Amplitudes = std::vector<std::complex<double>>;
using List = std::vector<std::uint64_t>;

using TestSupport::CerrCapture;

/// Amplitudes with the given probabilities and assorted phases.
Amplitudes state_with(const std::vector<double> &probabilities)
{
    Amplitudes state;
    for (std::size_t i = 0; i < probabilities.size(); ++i)
        state.push_back(std::polar(std::sqrt(probabilities[i]), 0.7 * static_cast<double>(i)));
    return state;
}

Amplitudes basis_state(std::size_t qubits, std::size_t index)
{
    Amplitudes state(std::size_t{1} << qubits);
    state[index] = 1.0;
    return state;
}

std::uint64_t total(const QResult &r)
{
    std::uint64_t sum = 0;
    for (const auto &entry : r.counts)
        sum += entry.second;
    return sum;
}

void expect_near_lists(const std::vector<double> &actual, const std::vector<double> &expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << "entry " << i;
}

/// Expects `call` to throw exactly `Exception` with `message`, and the error line `log` (maybe empty).
template <class Exception>
void expect_failure(const std::function<void()> &call, const std::string &message, const std::string &log)
{
    CerrCapture cerr;
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "other exception: " << e.what();
    }
    EXPECT_EQ(cerr.text(), log);
}

// ---------------------------------------------------------------------------
// Recording shots

TEST(QResultShots, KeysListTheHighestClassicalBitFirst)
{
    struct Case {
        std::vector<std::pair<std::uint64_t, bool>> writes;
        std::string key;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{0, true}}, "1"},
        {{{0, true}, {2, true}, {5, false}}, "011"},
        {{{5, false}, {0, true}, {2, true}}, "011"}, // write order does not matter
        {{{3, true}, {1, false}, {3, false}}, "00"}, // a bit written twice keeps the last value
        {{{0, false}, {64, true}, {7, true}}, "110"},
    };
    for (const auto &c : cases) {
        QResult r;
        for (const auto &w : c.writes)
            r.set_cbit(w.first, w.second);
        r.record_shot();
        r.record_shot();
        EXPECT_EQ(r.shots, 2u);
        ASSERT_EQ(r.counts.size(), 1u);
        EXPECT_EQ(r.counts.begin()->first, c.key);
        EXPECT_EQ(r.counts.begin()->second, 2u);
    }
}

TEST(QResultShots, ClearKeepsQubitsAndState)
{
    QResult r;
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.counts.empty() && r.cbit_values.empty() && r.state.empty() && r.qubits.empty());
    EXPECT_EQ(r.counts.max_load_factor(), 1.0f);

    r.qubits = {0, 1};
    r.set_state(basis_state(2, 3));
    r.set_cbit(1, true);
    r.record_shot();
    r.set_cbit(0, true);
    r.record_shots(3);
    EXPECT_EQ(r.shots, 4u);
    EXPECT_EQ(r.counts, (std::unordered_map<std::string, std::uint64_t>{{"1", 1}, {"11", 3}}));

    r.clear();
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.counts.empty());
    EXPECT_TRUE(r.cbit_values.empty());
    EXPECT_EQ(r.qubits, (List{0, 1}));
    EXPECT_EQ(r.state, basis_state(2, 3));

    // Handing the result its own state keeps it.
    r.set_state(std::move(r.state));
    EXPECT_EQ(r.state, basis_state(2, 3));
    r.set_state(basis_state(1, 0));
    EXPECT_EQ(r.state, basis_state(1, 0));
}

// ---------------------------------------------------------------------------
// Probability lists

TEST(QResultProbabilities, CountsGiveFrequenciesWhateverListIsPassed)
{
    QResult r;
    r.set_state(basis_state(1, 0)); // ignored once there are counts
    r.set_cbit(0, true);
    r.set_cbit(1, false);
    r.record_shots(3); // "01"
    r.set_cbit(0, false);
    r.set_cbit(1, true);
    r.record_shot(); // "10"
    for (const List &list : {List{}, List{0}, List{1, 0}, List{7}})
        expect_near_lists(r.get_prob_list(list), {0.0, 0.75, 0.25, 0.0});

    // Keys of different lengths (not produced by one run): the longest decides.
    QResult mixed;
    mixed.counts = {{"1", 1}, {"011", 3}};
    mixed.shots = 4;
    expect_near_lists(mixed.get_prob_list({}), {0.0, 0.25, 0.0, 0.75, 0.0, 0.0, 0.0, 0.0});
}

TEST(QResultProbabilities, MalformedKeysAreRefusedLikeStoull)
{
    struct Case {
        std::string key;
        int kind; // 0 invalid_argument, 1 out_of_range, 2 length_error
    };
    const std::vector<Case> cases = {
        {"", 0},                                   // shots recorded without any classical bit
        {"012", 0},                                // not a binary number
        {"1" + std::string(64, '0'), 1},           // 65 significant bits
        {"1" + std::string(63, '0'), 2},           // parses, but 2^64 entries cannot exist
        {std::string(70, '0') + "1", 2},           // leading zeros parse, the list is still too long
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        QResult r;
        r.counts[c.key] = 1;
        r.shots = 1;
        auto call = [&] { r.get_prob_list({}); };
        if (c.kind == 0)
            expect_failure<std::invalid_argument>(call, "invalid stoull argument", "");
        else if (c.kind == 1)
            expect_failure<std::out_of_range>(call, "stoull argument out of range", "");
        else
            EXPECT_THROW(call(), std::length_error);
    }

    // The empty key is what shots without measurements leave behind.
    QResult r;
    r.record_shot();
    EXPECT_EQ(r.counts.count(""), 1u);
    EXPECT_THROW(r.get_prob_list({}), std::invalid_argument);
}

/// Entry sum over j of bit(i, list[j]) << j, summed the long way.
std::vector<double> reference_marginal(const Amplitudes &state, const List &list)
{
    std::vector<double> p(std::size_t{1} << list.size(), 0.0);
    for (std::size_t i = 0; i < state.size(); ++i) {
        std::size_t outcome = 0;
        for (std::size_t j = 0; j < list.size(); ++j)
            outcome |= ((i >> list[j]) & 1u) << j;
        p[outcome] += std::norm(state[i]);
    }
    return p;
}

TEST(QResultProbabilities, StateMarginalsForAnyQubitList)
{
    // Two qubits, index = 2*q1 + q0.
    QResult two;
    two.set_state(state_with({0.1, 0.2, 0.3, 0.4}));
    struct Case {
        List list;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {{}, {0.1, 0.2, 0.3, 0.4}},
        {{0, 1}, {0.1, 0.2, 0.3, 0.4}},
        {{1, 0}, {0.1, 0.3, 0.2, 0.4}}, // entry 1: qubit 1 = 1, qubit 0 = 0
        {{0}, {0.4, 0.6}},
        {{1}, {0.3, 0.7}},
        {{0, 0}, {0.4, 0.0, 0.0, 0.6}},
        {{1, 1, 0}, {0.1, 0.0, 0.0, 0.3, 0.2, 0.0, 0.0, 0.4}},
    };
    for (const auto &c : cases)
        expect_near_lists(two.get_prob_list(c.list), c.expected);

    // Three qubits: every list of up to three entries, ordered or not, repeats allowed.
    QResult three;
    three.set_state(state_with({0.02, 0.08, 0.1, 0.15, 0.05, 0.3, 0.2, 0.1}));
    std::vector<List> lists = {{}};
    for (std::size_t length = 1; length <= 3; ++length) {
        const std::size_t previous = lists.size();
        for (std::size_t i = 0; i < previous; ++i)
            if (lists[i].size() == length - 1)
                for (std::uint64_t q = 0; q < 3; ++q) {
                    List l = lists[i];
                    l.push_back(q);
                    lists.push_back(l);
                }
    }
    ASSERT_EQ(lists.size(), 1u + 3u + 9u + 27u);
    for (const auto &list : lists) {
        SCOPED_TRACE(::testing::PrintToString(list));
        const List effective = list.empty() ? List{0, 1, 2} : list;
        expect_near_lists(three.get_prob_list(list), reference_marginal(three.state, effective));
    }

    // An empty state has no qubits: the empty list gives one zero entry.
    QResult empty;
    expect_near_lists(empty.get_prob_list({}), {0.0});
}

TEST(QResultProbabilities, QubitBeyondTheStateIsRefused)
{
    const std::string log = "QResult 88 Hexlume::QResult::get_prob_list qubits_list arg error.\n";
    struct Case {
        std::size_t qubits;
        List list;
    };
    for (const Case &c : {Case{2, {2}}, Case{2, {0, 1, 5}}, Case{0, {0}}}) {
        QResult r;
        if (c.qubits)
            r.set_state(basis_state(c.qubits, 0));
        expect_failure<std::runtime_error>([&] { r.get_prob_list(c.list); }, "qubits_list arg error.", log);
    }
}

TEST(QResultText, BinaryStringPutsBitZeroLast)
{
    struct Case {
        std::uint64_t value;
        std::uint64_t width;
        std::string text;
    };
    const std::vector<Case> cases = {
        {6, 4, "0110"},
        {5, 2, "01"},
        {5, 0, ""},
        {0, 0, ""},
        {1, 1, "1"},
        {0, 3, "000"},
        {~std::uint64_t{0}, 64, std::string(64, '1')},
        {1, 66, std::string(65, '0') + "1"},
        {std::uint64_t{1} << 63, 65, "01" + std::string(63, '0')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_binary_string(c.value, c.width), c.text) << c.value << " width " << c.width;
}

// ---------------------------------------------------------------------------
// Sampling from the final state

TEST(QResultSampling, BasisStatesMapQubitsToClassicalBits)
{
    // Three qubits in basis state 5: qubit 0 = 1, qubit 1 = 0, qubit 2 = 1.
    struct Case {
        List qubits;
        List cbits;
        std::string key;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, {0, 1, 2}, "101"},
        {{1, 0}, {3, 0}, "01"},    // bit 3 = qubit 1, bit 0 = qubit 0
        {{0, 1}, {2, 0}, "10"},    // bit 2 = qubit 0, bit 0 = qubit 1
        {{2}, {9}, "1"},
        {{1, 2, 0}, {0, 1, 2}, "110"}, // bit 2 = qubit 0, bit 1 = qubit 2, bit 0 = qubit 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        QResult r;
        r.set_state(basis_state(3, 5));
        sample_from_state(r, c.qubits, c.cbits, 1000);
        EXPECT_EQ(r.shots, 1000u);
        EXPECT_EQ(r.counts, (std::unordered_map<std::string, std::uint64_t>{{c.key, 1000}}));
    }
}

TEST(QResultSampling, NothingToSample)
{
    QResult r;
    r.set_state(state_with({0.5, 0.5}));
    sample_from_state(r, {}, {}, 100); // no measured qubit
    sample_from_state(r, {0}, {0}, 0); // no shot
    EXPECT_EQ(r.shots, 0u);
    EXPECT_TRUE(r.counts.empty());
    EXPECT_TRUE(r.cbit_values.empty());
}

TEST(QResultSampling, FailuresAreReported)
{
    QResult zero;
    zero.set_state(Amplitudes(4));
    expect_failure<std::runtime_error>([&] { sample_from_state(zero, {0}, {0}, 10); },
                                       "sample_from_state: the state has no outcome of non-zero probability.", "");
    EXPECT_TRUE(zero.counts.empty());

    QResult r;
    r.set_state(basis_state(2, 1));
    expect_failure<std::invalid_argument>([&] { sample_from_state(r, {0, 1}, {0}, 10); },
                                          "sample_from_state: 2 measured qubits but 1 classical bits.", "");
    expect_failure<std::runtime_error>([&] { sample_from_state(r, {2}, {0}, 10); }, "qubits_list arg error.",
                                       "QResult 88 Hexlume::QResult::get_prob_list qubits_list arg error.\n");
    EXPECT_TRUE(r.counts.empty());
}

/// Chi-square statistic of observed counts against expected probabilities
/// (outcomes of probability zero must not occur and are left out).
double chi_square(const std::vector<std::uint64_t> &observed, const std::vector<double> &p, std::uint64_t shots)
{
    double chi2 = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == 0.0)
            continue;
        const double expected = p[i] * static_cast<double>(shots);
        const double d = static_cast<double>(observed[i]) - expected;
        chi2 += d * d / expected;
    }
    return chi2;
}

TEST(QResultSampling, ShotsFollowAKnownThreeQubitDistribution)
{
    const std::vector<double> p = {0.05, 0.10, 0.15, 0.20, 0.0, 0.25, 0.05, 0.20};
    const std::uint64_t shots = 200000;
    // Seven outcomes of non-zero probability: 6 degrees of freedom. P(chi2 > 40) ~ 4.6e-7.
    const double bound = 40.0;

    struct Case {
        List qubits;
        List cbits;
        std::function<std::size_t(const std::string &)> index_of_key; // key -> amplitude index
    };
    const std::vector<Case> cases = {
        // Key q2 q1 q0: the amplitude index in binary.
        {{0, 1, 2}, {0, 1, 2}, [](const std::string &k) { return std::stoul(k, nullptr, 2); }},
        // Key = bit 2, bit 1, bit 0 = qubit 1, qubit 0, qubit 2.
        {{2, 0, 1},
         {0, 1, 2},
         [](const std::string &k) {
             const std::size_t q1 = k[0] == '1', q0 = k[1] == '1', q2 = k[2] == '1';
             return q0 | (q1 << 1) | (q2 << 2);
         }},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        const auto &c = cases[n];
        QResult r;
        r.set_state(state_with(p));
        sample_from_state(r, c.qubits, c.cbits, shots);
        EXPECT_EQ(r.shots, shots);
        EXPECT_EQ(total(r), shots);

        std::vector<std::uint64_t> observed(8, 0);
        for (const auto &entry : r.counts) {
            ASSERT_EQ(entry.first.size(), 3u);
            observed[c.index_of_key(entry.first)] += entry.second;
        }
        EXPECT_EQ(observed[4], 0u) << "an outcome of probability zero was drawn";
        EXPECT_LT(chi_square(observed, p, shots), bound);
    }
}

TEST(QResultSampling, ProbabilitiesShortOfOneStillRecordEveryShot)
{
    // Probabilities 0.45, 0, 0.45, 0 sum to 0.9: the draws above 0.9 go to
    // outcome 2 (key "10"), the last of non-zero probability, never to 3.
    const std::uint64_t shots = 100000;
    QResult r;
    r.set_state(state_with({0.45, 0.0, 0.45, 0.0}));
    sample_from_state(r, {0, 1}, {0, 1}, shots);
    EXPECT_EQ(r.shots, shots);
    EXPECT_EQ(total(r), shots);
    EXPECT_EQ(r.counts.count("01"), 0u);
    EXPECT_EQ(r.counts.count("11"), 0u);

    const double n = static_cast<double>(shots);
    const double sigma = std::sqrt(n * 0.55 * 0.45);
    EXPECT_NEAR(static_cast<double>(r.counts["10"]), 0.55 * n, 5 * sigma);
    EXPECT_NEAR(static_cast<double>(r.counts["00"]), 0.45 * n, 5 * sigma);
}

TEST(QResultSampling, LaterSamplingAddsShotsDrawnFromTheState)
{
    QResult r;
    r.set_state(basis_state(1, 1));
    sample_from_state(r, {0}, {0}, 300);
    // Earlier counts do not stand in for the state.
    r.set_state(basis_state(1, 0));
    sample_from_state(r, {0}, {0}, 200);
    EXPECT_EQ(r.shots, 500u);
    EXPECT_EQ(r.counts, (std::unordered_map<std::string, std::uint64_t>{{"1", 300}, {"0", 200}}));
}

/// Outcomes and their shots as sampling has always found them: every draw
/// taken at once from a copy of the engine, sorted, and swept against the
/// cumulative probabilities in one pass.
std::vector<std::pair<std::uint64_t, std::uint64_t>> one_sorted_pass(const std::vector<double> &p, std::uint64_t shots,
                                                                     DrawEngine &engine)
{
    std::vector<double> draws(static_cast<std::size_t>(shots));
    for (auto &u : draws)
        u = canonical_draw(engine);
    std::sort(draws.begin(), draws.end());
    std::size_t last = p.size() - 1;
    while (!(p[last] > 0))
        --last;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    double cumulative = 0.0;
    std::size_t next = 0;
    for (std::size_t o = 0; o <= last && next < draws.size(); ++o) {
        if (!(p[o] > 0))
            continue;
        cumulative += p[o];
        const std::size_t first = next;
        while (next < draws.size() && (o == last || cumulative >= draws[next]))
            ++next;
        if (next > first)
            taken.emplace_back(o, next - first);
    }
    return taken;
}

TEST(QResultSampling, BatchedDrawsCountAsOneSortedPass)
{
    // Shot counts beyond one batch of draws, few outcomes (each draw placed by
    // bisection) and many (batches sorted; counts kept in a list over the
    // outcomes, or in a map when the outcomes outnumber the shots), and a single
    // sorted batch: the same outcomes, shots and order as one pass over all the
    // draws, and the engine left where that pass leaves it.
    std::mt19937_64 rng(29);
    struct Case {
        const char *name;
        Amplitudes state;
        List qubits;
        std::uint64_t shots;
    };
    Amplitudes with_zeros = TestSupport::random_amplitudes(13, rng);
    for (std::size_t i = 0; i < with_zeros.size(); ++i)
        if (i % 3 == 0 || i < 100 || i >= with_zeros.size() - 50)
            with_zeros[i] = 0.0; // zero outcomes first, last and in between
    const std::vector<Case> cases = {
        {"one qubit", state_with({0.3, 0.7}), {0}, 3'000'001},
        {"sum short of one", state_with({0.0, 0.45, 0.0, 0.45}), {1, 0}, 2'100'000},
        {"few outcomes, one batch", TestSupport::random_amplitudes(5, rng), {4, 0, 2}, 777},
        {"many outcomes, listed", TestSupport::random_amplitudes(13, rng), {}, 2'500'000},
        {"many outcomes with zeros", with_zeros, {}, 1'200'000},
        {"many outcomes, one batch", TestSupport::random_amplitudes(13, rng), {}, 5000},
        {"outcomes outnumber the shots", TestSupport::random_amplitudes(21, rng), {}, 1'100'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QResult r;
        r.set_state(c.state);
        random_engine().seed(c.shots);
        DrawEngine engine = random_engine();
        const auto expected = one_sorted_pass(r.get_state_prob_list(c.qubits), c.shots, engine);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
        sample_outcomes(r, c.qubits, c.shots,
                        [&](std::uint64_t outcome, std::uint64_t times) { taken.emplace_back(outcome, times); });
        EXPECT_EQ(taken, expected);
        EXPECT_TRUE(random_engine() == engine);
    }
}

} // namespace

TEST(QResultProbabilities, StateListsAddEachAmplitudeInIndexOrder)
{
    // Every list, the leading ones (0, 1, ..., k-1) among them, adds |amplitude|^2
    // into its outcome in increasing index order: the same bits as a plain loop,
    // also when the outcomes are shared among threads (12 qubits).
    std::mt19937_64 rng(17);
    for (const std::uint64_t n : {6u, 12u}) {
        QResult r;
        r.set_state(TestSupport::random_amplitudes(n, rng));
        const List all_leading = n == 6 ? List{0, 1, 2, 3, 4, 5} : List{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        for (const List &list : {List{}, List{0}, List{0, 1, 2}, all_leading, List{1, 0}, List{2, 4}, List{5}}) {
            const std::size_t k = list.empty() ? n : list.size();
            std::vector<double> expected(std::size_t{1} << k, 0.0);
            for (std::size_t i = 0; i < r.state.size(); ++i) {
                std::size_t outcome = 0;
                for (std::size_t j = 0; j < k; ++j)
                    outcome |= ((i >> (list.empty() ? j : list[j])) & 1u) << j;
                expected[outcome] += std::norm(r.state[i]);
            }
            EXPECT_EQ(r.get_prob_list(list), expected) << n << " qubits, " << testing::PrintToString(list);
        }
    }
}
