#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/Utilities/CheckedMap.h"

namespace Hexlume {

/// Gate types. Values 12 and 38-52 carry no name; 46-48 stand for controlled
/// RX, RY and RZ inside derivative circuits.
enum GateType : std::int32_t {
    GATE_NOP = -2,
    GATE_UNDEFINED = -1,
    P0_GATE = 0,
    P1_GATE = 1,
    I_GATE = 2,
    PAULI_X_GATE = 3,
    PAULI_Y_GATE = 4,
    PAULI_Z_GATE = 5,
    X_HALF_PI = 6,
    Y_HALF_PI = 7,
    Z_HALF_PI = 8,
    HADAMARD_GATE = 9,
    T_GATE = 10,
    S_GATE = 11,
    P_GATE = 13,
    RX_GATE = 14,
    RY_GATE = 15,
    RZ_GATE = 16,
    RPHI_GATE = 17,
    U1_GATE = 18,
    U2_GATE = 19,
    U3_GATE = 20,
    U4_GATE = 21,
    P00_GATE = 22,
    P11_GATE = 23,
    CNOT_GATE = 24,
    CZ_GATE = 25,
    CU_GATE = 26,
    CP_GATE = 27,
    MS_GATE = 28,
    RYY_GATE = 29,
    RXX_GATE = 30,
    RZZ_GATE = 31,
    RZX_GATE = 32,
    ISWAP_GATE = 33,
    SQISWAP_GATE = 34,
    SWAP_GATE = 35,
    ORACLE_GATE = 36,
    TOFFOLI_GATE = 37,
    CRX_DERIVATIVE_GATE = 46,
    CRY_DERIVATIVE_GATE = 47,
    CRZ_DERIVATIVE_GATE = 48,
    BARRIER_GATE = 53,
    MEASURE_GATE = 54,
    ECHO_GATE = 55,
    IDLE_GATE = 56,
};

// Both maps are read-only once built; inline variables are initialised before
// any later global of a file that includes this header. Never destroyed: a call
// still running at exit goes on reading them.
inline const CheckedMap<int, std::string> &gate_type_to_name = *new CheckedMap<int, std::string>{
    {GATE_NOP, "GATE_NOP"}, {GATE_UNDEFINED, "GATE_UNDEFINED"},
    {P0_GATE, "P0"},        {P1_GATE, "P1"},
    {I_GATE, "I"},          {PAULI_X_GATE, "X"},
    {PAULI_Y_GATE, "Y"},    {PAULI_Z_GATE, "Z"},
    {X_HALF_PI, "X1"},      {Y_HALF_PI, "Y1"},
    {Z_HALF_PI, "Z1"},      {HADAMARD_GATE, "H"},
    {T_GATE, "T"},          {S_GATE, "S"},
    {P_GATE, "P"},          {RX_GATE, "RX"},
    {RY_GATE, "RY"},        {RZ_GATE, "RZ"},
    {RPHI_GATE, "RPHI"},    {U1_GATE, "U1"},
    {U2_GATE, "U2"},        {U3_GATE, "U3"},
    {U4_GATE, "U4"},        {P00_GATE, "P00"},
    {P11_GATE, "P11"},      {CNOT_GATE, "CNOT"},
    {CZ_GATE, "CZ"},        {CU_GATE, "CU"},
    {CP_GATE, "CP"},        {MS_GATE, "MS"},
    {RYY_GATE, "RYY"},      {RXX_GATE, "RXX"},
    {RZZ_GATE, "RZZ"},      {RZX_GATE, "RZX"},
    {ISWAP_GATE, "ISWAP"},  {SQISWAP_GATE, "SQISWAP"},
    {SWAP_GATE, "SWAP"},    {ORACLE_GATE, "ORACLE"},
    {TOFFOLI_GATE, "TOFFOLI"}, {BARRIER_GATE, "BARRIER"},
    {MEASURE_GATE, "Measure"}, {ECHO_GATE, "ECHO"},
    {IDLE_GATE, "IDLE"},
};

/// The reverse of `gate_type_to_name`, plus the spelling "RPhi" for RPHI.
inline const CheckedMap<std::string, int> &gate_name_to_type = *new CheckedMap<std::string, int>([] {
    CheckedMap<std::string, int> names;
    for (const auto &[type, name] : gate_type_to_name)
        names.emplace(name, type);
    names.emplace("RPhi", RPHI_GATE);
    return names;
}());

/// True for the one-qubit unitary types: I .. S and P .. U4.
inline bool is_single_qubit_gate_type(int type)
{
    // Subtract in unsigned arithmetic: type - 2 overflows for the lowest int.
    auto t = static_cast<std::uint32_t>(type) - 2u;
    return t <= 19 && t != 10;
}

/// How many angles the matrix formula of a type reads (0 for types without angles).
inline std::size_t gate_parameter_count(int type)
{
    switch (type) {
    case P_GATE: case RX_GATE: case RY_GATE: case RZ_GATE: case U1_GATE: case CP_GATE:
    case RYY_GATE: case RXX_GATE: case RZZ_GATE: case RZX_GATE:
        return 1;
    case RPHI_GATE: case U2_GATE:
        return 2;
    case U3_GATE:
        return 3;
    case U4_GATE: case CU_GATE:
        return 4;
    default:
        return 0;
    }
}

/// How many target qubits a type's matrix acts on; 0 for the types that take
/// any number (markers, GATE_NOP, GATE_UNDEFINED, ORACLE).
inline std::size_t gate_target_count(int type)
{
    if (type >= P0_GATE && type <= U4_GATE)
        return 1;
    if (type >= P00_GATE && type <= SWAP_GATE)
        return 2;
    if (type == TOFFOLI_GATE)
        return 3;
    return 0;
}

/// Refuses, with a std::runtime_error naming the gate, a parameter list shorter
/// than the type's formula reads.
void check_gate_parameter_count(int type, std::size_t given);

} // namespace Hexlume
