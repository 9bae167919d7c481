#include "Core/QuantumMachine/QResult.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"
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

/// 2^bits entries, refused before any allocation when that cannot be a vector.
std::vector<double> zero_list(std::uint64_t bits, const char *operation)
{
    const std::uint64_t max_entries = std::vector<double>().max_size();
    if (bits >= 64 || (std::uint64_t{1} << bits) > max_entries)
        throw std::length_error(std::string(operation) + ": a probability list over " + std::to_string(bits) +
                                " bits is too long.");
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
    shots += times;
    std::string key;
    key.reserve(cbit_values.size());
    for (auto it = cbit_values.rbegin(); it != cbit_values.rend(); ++it)
        key.push_back(it->second ? '1' : '0');
    counts[key] += times;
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
        const auto outcomes = static_cast<std::int64_t>(probabilities.size());
        const std::uint64_t stride = probabilities.size(), rounds = state.size() / stride;
        const unsigned threads = kernel_thread_count(state.size());
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
        for (std::int64_t o = 0; o < outcomes; ++o) {
            double p = 0.0;
            for (std::uint64_t r = 0; r < rounds; ++r)
                p += std::norm(state[r * stride + static_cast<std::uint64_t>(o)]);
            probabilities[static_cast<std::size_t>(o)] = p;
        }
        return probabilities;
    }

    // With an ascending list the bits above the index's highest set bit are all
    // zero, so the sum can stop at the first qubit beyond it.
    const bool ascending = std::is_sorted(qs.begin(), qs.end());
    for (std::size_t i = 0; i < state.size(); ++i) {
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
    const auto probabilities = result.get_state_prob_list(measure_qubits);
    if (shots == 0)
        return;

    std::size_t last = probabilities.size();
    for (std::size_t o = probabilities.size(); o-- > 0;)
        if (probabilities[o] > 0) {
            last = o;
            break;
        }
    if (last == probabilities.size())
        throw std::runtime_error("sample_from_state: the state has no outcome of non-zero probability.");

    if (shots > std::vector<double>().max_size())
        throw std::length_error("sample_from_state: too many shots to draw at once.");
    std::vector<double> draws(static_cast<std::size_t>(shots));
    auto &engine = random_engine();
    for (auto &u : draws) {
        cancellation_point();
        u = canonical_draw(engine);
    }
    std::sort(draws.begin(), draws.end());

    // One pass over the outcomes in ascending order against the sorted draws:
    // draw u goes to the first outcome whose cumulative probability reaches it.
    // Draws the rounding of the sum leaves above it go to the last possible outcome.
    double cumulative = 0.0;
    std::size_t next = 0;
    for (std::size_t o = 0; o <= last; ++o) {
        if (!(probabilities[o] > 0))
            continue;
        cumulative += probabilities[o];
        const std::size_t first = next;
        if (o == last)
            next = draws.size();
        else
            while (next < draws.size() && cumulative >= draws[next])
                ++next;
        if (next > first)
            record(o, next - first);
        if (next == draws.size())
            break;
    }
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
