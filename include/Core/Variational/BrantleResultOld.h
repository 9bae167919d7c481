#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Utilities/ObjectMutex.h"
#include "Core/Variational/NdArray.h"

namespace Hexlume {

/// The circuits of one batch evaluation of a variational circuit, one per
/// parameter set, laid out row-major over the batch shape, with the values of
/// the last expectation computed over all of them.
///
/// Expectation values come from `expval_hamiltonian_on_prog` and
/// `expval_pauli_operator_on_prog`: each circuit becomes a program of its own
/// (taking the next program name) and is run exactly, or from `shots` shots
/// when the noise model is enabled, on backend "CPU" or "GPU". The exact values
/// of all circuits on "CPU" go through exact_batch_values, which runs small
/// states one circuit per thread: the values are those of the loop in order,
/// bit for bit, and a failure throws the error of the lowest failing index.
///
/// Before any circuit runs, an operator naming a qubit at or above a circuit's
/// qubit count (its highest qubit plus one) is refused with std::runtime_error;
/// a qubit below that which no gate touches is in range and stays |0> (under
/// noise the circuit is then measured on every qubit below its count, so the
/// idle qubit is read like the others).
class BrantleResultOld {
public:
    /// No circuits, no values, an empty shape.
    BrantleResultOld() = default;

    /// Takes the circuits and sets the shape (NdArrayBase::set_dims, refusing
    /// with "NdArrayBase : failed to set dim_size_s\n"). A refused shape changes
    /// nothing. An empty shape list keeps the shape as it was.
    void assign(std::vector<QCircuit> circuits, const std::vector<std::uint64_t> &dims);

    /// The circuit at a multi-index of the shape. Index errors of
    /// NdArrayBase::flat_index pass through; a flat position without a circuit
    /// throws std::out_of_range "invalid vector subscript".
    const QCircuit &at(const std::vector<std::uint64_t> &idx_s) const;
    /// The stored value at a multi-index, as `at`; before any all-circuit
    /// computation there is none ("invalid vector subscript").
    double expval_at(const std::vector<std::uint64_t> &idx_s) const;

    /// One value per circuit, in storage order; they replace the stored values.
    /// A failure or a stopped run leaves the stored values as they were.
    std::vector<double> expval_hamiltonian(const Hamiltonian &hamiltonian, std::uint64_t shots, NoiseModel noise,
                                           std::uint64_t used_threads, std::string backend);
    /// The value of the circuit at `idx_s` alone; the stored values stay.
    double expval_hamiltonian(const Hamiltonian &hamiltonian, const std::vector<std::uint64_t> &idx_s,
                              std::uint64_t shots, NoiseModel noise, std::uint64_t used_threads,
                              std::string backend) const;
    /// As `expval_hamiltonian`, for a Pauli operator; both write the same
    /// stored values. Only the real part of each coefficient counts.
    std::vector<double> expval_pauli_operator(const PauliOperator &op, std::uint64_t shots, NoiseModel noise,
                                              std::uint64_t used_threads, std::string backend);
    double expval_pauli_operator(const PauliOperator &op, const std::vector<std::uint64_t> &idx_s,
                                 std::uint64_t shots, NoiseModel noise, std::uint64_t used_threads,
                                 std::string backend) const;

    const std::vector<QCircuit> &circuits() const { return m_circuits; }
    const std::vector<double> &values() const { return m_values; }
    const NdArrayBase &shape() const { return m_shape; }

private:
    std::vector<QCircuit> m_circuits;
    std::vector<double> m_values;
    NdArrayBase m_shape;
    // Guards m_values between expval_at and the all-circuit forms, which may
    // run on different threads; the circuits and shape change only in assign.
    ObjectMutex m_values_mutex;
};

} // namespace Hexlume
