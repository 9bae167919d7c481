/*
 * Builds and checks noise errors of two kinds. A Pauli error is a probability map over one- or
 * two-letter strings of I, X, Y and Z; a Kraus error is a list of flattened 2x2 or 4x4 operators.
 * The pauli and kraus factories check their input and take qubits_num from it, while validate
 * rechecks an error whose fields may have been set directly. pauli_draw turns a map into parallel
 * weight and gate lists for given qubits, error_circuit draws one of them, and make_karus_node
 * wraps the operators in a QKarus node. Three length mismatches go through throw_logged with the
 * fixed sites below; other refusals throw std::runtime_error.
 */
#include "Core/Noise/QuantumError.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

// The error lines name the sites the library has always reported.
constexpr ErrorSite kOneQubitSite{"src/Core/Noise/QuantumError", 278, "Hexlume::QuantumError::error_circuit"};
constexpr ErrorSite kTwoQubitSite{"src/Core/Noise/QuantumError", 296, "Hexlume::QuantumError::error_circuit"};
constexpr ErrorSite kStringSite{"src/Core/Noise/QuantumError", 315, "Hexlume::QuantumError::error_circuit"};

// This tolerance is shared by the Pauli sum check and the Kraus completeness check.
constexpr double kSumTolerance = 1e-9;

[[noreturn]] void refuse(const char *where, const std::string &what)
{
    throw std::runtime_error(fmt::format("{}: {}", where, what));
}

bool is_pauli_letter(char c) { return c == 'I' || c == 'X' || c == 'Y' || c == 'Z'; }

/// Checks a Pauli map as a probability distribution over strings of one length
/// (1 or 2); returns that length.
std::size_t check_pauli_map(const PauliErrorMap &map, const char *where)
{
    if (map.empty())
        refuse(where, "no Pauli strings given.");
    // first points into the map, which is never modified here, so the pointer stays valid
    // throughout the loop.
    const std::string *first = nullptr;
    double total = 0;
    for (const auto &[key, probability] : map) {
        if (key.size() != 1 && key.size() != 2)
            refuse(where, fmt::format("Pauli string \"{}\" must have one or two letters.", key));
        if (first && first->size() != key.size())
            refuse(where, fmt::format("Pauli strings \"{}\" and \"{}\" differ in length.", *first, key));
        // Each key is compared with the one before it, so all keys share one length, and the size
        // returned at the end is that length.
        first = &key;
        for (char c : key)
            if (!is_pauli_letter(c))
                refuse(where, fmt::format("Pauli string \"{}\" has a letter other than I, X, Y, Z.", key));
        if (!std::isfinite(probability) || probability < 0)
            refuse(where, fmt::format("the probability {} of \"{}\" is not a probability.", probability, key));
        total += probability;
    }
    // For example, {"X": 0.5, "Z": 0.4} sums to 0.9 and is refused.
    if (std::abs(total - 1.0) > kSumTolerance)
        refuse(where, fmt::format("the Pauli probabilities sum to {}, not 1.", total));
    return first->size();
}

/// Checks a Kraus operator list: 4 or 16 finite entries each, all of one size,
/// and complete (sum of K^H K = I); returns the qubit count.
std::uint64_t check_kraus_operators(const std::vector<FlatMatrix> &operators, const char *where)
{
    if (operators.empty())
        refuse(where, "no Kraus operators given.");
    // 4 entries form a 2x2 operator on one qubit, and 16 entries form a 4x4 operator on two
    // qubits.
    const std::size_t size = operators.front().size();
    if (size != 4 && size != 16)
        refuse(where, fmt::format("Kraus operator 0 has {} entries; 4 (one qubit) or 16 (two qubits) are needed.",
                                  size));
    for (std::size_t k = 0; k < operators.size(); ++k) {
        if (operators[k].size() != size)
            refuse(where, fmt::format("Kraus operator {} has {} entries, operator 0 has {}.", k,
                                      operators[k].size(), size));
        for (const auto &entry : operators[k])
            if (!std::isfinite(entry.real()) || !std::isfinite(entry.imag()))
                refuse(where, fmt::format("Kraus operator {} has an entry that is not finite.", k));
    }

    // (sum_k K_k^H K_k)(r, c) = sum_k sum_j conj(K_k(j, r)) K_k(j, c), row-major.
    const std::size_t dim = size == 4 ? 2 : 4;
    double deviation = 0;
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c) {
            std::complex<double> sum = 0;
            for (const auto &op : operators)
                for (std::size_t j = 0; j < dim; ++j)
                    sum += std::conj(op[j * dim + r]) * op[j * dim + c];
            deviation = std::max(deviation, std::abs(sum - (r == c ? 1.0 : 0.0)));
        }
    if (deviation > kSumTolerance)
        refuse(where, fmt::format("the Kraus operators are not complete: the sum of K^H K differs from the "
                                  "identity by {}.",
                                  deviation));
    return dim == 2 ? 1 : 2;
}

} // namespace

QuantumError QuantumError::pauli(PauliErrorMap probabilities)
{
    QuantumError error;
    // The map is checked before it is stored, and qubits_num becomes the strings' length.
    error.qubits_num = check_pauli_map(probabilities, "QuantumError::pauli");
    error.error_kind = kPauliError;
    error.pauli_probs = std::move(probabilities);
    return error;
}

QuantumError QuantumError::kraus(std::vector<FlatMatrix> operators)
{
    QuantumError error;
    error.qubits_num = check_kraus_operators(operators, "QuantumError::kraus");
    error.error_kind = kKrausError;
    error.karus_ops = std::move(operators);
    return error;
}

void QuantumError::validate() const
{
    constexpr const char *where = "QuantumError::validate";
    if (qubits_num != 1 && qubits_num != 2)
        refuse(where, fmt::format("an error acts on one or two qubits, not {}.", qubits_num));
    const std::uint64_t found =
        is_pauli() ? check_pauli_map(pauli_probs, where) : check_kraus_operators(karus_ops, where);
    // For example, qubits_num 2 with one-letter strings gives found 1 and is refused.
    if (found != qubits_num)
        refuse(where, fmt::format("the {} error is given for {} qubit(s) but its {} act on {}.",
                                  is_pauli() ? "Pauli" : "Kraus", qubits_num,
                                  is_pauli() ? "Pauli strings" : "operators", found));
}

PauliErrorDraw QuantumError::pauli_draw(const Qubits &qubits) const
{
    const std::size_t count = qubits.size();
    PauliErrorMap map;
    // count is the gate's full qubit list, controls included.
    if (count == 1) {
        if (qubits_num != 1)
            throw_logged(kOneQubitSite, "single gate quantum error qubits != 1.");
        map = pauli_probs;
    } else if (count == 2) {
        // A one-qubit map on two qubits acts independently on each. For example, {"I": 0.9, "X":
        // 0.1} becomes II 0.81, IX 0.09, XI 0.09 and XX 0.01.
        if (qubits_num == 1)
            map = combine_error_maps(pauli_probs, pauli_probs);
        else if (qubits_num == 2)
            map = pauli_probs;
        else
            throw_logged(kTwoQubitSite, "single gate quantum error qubits != 1.");
    } else {
        refuse("QuantumError::error_circuit",
               fmt::format("a Pauli error can follow gates of one or two qubits, not of {}.", count));
    }

    // Every string must fit the gate, not only the one drawn: a bad map fails
    // on its first use instead of now and then.
    PauliErrorDraw draw;
    draw.weights.reserve(map.size());
    draw.gates.reserve(map.size());
    // Every string is turned into gates here, not only the one a later draw picks.
    for (const auto &[key, probability] : map) {
        if (key.size() != count)
            throw_logged(kStringSite, "error_ops and qubits error.");
        if (!std::isfinite(probability) || probability < 0)
            refuse("QuantumError::error_circuit",
                   fmt::format("the probability {} of \"{}\" is not a probability.", probability, key));
        draw.weights.push_back(probability);
        std::vector<QGate> &gates = draw.gates.emplace_back();
        // Letter i becomes a gate on qubits[i], so "XZ" on (3, 5) gives X on 3 and Z on 5.
        for (std::size_t i = 0; i < count; ++i) {
            int type = GATE_UNDEFINED;
            switch (key[i]) {
            case 'X': type = PAULI_X_GATE; break;
            case 'Y': type = PAULI_Y_GATE; break;
            case 'Z': type = PAULI_Z_GATE; break;
            // For 'I' the continue moves to the next letter of the for loop, so no gate is added;
            // "II" therefore gives an empty gate list.
            default: continue;
            }
            gates.push_back(gate_implementation.implement(type, {qubits[i]}, {}, {}));
        }
    }
    double total = 0;
    for (double w : draw.weights)
        total += w;
    // All-zero weights give nothing to draw from, so they are refused here.
    if (!(total > 0))
        refuse("QuantumError::error_circuit", "the Pauli error has no string of positive probability.");
    return draw;
}

QCircuit QuantumError::error_circuit(const Qubits &qubits) const
{
    const PauliErrorDraw draw = pauli_draw(qubits);
    QCircuit circuit;
    // discrete_draw picks an index with the given weights from the shared engine, so each call may
    // produce a different circuit.
    for (const QGate &gate : draw.gates[discrete_draw(pauli_error_engine(), draw.weights)])
        circuit.append_gate(gate);
    return circuit;
}

QKarus QuantumError::make_karus_node(const Qubits &qubits) const
{
    constexpr const char *where = "QuantumError::make_karus_node";
    if (qubits_num != 1 && qubits_num != 2)
        refuse(where, fmt::format("a Kraus error acts on one or two qubits, not {}.", qubits_num));
    // The qubit list includes controls, so a controlled one-qubit gate (two qubits) cannot take a
    // one-qubit Kraus error.
    if (qubits.size() != qubits_num)
        refuse(where, fmt::format("a Kraus error on {} qubit(s) cannot follow a gate on {} qubit(s) "
                                  "(controls included).",
                                  qubits_num, qubits.size()));
    if (karus_ops.empty())
        refuse(where, "the Kraus error has no operators.");
    // 1 << (2 * n) gives 4 entries for one qubit and 16 for two.
    const std::size_t entries = std::size_t{1} << (2 * qubits_num);
    for (std::size_t k = 0; k < karus_ops.size(); ++k)
        if (karus_ops[k].size() != entries)
            refuse(where, fmt::format("Kraus operator {} has {} entries; an error on {} qubit(s) needs {}.", k,
                                      karus_ops[k].size(), qubits_num, entries));
    return QKarus(qubits, karus_ops);
}

PauliErrorMap combine_error_maps(const PauliErrorMap &first, const PauliErrorMap &second)
{
    // Keys are concatenated and probabilities multiplied. When each map's strings share one
    // length, every pair of strings gives a distinct key.
    PauliErrorMap combined;
    for (const auto &[x, p] : first)
        for (const auto &[y, q] : second)
            combined[x + y] = p * q;
    return combined;
}

} // namespace Hexlume
