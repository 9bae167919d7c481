#include "Core/QuantumCircuit/QProgProcessor.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

// The error lines name the sites the library has always reported, whatever
// compiler built it.
constexpr ErrorSite kKarusSite{"src/Core/QuantumCircuit/QProgProcessor", 26,
                               "Hexlume::QProgProcessor::process_karus"};
constexpr ErrorSite kInvalidNodeSite{"include/Core/QuantumCircuit/QProgProcessor", 48,
                                     "Hexlume::QProgProcessor::pre_process_operations::<lambda_1>::operator()"};

/// Puts back `dagger` and the length of `controls` when a circuit's walk ends,
/// also by an exception, so a failed run leaves nothing behind for the next one.
class WalkScope {
public:
    explicit WalkScope(QProgProcessor &processor)
        : m_processor(processor), m_dagger(processor.dagger), m_controls(processor.controls.size())
    {
    }
    ~WalkScope()
    {
        m_processor.dagger = m_dagger;
        if (m_processor.controls.size() > m_controls)
            m_processor.controls.resize(m_controls);
    }
    WalkScope(const WalkScope &) = delete;
    WalkScope &operator=(const WalkScope &) = delete;

private:
    QProgProcessor &m_processor;
    bool m_dagger;
    std::size_t m_controls;
};

/// The control mark covering `position`: the first whose operation count lies
/// beyond it (counts strictly increase). Null past the last mark.
const ControlMark *control_mark_at(const std::vector<ControlMark> &marks, std::size_t position)
{
    auto it = std::upper_bound(marks.begin(), marks.end(), position,
                               [](std::size_t pos, const ControlMark &mark) { return pos < mark.operation_count; });
    return it == marks.end() ? nullptr : &*it;
}

/// Keeps `controls` = the inherited ones followed by the qubits of the control
/// mark covering the current operation, rewriting the tail only when the mark
/// changes.
class MarkControls {
public:
    MarkControls(Qubits &controls, const std::vector<ControlMark> &marks)
        : m_controls(controls), m_marks(marks), m_base(controls.size())
    {
    }

    void enter(std::size_t position)
    {
        const ControlMark *mark = control_mark_at(m_marks, position);
        if (mark == m_current)
            return;
        m_controls.resize(m_base);
        if (mark)
            m_controls.insert(m_controls.end(), mark->qubits.begin(), mark->qubits.end());
        m_current = mark;
    }

private:
    Qubits &m_controls;
    const std::vector<ControlMark> &m_marks;
    std::size_t m_base;
    const ControlMark *m_current = nullptr;
};

/// Calls visit(position, marked) for every operation position of a circuit of
/// `count` operations, `marked` being the dagger flag of the mark covering it
/// (false past the marks). Ascending, or descending when `backward`.
template <class Visit>
void for_each_marked_position(const std::vector<DaggerMark> &marks, std::size_t count, bool backward, Visit &&visit)
{
    if (!backward) {
        std::size_t start = 0;
        for (const auto &mark : marks) {
            if (start >= count)
                break;
            const std::size_t end = std::min<std::size_t>(count, start + mark.length);
            for (std::size_t pos = start; pos < end; ++pos)
                visit(pos, mark.dagger);
            start = end;
        }
        for (std::size_t pos = start; pos < count; ++pos)
            visit(pos, false);
        return;
    }

    std::size_t covered = 0;
    for (const auto &mark : marks)
        covered += mark.length;
    for (std::size_t pos = count; pos > covered; --pos)
        visit(pos - 1, false);
    std::size_t end = covered;
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        const std::size_t start = end - it->length;
        for (std::size_t pos = std::min(end, count); pos > start; --pos)
            visit(pos - 1, it->dagger);
        end = start;
    }
}

} // namespace

void QProgProcessor::process_karus(const QKarus &)
{
    throw_logged(kKarusSite, "must be implemented by subclass.");
}

void QProgProcessor::process_prog(const QProg &prog)
{
    if (prog.is_dynamic())
        return;
    process_operations(prog.operations(), false);
}

void QProgProcessor::process_circuit(const QCircuit &circuit)
{
    WalkScope scope(*this);
    const bool inherited = dagger;
    const auto &operations = circuit.operations();
    MarkControls marked_controls(controls, circuit.control_marks());

    // Stored order is execution order (toggle_dagger reverses the operations
    // itself), so only a dagger inherited from outside reverses the walk.
    for_each_marked_position(circuit.dagger_marks(), operations.size(), inherited,
                             [&](std::size_t pos, bool marked) {
                                 marked_controls.enter(pos);
                                 dagger = inherited != marked;
                                 const auto &node = operations[pos];
                                 if (node.index() == 0)
                                     process_gate(std::get<0>(node));
                                 else
                                     process_circuit(std::get<1>(node));
                             });
}

void QProgProcessor::process_operations(const std::vector<QProgNode> &nodes, bool backward)
{
    auto visit = [this](const QProgNode &node) {
        switch (node.index()) {
        case QProgNode::GATE:
            process_gate(std::get<QProgNode::GATE>(node));
            break;
        case QProgNode::CIRCUIT:
            process_circuit(std::get<QProgNode::CIRCUIT>(node));
            break;
        case QProgNode::KARUS:
            process_karus(std::get<QProgNode::KARUS>(node));
            break;
        case QProgNode::MEASURE:
            process_measure(std::get<QProgNode::MEASURE>(node));
            break;
        case QProgNode::PROG:
            // Always forward; a dynamic program chooses no branch and runs nothing.
            process_prog(std::get<QProgNode::PROG>(node));
            break;
        default:
            throw std::bad_variant_access();
        }
    };
    if (backward)
        std::for_each(nodes.rbegin(), nodes.rend(), visit);
    else
        std::for_each(nodes.begin(), nodes.end(), visit);
}

void QProgProcessor::pre_process_operations(const std::vector<QProgNode> &nodes)
{
    auto refuse = [] { throw_logged(kInvalidNodeSite, "invalid node."); };
    for (const auto &node : nodes) {
        if (!sample_at_end)
            return;
        switch (node.index()) {
        case QProgNode::GATE:
            pre_process_gate(std::get<QProgNode::GATE>(node));
            break;
        case QProgNode::CIRCUIT:
            pre_process_circuit(std::get<QProgNode::CIRCUIT>(node));
            break;
        case QProgNode::KARUS:
            refuse();
            break;
        case QProgNode::MEASURE:
            record_measure(std::get<QProgNode::MEASURE>(node));
            break;
        case QProgNode::PROG:
            if (!std::get<QProgNode::PROG>(node).is_dynamic())
                pre_process_operations(std::get<QProgNode::PROG>(node).operations());
            break;
        default:
            throw std::bad_variant_access();
        }
    }
}

void QProgProcessor::pre_process_circuit(const QCircuit &circuit)
{
    // A circuit holds no measurement, so only which qubits its operations touch
    // matters here, not their order or dagger state. The controls follow the
    // marks range by range, as in the walk.
    WalkScope scope(*this);
    const auto &operations = circuit.operations();
    MarkControls marked_controls(controls, circuit.control_marks());
    for (std::size_t pos = 0; pos < operations.size() && sample_at_end; ++pos) {
        marked_controls.enter(pos);
        const auto &node = operations[pos];
        if (node.index() == 0)
            pre_process_gate(std::get<0>(node));
        else
            pre_process_circuit(std::get<1>(node));
    }
}

bool QProgProcessor::is_measured(const Qubits &qubits) const
{
    return std::any_of(qubits.begin(), qubits.end(),
                       [this](qsize_t q) { return all_measured_qubits.count(q) != 0; });
}

void QProgProcessor::pre_process_gate(const QGate &gate)
{
    if (all_measured_qubits.empty())
        return;
    if (is_measured(gate.control_ref()) || is_measured(controls) || is_measured(gate.target_ref()))
        sample_at_end = false;
}

void QProgProcessor::record_measure(const QMeasure &measure)
{
    const qsize_t qubit = measure.qubit();
    const qsize_t cbit = measure.cbit().index;
    all_measured_qubits.insert(qubit);
    auto it = std::find(measure_cbits.begin(), measure_cbits.end(), cbit);
    if (it != measure_cbits.end())
        measure_qubits[static_cast<std::size_t>(it - measure_cbits.begin())] = qubit;
    else {
        measure_qubits.push_back(qubit);
        measure_cbits.push_back(cbit);
    }
}

void QProgProcessor::reset_walk()
{
    dagger = false;
    sample_at_end = true;
    controls.clear();
    measure_qubits.clear();
    measure_cbits.clear();
    all_measured_qubits.clear();
}

} // namespace Hexlume
