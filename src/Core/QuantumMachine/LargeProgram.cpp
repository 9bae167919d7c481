#include "Core/QuantumMachine/LargeProgram.h"

#include <atomic>
#include <mutex>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ForkSafeMutex.h"
#include "Transpiler/DagVertex.h"
#include "Transpiler/Transpile.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

std::atomic<std::uint64_t> fusion_count{0};
// The driver writes into the shared pass objects: one transpilation at a time,
// whichever thread a run comes from. Held through a whole transpilation, so a
// fork does not wait for it: a child finds it free.
ForkSafeMutex transpile_lock;

QProg transpile_and_fuse(const QProg &prog)
{
    QProg transpiled;
    {
        const std::lock_guard<ForkSafeMutex> guard(transpile_lock);
        // The prepared program must give the values of the program as written.
        const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
        transpiled = transpile(make_default_pass_list(), prog, {}, {}, kTranspileOptimizationLevel, {});
    }
    QProg fused;
    try {
        fused = QProg::collect_nq_blocks(transpiled, kFusedBlockQubits);
    } catch (const OperationCancelled &) {
        // A stopped fusion does not wait for the transpiled program to be freed.
        release_in_background(transpiled);
        throw;
    }
    fusion_count.fetch_add(1, std::memory_order_relaxed);
    return fused;
}

bool can_prepare_gate(const QGate &gate)
{
    // The expansion has no exact unitary form for a projector on three or more
    // qubits, and neither it nor the fusion into dense blocks may take a matrix
    // that is not unitary to rounding: they would replace it by a unitary one.
    // The simulator applies both as they stand.
    if (is_projector(gate.gate_type()))
        return gate.all_qubits_num() <= 2;
    if (gate.gate_type() != ORACLE_GATE)
        return true;
    // Taking apart an ORACLE wider than a fused block costs more than applying
    // it, many times more from five qubits on (and seconds from eight): such a
    // program runs as it stands.
    return gate.all_qubits_num() <= static_cast<qsize_t>(kFusedBlockQubits) &&
           is_unitary_matrix(gate.oracle_matrix(), kExactUnitaryTolerance);
}

} // namespace

bool program_needs_preparation(const QProg &prog) { return prog.qubits_num() >= kTranspileQubitThreshold; }

bool circuit_needs_preparation(const QCircuit &circuit)
{
    return circuit.qubits().size() >= kTranspileQubitThreshold &&
           circuit.gate_operations(false).size() > kFuseGateThreshold;
}

bool can_prepare(const QProg &prog)
{
    if (prog.is_dynamic())
        return false;
    for (const auto &node : prog.operations()) {
        // Only dynamic programs stay nested; the graph would inline their branches.
        if (node.index() == QProgNode::KARUS || node.index() == QProgNode::PROG)
            return false;
        if (node.index() == QProgNode::GATE && !can_prepare_gate(std::get<QProgNode::GATE>(node)))
            return false;
    }
    return true;
}

QProg prepare_large_program(const QProg &prog)
{
    if (!can_prepare(prog))
        return prog;
    return transpile_and_fuse(prog);
}

QCircuit prepare_large_circuit(const QCircuit &circuit)
{
    for (const QGate &gate : circuit.gate_operations(false))
        if (!can_prepare_gate(gate))
            return circuit;
    return transpile_and_fuse(QProg(circuit)).to_circuit();
}

std::uint64_t large_program_fusion_count() { return fusion_count.load(std::memory_order_relaxed); }

} // namespace Hexlume
