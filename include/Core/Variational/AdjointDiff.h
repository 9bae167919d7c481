#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/DerivativeCircuits.h"
#include "Core/Variational/Parameter.h"

namespace Hexlume {

/// Adjoint differentiation of E = <psi|H|psi>, |psi> the state an ansatz
/// prepares from |0...0>: the gradient of E with respect to every element of
/// the ansatz's Parameter, and E itself, from one forward simulation, one
/// application of H and one backward sweep.
///
/// split_parameterised_blocks cuts the template into blocks, each ending with one
/// variational gate (see ParameterisedBlock), and reads it into a plan;
/// run_adjoint_diff then makes one adjoint pass per binding. The pass runs on the
/// engine's own state kernels, gate by gate and exactly (the forward pass
/// multiplies runs of one-qubit gates on one qubit into one matrix; no gate is
/// rewritten up to a phase): the states are cut into pieces of up to
/// `max_block_qubits` qubits, each sweep applies a run of gates confined to one
/// piece's qubits while the piece sits in cache, and the backward sweep reads the
/// derivative of every rotation off the two states it moves back,
/// <lambda| dU |psi>, without copying them. It computes what the blocks'
/// derivative circuits (get_derivative_circuits) give, without simulating them.
///
/// Every rotation angle is differentiated through its expression into the
/// Parameter's gradient buffer. The engine keeps its state buffers between
/// runs; copies share the template and the Parameter but neither the blocks, the
/// plan nor the buffers. Not for concurrent use: one run at a time per engine and
/// Parameter.
class AdjointDiffEngine {
public:
    /// Largest piece of the state, in qubits, a sweep keeps in cache (the default).
    static constexpr unsigned kDefaultBlockQubits = 12;

    AdjointDiffEngine();
    AdjointDiffEngine(std::shared_ptr<BrantleTemplate> tmpl, std::shared_ptr<Parameter> parameter);
    /// Shares the template and Parameter and keeps the block size; the blocks, the
    /// plan and the buffers are not copied (a copy splits before it runs).
    AdjointDiffEngine(const AdjointDiffEngine &other);
    AdjointDiffEngine &operator=(const AdjointDiffEngine &other);
    AdjointDiffEngine(AdjointDiffEngine &&other) noexcept;
    AdjointDiffEngine &operator=(AdjointDiffEngine &&other) noexcept;
    ~AdjointDiffEngine();

    /// Rebuilds the block list from the template: each block holds the fixed gates
    /// since the previous variational gate and that gate, the last block also the
    /// fixed gates after the last variational gate; no blocks without variational
    /// gates. The template is also read into the plan of run_adjoint_diff; the
    /// Parameter is not read and nothing is simulated. Refused, the blocks and plan
    /// then empty:
    /// - a variational gate whose first angle is a number: std::bad_variant_access
    ///   ("bad variant access"), before any other refusal;
    /// - a variational gate of a type other than RX, RY, RZ (14-16) or their
    ///   controlled forms (46-48): std::runtime_error "Cannot implement gradient
    ///   for GateType:" followed by the type's name (std::out_of_range "invalid
    ///   map<K, T> key" for a type without one);
    /// - a variational gate of one of those types whose gate is not an RX, RY or
    ///   RZ: std::runtime_error;
    /// - a gate that is not unitary (P0, P1, P00, P11, an ORACLE matrix off
    ///   unitarity by more than 1e-6), or whose qubits repeat: std::runtime_error.
    /// Rotations are differentiated as the gates they are: a daggered rotation as
    /// the rotation by minus its angle, every control as a projector onto 1.
    /// A template unchanged since the last successful split (BrantleTemplate::stamp)
    /// keeps its blocks and plan, which a new split would give again.
    void split_parameterised_blocks();

    /// One adjoint pass on the Parameter's current binding with the plan of the
    /// last split: the gradient is added to the Parameter's gradient buffer and,
    /// with `with_expectation`, E to its expectation accumulator. The operator's
    /// coefficients count by their real parts. Before any state is touched: a term
    /// acting (X, Y or Z) on a qubit at or above the circuit's qubit count (highest
    /// qubit of any gate + 1) throws std::runtime_error (I letters may name any
    /// qubit), then expression errors pass through and an angle that is not
    /// finite throws NonFiniteAngle. After the passes, a gate whose derivative
    /// makes a gradient entry it reads infinite or NaN throws NonFiniteAngle
    /// naming that entry, the buffer then holding part of the sums. Throws
    /// std::logic_error without a split.
    void run_adjoint_diff(const Hamiltonian &hamiltonian, bool with_expectation);

    /// The blocks of the last split.
    const std::vector<ParameterisedBlock> &blocks() const { return m_blocks; }

    /// Qubit count of the split circuit (0 before a split).
    std::uint64_t qubits_num() const;
    /// Number of passes over the state a forward simulation of the plan takes.
    std::size_t pass_count() const;

    /// The largest piece of the state a sweep keeps in cache; at least 1. Smaller
    /// pieces mean more passes; only tuning and tests change it. Takes effect at
    /// the next split.
    void set_max_block_qubits(unsigned qubits);
    unsigned max_block_qubits() const { return m_max_block_qubits; }

    const std::shared_ptr<BrantleTemplate> &get_template() const { return m_template; }
    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }

    struct Plan;
    struct Workspace;

private:
    std::shared_ptr<BrantleTemplate> m_template;
    std::vector<ParameterisedBlock> m_blocks;
    std::shared_ptr<Parameter> m_parameter;
    unsigned m_max_block_qubits = kDefaultBlockQubits;
    std::unique_ptr<Plan> m_plan;
    std::uint64_t m_split_stamp = 0; // the template's stamp when the plan was made
    std::unique_ptr<Workspace> m_workspace;
};

} // namespace Hexlume
