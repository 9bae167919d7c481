#include "Core/QuantumMachine/LargeProgram.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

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
// fork does not wait for it: a child finds it free, unless its forking thread's
// transpilation holds it and goes on there.
ForkSafeMutex transpile_lock;

/// Gate and measure nodes are all a prepared program holds.
void append_node(QProg &prog, QProgNode node)
{
    if (node.index() == QProgNode::MEASURE)
        prog.append_measure(std::get<QProgNode::MEASURE>(std::move(node)));
    else
        prog.append_gate(std::get<QProgNode::GATE>(std::move(node)));
}

QProg transpile_and_fuse(const QProg &prog)
{
    QProg transpiled;
    {
        const std::lock_guard<ForkSafeMutex> guard(transpile_lock);
        // The prepared program must give the values of the program as written.
        const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
        transpiled = transpile(make_default_pass_list(), prog, {}, {}, kTranspileOptimizationLevel, {});
    }
    try {
        return QProg::collect_nq_blocks(transpiled, kFusedBlockQubits);
    } catch (const OperationCancelled &) {
        // A stopped fusion does not wait for the transpiled program to be freed.
        release_in_background(transpiled);
        throw;
    }
}

/// A gate on more than two qubits is applied as it stands: taken apart it costs at
/// least the one pass it takes as written, and the time to take it apart besides
/// (a TOFFOLI gives 15 gates, a gate under many controls or an ORACLE hundreds to
/// thousands).
bool stands_as_written(const QGate &gate) { return gate.all_qubits_num() > 2 && !is_barrier_like(gate); }

/// Whether the simulator applies the two-qubit gate as a phase on the amplitudes
/// whose control is set: CZ, CP, and Z, S, T, P, U1 or RZ under one control.
bool controlled_phase(const QGate &gate)
{
    if (gate.all_qubits_num() != 2)
        return false;
    switch (gate.gate_type()) {
    case CZ_GATE: case CP_GATE:
        return true;
    case PAULI_Z_GATE: case S_GATE: case T_GATE: case P_GATE: case U1_GATE: case RZ_GATE: case Z_HALF_PI:
        return gate.control_ref().size() == 1;
    default:
        return false;
    }
}

/// Dense-matrix entries applied per amplitude, 2^k for a gate on k qubits: what a
/// pass over the state costs, within a small factor. A controlled phase touches
/// only the half of the state where its control is set and costs about half a
/// one-qubit gate (one thread, 18-22 qubits), a quarter of a dense two-qubit
/// gate: counted as 4, a run of them was fused into blocks two to three times
/// dearer than the gates.
std::uint64_t application_cost(const std::vector<QProgNode> &nodes)
{
    std::uint64_t cost = 0;
    for (const QProgNode &node : nodes) {
        if (node.index() != QProgNode::GATE)
            continue;
        const QGate &gate = std::get<QProgNode::GATE>(node);
        if (!is_barrier_like(gate))
            cost += controlled_phase(gate) ? 1 : std::uint64_t{1} << gate.all_qubits_num();
    }
    return cost;
}

/// The pairs of qubits that a two-qubit gate of the run joins. A fused block of
/// k <= 4 qubits costs 2^k for at most k(k-1)/2 pairs, at least 8/3 a pair, so a
/// fused form that keeps every pair joined costs at least 8/3 times this. Gates
/// that cancel leave fewer pairs (CZ(0,1) CZ(1,2) CZ(0,1) is CZ(1,2) alone), and
/// then a fused form may cost less: the skip rule below is a bound only for runs
/// without such gates, and passes over the others unfused.
std::uint64_t joined_pairs(const std::vector<QProgNode> &nodes)
{
    std::set<std::pair<qsize_t, qsize_t>> pairs;
    for (const QProgNode &node : nodes) {
        if (node.index() != QProgNode::GATE)
            continue;
        const Qubits qubits = std::get<QProgNode::GATE>(node).all_qubits();
        if (qubits.size() == 2 && qubits[0] != qubits[1])
            pairs.emplace(std::min(qubits[0], qubits[1]), std::max(qubits[0], qubits[1]));
    }
    return pairs.size();
}

/// The program with every run between gates that stand as written transpiled and
/// fused where that makes it cheaper to apply; those gates keep their places
/// between the runs.
QProg prepare_runs(std::vector<QProgNode> nodes)
{
    QProg prepared;
    std::vector<QProgNode> run;
    auto close_run = [&] {
        if (run.empty())
            return;
        std::vector<QProgNode> fused;
        const std::uint64_t cost = application_cost(run);
        // What no fused form of its pairs can beat is not transpiled at all: for 136
        // controlled phases at 18 qubits that took as long as a tenth of the gates,
        // for nothing.
        const bool may_gain = 3 * cost > 8 * joined_pairs(run);
        if (may_gain) {
            QProg written;
            for (const QProgNode &node : run)
                append_node(written, node);
            fused = transpile_and_fuse(written).take_operations();
        }
        // A block of four qubits applies 16 entries per amplitude, where one-qubit
        // gates on its four qubits apply 8: a run is fused only where it gains.
        std::vector<QProgNode> &chosen = may_gain && application_cost(fused) < cost ? fused : run;
        for (QProgNode &node : chosen)
            append_node(prepared, std::move(node));
        run.clear();
    };
    for (QProgNode &node : nodes) {
        if (node.index() == QProgNode::GATE && stands_as_written(std::get<QProgNode::GATE>(node))) {
            close_run();
            append_node(prepared, std::move(node));
            continue;
        }
        run.push_back(std::move(node));
    }
    close_run();
    fusion_count.fetch_add(1, std::memory_order_relaxed);
    return prepared;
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
    return prepare_runs(prog.operations());
}

QCircuit prepare_large_circuit(const QCircuit &circuit)
{
    for (const QGate &gate : circuit.gate_operations(false))
        if (!can_prepare_gate(gate))
            return circuit;
    return prepare_runs(QProg(circuit).operations()).to_circuit();
}

std::uint64_t large_program_fusion_count() { return fusion_count.load(std::memory_order_relaxed); }

} // namespace Hexlume
