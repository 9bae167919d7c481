// Pauli terms, operators and Hamiltonians: parsing, masks, exact expectation values
// and H|psi> on given states against dense operators built here from Kronecker
// products of the Pauli matrices; expectation values of programs, exact against a
// state simulated here gate by gate, and under noise from shots against analytic
// and density-matrix values within 5 standard deviations.

#include <omp.h>

#include <cmath>
#include <complex>
#include <functional>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;
using Complex = std::complex<double>;
using dense_reference::kron;
using Letters = std::map<std::uint64_t, std::int32_t>;

// Absolute tolerance for every comparison that the code computes exactly, without sampling:
// expectation values, H|psi> entries and amplitudes that are built through dense matrices.
constexpr double kExact = 1e-10;

/// The term's Pauli product on n qubits, qubit q on index bit q; letters outside
/// 0..2 read as Z. The coefficient is not included.
QMatrixXcd dense_pauli(const PauliTerm &term, std::uint64_t n)
{
    // Starts from a 1x1 identity so that the first kron gives qubit 0 as a plain 2x2 factor. For
    // example, "X0 Z1" on n=2 becomes kron(Z, X), so qubit 0 sits on the lowest index bit, as in
    // the library.
    QMatrixXcd m = QMatrixXcd::Identity(1, 1);
    // Qubits not named in the term get the 2x2 identity. The loop runs to n and does not stop at
    // the highest named qubit, so the result is always 2^n square.
    for (std::uint64_t q = 0; q < n; ++q) { // each new factor lands on the higher bits
        QMatrixXcd factor = dense_reference::identity(2);
        if (auto it = term.paulis.find(q); it != term.paulis.end()) {
            // Letter 0 is I, 1 is X and 2 is Y. Every other value, including 3, 7 and negative
            // ones, falls to Z, which is how pauli_term_masks reads them in the masks test.
            switch (it->second) {
            case 0: break;
            case 1: factor = dense_reference::pauli_x(); break;
            case 2: factor = dense_reference::pauli_y(); break;
            default: factor = dense_reference::pauli_z(); break;
            }
        }
        m = kron(factor, m);
    }
    return m;
}

/// sum of coef * P (whole coefficients).
QMatrixXcd dense_operator(const PauliOperator &op, std::uint64_t n)
{
    // Adds the full complex coefficient. The expectation helpers use only the real part, so this
    // dense operator matches apply_hamiltonian but not the sum of expval_pauli_term.
    QMatrixXcd h = QMatrixXcd::Zero(Eigen::Index{1} << n, Eigen::Index{1} << n);
    for (const auto &entry : op.terms())
        h += entry.second.coef * dense_pauli(entry.second, n);
    return h;
}

// Maps the StateVector's storage and then copies it into the returned VectorXcd, so later changes
// to v do not show in the result.
Eigen::VectorXcd as_vector(const StateVector &v) { return Eigen::Map<const Eigen::VectorXcd>(v.data(), v.size()); }

StateVector random_state(std::uint64_t n, std::mt19937_64 &rng) { return TestSupport::random_amplitudes(n, rng); }

/// A term on qubits below n: each qubit absent, I, X, Y, Z or an odd Z spelling (7).
PauliTerm random_term(std::uint64_t n, std::mt19937_64 &rng)
{
    // The two -1 entries leave a qubit out of the term with probability 2/7. Entry 7 is a letter
    // that is neither I, X nor Y, and every reader here treats it as Z.
    static const std::int32_t kChoices[] = {-1, -1, 0, 1, 2, 3, 7};
    std::uniform_int_distribution<int> pick(0, 6);
    std::normal_distribution<double> gauss;
    PauliTerm term;
    for (std::uint64_t q = 0; q < n; ++q)
        if (const std::int32_t letter = kChoices[pick(rng)]; letter >= 0)
            term.paulis[q] = letter;
    // The coefficient gets a random imaginary part on purpose. Expectations must ignore it, while
    // applying the term must keep it.
    term.coef = {gauss(rng), gauss(rng)};
    return term;
}

PauliOperator random_operator(std::uint64_t n, std::size_t terms, std::mt19937_64 &rng)
{
    PauliOperator op;
    for (std::size_t t = 0; t < terms; ++t)
        op.add_term(random_term(n, rng));
    // The empty string is the identity term. Its real part 0.75 is the value every expectation
    // must add regardless of the state.
    op.add_term("", Complex(0.75, -0.5)); // an identity term in every operator
    return op;
}

std::string describe(const PauliTerm &term)
{
    std::string text;
    for (const auto &[q, letter] : term.paulis) {
        // Mirrors dense_pauli: values 0..2 index "IXY" and anything else prints as Z. This keeps
        // the failure messages readable for the odd letters 7 and -1 too.
        const char name = letter >= 0 && letter < 3 ? "IXY"[letter] : 'Z';
        text += (text.empty() ? "" : " ") + std::string(1, name) + std::to_string(q);
    }
    return "\"" + text + "\"";
}

// ---------------------------------------------------------------------------------
// Records and their builders

TEST(PauliTermParse, TokensGiveLettersPerQubit)
{
    // Whitespace of any kind and amount separates tokens. Leading zeros in the index are accepted,
    // so "Z007" names qubit 7.
    const struct {
        const char *text;
        Letters letters;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"Z0 Z1", {{0, PAULI_Z}, {1, PAULI_Z}}},
        {"X2 Y5", {{2, PAULI_X}, {5, PAULI_Y}}},
        {"  Y62\tI3  X10 ", {{3, PAULI_I}, {10, PAULI_X}, {62, PAULI_Y}}},
        {"Z007", {{7, PAULI_Z}}},
    };
    for (const auto &c : cases) {
        const PauliTerm term = PauliTerm::parse(c.text, Complex(0.5, -2));
        EXPECT_EQ(term.paulis, c.letters) << '"' << c.text << '"';
        EXPECT_EQ(term.coef, Complex(0.5, -2));
    }
}

TEST(PauliTermParse, MalformedTextIsRefusedNamingIt)
{
    for (const char *text : {"Z", "A0", "z0", "X-1", "X+1", "Z1.0", "Z 0", "X0,Y1", "Z0 Z0", "X3 Y3", "I4 Z4",
                             "X63", "Y64", "Z99999999999999999999999"}) {
        // Each text must be refused with std::invalid_argument whose message quotes the whole
        // text. The list covers a missing index, lowercase letters, signs, decimals, repeated
        // qubits (even with I), and indices of 63 and above.
        try {
            PauliTerm::parse(text, 1.0);
            ADD_FAILURE() << '"' << text << "\" was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + text + "\""), std::string::npos) << e.what();
        }
    }
}

TEST(PauliOperatorBuild, TermsKeepTheirOrderAndCoefficients)
{
    // from_terms numbers the terms 0, 1, 2 in the order given. The key order therefore equals the
    // insertion order.
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z1", 0.5}, {"X2 Y5", {0, 1}}, {"", 1.0}});
    ASSERT_EQ(op.size(), 3u);
    std::vector<PauliOperator::Key> keys;
    for (const auto &entry : op.terms())
        keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<PauliOperator::Key>{0, 1, 2}));
    EXPECT_EQ(op.terms().at(0).paulis, (Letters{{0, PAULI_Z}, {1, PAULI_Z}}));
    EXPECT_EQ(op.terms().at(1).coef, Complex(0, 1));
    EXPECT_TRUE(op.terms().at(2).paulis.empty());

    // Like terms stay apart; a term added after a caller's own key goes after it.
    PauliOperator sum = PauliOperator::from_terms({{"Z0", 1.0}, {"Z0", 2.0}});
    // Two "Z0" terms stay as two entries and are not summed into one term with coefficient 3.
    EXPECT_EQ(sum.size(), 2u);
    sum.terms().emplace(40, PauliTerm({{1, PAULI_X}}, 3.0));
    // After a caller places its own key 40, add_term takes the next key past the largest one, here
    // 41.
    EXPECT_EQ(sum.add_term("Y2", 4.0), 41u);
    sum.terms().emplace(std::numeric_limits<PauliOperator::Key>::max(), PauliTerm());
    // Once the largest possible key is taken there is no next key, so add_term throws
    // std::overflow_error instead of wrapping around to 0.
    EXPECT_THROW(sum.add_term("Z0", 1.0), std::overflow_error);

    const Hamiltonian h = Hamiltonian::from_terms({{"Z0 Z1", 0.5}, {"X0", -1.25}});
    ASSERT_EQ(h.pauli_operator().size(), 2u);
    // A real coefficient given to Hamiltonian::from_terms is stored as a complex number with a
    // zero imaginary part.
    EXPECT_EQ(h.pauli_operator().terms().at(1).coef, Complex(-1.25, 0));
    EXPECT_EQ(Hamiltonian(op).pauli_operator().size(), 3u);
    // The unknown letter Q in the second term makes the whole construction throw
    // std::invalid_argument.
    EXPECT_THROW(Hamiltonian::from_terms({{"Z0", 1.0}, {"Q1", 1.0}}), std::invalid_argument);
}

TEST(PauliTermMasksTest, MasksCountsAndLetterPredicates)
{
    const struct {
        Letters letters;
        PauliTermMasks expected; // max_flip_qubit, y_count, z_mask, x_mask
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{{3, PAULI_I}, {9, PAULI_I}}, {0, 0, 0, 0}},
        {{{4, PAULI_Z}}, {0, 0, 0x10, 0}},
        {{{4, 7}, {5, -1}}, {0, 0, 0x30, 0}}, // any other value is Z
        {{{0, PAULI_X}, {2, PAULI_Y}, {3, PAULI_Z}, {5, PAULI_I}}, {2, 1, 0xC, 0x5}},
        {{{1, PAULI_Y}, {6, PAULI_X}, {62, PAULI_Y}}, {62, 2, (1ull << 62) | 2, (1ull << 62) | 0x42}},
    };
    for (const auto &c : cases) {
        const PauliTermMasks m = pauli_term_masks(PauliTerm(c.letters, 1.0));
        EXPECT_EQ(m.max_flip_qubit, c.expected.max_flip_qubit);
        EXPECT_EQ(m.y_count, c.expected.y_count);
        EXPECT_EQ(m.z_mask, c.expected.z_mask);
        EXPECT_EQ(m.x_mask, c.expected.x_mask);
    }
    // Qubit 63 does not fit the masks the code builds, so this throws std::runtime_error.
    EXPECT_THROW(pauli_term_masks(PauliTerm({{63, PAULI_Z}}, 1.0)), std::runtime_error);

    // The predicates match exactly 0, 1 and 2. Values 3, 7 and -1 all fail every predicate, which
    // is why they act as Z.
    for (std::int32_t letter : {-1, 0, 1, 2, 3, 7}) {
        EXPECT_EQ(is_pauli_i(letter), letter == 0);
        EXPECT_EQ(is_pauli_x(letter), letter == 1);
        EXPECT_EQ(is_pauli_y(letter), letter == 2);
    }
}

// ---------------------------------------------------------------------------------
// Exact values on given states

TEST(ExpvalPauliTerm, MatchesDenseReferenceOnEveryLoopShape)
{
    // Z-only and identity terms; flipped qubits below and above bit 6 (the chunk
    // width), with and without low flipped bits, with 0..3 Y letters.
    const char *shapes[] = {"Z0", "Z9 Z3", "I4", "I0 Z1", "X0", "X9", "Y9 X8", "X9 X0", "X7 Y6 Z0",
                            "Y6 Z0 X1", "X3 Y5 Z9", "Y0 Y1 Y2", "Y0 Y1", "X2 Z8 Y9 Z1", "Y9 Y5 Z6 X0",
                            "X5 Z4", "Y8 Z7 Z6 Z5 Z4 Z3 Z2 Z1 Z0"};
    // A fixed seed makes the random states and terms the same on every run.
    std::mt19937_64 rng(2105);
    // Records the process-wide OpenMP thread count so the end of the test can check that the calls
    // leave it unchanged.
    const int most = omp_get_max_threads();
    for (std::uint64_t n : {1u, 2u, 3u, 6u, 7u, 10u}) {
        const StateVector psi = random_state(n, rng);
        const Eigen::VectorXcd v = as_vector(psi);
        std::vector<PauliTerm> terms;
        for (const char *text : shapes) {
            PauliTerm t = PauliTerm::parse(text, Complex(-1.5, 0.75));
            // Drops each shape whose highest qubit does not fit in n. Every shape names at least
            // one qubit, so rbegin is always valid here.
            if (t.paulis.rbegin()->first < n)
                terms.push_back(t);
        }
        for (int r = 0; r < 12; ++r)
            terms.push_back(random_term(n, rng));
        for (const auto &term : terms) {
            const Complex f(0.3, -1.2);
            const QMatrixXcd pauli = dense_pauli(term, n);
            // Eigen's dot conjugates its left operand, so this is <psi|P|psi>. The value is real
            // up to rounding because P is Hermitian.
            const Complex p = v.dot(pauli * v); // <psi|P|psi>, conjugating the left
            const double expected = term.coef.real() * p.real();
            // The identity term returns Re(coef) whatever the factor.
            const bool identity = pauli.isIdentity(0);
            // For non-identity terms the factor f multiplies <psi|P|psi> before the real part is
            // taken. For example, with p real, Re(f*p) = 0.3*p.
            const double with_f = identity ? term.coef.real() : term.coef.real() * (f * p).real();
            // The thread counts cover 0, 1, 2, the machine's maximum and the largest uint64. Every
            // count must give the same value within kExact.
            for (std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2},
                                          static_cast<std::uint64_t>(most), ~std::uint64_t{0}}) {
                EXPECT_NEAR(expval_pauli_term(psi, term, threads, 1.0), expected, kExact)
                    << describe(term) << " n=" << n << " threads=" << threads;
                EXPECT_NEAR(expval_pauli_term(psi, term, threads, f), with_f, kExact)
                    << describe(term) << " n=" << n << " threads=" << threads;
            }
        }
    }
    EXPECT_EQ(omp_get_max_threads(), most); // the process-wide setting is left alone
}

TEST(ExpvalPauliTerm, SmallCasesGiveTheirKnownValues)
{
    // With r = 1/sqrt(2), the pairs of amplitudes below are the X and Y eigenstates and the
    // Bell-type states.
    const double r = 1 / std::sqrt(2.0);
    // The imaginary part 2 must not enter the result, so each expected value equals <P> times 1.
    const Complex coef(1.0, 2.0); // only the real part enters
    const struct {
        const char *text;
        StateVector psi;
        double expected;
    } cases[] = {
        {"Z0", {0, 1}, -1.0},
        {"Z0", {1, 0}, 1.0},
        {"X0", {r, r}, 1.0},
        {"X0", {r, -r}, -1.0},
        {"Y0", {r, Complex(0, r)}, 1.0},
        {"Y0", {r, Complex(0, -r)}, -1.0},
        {"Y1 Y0", {r, 0, 0, -r}, 1.0},
        {"Y1 Y0", {r, 0, 0, Complex(0, r)}, 0.0},
        {"X1 X0", {r, 0, 0, r}, 1.0},
        {"Z1 Z0", {0, r, r, 0}, -1.0},
        {"Y0", {1, 0}, 0.0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(expval_pauli_term(c.psi, PauliTerm::parse(c.text, coef), 1, 1.0), c.expected, 1e-15)
            << c.text;

    // The identity term contributes Re(coef) without reading a single amplitude.
    const StateVector poisoned(8, Complex(std::nan(""), std::nan("")));
    // Every amplitude is NaN, so any read of the state would make the result NaN. An exact 2.5
    // shows that the identity term returns Re(coef) without touching psi, and that it also ignores
    // the factor i.
    EXPECT_EQ(expval_pauli_term(poisoned, PauliTerm({}, Complex(2.5, 9)), 4, Complex(0, 1)), 2.5);
    EXPECT_EQ(expval_pauli_term(poisoned, PauliTerm::parse("I0 I2", Complex(2.5, 0)), 4, 1.0), 2.5);
}

TEST(ApplyPauliTerm, AddsCoefTimesFactorTimesPauliToTheOutput)
{
    // apply_pauli_term adds coef * f * P|psi> to out. For the identity term the factor is replaced
    // by 1.
    std::mt19937_64 rng(7);
    const char *shapes[] = {"", "I3", "Z0", "Z9 Z2", "X0", "X9", "X9 X0", "Y6 Z0 X1", "X3 Y5 Z9", "Y0 Y1 Y2",
                            "Y9 Y5 Z6 X0", "Y0 Y1", "Y7"};
    for (std::uint64_t n : {1u, 4u, 7u, 10u}) {
        const StateVector psi = random_state(n, rng);
        std::vector<PauliTerm> terms;
        for (const char *text : shapes) {
            PauliTerm t = PauliTerm::parse(text, Complex(1.0, 2.0));
            // The empty shape has no rbegin, so it is accepted before the qubit bound is checked.
            if (t.paulis.empty() || t.paulis.rbegin()->first < n)
                terms.push_back(t);
        }
        for (int r = 0; r < 8; ++r)
            terms.push_back(random_term(n, rng));
        for (const auto &term : terms) {
            const Complex f(-0.4, 0.9);
            const QMatrixXcd pauli = dense_pauli(term, n);
            const bool identity = pauli.isIdentity(0);
            // A nonzero starting output shows that the call accumulates into out instead of
            // overwriting it.
            const StateVector start = random_state(n, rng); // the output already holds something
            const Eigen::VectorXcd expected =
                as_vector(start) + term.coef * (identity ? Complex(1) : f) * (pauli * as_vector(psi));
            // Thread count 64 can exceed both the machine and the state size; the result must not
            // change.
            for (std::uint64_t threads : {0u, 1u, 2u, 64u}) {
                StateVector out = start;
                apply_pauli_term(psi, term, out, threads, f);
                EXPECT_LE((as_vector(out) - expected).cwiseAbs().maxCoeff(), kExact)
                    << describe(term) << " n=" << n << " threads=" << threads;
            }
        }
    }
}

TEST(ApplyHamiltonian, EqualsDenseHamiltonianTimesState)
{
    // A fixed seed makes the random operators and states the same on every run.
    std::mt19937_64 rng(31);
    for (std::uint64_t n : {2u, 5u, 8u, 10u}) {
        for (std::size_t terms : {10u, 20u}) {
            const PauliOperator op = random_operator(n, terms, rng);
            const StateVector psi = random_state(n, rng);
            const QMatrixXcd h = dense_operator(op, n);
            const Eigen::VectorXcd h_psi = h * as_vector(psi);

            // An empty output is grown to the state's length by apply_hamiltonian, which the
            // ASSERT_EQ below checks.
            StateVector out;
            apply_hamiltonian(psi, Hamiltonian(op), out);
            ASSERT_EQ(out.size(), psi.size());
            // Compared against the dense H built with full complex coefficients, so the imaginary
            // parts count here.
            EXPECT_LE((as_vector(out) - h_psi).cwiseAbs().maxCoeff(), kExact) << "n=" << n;

            // The sum of the term expectations is <psi|H|psi> with real coefficients.
            PauliOperator op_real = op;
            // Drops the imaginary parts so the dense operator matches what expval_pauli_term sums.
            for (auto &entry : op_real.terms())
                entry.second.coef = entry.second.coef.real();
            const QMatrixXcd h_real = dense_operator(op_real, n);
            double sum = 0;
            for (const auto &entry : op.terms())
                sum += expval_pauli_term(psi, entry.second, 3, 1.0);
            EXPECT_NEAR(sum, as_vector(psi).dot(h_real * as_vector(psi)).real(), kExact) << "n=" << n;

            // An output of the state's length accumulates; a shorter one keeps its entries.
            StateVector twice = out;
            // out already holds H psi, so accumulating once more must give exactly 2 H psi.
            apply_hamiltonian(psi, op, twice);
            EXPECT_LE((as_vector(twice) - 2.0 * h_psi).cwiseAbs().maxCoeff(), kExact);
            StateVector partial{Complex(5, -5)};
            // A one-entry output comes back with the state's length. Its existing entry receives H
            // psi added to it, and the new entries hold H psi alone.
            apply_hamiltonian(psi, op, partial);
            EXPECT_NEAR(std::abs(partial[0] - (Complex(5, -5) + h_psi[0])), 0.0, kExact);
            EXPECT_LE((as_vector(partial).tail(psi.size() - 1) - h_psi.tail(psi.size() - 1)).cwiseAbs().maxCoeff(),
                      kExact);
        }
    }

    // Z0 + X1 on two qubits: Z0|psi> + X1|psi>.
    const StateVector psi{Complex(0.1, 0.2), Complex(0.3, -0.4), Complex(-0.5, 0.1), Complex(0.2, 0.6)};
    StateVector out;
    apply_hamiltonian(psi, PauliOperator::from_terms({{"Z0", 1.0}, {"X1", 1.0}}), out);
    // Z0 negates the odd indices. X1 swaps 0 with 2 and 1 with 3. out[1] is therefore -psi[1] +
    // psi[3].
    const StateVector expected{psi[0] + psi[2], -psi[1] + psi[3], psi[2] + psi[0], -psi[3] + psi[1]};
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(std::abs(out[k] - expected[k]), 0.0, 1e-15) << k;
}

TEST(StateFunctionRefusals, QubitsBeyondTheStateAndMalformedStates)
{
    // Eight equal amplitudes make a valid 3-qubit state, so any error below comes from the term
    // and not from the state.
    const StateVector psi(8, Complex(1 / std::sqrt(8.0), 0)); // 3 qubits
    // Only letters that act count: I letters beyond the state are valid (IdentityLettersBeyondTheState).
    const PauliTerm beyond = PauliTerm::parse("Z0 X3", 1.0);
    // I7 does not act, so the reported qubit is 4, the highest qubit named by a non-I letter.
    const PauliTerm beyond_under_idle = PauliTerm::parse("Z0 Y4 I7", 1.0);
    // Returns the runtime_error message, or "no error". Other exception types are not caught and
    // would fail the test.
    auto message = [](auto &&call) {
        try {
            call();
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    StateVector out(8);
    for (const PauliTerm *term : {&beyond, &beyond_under_idle}) {
        // highest_acting_qubit yields something that must be dereferenced, so it is assumed
        // present for these terms, which act on qubits.
        const std::string q = std::to_string(*highest_acting_qubit(*term));
        const std::string e1 = message([&] { expval_pauli_term(psi, *term, 1, 1.0); });
        const std::string e2 = message([&] { apply_pauli_term(psi, *term, out, 1, 1.0); });
        EXPECT_EQ(e1, "expval_pauli_term: the Pauli term names qubit " + q + ", but the state has 3 qubits.");
        EXPECT_EQ(e2, "apply_pauli_term: the Pauli term names qubit " + q + ", but the state has 3 qubits.");
    }
    // The refused apply_pauli_term calls must leave the zero output untouched.
    EXPECT_EQ(out, StateVector(8));

    // apply_hamiltonian checks every term before it touches the output.
    StateVector h_out;
    const PauliOperator op = PauliOperator::from_terms({{"Z0", 1.0}, {"X1", 1.0}, {"Y5", 1.0}});
    EXPECT_EQ(message([&] { apply_hamiltonian(psi, op, h_out); }),
              "apply_hamiltonian: the Pauli term names qubit 5, but the state has 3 qubits.");
    // The term on qubit 5 comes last, yet h_out stays empty. The check of all terms therefore runs
    // before the output is resized.
    EXPECT_TRUE(h_out.empty());

    const PauliTerm z0 = PauliTerm::parse("Z0", 1.0);
    // Length 0 and lengths that are not powers of two are refused, 0 included.
    for (std::size_t length : {0u, 3u, 6u}) {
        const StateVector bad(length);
        EXPECT_NE(message([&] { expval_pauli_term(bad, z0, 1, 1.0); }).find("is not 2^n amplitudes long"),
                  std::string::npos);
        StateVector bad_out(length);
        EXPECT_THROW(apply_pauli_term(bad, z0, bad_out, 1, 1.0), std::runtime_error);
    }
    StateVector short_out(4);
    // Unlike apply_hamiltonian, apply_pauli_term refuses an output shorter than the state.
    EXPECT_THROW(apply_pauli_term(psi, z0, short_out, 1, 1.0), std::runtime_error);
    StateVector self = psi;
    // Using the same vector as input and output is refused, because writing out would change psi
    // while it is still being read.
    EXPECT_THROW(apply_pauli_term(self, PauliTerm::parse("X0", 1.0), self, 1, 1.0), std::runtime_error);
    EXPECT_THROW(apply_hamiltonian(self, PauliOperator::from_terms({{"X1", 1.0}}), self), std::runtime_error);
}

// ---------------------------------------------------------------------------------
// Programs

/// A gate of the reference simulation: a 2x2 matrix on `target`, applied where
/// `control` (if any) is 1.
struct RefGate {
    // A 2x2 matrix applied to the pair of amplitudes that differ in the target bit.
    QMatrixXcd u;
    std::uint64_t target;
    // -1 means the gate has no control.
    int control = -1;
};

void apply_reference(StateVector &psi, const RefGate &g)
{
    // Visits only indices with the target bit clear, each paired with k | t. With target 1, index
    // 0 pairs with 2 and 1 with 3, so every pair is updated once.
    const std::uint64_t t = std::uint64_t{1} << g.target;
    for (std::uint64_t k = 0; k < psi.size(); ++k) {
        // Pairs where the control qubit is 0 keep their amplitudes.
        if ((k & t) || (g.control >= 0 && !((k >> g.control) & 1)))
            continue;
        // Both amplitudes are read before either one is written.
        const Complex a = psi[k], b = psi[k | t];
        psi[k] = g.u(0, 0) * a + g.u(0, 1) * b;
        psi[k | t] = g.u(1, 0) * a + g.u(1, 1) * b;
    }
}

/// A random program of H, RX, RY, RZ, U3, CNOT and CZ on n qubits, and its final
/// state simulated here from the Pauli-built matrices.
std::pair<QProg, StateVector> random_program(std::uint64_t n, std::size_t gates, std::mt19937_64 &rng)
{
    namespace dr = dense_reference;
    // Kinds 0..4 act on one qubit; kinds 5 (CNOT) and 6 (controlled Z) act on two.
    std::uniform_int_distribution<int> kind(0, 6);
    std::uniform_int_distribution<std::uint64_t> qubit(0, n - 1);
    std::uniform_real_distribution<double> angle(-dr::kPi, dr::kPi);
    const QMatrixXcd hadamard = (dr::pauli_x() + dr::pauli_z()) / std::sqrt(2.0);
    QProg prog;
    StateVector psi(std::uint64_t{1} << n);
    psi[0] = 1;
    for (std::uint64_t q = 0; q < n; ++q) { // every qubit used, so the state has n qubits
        prog << h_gate(q);
        apply_reference(psi, {hadamard, q});
    }
    for (std::size_t i = 0; i < gates; ++i) {
        const std::uint64_t q = qubit(rng);
        std::uint64_t c = qubit(rng);
        // With one qubit there is no distinct control, so the kind is folded into the one-qubit
        // kinds 0..4.
        const int k = n > 1 ? kind(rng) : kind(rng) % 5;
        // Draws the control again until it differs from the target. This ends because n > 1
        // whenever k >= 5.
        while (k >= 5 && c == q)
            c = qubit(rng);
        const double a = angle(rng), b = angle(rng), d = angle(rng);
        switch (k) {
        case 0: prog << h_gate(q); apply_reference(psi, {hadamard, q}); break;
        case 1: prog << rx_gate(q, a); apply_reference(psi, {dr::rx(a), q}); break;
        case 2: prog << ry_gate(q, a); apply_reference(psi, {dr::ry(a), q}); break;
        case 3: prog << rz_gate(q, a); apply_reference(psi, {dr::rz(a), q}); break;
        case 4: prog << u3_gate(q, a, b, d); apply_reference(psi, {dr::u3(a, b, d), q}); break;
        // cnot_gate(c, q) controls on c and targets q, matching the reference's control and
        // target.
        case 5: prog << cnot_gate(c, q); apply_reference(psi, {dr::pauli_x(), q, static_cast<int>(c)}); break;
        default:
            // Controlled Z is built as Z on q under control c. Its reference is Z on q where qubit
            // c is 1.
            prog << pauli_z_gate(q).control(c);
            apply_reference(psi, {dr::pauli_z(), q, static_cast<int>(c)});
            break;
        }
    }
    return {prog, psi};
}

/// <psi|H|psi> with the real parts of the coefficients.
double dense_expectation(const StateVector &psi, const PauliOperator &op, std::uint64_t n)
{
    // Uses only the real parts of the coefficients, as the library's expectation does.
    const Eigen::VectorXcd v = as_vector(psi);
    double sum = 0;
    for (const auto &entry : op.terms())
        sum += entry.second.coef.real() * v.dot(dense_pauli(entry.second, n) * v).real();
    return sum;
}

std::string error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no error";
}

/// A model that is enabled but changes nothing: a perfect readout for every qubit.
NoiseModel perfect_readout()
{
    // Index -1 gives every qubit a readout matrix. Being an identity matrix, it changes no outcome
    // but still sends the call down the noisy shot path.
    NoiseModel model;
    model.set_readout_error(-1, {{1.0, 0.0}, {0.0, 1.0}});
    return model;
}

TEST(ExpvalOnProgram, ExactValuesOfRandomCircuitsMatchDenseReference)
{
    std::mt19937_64 rng(42);
    const int most = omp_get_max_threads();
    for (std::uint64_t n : {1u, 3u, 6u, 10u}) {
        for (int round = 0; round < 2; ++round) {
            auto [prog, psi] = random_program(n, 4 * n, rng);
            // The exact path must ignore this measurement. Otherwise the collapsed state would
            // change the value.
            prog << QMeasure(0, 0); // dropped on the exact path
            const PauliOperator op = random_operator(n, 10 + 10 * round, rng);
            const double expected = dense_expectation(psi, op, n);
            // 1000 threads exceeds any machine, and every count must give the same exact value.
            for (std::uint64_t threads : {0u, 1u, 3u, 1000u}) {
                EXPECT_NEAR(expval_pauli_operator_on_prog(prog, op, 1000, NoiseModel(), threads, "CPU"), expected,
                            kExact)
                    << "n=" << n << " threads=" << threads;
            }
            // Zero shots with an empty noise model is accepted, because the exact path takes no
            // samples.
            EXPECT_NEAR(expval_hamiltonian_on_prog(prog, Hamiltonian(op), 0, NoiseModel(), 2, "CPU"), expected,
                        kExact);
        }
    }
    EXPECT_EQ(omp_get_max_threads(), most);

    // From 18 qubits on the program runs prepared for its size; the values stay.
    auto [prog, psi] = random_program(18, 30, rng);
    PauliOperator op = random_operator(18, 4, rng);
    op.add_term("Z17 X0", 0.5);
    op.add_term("Y9 Y3 Z12", -0.25);
    const Eigen::VectorXcd v = as_vector(psi);
    double expected = 0;
    for (const auto &entry : op.terms()) { // apply each term by the library-independent dense rule
        StateVector p_psi(psi.size());
        for (std::uint64_t k = 0; k < psi.size(); ++k) {
            Complex amp = psi[k];
            std::uint64_t target = k;
            for (const auto &[q, letter] : entry.second.paulis) {
                // For each named qubit, X and Y flip its bit in the target index. Y also
                // multiplies by i when the bit is 0 and by -i when it is 1. Letters other than I,
                // X and Y negate the amplitude when the bit is 1.
                const bool bit = (k >> q) & 1;
                if (letter == PAULI_X || letter == PAULI_Y)
                    target ^= std::uint64_t{1} << q;
                if (letter == PAULI_Y)
                    amp *= bit ? Complex(0, -1) : Complex(0, 1); // Y|0> = i|1>, Y|1> = -i|0>
                else if (letter != PAULI_I && letter != PAULI_X && bit)
                    amp = -amp;
            }
            // p_psi[target] receives each source amplitude exactly once, because the flip is a
            // bijection on indices. The sum therefore builds P|psi> without any matrix.
            p_psi[target] += amp;
        }
        // Re(coef) times Re(<psi|P|psi>), the same rule as dense_expectation.
        expected += entry.second.coef.real() * v.dot(as_vector(p_psi)).real();
    }
    EXPECT_NEAR(expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 4, "CPU"), expected, kExact);
}

TEST(ExpvalOnProgram, IdentityTermsContributeTheirRealPartOnEveryPath)
{
    QProg prog;
    // X on q0 makes Z0 = -1, and H on q1 makes X1 = +1. The value is therefore 2.5 + 1 - 1 + 0.5 =
    // 3.
    prog << pauli_x_gate(0) << h_gate(1);
    const PauliOperator op =
        PauliOperator::from_terms({{"", Complex(2.5, 7)}, {"I0 I1", 1.0}, {"Z0", Complex(1, 2)}, {"X1", 0.5}});
    EXPECT_NEAR(expval_pauli_operator_on_prog(prog, op, 1, NoiseModel(), 1, "CPU"), 2.5 + 1 - 1 + 0.5, kExact);
    // On the shot path every outcome is fixed: q0 always reads 1, and q1 always reads 0 after the
    // basis change. Fifty shots therefore reproduce the exact value.
    EXPECT_NEAR(expval_pauli_operator_on_prog(prog, op, 50, perfect_readout(), 1, "CPU"), 2.5 + 1 - 1 + 0.5, kExact);
}

/// 5 standard deviations of sum_t c_t * (mean of `shots` +-1 draws with mean e_t), terms independent.
double five_sigma(const std::vector<std::pair<double, double>> &coef_and_mean, std::uint64_t shots)
{
    // Each term is a mean of +-1 draws with mean e, so its variance is (1 - e^2)/shots, scaled by
    // c^2. For c = 1, e = 0 and 4000 shots, five sigma is about 0.079.
    double variance = 0;
    for (const auto &[c, e] : coef_and_mean)
        variance += c * c * (1 - e * e) / static_cast<double>(shots);
    return 5 * std::sqrt(variance);
}

TEST(StateFunctions, IdentityLettersBeyondTheStateAreValid)
{
    // An I letter indexes nothing: the term is the same operator without it, on the
    // dense reference and bit for bit on the library's own paths.
    std::mt19937_64 rng(63);
    const std::uint64_t n = 3;
    const StateVector psi = random_state(n, rng);
    const Complex coef(-0.8, 0.3);
    struct Case {
        Letters with_idle, without;
    };
    const std::vector<Case> cases = {
        {{{0, PAULI_Z}, {7, PAULI_I}}, {{0, PAULI_Z}}},
        {{{5, PAULI_I}}, {}}, // the identity term
        {{{1, PAULI_X}, {2, PAULI_Y}, {40, PAULI_I}, {62, PAULI_I}}, {{1, PAULI_X}, {2, PAULI_Y}}},
        {{{0, PAULI_Y}, {70, PAULI_I}}, {{0, PAULI_Y}}}, // past any mask's width
    };
    for (const Case &c : cases) {
        const PauliTerm idle(c.with_idle, coef), plain(c.without, coef);
        SCOPED_TRACE(describe(idle));
        EXPECT_EQ(highest_acting_qubit(idle), highest_acting_qubit(plain));
        const PauliTermMasks a = pauli_term_masks(idle), b = pauli_term_masks(plain);
        EXPECT_EQ(a.x_mask, b.x_mask);
        EXPECT_EQ(a.z_mask, b.z_mask);
        EXPECT_EQ(a.y_count, b.y_count);

        const Eigen::VectorXcd v = as_vector(psi);
        const QMatrixXcd pauli = dense_pauli(plain, n);
        const double value = expval_pauli_term(psi, idle, 1, 1.0);
        EXPECT_NEAR(value, coef.real() * v.dot(pauli * v).real(), kExact);
        EXPECT_EQ(value, expval_pauli_term(psi, plain, 1, 1.0));

        StateVector out(psi.size()), expected(psi.size());
        apply_pauli_term(psi, idle, out, 1, 1.0);
        apply_pauli_term(psi, plain, expected, 1, 1.0);
        EXPECT_EQ(out, expected);
        EXPECT_LE((as_vector(out) - coef * (pauli * v)).cwiseAbs().maxCoeff(), kExact);

        PauliOperator op_idle, op_plain;
        op_idle.add_term(idle);
        op_idle.add_term("Z2", 0.5);
        op_plain.add_term(plain);
        op_plain.add_term("Z2", 0.5);
        StateVector h_idle, h_plain;
        apply_hamiltonian(psi, op_idle, h_idle);
        apply_hamiltonian(psi, op_plain, h_plain);
        EXPECT_EQ(h_idle, h_plain);

        // On programs, exact and under noise (a readout model without error).
        QProg prog;
        prog << h_gate(0) << ry_gate(1, 0.7) << cnot_gate(1, 2) << rx_gate(2, -0.4);
        EXPECT_EQ(expval_pauli_operator_on_prog(prog, op_idle, 1, NoiseModel(), 1, "CPU"),
                  expval_pauli_operator_on_prog(prog, op_plain, 1, NoiseModel(), 1, "CPU"));
        PauliOperator only_idle;
        only_idle.add_term(idle);
        const double exact = expval_pauli_operator_on_prog(prog, only_idle, 1, NoiseModel(), 1, "CPU");
        const std::uint64_t shots = 4000;
        // The program has no measurements, so the noisy path warns on stderr. Capturing it keeps
        // the test output clean.
        testing::internal::CaptureStderr(); // no measurements: a warning per call
        const double noisy = expval_pauli_operator_on_prog(prog, only_idle, shots, perfect_readout(), 1, "CPU");
        testing::internal::GetCapturedStderr();
        if (c.without.empty())
            EXPECT_EQ(noisy, coef.real()); // the identity reads +1 on every shot
        else
            EXPECT_NEAR(noisy, exact, five_sigma({{coef.real(), exact / coef.real()}}, shots));
    }
}


TEST(ExpvalOnProgramNoisy, ReadoutErrorsShiftEachTermAsTheReadoutMatrixSays)
{
    // q0 = |1>, q1 = |+>, q2 = RY(theta)|0>, q3 = |+i>: Z0, X1, Z2 and Y3 read through
    // the basis change and one readout matrix.
    const double theta = 1.1, p0 = 0.08, p1 = 0.15; // p0: 0 recorded as 1, p1: 1 as 0
    // The X and H gates set up |1> and |+>. RX(-pi/2)|0> = (|0> + i|1>)/sqrt(2) is |+i>, the +1
    // eigenstate of Y.
    QProg prog;
    prog << pauli_x_gate(0) << h_gate(1) << ry_gate(2, theta) << rx_gate(3, -dense_reference::kPi / 2);
    NoiseModel model;
    // Row 0 gives the recorded probabilities for a true 0, and row 1 for a true 1.
    model.set_readout_error(-1, {{1 - p0, p0}, {p1, 1 - p1}});

    // A true 1 reads 0 with probability p1, so Z0 has mean p1 - (1 - p1) = 2p1 - 1 = -0.7. A state
    // that rotates to |0> has mean 1 - 2p0 = 0.84.
    const double z0 = 2 * p1 - 1, plus = 1 - 2 * p0;
    // q2 is found in 0 with probability cos^2(theta/2), reading with mean 0.84, and otherwise in 1
    // with mean -0.7.
    const double c0 = std::pow(std::cos(theta / 2), 2), z2 = c0 * plus + (1 - c0) * (2 * p1 - 1);
    const std::vector<std::pair<std::string, double>> terms = {
        {"Z0", 0.5}, {"X1", -0.8}, {"Z2", 1.2}, {"Y3", 0.6}, {"Z0 Z2", 0.7}, {"", 0.25}};
    const std::vector<std::pair<double, double>> means = {{0.5, z0}, {-0.8, plus}, {1.2, z2}, {0.6, plus},
                                                          {0.7, z0 * z2}};
    double expected = 0.25;
    for (const auto &[c, e] : means)
        expected += c * e;
    const std::uint64_t shots = 3000;
    EXPECT_NEAR(expval_hamiltonian_on_prog(prog, Hamiltonian::from_terms(terms), shots, model, 1, "CPU"), expected,
                five_sigma(means, shots));

    // One qubit in |1>, 100 shots: -Re(coef) up to the readout error.
    QProg one;
    one << pauli_x_gate(0) << QMeasure(0, 0);
    EXPECT_NEAR(expval_pauli_operator_on_prog(one, PauliOperator::from_terms({{"Z0", Complex(2, 5)}}), 100, model, 1,
                                              "CPU"),
                2 * z0, five_sigma({{2, z0}}, 100));
}

TEST(ExpvalOnProgramNoisy, DepolarisingErrorMatchesDensityMatrix)
{
    // RY(theta) on q0 followed by a depolarising channel, then CNOT(0, 1) and RZ(phi)
    // on q1, both clean. The reference evolves a density matrix with the same channel.
    namespace dr = dense_reference;
    const double theta = 1.1, phi = 0.7, p = 0.3;
    QProg prog;
    prog << ry_gate(0, theta) << cnot_gate(0, 1) << rz_gate(1, phi);

    const QMatrixXcd i2 = dr::identity(2);
    const std::vector<QMatrixXcd> kraus = {std::sqrt(1 - 3 * p / 4) * i2, std::sqrt(p / 4) * dr::pauli_x(),
                                           std::sqrt(p / 4) * dr::pauli_y(), std::sqrt(p / 4) * dr::pauli_z()};
    QMatrixXcd rho = QMatrixXcd::Zero(4, 4);
    rho(0, 0) = 1;
    // kron(i2, A) places A on qubit 0, the low index bit, following dense_pauli's convention.
    const QMatrixXcd ry0 = kron(i2, dr::ry(theta));
    rho = ry0 * rho * ry0.adjoint();
    QMatrixXcd noisy = QMatrixXcd::Zero(4, 4);
    for (const auto &k : kraus)
        noisy += kron(i2, k) * rho * kron(i2, k).adjoint();
    const QMatrixXcd rest = kron(dr::rz(phi), i2) * (kron(i2, dr::proj0()) + kron(dr::pauli_x(), dr::proj1()));
    rho = rest * noisy * rest.adjoint();

    const std::vector<std::pair<std::string, double>> terms = {
        {"Z0 Z1", 0.5}, {"X0 X1", 0.8}, {"Y0 X1", -0.3}, {"Y0 Y1", 0.4}, {"Z1", 1.1}, {"X0", -0.6}, {"", 0.25}};
    const Hamiltonian h = Hamiltonian::from_terms(terms);
    double expected = 0;
    std::vector<std::pair<double, double>> means;
    for (const auto &entry : h.pauli_operator().terms()) {
        // Tr(rho P) is the exact mean of the term on the noisy state.
        const double e = (rho * dense_pauli(entry.second, 2)).trace().real();
        expected += entry.second.coef.real() * e;
        // The identity term has zero variance, so it is left out of the sigma.
        if (!entry.second.paulis.empty())
            means.emplace_back(entry.second.coef.real(), e);
    }

    FlatMatrix flat_ops[4];
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                flat_ops[i].push_back(kraus[static_cast<std::size_t>(i)](r, c));
    const QuantumError as_kraus = QuantumError::kraus({flat_ops[0], flat_ops[1], flat_ops[2], flat_ops[3]});
    // The same channel given as Pauli probabilities. Both forms must reach the same value within
    // the sigma.
    const QuantumError as_pauli = QuantumError::pauli({{"I", 1 - 3 * p / 4}, {"X", p / 4}, {"Y", p / 4}, {"Z", p / 4}});
    const std::uint64_t shots = 2000;
    for (const QuantumError &error : {as_kraus, as_pauli}) {
        NoiseModel model;
        // Only RY gates get the channel, so CNOT and RZ stay clean as the density matrix assumes.
        model.add_single_qubit_error(RY_GATE, {error}, -1);
        EXPECT_NEAR(expval_hamiltonian_on_prog(prog, h, shots, model, 1, "CPU"), expected, five_sigma(means, shots))
            << (error.is_pauli() ? "Pauli" : "Kraus") << " error";
    }
}

TEST(ExpvalOnProgramNoisy, ProgramWithoutMeasurementsIsMeasuredOnItsUsedQubits)
{
    QProg prog;
    prog << pauli_x_gate(0) << pauli_x_gate(2) << h_gate(3); // qubit 1 unused
    const PauliOperator op = PauliOperator::from_terms({{"Z0", 1.0}, {"Z2", 2.0}, {"Z0 Z2", 4.0}, {"X3", 8.0}});

    ::testing::internal::CaptureStderr();
    const double value = expval_pauli_operator_on_prog(prog, op, 20, perfect_readout(), 1, "CPU");
    // The warning says all qubits. The next check shows that the unused qubit 1 is left
    // unmeasured.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Warning: There is no measure nodes for excuting expectation with noise model. Here, append all "
              "measure operations for all qubits\n");
    // Every reading is fixed with perfect readout: Z0 = -1, Z2 = -1, Z0 Z2 = +1 and X3 = +1. The
    // sum -1 - 2 + 4 + 8 = 9 is exact.
    EXPECT_EQ(value, -1.0 - 2.0 + 4.0 + 8.0);

    // The unused qubit is not measured, so no term may read it.
    ::testing::internal::CaptureStderr();
    const std::string refused =
        error_of([&] { expval_pauli_operator_on_prog(prog, PauliOperator::from_terms({{"Z1", 1.0}}), 20,
                                                     perfect_readout(), 1, "CPU"); });
    ::testing::internal::GetCapturedStderr();
    // Qubit 1 has no gate and so no appended measurement, and a term on it is refused.
    EXPECT_EQ(refused, "expval_pauli_operator_on_prog: the Pauli term names qubit 1, which the program does not "
                       "measure into a classical bit it keeps.");

    // The GPU machine writes its own wording before it fails.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, op, 20, perfect_readout(), 1, "GPU"); }),
              "can't find gpu.");
    // rfind at position 0 checks that stderr starts with this wording. That wording differs from
    // the CPU warning by lacking "all".
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                  "Warning: There is no measure nodes for excuting expectation with noise model. Here, append "
                  "measure operations for all qubits\n",
                  0),
              0u);
}

TEST(ExpvalOnProgramNoisy, TermQubitsAreReadFromTheBitsTheirMeasurementsWrote)
{
    // q2 = |1>, q1 = |+>, q0 = |0>, q3 = |1>; measured into bits 0, 5, 3; q3 into bit 6,
    // which q2 then takes over, so q3 is no longer readable.
    QProg prog;
    prog << pauli_x_gate(2) << h_gate(1) << pauli_x_gate(3);
    // q2 to bit 0, q1 to bit 5, q0 to bit 3, q3 to bit 6. Then q2 to bit 6 overwrites q3's bit,
    // leaving q3 with no bit it keeps.
    prog << QMeasure(2, 0) << QMeasure(1, 5) << QMeasure(0, 3) << QMeasure(3, 6) << QMeasure(2, 6);
    const struct {
        const char *term;
        double expected;
    } cases[] = {{"Z2", -1}, {"X1", 1}, {"Z0", 1}, {"Z2 Z0", -1}, {"Z2 X1", -1}, {"Z0 X1 I3", 1}};
    for (const auto &c : cases)
        EXPECT_EQ(expval_pauli_operator_on_prog(prog, PauliOperator::from_terms({{c.term, 1.0}}), 10,
                                                perfect_readout(), 1, "CPU"),
                  c.expected)
            << c.term;

    // Z3 acts on q3, whose bit was taken over by q2, so the whole operator is refused.
    EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, PauliOperator::from_terms({{"Z0", 1.0}, {"Z3", 1.0}}),
                                                           10, perfect_readout(), 1, "CPU"); }),
              "expval_pauli_operator_on_prog: the Pauli term names qubit 3, which the program does not measure "
              "into a classical bit it keeps.");
}

TEST(ExpvalOnProgramRefusals, BackendShotsAndQubitsAreCheckedBeforeAnythingRuns)
{
    QProg prog;
    prog << h_gate(0) << cnot_gate(0, 1) << QMeasure(0, 0) << QMeasure(1, 1);
    const PauliOperator op = PauliOperator::from_terms({{"Z0 Z1", 1.0}, {"", 2.0}});

    // The backend name must be exactly "CPU" or "GPU": case, spaces and the empty name are all
    // refused.
    for (const char *backend : {"cpu", "gpu", "", "CPU ", "Gpu"}) {
        const std::string expected = std::string("expval_pauli_operator_on_prog: unknown backend \"") + backend +
                                     "\": use \"CPU\" or \"GPU\".";
        EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, op, 10, NoiseModel(), 1, backend); }), expected);
        EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, op, 10, perfect_readout(), 1, backend); }),
                  expected);
        EXPECT_EQ(error_of([&] { expval_hamiltonian_on_prog(prog, Hamiltonian(op), 10, NoiseModel(), 1, backend); }),
                  expected);
    }

    // The noisy path needs at least one shot. The exact path accepts zero shots.
    EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, op, 0, perfect_readout(), 1, "CPU"); }),
              "expval_pauli_operator_on_prog: a noisy estimate needs at least one shot.");

    // Qubit 2 is beyond both the state and the measured program; the GPU backend
    // shows that the check comes before the machine.
    const PauliOperator beyond = PauliOperator::from_terms({{"Z0", 1.0}, {"X2", 1.0}});
    for (const char *backend : {"CPU", "GPU"}) {
        // The exact path measures against the state's qubits and the noisy path against the
        // program's qubits, so the two messages differ.
        EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, beyond, 10, NoiseModel(), 1, backend); }),
                  "expval_pauli_operator_on_prog: the Pauli term names qubit 2, but the program's state has 2 "
                  "qubits.");
        EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, beyond, 10, perfect_readout(), 1, backend); }),
                  "expval_pauli_operator_on_prog: the Pauli term names qubit 2, but the program has 2 qubits.");
    }

    // No graphics card here: the machine's report reaches the caller on both paths.
    EXPECT_EQ(error_of([&] { expval_pauli_operator_on_prog(prog, op, 10, NoiseModel(), 1, "GPU"); }),
              "can't find gpu.");
    // With a valid operator the GPU machine's own message surfaces unchanged on the noisy
    // Hamiltonian path as well.
    EXPECT_EQ(error_of([&] { expval_hamiltonian_on_prog(prog, Hamiltonian(op), 10, perfect_readout(), 1, "GPU"); }),
              "can't find gpu.");
}

} // namespace
