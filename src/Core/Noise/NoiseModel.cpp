/*
 * Holds and checks a noise model with four parts: lists of errors for one-qubit and two-qubit gate
 * types, the qubits on which each type is noisy, and readout matrices keyed by qubit. The add_*
 * methods check their input, append an entry to the error list and widen that type's noisy-qubit
 * set through mark_noisy. has_quantum_error reads only the noisy sets, and get_quantum_error then
 * scans the entries, so callers ask the first before calling the second, as NoiseCircuit does. A
 * qubit of -1, a pair of (-1, -1) or an empty noisy set matches any qubit, and every refusal
 * throws std::runtime_error.
 */
#include "Core/Noise/NoiseModel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "Core/QuantumCircuit/GateType.h"

namespace Hexlume {

namespace {

// Readout rows must sum to 1 within this much; for example, 0.9 and 0.1000000001 pass, and 0.9 and
// 0.11 are refused.
constexpr double kSumTolerance = 1e-9;

// Each message starts with the method's name, for example "NoiseModel::set_readout_error: row 1
// sums to 1.01, not 1.".
[[noreturn]] void refuse(const char *where, const std::string &what)
{
    throw std::runtime_error(fmt::format("{}: {}", where, what));
}

/// The type's name, or its number for the types without one.
std::string type_text(int gate_type)
{
    auto it = gate_type_to_name.find(gate_type);
    return it != gate_type_to_name.end() ? it->second : std::to_string(gate_type);
}

bool contains(const std::vector<std::uint64_t> &list, std::uint64_t qubit)
{
    return std::find(list.begin(), list.end(), qubit) != list.end();
}

/// A type looked up with `needed` qubits must be given at least that many.
void check_lookup_qubits(int gate_type, const Qubits &qubits, std::size_t needed, const char *where)
{
    // has_quantum_error and get_quantum_error read qubits[0] and, for two-qubit types, qubits[1].
    // This check keeps those reads in range, so a two-qubit type looked up with one qubit raises
    // instead.
    if (qubits.size() < needed)
        refuse(where, fmt::format("gate type {} is looked up as a {}-qubit gate but acts on {} qubit(s).",
                                  type_text(gate_type), needed, qubits.size()));
}

/// Makes `gate_type` noisy on `qubits` (empty: every qubit) besides where it already is.
void mark_noisy(std::map<int, std::vector<std::uint64_t>> &gates, int gate_type,
                const std::vector<std::uint64_t> &qubits)
{
    // A new type stores the list as given. An existing empty list already means every qubit and
    // stays empty whatever is added.
    auto [it, inserted] = gates.try_emplace(gate_type, qubits);
    if (inserted || it->second.empty())
        return;
    // Adding "every qubit" to a type that had a finite set widens that set to every qubit by
    // clearing it.
    if (qubits.empty()) {
        it->second.clear();
        return;
    }
    // Otherwise the sets are joined without duplicates; for example, {0, 1} plus {1, 2} gives {0,
    // 1, 2}.
    for (std::uint64_t q : qubits)
        if (!contains(it->second, q))
            it->second.push_back(q);
}

/// Every error valid, and at least one.
void check_errors(const std::vector<QuantumError> &errors, const char *where)
{
    if (errors.empty())
        refuse(where, "no errors given.");
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // Each error's own message is wrapped with its index, for example "where: error 1:
        // QuantumError::validate: ...".
        try {
            errors[i].validate();
        } catch (const std::runtime_error &e) {
            refuse(where, fmt::format("error {}: {}", i, e.what()));
        }
    }
}

void check_readout_matrix(const ReadoutMatrix &matrix, const char *where)
{
    // Row r is the true outcome and column v is the recorded one, so each row is a distribution
    // over what gets recorded.
    if (matrix.size() != 2)
        refuse(where, fmt::format("a readout matrix has two rows (true outcome 0 and 1), not {}.", matrix.size()));
    for (std::size_t r = 0; r < 2; ++r) {
        const auto &row = matrix[r];
        if (row.size() != 2)
            refuse(where, fmt::format("row {} has {} entries; two are needed (the probabilities of recording "
                                      "0 and 1).",
                                      r, row.size()));
        for (std::size_t v = 0; v < 2; ++v)
            if (!std::isfinite(row[v]) || row[v] < 0)
                refuse(where, fmt::format("entry ({}, {}) = {} is not a probability.", r, v, row[v]));
        const double sum = row[0] + row[1];
        if (std::abs(sum - 1.0) > kSumTolerance)
            refuse(where, fmt::format("row {} sums to {}, not 1.", r, sum));
    }
}

} // namespace

bool NoiseModel::is_single_qubit_noise_type(int gate_type)
{
    // P0 and P1 act on one qubit, so they are looked up with the one-qubit types.
    return is_single_qubit_gate_type(gate_type) || gate_type == P0_GATE || gate_type == P1_GATE;
}

bool NoiseModel::is_enabled() const
{
    // A model counts as enabled when any error list or readout entry exists. The noisy-gate maps
    // are not consulted, since each add_* call also appends an error entry.
    return !single_qubit_errors.empty() || !double_qubit_errors.empty() || !readout_errors.empty();
}

bool NoiseModel::has_quantum_error(int gate_type, const Qubits &qubits) const
{
    constexpr const char *where = "NoiseModel::has_quantum_error";
    // One-qubit types use the single maps. Every other type goes to the double map, where a type
    // that was never added simply returns false.
    if (is_single_qubit_noise_type(gate_type)) {
        auto it = single_qubit_gates.find(gate_type);
        // An absent type returns before the qubit count is checked, so a noiseless gate passes
        // whatever qubits it has.
        if (it == single_qubit_gates.end())
            return false;
        check_lookup_qubits(gate_type, qubits, 1, where);
        return it->second.empty() || contains(it->second, qubits[0]);
    }
    auto it = double_qubit_gates.find(gate_type);
    if (it == double_qubit_gates.end())
        return false;
    check_lookup_qubits(gate_type, qubits, 2, where);
    // Both qubits, controls first, must be in the set; for example, with the set {0, 1}, a gate on
    // (1, 2) is not noisy.
    return it->second.empty() || (contains(it->second, qubits[0]) && contains(it->second, qubits[1]));
}

const std::vector<QuantumError> &NoiseModel::get_quantum_error(int gate_type, const Qubits &qubits) const
{
    constexpr const char *where = "NoiseModel::get_quantum_error";
    if (is_single_qubit_noise_type(gate_type)) {
        check_lookup_qubits(gate_type, qubits, 1, where);
        const auto qubit = static_cast<int>(qubits[0]);
        // The scan runs in insertion order and the first matching entry wins, so an earlier -1
        // entry hides a later entry for a single qubit of the same type.
        for (const auto &entry : single_qubit_errors)
            if (entry.gate_type == gate_type && (entry.qubit == -1 || entry.qubit == qubit))
                return entry.errors;
    } else {
        check_lookup_qubits(gate_type, qubits, 2, where);
        // The pair is compared in order, so an entry for (0, 1) does not match a gate on (1, 0).
        const std::pair<int, int> pair{static_cast<int>(qubits[0]), static_cast<int>(qubits[1])};
        const std::pair<int, int> any{-1, -1};
        for (const auto &entry : double_qubit_errors)
            if (entry.gate_type == gate_type && (entry.qubits == any || entry.qubits == pair))
                return entry.errors;
    }
    // This is reached when the noisy set admits the qubits but no entry matches. For example,
    // after adding qubit 0 with noisy_qubits {0, 1}, a gate on qubit 1 passes has_quantum_error
    // and then throws here.
    throw std::runtime_error("get_quantum_error");
}

void NoiseModel::add_single_qubit_error(int gate_type, std::vector<QuantumError> errors, int qubit,
                                        std::vector<std::uint64_t> noisy_qubits)
{
    constexpr const char *where = "NoiseModel::add_single_qubit_error";
    if (!is_single_qubit_noise_type(gate_type))
        refuse(where, fmt::format("gate type {} is not a one-qubit gate type.", type_text(gate_type)));
    check_errors(errors, where);
    for (std::size_t i = 0; i < errors.size(); ++i)
        if (errors[i].qubits_num != 1)
            refuse(where, fmt::format("error {} acts on {} qubits; a one-qubit gate type takes errors on one "
                                      "qubit.",
                                      i, errors[i].qubits_num));
    // -1 means any qubit; anything below it is refused.
    if (qubit < -1)
        refuse(where, fmt::format("qubit {} is neither a qubit nor -1 (any qubit).", qubit));
    // A given qubit must lie inside an explicit noisy set.
    if (qubit >= 0 && !noisy_qubits.empty() && !contains(noisy_qubits, static_cast<std::uint64_t>(qubit)))
        refuse(where, fmt::format("qubit {} is not among the noisy qubits.", qubit));

    // With no noisy set given, an explicit qubit becomes the set. For -1 the set stays empty,
    // which means every qubit.
    if (noisy_qubits.empty() && qubit >= 0)
        noisy_qubits.push_back(static_cast<std::uint64_t>(qubit));
    single_qubit_errors.push_back({std::move(errors), qubit, gate_type});
    mark_noisy(single_qubit_gates, gate_type, noisy_qubits);
}

void NoiseModel::add_double_qubit_error(int gate_type, std::vector<QuantumError> errors,
                                        std::pair<int, int> qubits, std::vector<std::uint64_t> noisy_qubits)
{
    constexpr const char *where = "NoiseModel::add_double_qubit_error";
    // BARRIER_GATE and the types above it are markers that NoiseCircuit skips, so no error is
    // attached to them.
    if (gate_type < 0 || gate_type >= BARRIER_GATE || is_single_qubit_noise_type(gate_type))
        refuse(where, fmt::format("gate type {} is not a two-qubit gate type.", type_text(gate_type)));
    if (gate_type == TOFFOLI_GATE)
        refuse(where, "TOFFOLI acts on three qubits; no error can follow it.");
    check_errors(errors, where);
    // Pauli errors on one qubit are allowed here, because pauli_draw pairs a one-qubit map with
    // itself for two qubits. Kraus errors must act on two qubits.
    for (std::size_t i = 0; i < errors.size(); ++i)
        if (!errors[i].is_pauli() && errors[i].qubits_num != 2)
            refuse(where, fmt::format("Kraus error {} acts on {} qubit; a two-qubit gate takes Kraus errors on "
                                      "two qubits.",
                                      i, errors[i].qubits_num));

    // Only (-1, -1) means any pair; a mixed pair such as (-1, 3) is refused below.
    const bool any_pair = qubits.first == -1 && qubits.second == -1;
    if (!any_pair && (qubits.first < 0 || qubits.second < 0 || qubits.first == qubits.second))
        refuse(where, fmt::format("the pair ({}, {}) is neither (-1, -1) nor two distinct qubits.", qubits.first,
                                  qubits.second));
    if (!any_pair && !noisy_qubits.empty())
        for (int q : {qubits.first, qubits.second})
            if (!contains(noisy_qubits, static_cast<std::uint64_t>(q)))
                refuse(where, fmt::format("qubit {} of the pair is not among the noisy qubits.", q));

    // With no noisy set given, the noisy set defaults to both qubits of the pair.
    if (noisy_qubits.empty() && !any_pair)
        noisy_qubits = {static_cast<std::uint64_t>(qubits.first), static_cast<std::uint64_t>(qubits.second)};
    double_qubit_errors.push_back({std::move(errors), qubits, gate_type});
    mark_noisy(double_qubit_gates, gate_type, noisy_qubits);
}

void NoiseModel::set_readout_error(int qubit, ReadoutMatrix matrix)
{
    constexpr const char *where = "NoiseModel::set_readout_error";
    if (qubit < -1)
        refuse(where, fmt::format("qubit {} is neither a qubit nor -1 (any qubit).", qubit));
    check_readout_matrix(matrix, where);
    // This overwrites any earlier matrix for the same qubit. The -1 entry is the fallback that
    // noisy_measure_copy uses when a qubit has no entry of its own.
    readout_errors[qubit] = std::move(matrix);
}

} // namespace Hexlume
