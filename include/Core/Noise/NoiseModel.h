#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

/// The errors that follow a noisy one-qubit gate of one type; qubit -1 means any qubit.
struct SingleQubitErrorEntry {
    std::vector<QuantumError> errors;
    int qubit = -1;
    int gate_type = 0;
};

/// The errors that follow a noisy two-qubit gate of one type on an ordered pair
/// (the gate's first and second qubit); (-1, -1) means any pair.
struct DoubleQubitErrorEntry {
    std::vector<QuantumError> errors;
    std::pair<int, int> qubits{-1, -1};
    int gate_type = 0;
};

/// The noise under which a program runs. The default model has no noise.
///
/// A gate is noisy when the noisy-gates map of its class lists its type on its
/// qubits; its errors are then those of the first error entry, in list order,
/// of the same type whose qubit (pair) matches or is -1. The qubits of a gate
/// are `QGate::all_qubits`: own controls first, then targets. One-qubit types
/// are those of `is_single_qubit_gate_type` and the projectors P0 and P1; every
/// other type below BARRIER is looked up as a two-qubit type.
///
/// The fields may be filled directly; the `add_*` and `set_readout_error`
/// helpers check what they store and keep the noisy-gates maps in step with the
/// error entries.
struct NoiseModel {
    /// Noisy one-qubit gate types and their qubits (empty: every qubit).
    std::map<int, std::vector<std::uint64_t>> single_qubit_gates;
    /// Noisy two-qubit gate types and their qubits (empty: every qubit); a gate is
    /// noisy when both of its qubits are listed.
    std::map<int, std::vector<std::uint64_t>> double_qubit_gates;
    /// Readout matrix per measured qubit; key -1 serves any qubit.
    std::map<int, ReadoutMatrix> readout_errors;
    std::vector<SingleQubitErrorEntry> single_qubit_errors;
    std::vector<DoubleQubitErrorEntry> double_qubit_errors;

    /// True when the type is looked up among the one-qubit noisy gates.
    static bool is_single_qubit_noise_type(int gate_type);

    /// True when there is an error entry or a readout error; the noisy-gates
    /// maps alone do not count.
    bool is_enabled() const;
    /// Whether the noisy-gates maps list this type on these qubits (only the
    /// first one, or the first two, are read). A listed type on too few qubits
    /// (a two-qubit type on one qubit) is refused with std::runtime_error.
    bool has_quantum_error(int gate_type, const Qubits &qubits) const;
    /// The errors of the first matching entry; std::runtime_error
    /// "get_quantum_error" when none matches.
    const std::vector<QuantumError> &get_quantum_error(int gate_type, const Qubits &qubits) const;

    /// Adds an entry: `errors` follow every noisy one-qubit gate of `gate_type`
    /// on `qubit` (-1: on any qubit). The type becomes noisy on `noisy_qubits`;
    /// when none are given, on `qubit`, or on every qubit for -1. Qubits already
    /// listed for the type stay, and a type noisy on every qubit stays so.
    /// Refuses a type that is not a one-qubit type, an empty or invalid error
    /// list, errors on other than one qubit, a qubit below -1 and a qubit that
    /// is not among the given `noisy_qubits`.
    void add_single_qubit_error(int gate_type, std::vector<QuantumError> errors, int qubit = -1,
                                std::vector<std::uint64_t> noisy_qubits = {});
    /// Adds an entry for a two-qubit gate type on the ordered pair `qubits`
    /// (the gate's first and second qubit; (-1, -1) for any pair). The type
    /// becomes noisy on `noisy_qubits`; when none are given, on the pair's two
    /// qubits, or on every qubit for (-1, -1). Kraus errors must act on two
    /// qubits; a one-qubit Pauli error acts on each qubit of the gate
    /// independently. Refuses one-qubit types, markers, TOFFOLI, pairs that are
    /// not both -1 or two distinct qubits, pair qubits missing from
    /// `noisy_qubits`, and empty or invalid error lists.
    void add_double_qubit_error(int gate_type, std::vector<QuantumError> errors,
                                std::pair<int, int> qubits = {-1, -1},
                                std::vector<std::uint64_t> noisy_qubits = {});
    /// Sets the readout matrix of measurements of `qubit` (-1: of any qubit
    /// without its own). Row r is the true outcome r, entry v the probability of
    /// recording v: two rows of two non-negative entries summing to 1 (within 1e-9).
    void set_readout_error(int qubit, ReadoutMatrix matrix);
};

} // namespace Hexlume
