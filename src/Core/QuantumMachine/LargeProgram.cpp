#include "Core/QuantumMachine/LargeProgram.h"

#include <atomic>

#include "Core/QuantumCircuit/GateType.h"

namespace Hexlume {

namespace {

std::atomic<std::uint64_t> fusion_count{0};

/// Gates the fusion takes on any number of qubits: markers it drops, and the
/// projectors and Measure gates it leaves in place between blocks.
bool fused_whatever_its_width(int type)
{
    return type >= BARRIER_GATE || type == P0_GATE || type == P1_GATE || type == P00_GATE || type == P11_GATE;
}

bool fits_fusion(const QGate &gate)
{
    if (fused_whatever_its_width(gate.gate_type()))
        return true;
    const qsize_t width = gate.all_qubits_num();
    return width == 1 || width == 2;
}

QProg fuse(const QProg &prog)
{
    QProg fused = QProg::collect_nq_blocks(prog, kFusedBlockQubits);
    fusion_count.fetch_add(1, std::memory_order_relaxed);
    return fused;
}

} // namespace

bool program_needs_preparation(const QProg &prog) { return prog.qubits_num() >= kTranspileQubitThreshold; }

bool circuit_needs_preparation(const QCircuit &circuit)
{
    return circuit.qubits().size() >= kTranspileQubitThreshold &&
           circuit.gate_operations(false).size() > kFuseGateThreshold;
}

bool can_fuse_directly(const QProg &prog)
{
    if (prog.is_dynamic())
        return false;
    for (const auto &node : prog.operations()) {
        switch (node.index()) {
        case QProgNode::GATE:
            if (!fits_fusion(std::get<QProgNode::GATE>(node)))
                return false;
            break;
        case QProgNode::PROG: // only dynamic programs stay nested; the fusion refuses them
            return false;
        default:
            break;
        }
    }
    return true;
}

QProg prepare_large_program(const QProg &prog)
{
    // Without the transpiler a wider gate could only be fused after a
    // decomposition; running it as it is keeps the result exact.
    if (!can_fuse_directly(prog))
        return prog;
    return fuse(prog);
}

QCircuit prepare_large_circuit(const QCircuit &circuit)
{
    const QProg prog(circuit);
    if (!can_fuse_directly(prog))
        return circuit;
    return fuse(prog).to_circuit();
}

std::uint64_t large_program_fusion_count() { return fusion_count.load(std::memory_order_relaxed); }

} // namespace Hexlume
