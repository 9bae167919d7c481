#pragma once

#include <cstdint>
#include <memory>

#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/Parameter.h"

namespace Hexlume {

/// Adjoint differentiation of E = <psi|H|psi>, |psi> the state an ansatz
/// prepares from |0...0>: the gradient of E with respect to every element of
/// the ansatz's Parameter, and E itself, from one forward simulation, one
/// application of H and one backward sweep.
///
/// The sweep runs on the engine's own state kernels, gate by gate and exactly
/// (the forward pass multiplies runs of one-qubit gates on one qubit into one
/// matrix; no gate is rewritten up to a phase): the states are cut into blocks
/// of up to `max_block_qubits` qubits, each pass applies a run of gates confined
/// to one block's qubits while the block sits in cache, and the backward pass
/// reads the derivative of every rotation off the two states it moves back,
/// <lambda| dU |psi>, without copying them.
///
/// Every rotation angle is differentiated through its expression into the
/// Parameter's gradient buffer. The engine keeps its state buffers between
/// runs; copies share the template and the Parameter but not the buffers.
/// Not for concurrent use: one run at a time per engine and Parameter.
class AdjointDiffEngine {
public:
    /// Largest block, in qubits, a pass keeps in cache (the default).
    static constexpr unsigned kDefaultBlockQubits = 12;

    AdjointDiffEngine();
    AdjointDiffEngine(std::shared_ptr<BrantleTemplate> tmpl, std::shared_ptr<Parameter> parameter);
    /// Shares the template and Parameter and keeps the block size; the plan and
    /// the buffers are not copied.
    AdjointDiffEngine(const AdjointDiffEngine &other);
    AdjointDiffEngine &operator=(const AdjointDiffEngine &other);
    AdjointDiffEngine(AdjointDiffEngine &&other) noexcept;
    AdjointDiffEngine &operator=(AdjointDiffEngine &&other) noexcept;
    ~AdjointDiffEngine();

    /// Reads the template and `hamiltonian` into a plan; nothing is simulated and
    /// the Parameter is not read. Refused, all before any simulation:
    /// - a variational gate whose first angle is a number: std::bad_variant_access;
    /// - a variational gate of a type other than RX, RY, RZ (14-16) or their
    ///   controlled forms (46-48): std::runtime_error "Cannot implement gradient
    ///   for GateType:" followed by the type's name (std::out_of_range "invalid
    ///   map<K, T> key" for a type without one);
    /// - a variational gate of one of those types whose gate is not an RX, RY or
    ///   RZ: std::runtime_error;
    /// - a gate that is not unitary (P0, P1, P00, P11, an ORACLE matrix off
    ///   unitarity by more than 1e-6), or whose qubits repeat: std::runtime_error;
    /// - a Pauli term naming a qubit at or above the circuit's qubit count (highest
    ///   qubit of any gate + 1): std::runtime_error.
    /// Rotations are differentiated as the gates they are: a daggered rotation as
    /// the rotation by minus its angle, every control as a projector onto 1.
    /// The operator's coefficients count by their real parts.
    void prepare(const Hamiltonian &hamiltonian);

    /// One pass on the Parameter's current binding with the last prepared plan:
    /// the gradient is added to the Parameter's gradient buffer and, with
    /// `with_expectation`, E to its expectation accumulator. Expression errors
    /// pass through (before any state is touched). Throws std::logic_error
    /// without a plan.
    void run(bool with_expectation);

    /// Qubit count of the prepared circuit (0 before prepare).
    std::uint64_t qubits_num() const;
    /// Number of passes over the state a forward simulation of the plan takes.
    std::size_t pass_count() const;

    /// The largest block a pass keeps in cache; at least 1. Smaller blocks mean
    /// more passes; only tuning and tests change it.
    void set_max_block_qubits(unsigned qubits);
    unsigned max_block_qubits() const { return m_max_block_qubits; }

    const std::shared_ptr<BrantleTemplate> &get_template() const { return m_template; }
    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }

    struct Plan;
    struct Workspace;

private:
    std::shared_ptr<BrantleTemplate> m_template;
    std::shared_ptr<Parameter> m_parameter;
    unsigned m_max_block_qubits = kDefaultBlockQubits;
    std::unique_ptr<Plan> m_plan;
    std::unique_ptr<Workspace> m_workspace;
};

} // namespace Hexlume
