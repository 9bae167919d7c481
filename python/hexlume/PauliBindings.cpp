// PauliOperator and Hamiltonian.
//
// A term's text is its letters in ascending qubit order ("Z0 Z1"; "" for the
// identity). The Python classes keep one term per product of letters, so a term
// dictionary round-trips: terms that name the same letters on the same qubits
// ("Z0 Z1" and "Z1 Z0", or the two sides of a sum) are merged into one.
#include <cmath>
#include <complex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/PauliOperator.h"
#include "common/ArgumentConversion.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using Coefficient = std::complex<double>;

// Joins each qubit's letter and index with single blanks, in the order term.paulis yields them, so
// a term with no letters gives "".
std::string term_text(const PauliTerm &term)
{
    std::string text;
    for (const auto &[qubit, letter] : term.paulis) {
        if (!text.empty())
            text += ' ';
        // Any letter value other than PAULI_I, PAULI_X or PAULI_Y is written as Z.
        text += letter == PAULI_I ? 'I' : letter == PAULI_X ? 'X' : letter == PAULI_Y ? 'Y' : 'Z';
        text += std::to_string(qubit);
    }
    return text;
}

// Both parts must be finite: 1+infj or nan+0j is refused.
bool finite(Coefficient c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

/// Refuses an operator that arithmetic has left with a coefficient that is not finite.
void require_finite(const PauliOperator &op, const char *who, const std::string &after)
{
    // Throws at the first non-finite term it meets, naming that term's text and the step given in
    // `after`.
    for (const auto &[key, term] : op.terms())
        if (!finite(term.coef))
            throw py::value_error(std::string(who) + ": the coefficient of \"" + term_text(term) +
                                  "\" is not finite " + after + ".");
}

/// The terms of `op` with equal letters merged, each merged coefficient finite.
PauliOperator merged(PauliOperator op, const char *who)
{
    // The check comes after merging because adding finite coefficients can overflow: "Z0" at 1e308
    // twice merges to inf.
    PauliOperator result = merge_like_terms(std::move(op));
    require_finite(result, who, "after adding the terms with the same letters");
    return result;
}

/// The dictionary's items as (text, coefficient) pairs, each coefficient finite.
template <class Value>
std::vector<std::pair<std::string, Value>> items_of(const py::dict &terms, const char *who)
{
    std::vector<std::pair<std::string, Value>> items;
    const py::list pairs = held_dict_items(terms);
    for (py::handle pair : pairs) {
        // Borrowed handles to the key and value of each item; the unchecked macro relies on every
        // item being a (key, value) tuple.
        const py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
        const py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        // Only the key's type is checked here; its letters and qubits are read when the operator
        // is built from these items.
        if (!py::isinstance<py::str>(key))
            throw py::type_error(std::string(who) + ": term keys are strings such as \"Z0 Z1\".");
        auto text = py::cast<std::string>(key);
        // As pybind11's complex caster reads it, but a number's own __complex__ or
        // __float__ may be Python, and a handler that runs there raises what passes on.
        const auto number = convert_argument([&] {
            // PyComplex_AsCComplex signals failure with a real part of -1.0, so PyErr_Occurred
            // tells a real error from a genuine coefficient of -1.
            const Py_complex c = PyComplex_AsCComplex(value.ptr());
            if (c.real == -1.0 && PyErr_Occurred())
                throw py::error_already_set();
            return Coefficient(c.real, c.imag);
        });
        // An empty result means the value could not be read as a complex number, so the caller
        // sees TypeError.
        if (!number)
            throw py::type_error(std::string(who) + ": the coefficient of \"" + text + "\" is not a number.");
        const Coefficient coefficient = *number;
        if (!finite(coefficient))
            throw py::value_error(std::string(who) + ": the coefficient of \"" + text + "\" is not finite.");
        // For Hamiltonian items the imaginary part must be exactly zero: 2+0j is kept as 2.0, but
        // 2+1e-300j is refused.
        if constexpr (std::is_same_v<Value, double>) {
            if (coefficient.imag() != 0.0)
                throw py::value_error(std::string(who) + ": the coefficient of \"" + text +
                                      "\" is not real.");
            items.emplace_back(std::move(text), coefficient.real());
        } else {
            items.emplace_back(std::move(text), coefficient);
        }
    }
    return items;
}

// One dict entry per term, keyed by its text, with the coefficient handed to Python as a complex
// number.
py::dict complex_terms(const PauliOperator &op)
{
    py::dict terms;
    for (const auto &[key, term] : op.terms())
        terms[py::str(term_text(term))] = term.coef;
    return terms;
}

// Only the real part is exported, so values come back as Python floats.
py::dict real_terms(const Hamiltonian &h)
{
    py::dict terms;
    for (const auto &[key, term] : h.pauli_operator().terms())
        terms[py::str(term_text(term))] = term.coef.real();
    return terms;
}

// The factor is checked first so that its own error names it rather than a term. The loop only
// records whether a product went non-finite, and the second pass runs just then to name the term.
// An example is 1e200 times 1e200, which gives inf. A factor of 0 keeps every term with a zero
// coefficient.
PauliOperator scaled(const PauliOperator &op, Coefficient factor)
{
    // The repr is built lazily, only when an error message needs it.
    const auto factor_text = [&] { return std::string(py::repr(py::cast(factor))); };
    if (!finite(factor))
        throw py::value_error("PauliOperator: the factor " + factor_text() + " is not finite.");
    PauliOperator result = op;
    bool all_finite = true;
    for (auto &[key, term] : result.terms()) {
        term.coef *= factor;
        all_finite = all_finite && finite(term.coef);
    }
    if (!all_finite)
        require_finite(result, "PauliOperator", "after multiplying by " + factor_text());
    return result;
}

// Appends b's terms to a copy of a, then merges them, so "Z0" at 1 plus "Z0" at 2 becomes one "Z0"
// at 3.
PauliOperator sum(const PauliOperator &a, const PauliOperator &b)
{
    PauliOperator result = a;
    for (const auto &[key, term] : b.terms())
        result.add_term(term);
    return merged(std::move(result), "PauliOperator");
}

Hamiltonian hamiltonian_from_operator(const PauliOperator &op)
{
    // Each term is tested before merging, so two terms whose imaginary parts would cancel once
    // added are still refused.
    for (const auto &[key, term] : op.terms())
        if (term.coef.imag() != 0.0)
            throw py::value_error("Hamiltonian: the coefficient of \"" + term_text(term) + "\" is not real.");
    PauliOperator real = merged(op, "Hamiltonian");
    // Rewrites each merged coefficient as its real part, so only a zero imaginary part is dropped
    // here.
    for (auto &[key, term] : real.terms())
        term.coef = term.coef.real();
    return Hamiltonian(std::move(real));
}

} // namespace

void register_pauli_operators(py::module_ &module)
{
    const char *key_doc = "Keys are blank-separated tokens X<q>, Y<q>, Z<q> and I<q> (\"Z0 Z1\", \"X2 Y5\"; \"\" is "
                          "the identity), with qubits below 63 named once each; a bad key raises ValueError.";

    py::class_<PauliOperator>(module, "PauliOperator", "A sum of Pauli products with complex coefficients.")
        .def(py::init([](const py::dict &terms) {
                 // Coefficients are validated as they are read, then equal letter products are
                 // merged.
                 return merged(PauliOperator::from_terms(items_of<Coefficient>(terms, "PauliOperator")),
                               "PauliOperator");
             }),
             py::arg("terms") = py::dict(),
             (std::string("The operator of the terms {text: coefficient}. ") + key_doc).c_str())
        .def("terms", &complex_terms, "The terms as {text: complex coefficient}, letters in ascending qubit order.")
        .def("__len__", &PauliOperator::size, "The number of terms.")
        .def("__add__", &sum, py::arg("other"), py::is_operator())
        .def("__mul__", &scaled, py::arg("factor"), py::is_operator())
        .def("__rmul__", &scaled, py::arg("factor"), py::is_operator())
        .def("__str__", [](const PauliOperator &op) { return py::repr(complex_terms(op)); })
        .def("__repr__", [](const PauliOperator &op) {
            return "PauliOperator(" + std::string(py::repr(complex_terms(op))) + ")";
        });

    py::class_<Hamiltonian>(module, "Hamiltonian", "A sum of Pauli products with real coefficients.")
        .def(py::init(&hamiltonian_from_operator), py::arg("terms"),
             "The Hamiltonian of a PauliOperator whose coefficients are all real; a non-zero imaginary part "
             "raises ValueError.")
        .def(py::init([](const py::dict &terms) {
                 // Goes through the underlying PauliOperator so that terms naming the same letters
                 // are merged and checked for overflow, then wraps the result again.
                 return Hamiltonian(merged(
                     Hamiltonian::from_terms(items_of<double>(terms, "Hamiltonian")).pauli_operator(), "Hamiltonian"));
             }),
             py::arg("terms"),
             (std::string("The Hamiltonian of the terms {text: real coefficient}; a coefficient with a non-zero "
                          "imaginary part raises ValueError. ") +
              key_doc)
                 .c_str())
        .def("terms", &real_terms, "The terms as {text: float coefficient}, letters in ascending qubit order.")
        .def("__len__", [](const Hamiltonian &h) { return h.pauli_operator().size(); }, "The number of terms.")
        .def("__str__", [](const Hamiltonian &h) { return py::repr(real_terms(h)); })
        .def("__repr__", [](const Hamiltonian &h) {
            // The same dict as terms(), wrapped in the class name.
            return "Hamiltonian(" + std::string(py::repr(real_terms(h))) + ")";
        });
}

} // namespace Hexlume::Python
