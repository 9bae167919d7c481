/*
 * Builds and transforms gate operations: a gate is either a named type, checked for its target and
 * parameter counts, or an ORACLE that carries its own 2^n x 2^n matrix. control, dagger and
 * with_parameters return a changed copy and leave the source alone, while set_control,
 * add_controls, toggle_dagger and set_dagger edit in place and return *this for chaining. matrix()
 * gives either the bare matrix of the type, or that matrix expanded over the controls with the
 * dagger flag applied. Oracle checks unitarity, size and distinct qubits before building the gate;
 * matrix_gate relies on the constructor's shape check alone.
 */
#include "Core/QuantumCircuit/QuantumGate/QGate.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <stdexcept>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateMatrixOrder.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QuantumGate/OracleUnitarity.h"
#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

constexpr const char *kQGateSource = "src/Core/QuantumCircuit/QuantumGate/QGate";

// Every ORACLE argument refusal is logged under the constructor's location, including the one
// raised from check_shape.
[[noreturn]] void oracle_arg_error()
{
    throw_logged({kQGateSource, 44, "Hexlume::QGate::QGate"}, "Oracle gate arg error.");
}

/// True when the matrix is exactly 2^n x 2^n.
bool is_square_power_of_two(const QMatrixXcd &matrix, std::size_t n)
{
    // Counts of 32 or more are refused before the shift; a count of 0 asks for a 1 x 1 matrix.
    if (n >= 32 || matrix.rows() != matrix.cols())
        return false;
    return static_cast<std::uint64_t>(matrix.rows()) == (std::uint64_t{1} << n);
}

} // namespace

// gate_type_to_name.at throws for an unknown type. check_shape runs only after every field it
// reads is set.
QGate::QGate(int type, Qubits targets, std::vector<double> parameters)
{
    m_name = gate_type_to_name.at(type);
    m_kind = GATE;
    m_targets = std::move(targets);
    m_parameters = std::move(parameters);
    m_gate_type = type;
    check_shape();
}

QGate::QGate(int type, Qubits targets, Qubits controls, std::vector<double> parameters)
    : QGate(type, std::move(targets), std::move(parameters))
{
    m_controls = std::move(controls);
}

// Unitarity and distinct qubits are not checked here; Oracle checks them before calling this.
QGate::QGate(const QMatrixXcd &matrix, Qubits qubits)
{
    m_name = gate_type_to_name.at(ORACLE_GATE);
    m_kind = GATE;
    m_targets = std::move(qubits);
    m_gate_type = ORACLE_GATE;
    m_matrix = matrix;
    // Only an exact 2^n x 2^n matrix is accepted: anything else would be read
    // out of bounds by every consumer that trusts the qubit count.
    if (!is_square_power_of_two(m_matrix, m_targets.size()))
        oracle_arg_error();
}

// A target count of 0 from gate_target_count means any number of targets is accepted.
void QGate::check_shape() const
{
    if (m_gate_type == ORACLE_GATE)
        oracle_arg_error(); // an ORACLE gate needs its matrix
    std::size_t targets = gate_target_count(m_gate_type);
    if (targets != 0 && m_targets.size() != targets)
        throw std::runtime_error(fmt::format("Gate {} acts on {} qubits, but {} were given.", m_name,
                                             targets, m_targets.size()));
    check_gate_parameter_count(m_gate_type, m_parameters.size());
}

QGate QGate::control(const Qubits &controls) const
{
    QGate gate(*this);
    gate.set_control(controls);
    return gate;
}

// This sets m_controls directly rather than through set_control, and compares the qubit only with
// the first target.
QGate QGate::control(qsize_t qubit) const
{
    if (m_targets.empty())
        throw std::runtime_error(fmt::format("Gate {} has no target qubit to control.", m_name));
    if (qubit == m_targets.front())
        throw std::runtime_error("Control error!!!!");
    QGate gate(*this);
    gate.m_controls = {qubit};
    return gate;
}

QGate &QGate::set_control(const Qubits &controls)
{
    // Types numbered at or above BARRIER_GATE take no controls. The list replaces the old controls
    // rather than merging with them.
    if (m_gate_type >= BARRIER_GATE)
        throw std::runtime_error(
            fmt::format("Gate {} not support control.", gate_type_to_name.at(m_gate_type)));
    m_controls = controls;
    return *this;
}

QGate &QGate::add_controls(const Qubits &controls)
{
    // Each new qubit is checked against the growing list, so repeats in the input are also added
    // only once. Order is kept.
    for (qsize_t q : controls)
        if (std::find(m_controls.begin(), m_controls.end(), q) == m_controls.end())
            m_controls.push_back(q);
    return *this;
}

QGate QGate::dagger() const
{
    QGate gate(*this);
    gate.m_dagger = !m_dagger;
    return gate;
}

QGate &QGate::toggle_dagger()
{
    m_dagger = !m_dagger;
    return *this;
}

QGate &QGate::set_dagger(bool dagger)
{
    m_dagger = dagger;
    return *this;
}

QGate QGate::with_parameters(std::vector<double> parameters) const
{
    check_gate_parameter_count(m_gate_type, parameters.size());
    // Member by member, so that the old angles are not copied only to be replaced.
    QGate gate;
    static_cast<QOperation &>(gate) = *this;
    gate.m_dagger = m_dagger;
    gate.m_gate_type = m_gate_type;
    gate.m_parameters = std::move(parameters);
    gate.m_matrix = m_matrix;
    return gate;
}

// Controls come first, then targets, with no duplicates removed.
Qubits QGate::all_qubits() const
{
    Qubits all = m_controls;
    all.insert(all.end(), m_targets.begin(), m_targets.end());
    return all;
}

QMatrixXcd QGate::matrix(bool expanded) const
{
    if (!expanded)
        return matrix_not_expanded();
    // Only the expanded form applies the controls and the dagger flag; the unexpanded one ignores
    // both.
    QMatrixXcd m = GateUnitaryMatrixUtils::get_multi_controlled_unitary(matrix_expanded(),
                                                                        m_controls, m_targets);
    if (m_dagger)
        m.adjointInPlace();
    return m;
}

QMatrixXcd QGate::matrix_expanded() const
{
    int t = m_gate_type;
    if (t == ORACLE_GATE) {
        // A two-qubit oracle whose targets are already ascending is returned as stored; any other
        // oracle is reordered by get_unitary_matrix_order, with no parameters.
        if (m_targets.size() == 2 && m_targets[0] < m_targets[1])
            return m_matrix;
        return get_unitary_matrix_order(*this, {});
    }
    if (t >= P0_GATE && t <= TOFFOLI_GATE && t != 12)
        return get_unitary_matrix_order(*this, m_parameters);
    throw_logged({kQGateSource, 267, "Hexlume::QGate::matrix_expanded"},
                 "QGate::matrix() error gate identifier.");
}

QMatrixXcd QGate::matrix_not_expanded() const
{
    int t = m_gate_type;
    if (t == ORACLE_GATE)
        return m_matrix;
    // Fixed types are fetched without parameters and parametric ones with m_parameters. The dagger
    // flag is never applied on this path.
    bool fixed = (t >= P0_GATE && t <= S_GATE) || (t >= P00_GATE && t <= CZ_GATE) ||
                 (t >= ISWAP_GATE && t <= SWAP_GATE) || t == TOFFOLI_GATE;
    if (fixed)
        return get_unitary_matrix(t, {});
    bool parametric = (t >= P_GATE && t <= U4_GATE) || (t >= CU_GATE && t <= RZX_GATE);
    if (parametric)
        return get_unitary_matrix(t, m_parameters);
    throw_logged({kQGateSource, 193, "Hexlume::QGate::matrix_not_expanded"},
                 "QGate::matrix() error gate identifier : " + std::to_string(t));
}

QGate matrix_gate(Qubits qubits, const QMatrixXcd &matrix) { return QGate(matrix, std::move(qubits)); }

QGate Oracle(Qubits qubits, const QMatrixXcd &matrix)
{
    // is_oracle_unitary also refuses a non-square matrix, so the size arithmetic below sees a
    // square one.
    if (!is_oracle_unitary(matrix))
        throw std::invalid_argument("Non-unitary matrix for QOracle-gate.");

    std::uint64_t size = static_cast<std::uint64_t>(matrix.rows()) * static_cast<std::uint64_t>(matrix.cols());
    // Each qubit divides the entry count by 4. For example, an 8 x 8 matrix on 3 qubits gives 64
    // >> 6 = 1 and passes, while a 4 x 4 matrix on 1 qubit leaves 4 and is refused.
    for (std::size_t i = 0; i < qubits.size(); ++i)
        size >>= 2;
    if (size != 1)
        throw std::runtime_error("Error: QOracle matrix size");

    if (std::set<qsize_t>(qubits.begin(), qubits.end()).size() != qubits.size())
        throw_logged<std::invalid_argument>(
            {"include/Core/QuantumCircuit/QuantumGate/QGate", 430, "Hexlume::Oracle"},
            "the QOracle qubit_vector has duplicate members");

    return QGate(matrix, std::move(qubits));
}

} // namespace Hexlume
