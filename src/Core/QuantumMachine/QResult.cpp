#include "Core/QuantumMachine/QResult.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

namespace {

constexpr ErrorSite kQubitsListSite{"src/Core/QuantumMachine/QResult", 88, "Hexlume::QResult::get_prob_list"};

/// A bit string read as a base-2 number, first character most significant.
/// Refused with the texts callers have always seen from this function.
std::uint64_t parse_bit_string(const std::string &key)
{
    if (key.empty())
        throw std::invalid_argument("invalid stoull argument");
    std::uint64_t value = 0;
    for (char c : key) {
        if (c != '0' && c != '1')
            throw std::invalid_argument("invalid stoull argument");
        if (value >> 63)
            throw std::out_of_range("stoull argument out of range");
        value = (value << 1) | static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

/// 2^bits entries, refused before any allocation when that cannot be a vector
/// or does not fit in the memory available.
std::vector<double> zero_list(std::uint64_t bits, const char *operation)
{
    const std::uint64_t max_entries = std::vector<double>().max_size();
    if (bits >= 64 || (std::uint64_t{1} << bits) > max_entries)
        throw std::length_error(std::string(operation) + ": a probability list over " + std::to_string(bits) +
                                " bits is too long.");
    check_memory(operation, "a probability list over " + std::to_string(bits) + " bits",
                 sizeof(double) << bits);
    return std::vector<double>(static_cast<std::size_t>(std::uint64_t{1} << bits), 0.0);
}

/// floor(log2(size)); 0 for an empty state.
std::uint64_t state_qubits(std::size_t size)
{
    std::uint64_t n = 0;
    while (size > 1) {
        size >>= 1;
        ++n;
    }
    return n;
}

// Draws held at once: a larger shot count is drawn batch by batch, so what a
// sampling run holds does not grow with its shots.
constexpr std::size_t kDrawBatch = std::size_t{1} << 20;
// Draws taken under one take of the engine's lock, between two safe points.
constexpr std::size_t kDrawChunk = 4096;
// Up to this many candidate outcomes each draw is placed by bisection.
constexpr std::size_t kBisectedOutcomes = 4096;

/// About what one entry of QResult::counts takes: the hash node (link, key,
/// count, cached hash), its bucket, the allocator's header and rounding, and a
/// key too long to be kept inside the string.
std::uint64_t count_entry_bytes(std::size_t key_length)
{
    using Entry = std::unordered_map<std::string, std::uint64_t>::value_type;
    const std::uint64_t node = sizeof(void *) + sizeof(Entry) + sizeof(std::size_t) + 16 + sizeof(void *);
    return node + (key_length < sizeof(std::string) / 2 ? 0 : key_length + 1 + 16);
}

/// Shots per outcome summed over batches. A dense list over the candidate
/// outcomes when it is short or no longer than the shots (then no larger than
/// the draws it replaces), a long one counted by the memory check first;
/// otherwise only the outcomes taken, fewer than the shots and never more than
/// the result's own counts will hold.
class OutcomeTally {
public:
    OutcomeTally(std::size_t first, std::size_t outcomes, std::uint64_t shots) : m_first(first)
    {
        if (outcomes <= kBisectedOutcomes || outcomes <= shots) {
            if (outcomes > kBisectedOutcomes)
                check_memory("sample_from_state", "counting shots over " + std::to_string(outcomes) + " outcomes",
                             sizeof(std::uint64_t) * static_cast<std::uint64_t>(outcomes));
            m_dense.assign(outcomes, 0);
        }
    }

    void add(std::size_t outcome, std::uint64_t times)
    {
        if (!m_dense.empty())
            m_dense[outcome - m_first] += times;
        else
            checked_entry(m_sparse, outcome, "sample_from_state", "the tally of shots per outcome") += times;
    }

    /// record(outcome, times) for every outcome taken, in ascending order.
    void hand_over(const std::function<void(std::uint64_t, std::uint64_t)> &record) const
    {
        for (std::size_t i = 0; i < m_dense.size(); ++i)
            if (m_dense[i] > 0)
                record(m_first + i, m_dense[i]);
        for (const auto &[outcome, times] : m_sparse)
            record(outcome, times);
    }

private:
    std::size_t m_first;
    std::vector<std::uint64_t> m_dense;
    std::map<std::size_t, std::uint64_t> m_sparse;
};

} // namespace

QResult::QResult() : counts(8) { counts.max_load_factor(1.0f); }

void QResult::clear()
{
    shots = 0;
    cbit_values.clear();
    counts.clear();
}

void QResult::set_state(std::vector<std::complex<double>> amplitudes) { state = std::move(amplitudes); }

void QResult::set_cbit(std::uint64_t cbit, bool value) { cbit_values[cbit] = value; }

void QResult::record_shots(std::uint64_t times)
{
    std::string key;
    key.reserve(cbit_values.size());
    for (auto it = cbit_values.rbegin(); it != cbit_values.rend(); ++it)
        key.push_back(it->second ? '1' : '0');
    auto found = counts.find(key);
    if (found == counts.end()) {
        try {
            check_entry_growth("QResult::record_shots", "the counts", counts.size() + 1, count_entry_bytes(key.size()));
        } catch (...) {
            clear(); // a run refused for its counts leaves none of them
            throw;
        }
        found = counts.emplace(std::move(key), 0).first;
    }
    shots += times;
    found->second += times;
}

std::vector<double> QResult::get_prob_list(const std::vector<std::uint64_t> &qubits_list) const
{
    if (counts.empty())
        return get_state_prob_list(qubits_list);

    // Every key of one run has the same length; the longest one decides so that
    // stray keys never index beyond the list.
    std::size_t bits = 0;
    for (const auto &entry : counts) {
        parse_bit_string(entry.first);
        bits = std::max(bits, entry.first.size());
    }
    auto probabilities = zero_list(bits, "QResult::get_prob_list");
    for (const auto &entry : counts)
        probabilities[static_cast<std::size_t>(parse_bit_string(entry.first))] =
            static_cast<double>(entry.second) / static_cast<double>(shots);
    return probabilities;
}

std::vector<double> QResult::get_state_prob_list(const std::vector<std::uint64_t> &qubits_list) const
{
    const std::uint64_t n = state_qubits(state.size());
    for (std::uint64_t q : qubits_list)
        if (q >= n)
            throw_logged(kQubitsListSite, "qubits_list arg error.");

    std::vector<std::uint64_t> all;
    const std::vector<std::uint64_t> *list = &qubits_list;
    if (qubits_list.empty()) {
        all.resize(static_cast<std::size_t>(n));
        for (std::uint64_t q = 0; q < n; ++q)
            all[static_cast<std::size_t>(q)] = q;
        list = &all;
    }
    const std::vector<std::uint64_t> &qs = *list;
    const std::size_t k = qs.size();
    auto probabilities = zero_list(k, "QResult::get_prob_list");

    // Qubits 0, 1, ..., k-1 in order (every qubit of a run measured in turn): the
    // outcome is the index's low k bits, and the additions come in the same order.
    bool leading = true;
    for (std::size_t j = 0; j < k && leading; ++j)
        leading = qs[j] == j;
    if (leading) {
        // Outcome o sums the amplitudes o, o + 2^k, o + 2*2^k, ... in that order;
        // the outcomes are independent, so they are shared among threads.
        const std::uint64_t stride = probabilities.size(), rounds = state.size() / stride;
        const unsigned threads = kernel_thread_count(state.size());
        const auto sum_outcomes = [&](std::uint64_t first, std::uint64_t last, unsigned) {
            for (std::uint64_t o = first; o < last; ++o) {
                double p = 0.0;
                for (std::uint64_t r = 0; r < rounds; ++r)
                    p += std::norm(state[r * stride + o]);
                probabilities[o] = p;
            }
        };
        // A stop leaves only this list half filled.
        if (loop_wants_looks(stride, rounds))
            run_shares_with_looks(threads, stride, rounds, sum_outcomes);
        else
            run_shares(threads, stride, sum_outcomes);
        return probabilities;
    }

    // With an ascending list the bits above the index's highest set bit are all
    // zero, so the sum can stop at the first qubit beyond it.
    const bool ascending = std::is_sorted(qs.begin(), qs.end());
    const auto add_range = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            const std::uint64_t index = i;
            std::uint64_t outcome = 0;
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint64_t shifted = index >> qs[j];
                if (ascending && shifted == 0)
                    break;
                outcome |= (shifted & 1u) << j;
            }
            probabilities[static_cast<std::size_t>(outcome)] += std::norm(state[i]);
        }
    };
    if (!loop_wants_looks(state.size(), 1)) {
        add_range(0, state.size());
        return probabilities;
    }
    // The same additions in the same order, with a look between pieces.
    for (std::size_t first = 0; first < state.size(); first += kWorkBetweenLooks) {
        const std::size_t last = std::min<std::size_t>(state.size(), first + kWorkBetweenLooks);
        add_range(first, last);
        count_kernel_work(last - first);
        cancellation_point(last - first);
    }
    return probabilities;
}

std::string to_binary_string(std::uint64_t value, std::uint64_t width)
{
    std::string text(static_cast<std::size_t>(width), '0');
    const std::uint64_t bits = std::min<std::uint64_t>(width, 64);
    for (std::uint64_t b = 0; b < bits; ++b)
        text[static_cast<std::size_t>(width - 1 - b)] = static_cast<char>('0' + ((value >> b) & 1u));
    return text;
}

void sample_outcomes(const QResult &result, const std::vector<std::uint64_t> &measure_qubits, std::uint64_t shots,
                     const std::function<void(std::uint64_t, std::uint64_t)> &record)
{
    // Always the state's probabilities, even when the result already holds counts.
    auto cumulative = result.get_state_prob_list(measure_qubits);
    if (shots == 0)
        return;

    std::size_t first = cumulative.size(), last = cumulative.size();
    for (std::size_t o = cumulative.size(); o-- > 0;)
        if (cumulative[o] > 0) {
            last = o;
            break;
        }
    if (last == cumulative.size())
        throw std::runtime_error("sample_from_state: the state has no outcome of non-zero probability.");
    for (std::size_t o = 0; o <= last; ++o)
        if (cumulative[o] > 0) {
            first = o;
            break;
        }

    // Draw u goes to the first outcome of non-zero probability whose cumulative
    // probability reaches it, and the draws the rounding of the sum leaves above
    // it to the last such outcome. The sums are added in ascending order, in
    // place; an outcome of probability zero repeats the sum before it, so no
    // search ever stops at it. Each draw's outcome depends on the draw alone:
    // the shots can be drawn and counted a batch at a time.
    double sum = 0.0;
    for (std::size_t o = first; o <= last; ++o) {
        if (cumulative[o] > 0)
            sum += cumulative[o];
        cumulative[o] = sum;
    }
    const double *const begin = cumulative.data() + first, *const end = cumulative.data() + last + 1;
    const auto outcome_of = [&](const double *from, double u) {
        const double *found = std::lower_bound(from, end, u);
        return found == end ? last : static_cast<std::size_t>(found - cumulative.data());
    };

    const std::size_t outcomes = last - first + 1;
    // Few outcomes: each draw is placed by bisection over sums that stay in
    // cache. Many: a batch is sorted and swept against the sums in one pass.
    const bool sorted_batches = outcomes > kBisectedOutcomes;
    const std::size_t batch_size = static_cast<std::size_t>(std::min<std::uint64_t>(shots, kDrawBatch));
    check_memory("sample_from_state", "drawing " + std::to_string(batch_size) + " shots at a time",
                 sizeof(double) * static_cast<std::uint64_t>(batch_size));
    std::vector<double> draws(batch_size);
    auto &engine = random_engine();

    // A single sorted batch hands its outcomes over as it meets them, in
    // ascending order; otherwise they are summed over the batches first.
    const bool direct = sorted_batches && shots <= kDrawBatch;
    std::optional<OutcomeTally> tally;
    if (!direct)
        tally.emplace(first, outcomes, shots);
    const auto take = [&](std::size_t outcome, std::uint64_t times) {
        if (direct)
            record(outcome, times);
        else
            tally->add(outcome, times);
    };

    for (std::uint64_t done = 0; done < shots;) {
        const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(shots - done, batch_size));
        for (std::size_t at = 0; at < batch;) {
            cancellation_point(kDrawChunk);
            const std::size_t count = std::min(kDrawChunk, batch - at);
            canonical_draws(engine, draws.data() + at, count);
            at += count;
        }
        if (sorted_batches) {
            std::sort(draws.begin(), draws.begin() + static_cast<std::ptrdiff_t>(batch));
            const double *from = begin;
            for (std::size_t next = 0; next < batch;) {
                const std::size_t outcome = outcome_of(from, draws[next]);
                const std::size_t stop =
                    outcome == last ? batch
                                    : static_cast<std::size_t>(
                                          std::upper_bound(draws.begin() + static_cast<std::ptrdiff_t>(next),
                                                           draws.begin() + static_cast<std::ptrdiff_t>(batch),
                                                           cumulative[outcome]) -
                                          draws.begin());
                take(outcome, stop - next);
                next = stop;
                from = cumulative.data() + outcome + 1;
            }
        } else {
            for (std::size_t i = 0; i < batch; ++i)
                tally->add(outcome_of(begin, draws[i]), 1);
        }
        done += batch;
    }
    if (tally)
        tally->hand_over(record);
}

void sample_from_state(QResult &result, const std::vector<std::uint64_t> &measure_qubits,
                       const std::vector<std::uint64_t> &measure_cbits, std::uint64_t shots)
{
    if (measure_qubits.empty())
        return;
    if (measure_cbits.size() != measure_qubits.size())
        throw std::invalid_argument("sample_from_state: " + std::to_string(measure_qubits.size()) +
                                    " measured qubits but " + std::to_string(measure_cbits.size()) +
                                    " classical bits.");
    sample_outcomes(result, measure_qubits, shots, [&](std::uint64_t outcome, std::uint64_t times) {
        for (std::size_t j = 0; j < measure_qubits.size(); ++j)
            result.set_cbit(measure_cbits[j], ((outcome >> j) & 1u) != 0);
        result.record_shots(times);
    });
}

} // namespace Hexlume
