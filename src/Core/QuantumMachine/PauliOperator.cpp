/*
 * Builds Pauli-string terms and operators that hold them. PauliTerm::parse turns blank-separated
 * tokens such as "X0 Z3" into a map from qubit to letter, carrying a coefficient. PauliOperator
 * stores terms under integer keys that add_term hands out in rising order. merge_like_terms folds
 * terms with equal letter maps into one, summing their coefficients. Hamiltonian::from_terms
 * builds such an operator from text with real coefficients.
 */
#include "Core/QuantumMachine/PauliOperator.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace Hexlume {

namespace {

// The expectation loops index the state with 64-bit masks of the term's qubits.
constexpr std::uint64_t kQubitLimit = 63;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

[[noreturn]] void refuse(std::string_view text, std::string_view token, const std::string &why)
{
    throw std::invalid_argument("PauliTerm::parse: " + why + " in \"" + std::string(token) + "\" of \"" +
                                std::string(text) + "\".");
}

std::int32_t letter_of(char c)
{
    switch (c) {
    case 'I': return PAULI_I;
    case 'X': return PAULI_X;
    case 'Y': return PAULI_Y;
    case 'Z': return PAULI_Z;
    default: return -1;
    }
}

} // namespace

// An empty or all-blank text yields a term with no letters and the given coefficient. Each token
// must be one letter followed by decimal digits.
PauliTerm PauliTerm::parse(std::string_view text, std::complex<double> coefficient)
{
    PauliTerm term({}, coefficient);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_blank(text[pos])) {
            ++pos;
            continue;
        }
        std::size_t end = pos;
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        const std::string_view token = text.substr(pos, end - pos);
        pos = end;

        const std::int32_t letter = letter_of(token[0]);
        if (letter < 0)
            refuse(text, token, "expected a letter of I, X, Y, Z");
        if (token.size() < 2)
            refuse(text, token, "missing qubit");
        std::uint64_t qubit = 0;
        for (char c : token.substr(1)) {
            if (c < '0' || c > '9')
                refuse(text, token, "qubit is not a decimal number");
            qubit = qubit * 10 + static_cast<std::uint64_t>(c - '0');
            // Because the value is below 63 before each step, it can reach at most 629 + 9, so it
            // cannot wrap. For example "X70" is refused at its second digit, while "X62" is
            // accepted.
            if (qubit >= kQubitLimit) // checked per digit, so the value never wraps
                refuse(text, token, "qubit must be below " + std::to_string(kQubitLimit));
        }
        // A qubit named twice is refused even with different letters, as in "X1 Z1".
        if (!term.paulis.emplace(qubit, letter).second)
            refuse(text, token, "qubit " + std::to_string(qubit) + " named twice");
    }
    return term;
}

PauliOperator PauliOperator::from_terms(const std::vector<std::pair<std::string, std::complex<double>>> &terms)
{
    PauliOperator op;
    for (const auto &[text, coefficient] : terms)
        op.add_term(text, coefficient);
    return op;
}

PauliOperator::Key PauliOperator::add_term(PauliTerm term)
{
    // Keys grow one past the current largest, starting at 0, so keys freed in the middle are never
    // reused. Only an operator that already holds the largest key is refused.
    if (!m_terms.empty() && m_terms.rbegin()->first == std::numeric_limits<Key>::max())
        throw std::overflow_error("PauliOperator::add_term: no key left after the last one.");
    const Key key = m_terms.empty() ? 0 : m_terms.rbegin()->first + 1;
    m_terms.emplace_hint(m_terms.end(), key, std::move(term));
    return key;
}

// Kept terms follow the input's key order, and each keeps the place of its first occurrence. Later
// equal terms only add their coefficient. For example {0: X0, 1: Z1, 2: X0 (c=2)} becomes {0: X0
// with coefficient c0+2, 1: Z1}. Terms whose sum is zero are kept.
PauliOperator merge_like_terms(PauliOperator op)
{
    using Letters = std::map<std::uint64_t, std::int32_t>;
    const auto hash_of = [](const Letters &letters) {
        std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ letters.size();
        for (const auto &[qubit, letter] : letters) {
            h ^= qubit * 0xbf58476d1ce4e5b9ULL + static_cast<std::uint32_t>(letter);
            h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL;
        }
        return h ^ (h >> 29);
    };

    // An open-addressing table of the kept terms, at most half full: a product is
    // found with one probe into a flat array, and its letters are compared only
    // when the stored hash matches.
    struct Slot {
        std::uint64_t hash;
        PauliTerm *term; // null: free
    };
    std::size_t capacity = 16;
    // The capacity must be a power of two, so a mask can replace the modulus. It must be at least
    // twice the term count, so probing always meets a free slot. For example, 20 terms give 64
    // slots.
    while (capacity < 2 * op.size())
        capacity *= 2;
    std::vector<Slot> table(capacity, Slot{0, nullptr});

    PauliOperator result;
    auto &kept = result.terms();
    PauliOperator::Key next = 0;
    for (auto &[key, term] : op.terms()) {
        const std::uint64_t hash = hash_of(term.paulis);
        std::size_t at = hash & (capacity - 1);
        // Linear probing moves past slots held by other letter maps, including hash collisions.
        while (table[at].term && !(table[at].hash == hash && table[at].term->paulis == term.paulis))
            at = (at + 1) & (capacity - 1);
        if (table[at].term) {
            table[at].term->coef += term.coef;
            continue;
        }
        // Map nodes never move, so the table can point into the result.
        table[at] = {hash, &kept.emplace_hint(kept.end(), next++, std::move(term))->second};
    }
    return result;
}

Hamiltonian Hamiltonian::from_terms(const std::vector<std::pair<std::string, double>> &terms)
{
    PauliOperator op;
    for (const auto &[text, coefficient] : terms)
        op.add_term(text, coefficient);
    return Hamiltonian(std::move(op));
}

} // namespace Hexlume
