#pragma once

#include <vector>

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// Replaces every gate on more than two qubits (controls counted) by an exactly
/// equivalent sequence of gates on one or two qubits, global phase included.
class InitPass : public TranspilationPass {
public:
    using TranspilationPass::TranspilationPass;

    /// The graph, without edges, of expand_multi_qubit_gates(circuit).
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;
};

/// The expansion on the graph. Every replacement is computed before the graph
/// is touched, so a throw leaves the graph as it was; afterwards the ids run
/// from 0 in list order and the edges are fresh.
void decompose_dag_controlled_gates(DAGQCircuit &dag);

/// The gates on one or two qubits that replace `gate`, in time order; a gate
/// already on at most two qubits, and a barrier-like gate, comes back alone.
/// A projector, or an ORACLE whose matrix is not unitary within 1e-6, on three
/// or more qubits has no exact unitary expansion and is refused with
/// std::runtime_error.
std::vector<QGate> expand_to_two_qubit_gates(const QGate &gate);

/// The circuit's flattened gates (its dagger and control marks applied), each
/// gate on more than two qubits replaced by gates on one or two qubits with the
/// same unitary; barriers stay. The result carries no marks of its own. Gates
/// with controls go through the controlled-gate decomposition, whose size grows
/// exponentially with the qubit count: meant for gates with few controls. Refuses a
/// wide projector or non-unitary ORACLE as expand_to_two_qubit_gates does.
QCircuit expand_multi_qubit_gates(const QCircuit &circuit);

} // namespace Hexlume
