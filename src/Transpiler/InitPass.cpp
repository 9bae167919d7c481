#include "Transpiler/InitPass.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/Cancellation.h"
#include "Transpiler/MultiControlledDecomposition.h"
#include "Utils/ControlledGateDecomposition.h"
#include "Utils/QSDecomposition.h"
#include "Utils/TwoQubitDecomposer.h"

namespace Hexlume {

namespace {

constexpr double kPi = 3.14159265358979323846;

void append(std::vector<QGate> &to, const std::vector<QGate> &gates) { to.insert(to.end(), gates.begin(), gates.end()); }

Qubits with_control(Qubits controls, qsize_t extra)
{
    controls.push_back(extra);
    return controls;
}

/// X on `target` under `controls`.
std::vector<QGate> controlled_x(const Qubits &controls, qsize_t target)
{
    return decompose_mcx_gates(pauli_x_gate(target).control(controls), controls, target);
}

/// Each gate of `pieces` under the extra `controls`, itself expanded.
std::vector<QGate> expand_under_controls(const std::vector<QGate> &pieces, const Qubits &controls)
{
    std::vector<QGate> gates;
    for (const QGate &piece : pieces) {
        cancellation_point(kGateStepWork * controls.size());
        Qubits all = controls;
        for (qsize_t q : piece.control_ref())
            all.push_back(q);
        append(gates, expand_to_two_qubit_gates(piece.control(all)));
    }
    return gates;
}

/// The two-target rotations and SWAP under the controls ctl, built from the
/// controlled CNOT (A), the controlled RZ on the second qubit (B) and basis changes.
std::vector<QGate> two_target_rotation(const QGate &gate, const Qubits &ctl)
{
    const Qubits &tg = gate.target_ref();
    const qsize_t q0 = tg[0], q1 = tg[1];
    const int n = static_cast<int>(ctl.size());
    const std::vector<QGate> a = controlled_x(with_control(ctl, q0), q1);
    auto b = [&] {
        const double theta = gate.parameter_ref().at(0);
        return decompose_mcsu2_real_diagonal(rz_gate(q1, theta).control(ctl), n, ctl, q1);
    };
    auto h = [&](qsize_t q) { return decompose_mcu_gates(h_gate(q).control(ctl), ctl, q); };
    auto x_half = [&](qsize_t q, double angle) {
        return decompose_mcsu2_real_diagonal(rx_gate(q, angle).control(ctl), n, ctl, q);
    };
    std::vector<QGate> r;
    switch (gate.gate_type()) {
    case RZZ_GATE:
        append(r, a), append(r, b()), append(r, a);
        break;
    case RXX_GATE:
        append(r, h(q0)), append(r, h(q1));
        append(r, a), append(r, b()), append(r, a);
        append(r, h(q0)), append(r, h(q1));
        break;
    case RYY_GATE:
        append(r, x_half(q0, kPi / 2)), append(r, x_half(q1, kPi / 2));
        append(r, a), append(r, b()), append(r, a);
        append(r, x_half(q0, -kPi / 2)), append(r, x_half(q1, -kPi / 2));
        break;
    case RZX_GATE:
        append(r, h(q1));
        append(r, a), append(r, b()), append(r, a);
        append(r, h(q1));
        break;
    default: // SWAP
        append(r, a), append(r, controlled_x(with_control(ctl, q1), q0)), append(r, a);
        break;
    }
    if (gate.is_dagger())
        invert_gate_list(r);
    return r;
}

/// The ORACLE's stored matrix puts its first listed qubit on the lowest index
/// bit, which is the qubit order the Shannon decomposition takes.
std::vector<QGate> shannon_gates(const QMatrixXcd &unitary, const Qubits &qubits)
{
    QSDecomposition decomposition;
    return decomposition.decompose(unitary, qubits, qsd, true).gate_operations(false);
}

std::vector<QGate> expand_oracle(const QGate &gate)
{
    const Qubits &ctl = gate.control_ref();
    const Qubits &tg = gate.target_ref();
    if (ctl.empty()) {
        QMatrixXcd m = gate.oracle_matrix();
        if (gate.is_dagger())
            m.adjointInPlace();
        return shannon_gates(m, tg);
    }
    if (tg.size() == 1)
        return decompose_mcu_gates(gate, ctl, tg[0]);
    std::vector<QGate> r = expand_under_controls(shannon_gates(gate.oracle_matrix(), tg), ctl);
    if (gate.is_dagger())
        invert_gate_list(r);
    return r;
}

/// Types without a row of their own: one target through the controlled U
/// construction, two targets through the two-qubit decomposer.
std::vector<QGate> expand_default(const QGate &gate)
{
    const Qubits &ctl = gate.control_ref();
    const Qubits &tg = gate.target_ref();
    if (tg.size() == 1)
        return decompose_mcu_gates(gate, ctl, tg[0]);
    // The matrix is over the targets in ascending order, the order the decomposer reads.
    Qubits sorted = tg;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<QGate> pieces =
        get_two_qubit_decomposer().decompose(gate.matrix_expanded(), sorted).gate_operations(false);
    std::vector<QGate> r = expand_under_controls(pieces, ctl);
    if (gate.is_dagger())
        invert_gate_list(r);
    return r;
}

} // namespace

namespace {


[[noreturn]] void refuse_projector(const QGate &gate)
{
    throw std::runtime_error("InitPass: the projector " + gate.name() + " on " +
                             std::to_string(gate.all_qubits_num()) +
                             " qubits has no exact expansion into unitary gates.");
}

/// The Shannon decomposition refuses a matrix that is not unitary within 1e-6,
/// but the controlled-U construction of a one-target ORACLE would build another,
/// unitary operator from it: every wide ORACLE is held to the same test.
void refuse_non_unitary_oracle(const QGate &gate)
{
    if (gate.gate_type() == ORACLE_GATE && !gate.oracle_matrix().isUnitary(1e-6))
        throw std::runtime_error("InitPass: the ORACLE on " + std::to_string(gate.all_qubits_num()) +
                                 " qubits is not unitary and has no exact expansion into unitary gates.");
}

} // namespace

std::vector<QGate> expand_to_two_qubit_gates(const QGate &gate)
{
    if (gate.all_qubits_num() <= 2 || is_barrier_like(gate))
        return {gate};
    const int type = gate.gate_type();
    const Qubits &ctl = gate.control_ref();
    const Qubits &tg = gate.target_ref();
    const int n = static_cast<int>(ctl.size());
    std::vector<QGate> r;
    if (is_projector(type))
        refuse_projector(gate);
    refuse_non_unitary_oracle(gate);
    switch (type) {
    case PAULI_X_GATE:
        return decompose_mcx_gates(gate, ctl, tg[0]);
    case PAULI_Z_GATE:
        return decompose_mcphase_gates(p_gate(tg[0], kPi), ctl, tg[0]);
    case P_GATE:
        return decompose_mcphase_gates(gate, ctl, tg[0]);
    case RX_GATE:
    case RY_GATE:
    case RZ_GATE:
        r = decompose_mcsu2_real_diagonal(gate, n, ctl, tg[0]);
        break;
    case CNOT_GATE:
        return controlled_x(with_control(ctl, tg[0]), tg[1]);
    case CZ_GATE: {
        const Qubits c = with_control(ctl, tg[0]);
        return decompose_mcphase_gates(p_gate(tg[1], kPi).control(c), c, tg[1]);
    }
    case CU_GATE: {
        const Qubits c = with_control(ctl, tg[0]);
        const std::vector<double> &p = gate.parameter_ref();
        r = decompose_mcu_gates(QGate(U4_GATE, {tg[1]}, c, {p.at(0), p.at(1), p.at(2), p.at(3)}), c, tg[1]);
        break;
    }
    case CP_GATE: {
        const Qubits c = with_control(ctl, tg[0]);
        r = decompose_mcphase_gates(p_gate(tg[1], gate.parameter_ref().at(0)).control(c), c, tg[1]);
        break;
    }
    case RZZ_GATE:
    case RXX_GATE:
    case RYY_GATE:
    case RZX_GATE:
    case SWAP_GATE:
        return two_target_rotation(gate, ctl);
    case ORACLE_GATE:
        return expand_oracle(gate);
    case TOFFOLI_GATE:
        // The first two listed qubits control X on the third.
        if (ctl.empty())
            return toffoli_sequence(tg[0], tg[1], tg[2]);
        {
            Qubits c = ctl;
            c.push_back(tg[0]);
            c.push_back(tg[1]);
            return controlled_x(c, tg[2]);
        }
    default:
        return expand_default(gate);
    }
    if (gate.is_dagger())
        invert_gate_list(r);
    return r;
}

void decompose_dag_controlled_gates(DAGQCircuit &dag)
{
    std::map<qsize_t, std::vector<QGate>> replacements;
    std::vector<qsize_t> replaced;
    try {
        for (const DagVertex &vertex : dag.vertices()) {
            cancellation_point(kGateStepWork);
            const QGate &gate = vertex.gate;
            if (gate.all_qubits_num() <= 2 || is_barrier_like(gate))
                continue;
            replacements[vertex.id] = expand_to_two_qubit_gates(gate);
            replaced.push_back(vertex.id);
        }
        dag.insert(replacements);
        dag.remove_vertexs_need_build(replaced);
        dag.reindex();
        dag.build();
    } catch (const OperationCancelled &) {
        // A stopped expansion does not wait for the replacements of a large program to be freed.
        release_in_background(replacements);
        throw;
    }
}

QCircuit expand_multi_qubit_gates(const QCircuit &circuit)
{
    QCircuit out = circuit;
    // clear drops the dagger and control marks with the operations: the flattened
    // gates below carry them already, and kept marks would act a second time.
    out.clear();
    for (const QGate &gate : circuit.gate_operations(false)) {
        cancellation_point(kGateStepWork);
        if (gate.all_qubits_num() <= 2 || is_barrier_like(gate)) {
            out.append_gate(gate);
            continue;
        }
        const int type = gate.gate_type();
        // The controlled-gate decomposition would hand a projector's singular
        // matrix on as if it were unitary.
        if (is_projector(type))
            refuse_projector(gate);
        refuse_non_unitary_oracle(gate);
        // An ORACLE goes through the controlled-gate decomposition too: that takes
        // the stored matrix in its own qubit order (first listed qubit on the
        // lowest bit) with the controls above it, whereas the expanded matrix over
        // the sorted qubits misplaces unsorted or controlled oracle qubits.
        std::vector<QGate> replacement;
        if (type == TOFFOLI_GATE && gate.control_ref().empty()) {
            const Qubits &tg = gate.target_ref();
            replacement = toffoli_sequence(tg[0], tg[1], tg[2]);
        } else {
            replacement = decompose_controlled_gate(gate);
        }
        for (QGate &g : replacement)
            out.append_gate(std::move(g));
    }
    return out;
}

DAGQCircuit InitPass::operate(const QCircuit &circuit, const TranspilationParameter &) const
{
    return dag_from_circuit(expand_multi_qubit_gates(circuit));
}

void InitPass::run(DAGQCircuit &dag, const TranspilationParameter &) const { decompose_dag_controlled_gates(dag); }

} // namespace Hexlume
