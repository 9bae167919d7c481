#pragma once

#include <cstdint>
#include <vector>

#include "Core/QuantumCircuit/QProgProcessor.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/GPU/QStateGPU.h"
#include "Core/QuantumMachine/QResult.h"

namespace Hexlume {

class GateRunQueue;

/// A gate as the state applies it: the walk's dagger folded into its flag, its
/// own and the inherited controls in one sorted list, its type's matrix flat
/// and the targets in the order the kernels read that matrix.
struct ResolvedGate {
    int type = 0;
    bool dagger = false;
    Qubits targets;
    Qubits controls;
    FlatMatrix matrix;
};

/// A program walker acting on a state of type S (QStateCPU<double> or QStateGPU):
/// the walk of QProgProcessor hands it the nodes, it applies them to `state` and
/// keeps the classical bits of the current shot in `result`.
///
/// Every flat matrix handed to the state is row-major with bit i of its index on
/// the i-th qubit passed along; Kraus operators are stored that way too, and
/// are weighed and applied in that one convention.
template <class S>
class QuantumState : public QProgProcessor {
public:
    QResult result;
    S state;
    /// Whether a run leaves a copy of its final state in `result.state`.
    /// Callers that read `state` itself turn it off and hold one state less.
    bool copy_final_state = true;
    /// While set (processor states only, for the span of one walk), gates that can
    /// are queued here into runs applied block by block; other nodes apply the queue
    /// first. The results are the same bit for bit. Not owned.
    GateRunQueue *gate_queue = nullptr;

    /// Applies the gate with the enclosing circuits' dagger and controls; gate
    /// types from BARRIER on change nothing. A target listed twice or also among
    /// the controls is refused ("Repeated qubit positions found."), as is a gate
    /// without targets ("gate.qubits_num() == 0."); both write the error line.
    void process_gate(const QGate &gate) override;
    /// Applies one operator K_i of the node, chosen with probability
    /// ||K_i psi||^2 / sum_j ||K_j psi||^2 by one draw from random_engine(), and
    /// divided by ||K_i psi||. A single operator is applied as it is, without a
    /// draw. An empty node, operators of the wrong size, or operators that all
    /// annihilate the state are refused with std::runtime_error.
    void process_karus(const QKarus &karus) override;
    /// process_karus on a node's qubits and operators.
    void apply_karus(const Qubits &qubits, const std::vector<FlatMatrix> &operators);
    /// The refusals of apply_karus that depend on the node only.
    static void check_karus(const Qubits &qubits, const std::vector<FlatMatrix> &operators);
    /// With sample_at_end: records the (qubit, classical bit) pair only.
    /// Otherwise measures, passes the outcome through the readout matrix and
    /// stores the recorded bit in `result`.
    void process_measure(const QMeasure &measure) override;

    /// What process_gate applies for a gate below BARRIER under the walk's
    /// `walk_dagger` and `walk_controls`, with its refusals: resolved once, the
    /// gate can be applied any number of times by apply_gate.
    static ResolvedGate resolve_gate(const QGate &gate, bool walk_dagger, const Qubits &walk_controls);
    /// resolve_gate into `out`, whose buffers are reused: a walk resolves one
    /// gate at a time and so allocates only while its gates grow.
    static void resolve_gate_into(const QGate &gate, bool walk_dagger, const Qubits &walk_controls,
                                  ResolvedGate &out);
    void apply_gate(const ResolvedGate &gate);

    /// Records `shots` shots drawn from result.state for the recorded measurements.
    void sample_from_state(std::uint64_t shots);
    QResult get_result() const { return result; }

private:
    ResolvedGate m_resolved; // process_gate's scratch, kept for its buffers
};

extern template class QuantumState<QStateCPU<double>>;
extern template class QuantumState<QStateGPU>;

} // namespace Hexlume
