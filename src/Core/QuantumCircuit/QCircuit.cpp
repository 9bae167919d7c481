/*
 * Holds a circuit as an ordered list of nodes, each a gate or a nested circuit, plus two kinds of
 * lazy marks. Control marks give control qubits to ranges of operations, and dagger marks flag
 * runs of operations to invert. This lets add_controls and toggle_dagger avoid touching any gate.
 * gate_operations applies both kinds of mark to a copy when a flat gate list is needed. The qubit
 * register is a cache that appends mark stale and update_qubits refills on demand.
 */
#include "Core/QuantumCircuit/QCircuit.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "Core/Utilities/UniqueName.h"

namespace Hexlume {

QCircuit::QCircuit() : m_register(0), m_name(make_unique_name("QCircuit")) {}

QCircuit::QCircuit(qsize_t qubits_num) : QCircuit()
{
    // Reserves room for 100 operations per qubit, for example 400 for 4 qubits.
    m_operations.reserve(100 * qubits_num);
    m_register = QuantumRegister(static_cast<int>(qubits_num));
}

QCircuit &QCircuit::append_gate(QGate gate)
{
    // Variant index 0 holds a QGate and index 1 a nested QCircuit. Every method here switches on
    // those indices.
    m_operations.emplace_back(std::in_place_index<0>, std::move(gate));
    m_register.set_up_to_date(false);
    return *this;
}

void QCircuit::reserve(std::size_t count) { m_operations.reserve(count); }

QCircuit &QCircuit::append_circuit(QCircuit circuit)
{
    m_operations.emplace_back(std::in_place_index<1>, std::move(circuit));
    m_register.set_up_to_date(false);
    return *this;
}

// A new mark opens only if operations were appended since the last mark, and q then goes into
// every mark, older ones included. Example: add_controls({5}) after 2 operations, then 1 more
// operation and add_controls({6}), gives marks {2, [5, 6]} and {3, [6]}.
QCircuit &QCircuit::add_controls(const Qubits &qubits)
{
    const Qubits used = this->qubits();
    for (qsize_t q : qubits) {
        if (m_control_marks.empty() || m_control_marks.back().operation_count != m_operations.size())
            m_control_marks.push_back({m_operations.size(), {}});
        // used is taken once before the loop, so a qubit is refused if the circuit already used it
        // as a target or an earlier control.
        if (std::find(used.begin(), used.end(), q) != used.end())
            throw std::runtime_error(fmt::format("You have set an illegal control qubit {}.", q));
        for (auto &mark : m_control_marks)
            mark.qubits.push_back(q);
    }
    return *this;
}

void QCircuit::apply_control_marks_to_operations()
{
    qsize_t start = 0;
    // Each mark covers the operations from the previous mark's count up to its own. Operations
    // after the last mark get no controls.
    for (const auto &mark : m_control_marks) {
        for (qsize_t i = start; i < mark.operation_count; ++i) {
            auto &node = m_operations[i];
            if (node.index() == 0)
                std::get<0>(node).add_controls(mark.qubits);
            else
                std::get<1>(node).add_controls(mark.qubits);
        }
        start = mark.operation_count;
    }
    m_control_marks.clear();
    // The control qubits were listed through the first mark; they now live in the
    // operations, so the cached qubit list must be rescanned to keep them.
    m_register.set_up_to_date(false);
}

QCircuit &QCircuit::toggle_dagger()
{
    // Control marks cover ranges counted from the first operation. One mark over
    // every operation still covers them all once they are reversed; any other
    // layout would move controls onto other operations, so those controls are
    // handed to the operations they belong to before the reversal.
    const qsize_t m = m_operations.size();
    bool marks_survive = m_control_marks.empty() ||
                         (m_control_marks.size() == 1 && m_control_marks.front().operation_count == m);
    if (!marks_survive)
        apply_control_marks_to_operations();

    // Example: three operations and no marks give [{3, true}]. Append two more and toggle again:
    // the old mark flips to {3, false}, the reversal puts the two new operations first, and they
    // get {2, true} at the front, giving [{2, true}, {3, false}].
    for (auto &mark : m_dagger_marks)
        mark.dagger = !mark.dagger;
    std::reverse(m_operations.begin(), m_operations.end());
    // Only operations appended since the last toggle lack a mark. After the reversal they sit at
    // the front, which is why the marks are reversed as well.
    if (m != m_dagger_covered)
        m_dagger_marks.push_back({m - m_dagger_covered, true});
    std::reverse(m_dagger_marks.begin(), m_dagger_marks.end());
    m_dagger_covered = m;
    return *this;
}

QCircuit QCircuit::dagger() const
{
    QCircuit copy(*this);
    copy.toggle_dagger();
    return copy;
}

// Walks the runs in order. Positions past the last run, which were appended after the last toggle,
// are not daggered.
bool QCircuit::is_dagger(qsize_t position) const
{
    qsize_t start = 0;
    for (const auto &mark : m_dagger_marks) {
        if (position >= start && position < start + mark.length)
            return mark.dagger;
        start += mark.length;
    }
    return false;
}

// With no marks the stored nodes are final and are read directly. Otherwise a copy gets the
// controls and dagger runs applied, and this circuit stays unchanged.
std::vector<QGate> QCircuit::gate_operations(bool two_qubit_only) const
{
    if (m_control_marks.empty() && m_dagger_marks.empty())
        return collect_gate_operations(m_operations, two_qubit_only);

    QCircuit copy(*this);
    copy.apply_control_marks_to_operations();
    qsize_t start = 0;
    for (const auto &mark : copy.m_dagger_marks) {
        if (mark.dagger) {
            // Each operation in a daggered run toggles its own dagger. Their order was already
            // reversed by toggle_dagger.
            for (qsize_t i = start; i < start + mark.length; ++i) {
                auto &node = copy.m_operations[i];
                if (node.index() == 0)
                    std::get<0>(node).toggle_dagger();
                else
                    std::get<1>(node).toggle_dagger();
            }
        }
        start += mark.length;
    }
    return collect_gate_operations(copy.m_operations, two_qubit_only);
}

// When marks exist, gates are copied through gate_operations so the marks get applied. Otherwise
// they are moved out, with nested circuits handled recursively. Either way the circuit ends empty
// and unmarked.
std::vector<QGate> QCircuit::take_gate_operations()
{
    std::vector<QGate> gates;
    if (!m_control_marks.empty() || !m_dagger_marks.empty()) {
        gates = gate_operations(false);
    } else {
        gates.reserve(m_operations.size());
        for (auto &node : m_operations) {
            if (node.index() == 1) {
                auto inner = std::get<1>(node).take_gate_operations();
                gates.insert(gates.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            } else {
                gates.push_back(std::move(std::get<0>(node)));
            }
        }
    }
    clear();
    return gates;
}

// Declared const but refills the cached register. Gates add their controls before their targets,
// and nested circuits add their qubits(), which includes their own pending controls.
void QCircuit::update_qubits() const
{
    if (m_register.is_up_to_date())
        return;
    for (const auto &node : m_operations) {
        if (node.index() == 0) {
            // A gate's controls, then its targets, as all_qubits lists them.
            const QGate &gate = std::get<0>(node);
            for (qsize_t q : gate.control_ref())
                m_register.add_qubit(q);
            for (qsize_t q : gate.target_ref())
                m_register.add_qubit(q);
            continue;
        }
        for (qsize_t q : std::get<1>(node).qubits())
            m_register.add_qubit(q);
    }
    m_register.set_up_to_date(true);
}

Qubits QCircuit::qubits() const
{
    update_qubits();
    // The front mark holds every control added, because add_controls pushes each qubit into all
    // marks. Those pending controls come ahead of the cached qubits.
    Qubits result = control_qubits();
    const Qubits &used = m_register.qubits();
    result.insert(result.end(), used.begin(), used.end());
    return result;
}

Qubits QCircuit::control_qubits() const
{
    return m_control_marks.empty() ? Qubits{} : m_control_marks.front().qubits;
}

void QCircuit::clear()
{
    // A refilled circuit starts without marks: stale marks would dagger or
    // control the new operations.
    m_operations.clear();
    m_dagger_marks.clear();
    m_control_marks.clear();
    m_dagger_covered = 0;
}

// Gates are copied, keeping only two-qubit gates when asked. Nested circuits contribute their own
// gate_operations with their marks applied.
std::vector<QGate> collect_gate_operations(const std::vector<QCircuitNode> &nodes, bool two_qubit_only)
{
    std::vector<QGate> gates;
    gates.reserve(nodes.size());
    for (const auto &node : nodes) {
        if (node.index() == 1) {
            auto inner = std::get<1>(node).gate_operations(two_qubit_only);
            gates.insert(gates.end(), std::make_move_iterator(inner.begin()),
                         std::make_move_iterator(inner.end()));
        } else {
            const QGate &gate = std::get<0>(node);
            if (!two_qubit_only || gate.all_qubits_num() == 2)
                gates.push_back(gate);
        }
    }
    return gates;
}

// One more than the highest qubit index: qubits {0, 4} give 5, and an empty circuit gives 0.
std::uint64_t circuit_qubit_count(const QCircuit &circuit)
{
    std::uint64_t count = 0;
    for (const qsize_t q : circuit.qubits())
        count = std::max<std::uint64_t>(count, q + 1);
    return count;
}

} // namespace Hexlume
