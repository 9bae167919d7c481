#pragma once

#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Transpiler/TranslationRuleTable.h"

namespace Hexlume {

/// Unnamed gate types for one-qubit gates with one control qubit (control first,
/// then target); the translator gives controlled gates these types.
enum ControlledGateType : int {
    CONTROLLED_Y_TYPE = 38,
    CONTROLLED_X1_TYPE = 39,
    CONTROLLED_Y1_TYPE = 40,
    CONTROLLED_Z1_TYPE = 41,
    CONTROLLED_H_TYPE = 42,
    CONTROLLED_T_TYPE = 43,
    CONTROLLED_S_TYPE = 44,
    CONTROLLED_TYPE12_TYPE = 45,
    CONTROLLED_RX_TYPE = 46,
    CONTROLLED_RY_TYPE = 47,
    CONTROLLED_RZ_TYPE = 48,
    CONTROLLED_RPHI_TYPE = 49,
    CONTROLLED_U1_TYPE = 50,
    CONTROLLED_U2_TYPE = 51,
    CONTROLLED_U3_TYPE = 52,
};

/// The default table: 60 rules over 45 source types. The registration order is
/// each source's rule order, which breaks ranking ties.
TranslationRuleTable build_default_translation_rules();

/// The floating-point remainder of x by 2 pi, moved into [0, 2 pi).
double reduced_angle(double x);

// The rules. q0, q1 are the gate's qubits controls first; the output is in circuit
// order and reproduces the source gate up to a global phase (the dagger flag is
// not read).
std::vector<QGate> translate_u3_to_rz_rx(const QGate &gate);
std::vector<QGate> translate_u3_to_u4(const QGate &gate);
std::vector<QGate> translate_h_to_rz_x1(const QGate &gate);
std::vector<QGate> translate_s_to_rz(const QGate &gate);
std::vector<QGate> translate_t_to_rz(const QGate &gate);
std::vector<QGate> translate_p_to_rz(const QGate &gate);
std::vector<QGate> translate_x_to_x1(const QGate &gate);
std::vector<QGate> translate_y_to_rz_x1(const QGate &gate);
std::vector<QGate> translate_z_to_rz(const QGate &gate);
std::vector<QGate> translate_i_to_u1(const QGate &gate);
std::vector<QGate> translate_u3_to_rphi_rz(const QGate &gate);
std::vector<QGate> translate_y1_to_rz_x1(const QGate &gate);
std::vector<QGate> translate_rx_to_rz_x1(const QGate &gate);
std::vector<QGate> translate_ry_to_rz_x1(const QGate &gate);
std::vector<QGate> translate_rphi_to_u3(const QGate &gate);
std::vector<QGate> translate_rz_to_u1(const QGate &gate);
std::vector<QGate> translate_z_to_u1(const QGate &gate);
std::vector<QGate> translate_t_to_u1(const QGate &gate);
std::vector<QGate> translate_s_to_u1(const QGate &gate);
std::vector<QGate> translate_u1_to_u3(const QGate &gate);
std::vector<QGate> translate_u2_to_u3(const QGate &gate);
std::vector<QGate> translate_u4_to_u3(const QGate &gate);
std::vector<QGate> translate_y_to_u3(const QGate &gate);
std::vector<QGate> translate_ry_to_u3(const QGate &gate);
std::vector<QGate> translate_x_to_u3(const QGate &gate);
std::vector<QGate> translate_rx_to_u3(const QGate &gate);
std::vector<QGate> translate_h_to_u2(const QGate &gate);
std::vector<QGate> translate_x_to_rx(const QGate &gate);
std::vector<QGate> translate_x1_to_rx(const QGate &gate);
std::vector<QGate> translate_y_to_ry(const QGate &gate);
std::vector<QGate> translate_h_to_rx_ry(const QGate &gate);
std::vector<QGate> translate_type42_to_cx_h_p(const QGate &gate);
std::vector<QGate> translate_type50_to_cx_u1(const QGate &gate);
std::vector<QGate> translate_type51_to_cx_u1_u3(const QGate &gate);
std::vector<QGate> translate_type52_to_cx_u1_u3(const QGate &gate);
std::vector<QGate> translate_cu_to_cx_p_u3(const QGate &gate);
/// CP(p0); the controlled T (43) and S (44) forms use pi/4 and pi/2 instead.
std::vector<QGate> translate_cp_to_cx_p(const QGate &gate);
std::vector<QGate> translate_type38_to_cx_p(const QGate &gate);
std::vector<QGate> translate_cz_to_cx_h(const QGate &gate);
/// Controlled RX(p0); the controlled X1 form (39) uses pi/2.
std::vector<QGate> translate_type46_to_cx_u1_u3(const QGate &gate);
/// Controlled RY(p0); the controlled Y1 form (40) uses pi/2.
std::vector<QGate> translate_type47_to_cx_ry(const QGate &gate);
/// Controlled RZ(p0); the controlled Z1 form (41) uses pi/2.
std::vector<QGate> translate_type48_to_cx_rz(const QGate &gate);
std::vector<QGate> translate_type49_to_oracle(const QGate &gate);
std::vector<QGate> translate_rxx_to_cx_rz_h(const QGate &gate);
std::vector<QGate> translate_ryy_to_cx_rx_rz(const QGate &gate);
std::vector<QGate> translate_rzx_to_cx_rz_h(const QGate &gate);
std::vector<QGate> translate_rzz_to_cx_rz(const QGate &gate);
std::vector<QGate> translate_iswap_to_cx_s_h(const QGate &gate);
std::vector<QGate> translate_sqiswap_to_cz_rz_x1(const QGate &gate);
std::vector<QGate> translate_swap_to_cx(const QGate &gate);
std::vector<QGate> translate_cx_to_cz_rz_x1(const QGate &gate);
std::vector<QGate> translate_cx_to_cp_u3(const QGate &gate);
/// Through the shared two-qubit decomposer; more than two qubits throw.
std::vector<QGate> translate_oracle_to_cx_u4(const QGate &gate);

} // namespace Hexlume
