#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

/// Pauli strings and their probabilities: one letter of I, X, Y, Z per qubit,
/// letter i for the error's i-th qubit.
using PauliErrorMap = std::unordered_map<std::string, double>;

/// The Pauli strings one error on one gate can draw, in the order the draw reads
/// them: the weight of each and its X, Y and Z gates (letter i on the gate's
/// i-th qubit; I letters add none).
struct PauliErrorDraw {
    std::vector<double> weights;
    std::vector<std::vector<QGate>> gates;
};

/// A quantum error that follows a noisy gate: a Pauli error (kind 2), drawn as
/// X, Y and Z gates when the noisy copy of a program is built, or a Kraus error,
/// which becomes a Kraus node whose operator is chosen when the copy runs.
///
/// Kraus operators: each stored operator is a flat row-major matrix K of 4^k
/// complex entries (k = `qubits_num`), entry (r, c) at r * 2^k + c, applied to
/// the state as K|psi>. Bit i of a row or column index belongs to the i-th
/// listed qubit of the node, and the node lists the noisy gate's qubits as
/// `QGate::all_qubits` does: its own controls first, then its targets. So the
/// first listed qubit of a CNOT (its control) is bit 0.
///
/// The fields may be filled directly; `pauli` and `kraus` build checked errors,
/// and `validate` tells what is wrong with a filled one.
struct QuantumError {
    static constexpr int kPauliError = 2;
    static constexpr int kKrausError = 0;

    /// The qubits the error acts on: 1 or 2.
    std::uint64_t qubits_num = 1;
    int error_kind = kKrausError;
    /// Kraus operators, each a flat row-major 4^qubits_num matrix (see above).
    std::vector<FlatMatrix> karus_ops;
    /// Pauli strings (one letter of I, X, Y, Z per qubit) and their probabilities.
    PauliErrorMap pauli_probs;

    /// A Pauli error on one or two qubits (the length of the keys). Refuses an
    /// empty map, keys of other lengths or letters, mixed lengths, negative or
    /// non-finite probabilities and probabilities not summing to 1 (within 1e-9).
    static QuantumError pauli(PauliErrorMap probabilities);
    /// A Kraus error on one or two qubits (4 or 16 entries per operator). Refuses
    /// an empty list, operators of other or mixed sizes, non-finite entries and
    /// sets that are not complete: the sum of K^H K must be the identity (within 1e-9).
    static QuantumError kraus(std::vector<FlatMatrix> operators);

    bool is_pauli() const { return error_kind == kPauliError; }

    /// Throws std::runtime_error naming what makes this error unusable: a qubit
    /// count other than 1 or 2, or the field of its kind failing the checks of
    /// `pauli` or `kraus`.
    void validate() const;

    /// A Pauli string drawn from `pauli_probs` (one draw from `pauli_error_engine`)
    /// as X, Y and Z gates, letter i on qubits[i]; a string of I letters gives an
    /// empty circuit. On two qubits a one-qubit error acts on each of them
    /// independently (`combine_error_maps`). Refuses a one-qubit error on more
    /// qubits than two, a two-qubit error on one qubit, and keys whose length
    /// differs from the qubit count.
    QCircuit error_circuit(const Qubits &qubits) const;
    /// What error_circuit draws from on `qubits`, with its refusals; a draw of
    /// `discrete_draw(pauli_error_engine(), weights)` picks the strings as
    /// error_circuit does.
    PauliErrorDraw pauli_draw(const Qubits &qubits) const;
    /// A Kraus node on `qubits` with a copy of `karus_ops`. Refuses a qubit list
    /// whose length differs from `qubits_num`, an empty operator list and
    /// operators that are not 4^qubits_num entries long.
    QKarus make_karus_node(const Qubits &qubits) const;
};

/// The two-qubit map of two independent one-qubit errors: key x followed by y
/// with probability p(x) * q(y).
PauliErrorMap combine_error_maps(const PauliErrorMap &first, const PauliErrorMap &second);

} // namespace Hexlume
