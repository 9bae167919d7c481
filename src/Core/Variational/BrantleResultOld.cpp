#include "Core/Variational/BrantleResultOld.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/Utilities/CheckedAccess.h"
#include "Core/Variational/BatchExpectation.h"

namespace Hexlume {

namespace {

/// Refuses an operator that acts (X, Y or Z) on a qubit that a circuit does not
/// have, before anything is simulated. An I letter reads no qubit: it may name any.
void check_operator_qubits(const PauliOperator &op, const QCircuit &circuit, std::size_t position,
                           const char *operation)
{
    const std::uint64_t qubits = circuit_qubit_count(circuit);
    for (const auto &entry : op.terms()) {
        const std::optional<std::uint64_t> highest = highest_acting_qubit(entry.second);
        if (highest && *highest >= qubits)
            throw std::runtime_error(std::string(operation) + " : the operator names qubit " +
                                     std::to_string(*highest) + ", but circuit " + std::to_string(position) +
                                     " has " + std::to_string(qubits) + " qubits (its highest qubit plus one).");
    }
}

/// The program whose expectation is taken: the circuit alone, so a noisy run
/// measures each used qubit q into bit q. A term letter on a qubit that no gate
/// touches would then find no bit to read; under noise such a circuit is
/// measured on every qubit 0 .. count-1 instead (idle ones read |0>, through
/// their readout errors).
QProg program_for(const QCircuit &circuit, const PauliOperator &op, const NoiseModel &noise)
{
    QProg prog(circuit);
    if (!noise.is_enabled())
        return prog;
    const Qubits used = circuit.qubits();
    bool idle_named = false;
    for (const auto &entry : op.terms())
        for (const auto &[qubit, letter] : entry.second.paulis)
            idle_named = idle_named ||
                         (!is_pauli_i(letter) && std::find(used.begin(), used.end(), qubit) == used.end());
    if (idle_named) {
        const std::uint64_t count = circuit_qubit_count(circuit);
        for (std::uint64_t q = 0; q < count; ++q)
            prog.append_measure(QMeasure(q, q));
    }
    return prog;
}

/// The value of every circuit, in order, through `evaluate` (one program per
/// circuit, each with its own copy of the noise model and backend name). Exact
/// values on the processor go through the batch path, which may share the
/// threads across the circuits; noisy runs stay in order, as their draws come
/// from process-wide engines.
template <class Evaluate>
std::vector<double> values_of_all(const std::vector<QCircuit> &circuits, const PauliOperator &op,
                                  const NoiseModel &noise, std::uint64_t used_threads, const std::string &backend,
                                  const char *operation, Evaluate evaluate)
{
    for (std::size_t i = 0; i < circuits.size(); ++i)
        check_operator_qubits(op, circuits[i], i, operation);
    // Without noise program_for is the circuit alone, which the batch path makes.
    if (!noise.is_enabled() && backend == "CPU")
        return exact_batch_values(circuits, op, used_threads);
    std::vector<double> values(circuits.size(), 0.0);
    for (std::size_t i = 0; i < circuits.size(); ++i)
        values[i] = evaluate(program_for(circuits[i], op, noise));
    return values;
}

constexpr char kHamiltonianOperation[] = "TarnResult.expval_hamiltonian";
constexpr char kPauliOperation[] = "TarnResult.expval_pauli_operator";

} // namespace

void BrantleResultOld::assign(std::vector<QCircuit> circuits, const std::vector<std::uint64_t> &dims)
{
    NdArrayBase shape = m_shape;
    shape.set_dims(dims);
    m_circuits = std::move(circuits);
    m_shape = std::move(shape);
}

const QCircuit &BrantleResultOld::at(const std::vector<std::uint64_t> &idx_s) const
{
    return checked_element(m_circuits, m_shape.flat_index(idx_s));
}

double BrantleResultOld::expval_at(const std::vector<std::uint64_t> &idx_s) const
{
    const std::size_t flat = m_shape.flat_index(idx_s);
    std::lock_guard<ForkSafeMutex> lock(m_values_mutex.get());
    return checked_element(m_values, flat);
}

std::vector<double> BrantleResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, std::uint64_t shots,
                                                         NoiseModel noise, std::uint64_t used_threads,
                                                         std::string backend)
{
    // Computed apart and stored only once every circuit has its value.
    const PauliOperator &op = hamiltonian.pauli_operator();
    std::vector<double> values =
        values_of_all(m_circuits, op, noise, used_threads, backend, kHamiltonianOperation, [&](QProg prog) {
            return expval_hamiltonian_on_prog(std::move(prog), hamiltonian, shots, noise, used_threads, backend);
        });
    std::lock_guard<ForkSafeMutex> lock(m_values_mutex.get());
    m_values = values;
    return values;
}

double BrantleResultOld::expval_hamiltonian(const Hamiltonian &hamiltonian, const std::vector<std::uint64_t> &idx_s,
                                            std::uint64_t shots, NoiseModel noise, std::uint64_t used_threads,
                                            std::string backend) const
{
    const std::size_t flat = m_shape.flat_index(idx_s);
    const QCircuit &circuit = checked_element(m_circuits, flat);
    check_operator_qubits(hamiltonian.pauli_operator(), circuit, flat, kHamiltonianOperation);
    QProg prog = program_for(circuit, hamiltonian.pauli_operator(), noise);
    return expval_hamiltonian_on_prog(std::move(prog), hamiltonian, shots, std::move(noise), used_threads,
                                      std::move(backend));
}

std::vector<double> BrantleResultOld::expval_pauli_operator(const PauliOperator &op, std::uint64_t shots,
                                                            NoiseModel noise, std::uint64_t used_threads,
                                                            std::string backend)
{
    std::vector<double> values =
        values_of_all(m_circuits, op, noise, used_threads, backend, kPauliOperation, [&](QProg prog) {
            return expval_pauli_operator_on_prog(std::move(prog), op, shots, noise, used_threads, backend);
        });
    std::lock_guard<ForkSafeMutex> lock(m_values_mutex.get());
    m_values = values;
    return values;
}

double BrantleResultOld::expval_pauli_operator(const PauliOperator &op, const std::vector<std::uint64_t> &idx_s,
                                               std::uint64_t shots, NoiseModel noise, std::uint64_t used_threads,
                                               std::string backend) const
{
    const std::size_t flat = m_shape.flat_index(idx_s);
    const QCircuit &circuit = checked_element(m_circuits, flat);
    check_operator_qubits(op, circuit, flat, kPauliOperation);
    QProg prog = program_for(circuit, op, noise);
    return expval_pauli_operator_on_prog(std::move(prog), op, shots, std::move(noise), used_threads,
                                         std::move(backend));
}

} // namespace Hexlume
