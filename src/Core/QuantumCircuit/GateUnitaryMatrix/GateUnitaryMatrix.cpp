/*
 * Builds the unitary matrix of a gate type. Fixed gates come from a table built once, and
 * parameterised gates come from functions of their angles. get_unitary_matrix first checks the
 * type and the parameter count. It then sends single-angle types through a map of function
 * pointers, multi-angle types straight to their builders, and every other type to the fixed table.
 * The wrappers below give the fixed-size builders one dynamic-size signature so the map can store
 * them all.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"

#include <cmath>
#include <string>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

constexpr double kSqrtHalf = 0.7071067811865476;
constexpr double kHalfPi = 1.5707963267948966;
const qcomplex_t kI(0, 1);

// Unit complex number e^(ix). phase(0) is 1 and phase(kHalfPi) is i, up to rounding.
qcomplex_t phase(double x) { return {std::cos(x), std::sin(x)}; }

// Each wrapper converts a fixed-size result to QMatrixXcd, so all ten can be stored as the
// OneAngleMatrix values of gate_with_one_arg_functions.
QMatrixXcd p_dynamic(double t) { return p_matrix(t); }
QMatrixXcd rx_dynamic(double t) { return rx_matrix(t); }
QMatrixXcd ry_dynamic(double t) { return ry_matrix(t); }
QMatrixXcd rz_dynamic(double t) { return rz_matrix(t); }
QMatrixXcd u1_dynamic(double t) { return u1_matrix(t); }
QMatrixXcd cp_dynamic(double t) { return cp_matrix(t); }
QMatrixXcd ryy_dynamic(double t) { return ryy_matrix(t); }
QMatrixXcd rxx_dynamic(double t) { return rxx_matrix(t); }
QMatrixXcd rzz_dynamic(double t) { return rzz_matrix(t); }
QMatrixXcd rzx_dynamic(double t) { return rzx_matrix(t); }

// Square zero matrix with the listed entries down the diagonal in order. Its size is the entry
// count, so {1, 0} gives a 2x2.
QMatrixXcd diagonal(std::initializer_list<qcomplex_t> entries)
{
    QMatrixXcd m = QMatrixXcd::Zero(entries.size(), entries.size());
    Eigen::Index i = 0;
    for (const auto &e : entries) {
        m(i, i) = e;
        ++i;
    }
    return m;
}

// Fills row by row: a and b on the first row, c and d on the second.
QMatrixXcd two_by_two(qcomplex_t a, qcomplex_t b, qcomplex_t c, qcomplex_t d)
{
    QMatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

// Example: {0, 1, 3, 2} keeps basis states 0 and 1 and exchanges 2 and 3. Every entry must be a
// row index below the list's size.
QMatrixXcd permutation(std::initializer_list<int> image)
{
    // Column j has its 1 in row image[j].
    QMatrixXcd m = QMatrixXcd::Zero(image.size(), image.size());
    Eigen::Index col = 0;
    for (int row : image)
        m(row, col++) = 1;
    return m;
}

} // namespace

QMatrix2cd p_matrix(double theta)
{
    QMatrix2cd m;
    // Leaves state 0 unchanged and multiplies state 1 by e^(i theta).
    m << 1, 0, 0, phase(theta);
    return m;
}

QMatrix2cd u1_matrix(double theta) { return p_matrix(theta); }

// Uses half the angle. Example: theta = pi gives co = 0 and si = 1, so the matrix is [[0, -i],
// [-i, 0]].
QMatrix2cd rx_matrix(double theta)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix2cd m;
    m << co, qcomplex_t(0, -si), qcomplex_t(0, -si), co;
    return m;
}

QMatrix2cd ry_matrix(double theta)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix2cd m;
    m << co, -si, si, co;
    return m;
}

// Unlike p_matrix the first entry is not 1, but the ratio of the two diagonal entries is the same
// e^(i theta).
QMatrix2cd rz_matrix(double theta)
{
    QMatrix2cd m;
    m << phase(-theta / 2), 0, 0, phase(theta / 2);
    return m;
}

QMatrix2cd rphi_matrix(double theta, double phi)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix2cd m;
    m << co, -kI * phase(-phi) * si, -kI * phase(phi) * si, co;
    return m;
}

// The top-left entry stays real. phi phases the second row and lambda the second column, and the
// bottom-right entry takes both.
QMatrix2cd u3_matrix(double theta, double phi, double lambda)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix2cd m;
    m << co, -phase(lambda) * si, phase(phi) * si, phase(phi + lambda) * co;
    return m;
}

// u3 with theta fixed at half pi, so every entry has magnitude kSqrtHalf.
QMatrix2cd u2_matrix(double phi, double lambda) { return u3_matrix(kHalfPi, phi, lambda); }

// alpha is a phase shared by all four entries. beta and delta are split over rows and columns, and
// gamma is halved for the cos and sin factors.
QMatrix2cd u4_matrix(double alpha, double beta, double gamma, double delta)
{
    double co = std::cos(gamma / 2), si = std::sin(gamma / 2);
    QMatrix2cd m;
    m << phase(alpha - beta / 2 - delta / 2) * co, -phase(alpha - beta / 2 + delta / 2) * si,
        phase(alpha + beta / 2 - delta / 2) * si, phase(alpha + beta / 2 + delta / 2) * co;
    return m;
}

// Identity on basis states 0 and 1 and u on states 2 and 3, so u acts only where the index's high
// bit is set.
QMatrix4cd make_controlled_4x4(const QMatrix2cd &u)
{
    QMatrix4cd m = QMatrix4cd::Identity();
    m.block<2, 2>(2, 2) = u;
    return m;
}

QMatrix4cd cp_matrix(double theta) { return make_controlled_4x4(p_matrix(theta)); }

QMatrix4cd cu_matrix(double alpha, double beta, double gamma, double delta)
{
    return make_controlled_4x4(u4_matrix(alpha, beta, gamma, delta));
}

// co on the diagonal and -i si on the anti-diagonal. theta = 0 gives the identity.
QMatrix4cd rxx_matrix(double theta)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix4cd m = QMatrix4cd::Zero();
    m.diagonal().setConstant(co);
    m(0, 3) = m(1, 2) = m(2, 1) = m(3, 0) = qcomplex_t(0, -si);
    return m;
}

QMatrix4cd ryy_matrix(double theta)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix4cd m = QMatrix4cd::Zero();
    m.diagonal().setConstant(co);
    m(0, 3) = m(3, 0) = qcomplex_t(0, si);
    m(1, 2) = m(2, 1) = qcomplex_t(0, -si);
    return m;
}

// Diagonal only: states 0 and 3 get e^(-i theta/2), and states 1 and 2 get e^(i theta/2).
QMatrix4cd rzz_matrix(double theta)
{
    QMatrix4cd m = QMatrix4cd::Zero();
    m(0, 0) = m(3, 3) = phase(-theta / 2);
    m(1, 1) = m(2, 2) = phase(theta / 2);
    return m;
}

QMatrix4cd rzx_matrix(double theta)
{
    double co = std::cos(theta / 2), si = std::sin(theta / 2);
    QMatrix4cd m = QMatrix4cd::Zero();
    m.diagonal().setConstant(co);
    m(0, 2) = m(2, 0) = qcomplex_t(0, -si);
    m(1, 3) = m(3, 1) = qcomplex_t(0, si);
    return m;
}

// The lambda runs on the first call only. C++ makes that static initialisation happen once even
// with concurrent callers, and later calls return the same map.
const std::map<int, QMatrixXcd> &get_gate_matrix_table()
{
    // Never destroyed, as every table a call reads: a call still running at
    // exit goes on reading it.
    static const std::map<int, QMatrixXcd> &table = *new std::map<int, QMatrixXcd>([] {
        const double r = kSqrtHalf;
        // w is kSqrtHalf times (1 + i), a unit-magnitude entry used for T_GATE.
        const qcomplex_t w(r, r);
        std::map<int, QMatrixXcd> t;
        t[P0_GATE] = diagonal({1, 0});
        t[P1_GATE] = diagonal({0, 1});
        t[I_GATE] = diagonal({1, 1});
        t[PAULI_X_GATE] = two_by_two(0, 1, 1, 0);
        t[PAULI_Y_GATE] = two_by_two(0, -kI, kI, 0);
        t[PAULI_Z_GATE] = diagonal({1, -1});
        t[X_HALF_PI] = two_by_two(r, qcomplex_t(0, -r), qcomplex_t(0, -r), r);
        t[Y_HALF_PI] = two_by_two(r, -r, r, r);
        t[Z_HALF_PI] = diagonal({qcomplex_t(r, -r), qcomplex_t(r, r)});
        t[HADAMARD_GATE] = two_by_two(r, r, r, -r);
        t[T_GATE] = diagonal({1, w});
        t[S_GATE] = diagonal({1, kI});
        t[P00_GATE] = diagonal({1, 1, 1, 0});
        t[P11_GATE] = diagonal({0, 0, 0, 1});
        t[CNOT_GATE] = permutation({0, 1, 3, 2});
        t[CZ_GATE] = diagonal({1, 1, 1, -1});
        // Starts from the swap permutation, then replaces its two off-diagonal ones with i.
        QMatrixXcd iswap = permutation({0, 2, 1, 3});
        iswap(1, 2) = iswap(2, 1) = kI;
        t[ISWAP_GATE] = iswap;
        // Identity outside the middle 2x2 block, which holds r on the diagonal and i r off it.
        QMatrixXcd sqiswap = QMatrixXcd::Identity(4, 4);
        sqiswap(1, 1) = sqiswap(2, 2) = r;
        sqiswap(1, 2) = sqiswap(2, 1) = qcomplex_t(0, r);
        t[SQISWAP_GATE] = sqiswap;
        t[SWAP_GATE] = permutation({0, 2, 1, 3});
        t[TOFFOLI_GATE] = permutation({0, 1, 2, 3, 4, 5, 7, 6});
        return t;
    }());
    return table;
}

const std::unordered_map<int, OneAngleMatrix> &gate_with_one_arg_functions()
{
    static const std::unordered_map<int, OneAngleMatrix> &functions = *new std::unordered_map<int, OneAngleMatrix>{
        {P_GATE, p_dynamic},     {RX_GATE, rx_dynamic},   {RY_GATE, ry_dynamic},
        {RZ_GATE, rz_dynamic},   {U1_GATE, u1_dynamic},   {CP_GATE, cp_dynamic},
        {RYY_GATE, ryy_dynamic}, {RXX_GATE, rxx_dynamic}, {RZZ_GATE, rzz_dynamic},
        {RZX_GATE, rzx_dynamic},
    };
    return functions;
}

QMatrixXcd get_unitary_matrix(int type, const std::vector<double> &parameters)
{
    const auto &one_angle = gate_with_one_arg_functions();
    // The unsigned cast lets one comparison also reject negative types: -1 becomes 4294967295,
    // which is above TOFFOLI_GATE.
    auto unsigned_type = static_cast<std::uint32_t>(type);
    if (unsigned_type > TOFFOLI_GATE || type == 12 || type == MS_GATE || type == ORACLE_GATE)
        throw_logged({"src/Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix", 487,
                      "Hexlume::get_unitary_matrix"},
                     "invalid gate type : " + std::to_string(type));
    // Called before any p[...] read below, and those reads index up to p[3] with no bounds check.
    check_gate_parameter_count(type, parameters.size());

    const auto &p = parameters;
    switch (type) {
    case P_GATE: case RX_GATE: case RY_GATE: case RZ_GATE: case U1_GATE: case CP_GATE:
    case RYY_GATE: case RXX_GATE: case RZZ_GATE: case RZX_GATE: {
        // Every case label above has an entry in the map, and a miss throws the logged error
        // instead of calling a null function.
        auto it = one_angle.find(type);
        if (it == one_angle.end())
            throw_logged({"src/Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix", 472,
                          "Hexlume::get_unitary_matrix"},
                         "invalid type for gate_with_one_arg_functions.");
        return it->second(p[0]);
    }
    case RPHI_GATE:
        return rphi_matrix(p[0], p[1]);
    case U2_GATE:
        return u2_matrix(p[0], p[1]);
    case U3_GATE:
        return u3_matrix(p[0], p[1], p[2]);
    case U4_GATE:
        return u4_matrix(p[0], p[1], p[2], p[3]);
    case CU_GATE:
        return cu_matrix(p[0], p[1], p[2], p[3]);
    default:
        // Every remaining type reads the fixed table. A type absent from it makes at() throw
        // std::out_of_range.
        return get_gate_matrix_table().at(type);
    }
}

} // namespace Hexlume
