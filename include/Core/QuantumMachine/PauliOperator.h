#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Hexlume {

/// Pauli letters as stored in a term: 0 I, 1 X, 2 Y; any other value reads as Z.
enum PauliLetter : std::int32_t { PAULI_I = 0, PAULI_X = 1, PAULI_Y = 2, PAULI_Z = 3 };

/// One product of Pauli letters with its coefficient. A term whose `paulis` is
/// empty or holds only I letters is the identity term.
struct PauliTerm {
    /// Qubit -> letter, ascending by qubit.
    std::map<std::uint64_t, std::int32_t> paulis;
    std::complex<double> coef{0.0, 0.0};

    PauliTerm() = default;
    PauliTerm(std::map<std::uint64_t, std::int32_t> letters, std::complex<double> coefficient)
        : paulis(std::move(letters)), coef(coefficient)
    {
    }

    /// Parses blank-separated tokens X<q>, Y<q>, Z<q> and I<q> ("Z0 Z1", "X2 Y5";
    /// "" is the identity). A malformed token, a qubit named twice or a qubit of 63
    /// or more throws std::invalid_argument naming the text.
    static PauliTerm parse(std::string_view text, std::complex<double> coefficient);
};

/// A sum of Pauli terms. Terms are kept as added, in key order; the key is only
/// an ordering tag (the next free one is the last key + 1), like terms are not merged.
class PauliOperator {
public:
    using Key = std::uint64_t;
    using TermMap = std::map<Key, PauliTerm>;

    PauliOperator() = default;
    explicit PauliOperator(TermMap terms) : m_terms(std::move(terms)) {}

    /// {{"Z0 Z1", 0.5}, {"X2 Y5", {0, 1}}, {"", 1.0}}: each text as read by `PauliTerm::parse`.
    static PauliOperator from_terms(const std::vector<std::pair<std::string, std::complex<double>>> &terms);

    /// Appends a term under the next key and returns that key.
    Key add_term(PauliTerm term);
    Key add_term(std::string_view text, std::complex<double> coefficient)
    {
        return add_term(PauliTerm::parse(text, coefficient));
    }

    const TermMap &terms() const { return m_terms; }
    TermMap &terms() { return m_terms; }
    std::size_t size() const { return m_terms.size(); }
    bool empty() const { return m_terms.empty(); }

private:
    TermMap m_terms;
};

/// `op` with the terms of equal `paulis` merged into the first of them, whose
/// coefficient becomes the sum of theirs, added in key order; the kept terms take
/// the keys 0, 1, .... One hash probe per term: linear in the number of terms
/// (times the letters per term). Pass a temporary to move the terms over.
PauliOperator merge_like_terms(PauliOperator op);

/// A Hamiltonian: read everywhere as the Pauli operator it holds.
class Hamiltonian {
public:
    Hamiltonian() = default;
    explicit Hamiltonian(PauliOperator op) : m_operator(std::move(op)) {}

    /// Real coefficients: {{"Z0 Z1", 0.5}, {"X0", -1.25}}, each text as read by
    /// `PauliTerm::parse`.
    static Hamiltonian from_terms(const std::vector<std::pair<std::string, double>> &terms);

    const PauliOperator &pauli_operator() const { return m_operator; }
    PauliOperator &pauli_operator() { return m_operator; }

private:
    PauliOperator m_operator;
};

} // namespace Hexlume
