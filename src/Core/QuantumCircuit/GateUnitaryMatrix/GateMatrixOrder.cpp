/*
 * Builds a gate's unitary matrix in the qubit order its targets imply, reusing the common matrix
 * builders and reordering two-qubit matrices when the targets call for it.
 * get_unitary_matrix_order checks the type and parameter count first, then picks a case.
 * swap_middle exchanges the two qubit index bits, and make_controlled_4x4_reversed builds a
 * controlled gate whose control sits on the low bit.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateMatrixOrder.h"

#include <string>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

constexpr const char *kSource = "src/Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix";

/// Exchanges index bits b0 and b1 of a 4x4 matrix: permutation (0, 2, 1, 3) on rows and columns.
QMatrixXcd swap_middle(QMatrixXcd m)
{
    // Index 1 has b0 set and index 2 has b1 set, so swapping both rows and columns relabels the
    // two qubits; for example, entry (1,3) moves to (2,3).
    m.row(1).swap(m.row(2));
    m.col(1).swap(m.col(2));
    return m;
}

QMatrixXcd one_angle(int type, double theta, int line)
{
    const auto &table = gate_with_one_arg_functions();
    auto it = table.find(type);
    if (it == table.end())
        throw_logged({kSource, line, "Hexlume::get_unitary_matrix_order"},
                     "invalid type for gate_with_one_arg_functions.");
    return it->second(theta);
}

} // namespace

QMatrix4cd make_controlled_4x4_reversed(const QMatrix2cd &u)
{
    QMatrix4cd m = QMatrix4cd::Zero();
    // Indices 0 and 2 have bit 0 clear, so the control is off and they pass unchanged, while u
    // acts on indices 1 and 3.
    m(0, 0) = m(2, 2) = 1;
    m(1, 1) = u(0, 0);
    m(1, 3) = u(0, 1);
    m(3, 1) = u(1, 0);
    m(3, 3) = u(1, 1);
    return m;
}

QMatrixXcd get_unitary_matrix_order(const QGate &gate, std::vector<double> parameters)
{
    const int type = gate.gate_type();
    const Qubits &t = gate.target_ref();
    auto unsigned_type = static_cast<std::uint32_t>(type);
    // Casting to unsigned makes a negative type compare above TOFFOLI_GATE, so one test refuses
    // both ends of the range.
    if (unsigned_type > TOFFOLI_GATE || type == 12 || type == MS_GATE)
        throw_logged({kSource, 403, "Hexlume::get_unitary_matrix_order"},
                     "invalid gate type : " + std::to_string(type));
    // An oracle takes its matrix from gate.oracle_matrix(), so its parameter list is not checked.
    if (type != ORACLE_GATE)
        check_gate_parameter_count(type, parameters.size());

    switch (type) {
    case CNOT_GATE: {
        if (t[1] >= t[0]) {
            QMatrix2cd x;
            x << 0, 1, 1, 0;
            return make_controlled_4x4_reversed(x);
        }
        return get_unitary_matrix(CNOT_GATE, {});
    }
    case CU_GATE: {
        QMatrixXcd cu = cu_matrix(parameters[0], parameters[1], parameters[2], parameters[3]);
        return t[1] >= t[0] ? swap_middle(cu) : cu;
    }
    case RZX_GATE: {
        QMatrixXcd rzx = one_angle(RZX_GATE, parameters[0], 357);
        return t[0] >= t[1] ? swap_middle(rzx) : rzx;
    }
    case ORACLE_GATE: {
        const QMatrixXcd &stored = gate.oracle_matrix();
        return t.size() == 2 && t[0] >= t[1] ? swap_middle(stored) : stored;
    }
    case P_GATE: case RX_GATE: case RY_GATE: case RZ_GATE: case U1_GATE: case CP_GATE:
    case RYY_GATE: case RXX_GATE: case RZZ_GATE:
        return one_angle(type, parameters[0], 340);
    default:
        // One-qubit types, the remaining fixed types, TOFFOLI: already in the common order.
        return get_unitary_matrix(type, std::move(parameters));
    }
}

} // namespace Hexlume
