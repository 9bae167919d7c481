/*
 * Holds a program as a list of nodes, each a gate, circuit, QKarus, measurement or nested program.
 * operations, flat_operations and take_operations expand circuits into gates and inline nested
 * programs. They differ in whether dynamic programs stay as nodes and whether nodes are copied or
 * moved. gate_operations and to_circuit keep gates only and refuse dynamic programs. Appends mark
 * the qubit cache stale, and update_qubits then scans only the nodes added since its last scan.
 */
#include "Core/QuantumCircuit/QProg.h"

#include <algorithm>
#include <stdexcept>

#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/UniqueName.h"

namespace Hexlume {

namespace {
const char *const kDynamicGateOperations = "Dynamic Circuit can not use gate_operations() ";
} // namespace

// The default program reserves room for 2000 nodes; the circuit constructor does not.
QProg::QProg() : m_register(0), m_name(make_unique_name("QProg")) { m_nodes.reserve(2000); }

QProg::QProg(const QCircuit &circuit) : m_register(0), m_name(make_unique_name("QProg"))
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::CIRCUIT>, circuit);
}

// Only sets the stale flag and leaves the scanned-node count alone, so the next update_qubits
// reads just the newer nodes.
void QProg::mark_changed() { m_register.set_up_to_date(false); }

void QProg::reserve(std::size_t count)
{
    if (m_nodes.capacity() < count)
        m_nodes.reserve(count);
}

QProg &QProg::append_gate(QGate gate)
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::GATE>, std::move(gate));
    mark_changed();
    return *this;
}

QProg &QProg::append_circuit(QCircuit circuit)
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::CIRCUIT>, std::move(circuit));
    mark_changed();
    return *this;
}

QProg &QProg::append_karus(QKarus karus)
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::KARUS>, std::move(karus));
    mark_changed();
    return *this;
}

QProg &QProg::append_measure(QMeasure measure)
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::MEASURE>, std::move(measure));
    mark_changed();
    return *this;
}

QProg &QProg::append_prog(QProg prog)
{
    m_nodes.emplace_back(std::in_place_index<QProgNode::PROG>, std::move(prog));
    mark_changed();
    return *this;
}

// Circuits expand to their gates with marks applied, and nested programs are flattened
// recursively. A dynamic program stays one node unless inline_dynamic is set, and karus and
// measure nodes are copied as they are. cancellation_point is called once for each node visited,
// nested ones included.
void QProg::append_flattened(std::vector<QProgNode> &out, bool inline_dynamic) const
{
    for (const auto &node : m_nodes) {
        cancellation_point(kGateStepWork);
        switch (node.index()) {
        case QProgNode::CIRCUIT:
            for (auto &gate : std::get<QProgNode::CIRCUIT>(node).gate_operations(false))
                out.emplace_back(std::in_place_index<QProgNode::GATE>, std::move(gate));
            break;
        case QProgNode::PROG: {
            const QProg &inner = std::get<QProgNode::PROG>(node);
            if (inner.m_dynamic && !inline_dynamic)
                out.push_back(node);
            else
                inner.append_flattened(out, inline_dynamic);
            break;
        }
        default:
            out.push_back(node);
        }
    }
}

// Keeps dynamic programs as single nodes; flat_operations inlines them instead.
std::vector<QProgNode> QProg::operations() const
{
    std::vector<QProgNode> out;
    out.reserve(m_nodes.size());
    append_flattened(out, false);
    return out;
}

// Moves nodes out instead of copying them. Circuits give up their gates through
// take_gate_operations, while static nested programs are flattened by copy. The program is empty
// afterwards.
std::vector<QProgNode> QProg::take_operations()
{
    std::vector<QProgNode> out;
    out.reserve(m_nodes.size());
    for (auto &node : m_nodes) {
        cancellation_point(kGateStepWork);
        switch (node.index()) {
        case QProgNode::CIRCUIT: {
            std::vector<QGate> gates = std::get<QProgNode::CIRCUIT>(node).take_gate_operations();
            // Grown once per circuit (and still geometrically), not once per doubling of its gates.
            const std::size_t needed = out.size() + gates.size() + static_cast<std::size_t>(&m_nodes.back() - &node);
            if (needed > out.capacity())
                out.reserve(std::max(needed, 2 * out.capacity()));
            for (auto &gate : gates)
                out.emplace_back(std::in_place_index<QProgNode::GATE>, std::move(gate));
            break;
        }
        case QProgNode::PROG: {
            const QProg &inner = std::get<QProgNode::PROG>(node);
            if (inner.m_dynamic)
                out.push_back(std::move(node));
            else
                inner.append_flattened(out, false);
            break;
        }
        default:
            out.push_back(std::move(node));
        }
    }
    m_nodes.clear();
    mark_changed();
    return out;
}

std::vector<QProgNode> QProg::flat_operations() const
{
    std::vector<QProgNode> out;
    out.reserve(m_nodes.size());
    append_flattened(out, true);
    return out;
}

// Recurses into circuits and nested programs and skips karus and measure nodes. A dynamic program
// at any depth throws, because the recursion reaches its own check.
std::vector<QGate> QProg::gate_operations(bool two_qubit_only) const
{
    if (m_dynamic)
        throw std::runtime_error(kDynamicGateOperations);
    std::vector<QGate> gates;
    gates.reserve(m_nodes.size());
    for (const auto &node : m_nodes) {
        switch (node.index()) {
        case QProgNode::GATE: {
            const QGate &gate = std::get<QProgNode::GATE>(node);
            if (!two_qubit_only || gate.all_qubits_num() == 2)
                gates.push_back(gate);
            break;
        }
        case QProgNode::CIRCUIT: {
            auto inner = std::get<QProgNode::CIRCUIT>(node).gate_operations(two_qubit_only);
            gates.insert(gates.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            break;
        }
        case QProgNode::PROG: {
            auto inner = std::get<QProgNode::PROG>(node).gate_operations(two_qubit_only);
            gates.insert(gates.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
            break;
        }
        default:
            break;
        }
    }
    return gates;
}

// Copies only top-level measure nodes; measures inside nested programs are not collected.
std::vector<QProgNode> QProg::measure_operations() const
{
    std::vector<QProgNode> measures;
    for (const auto &node : m_nodes)
        if (node.index() == QProgNode::MEASURE)
            measures.push_back(node);
    return measures;
}

void QProg::update_qubits() const
{
    if (m_register.is_up_to_date())
        return;
    // Starts at the count of nodes already scanned, so while nodes are only appended each node is
    // read once across calls.
    for (std::size_t i = m_register.scanned_nodes(); i < m_nodes.size(); ++i) {
        const auto &node = m_nodes[i];
        Qubits used;
        switch (node.index()) {
        case QProgNode::GATE:
            used = std::get<QProgNode::GATE>(node).all_qubits();
            break;
        case QProgNode::CIRCUIT:
            used = std::get<QProgNode::CIRCUIT>(node).qubits();
            break;
        case QProgNode::KARUS:
            used = std::get<QProgNode::KARUS>(node).get_qubits();
            break;
        case QProgNode::MEASURE:
            used = {std::get<QProgNode::MEASURE>(node).qubit()};
            break;
        case QProgNode::PROG:
            used = std::get<QProgNode::PROG>(node).qubits();
            break;
        }
        for (qsize_t q : used)
            m_register.add_qubit(q);
    }
    m_register.set_up_to_date(true);
    m_register.set_scanned_nodes(m_nodes.size());
}

Qubits QProg::qubits() const
{
    update_qubits();
    return m_register.qubits();
}

qsize_t QProg::qubits_num() const
{
    update_qubits();
    return m_register.qubits_num();
}

// Only gates are kept: measures and karus nodes are dropped, and a dynamic program throws from
// gate_operations.
QCircuit QProg::to_circuit() const
{
    QCircuit circuit;
    for (auto &gate : gate_operations(false))
        circuit.append_gate(std::move(gate));
    return circuit;
}

} // namespace Hexlume
