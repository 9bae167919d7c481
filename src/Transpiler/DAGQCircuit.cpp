/*
 * Holds a circuit as a dependency graph of gate vertices and keeps it in step with programs and
 * circuits. Vertices live in a std::list in program order, and each knows its own list position.
 * vertex_index maps an id to its vertex, with null for removed ids, and next_vertex_id only grows
 * until reindex or a reset. Loading (build_from_circuit, build_from_prog, append_program,
 * append_gate, insert) adds vertices without edges. build() then derives every edge from list
 * order, linking each vertex to the latest earlier vertex on each of its qubits, and circuit()
 * rebuilds a cached QCircuit once a change has marked it stale.
 */
#include "Transpiler/DAGQCircuit.h"

#include <algorithm>
#include <stdexcept>
#include <new>
#include <variant>

#include "Core/Utilities/BackgroundRelease.h"
#include "Core/Utilities/Cancellation.h"

namespace Hexlume {

namespace {

void erase_pointer(std::vector<DagVertex *> &list, const DagVertex *vertex)
{
    list.erase(std::remove(list.begin(), list.end(), vertex), list.end());
}

bool contains(const std::vector<DagVertex *> &list, const DagVertex *vertex)
{
    return std::find(list.begin(), list.end(), vertex) != list.end();
}

} // namespace

// Reserves index room up front so that early appends do not regrow the index.
DAGQCircuit::DAGQCircuit() { reserve_index(kIndexReserve); }

DAGQCircuit::DAGQCircuit(const DAGQCircuit &other)
    : next_vertex_id(other.next_vertex_id),
      qubit_mapping(other.qubit_mapping),
      m_circuit_cache(other.m_circuit_cache),
      m_circuit_stale(other.m_circuit_stale)
{
    reserve_index(std::max<std::size_t>(kIndexReserve, next_vertex_id));
    // Ids with no vertex stay null, so the copy keeps the source's gaps and its next_vertex_id
    // still matches the index.
    vertex_index.assign(next_vertex_id, nullptr);
    // Vertices are copied first with their ids kept; edges wait for a second pass because a
    // neighbour may come later in the list and have no copy yet.
    for (const DagVertex &vertex : other.m_vertices) {
        auto it = m_vertices.emplace(m_vertices.end(), vertex.id, vertex.gate);
        it->m_position = it;
        if (vertex.id >= vertex_index.size())
            vertex_index.resize(vertex.id + 1, nullptr);
        vertex_index[vertex.id] = &*it;
    }
    // Edges never point at removed vertices, so every neighbour's id names a copied vertex.
    auto copy = m_vertices.begin();
    // Both lists have the same order, so the copy iterator walks in step with the source, and each
    // neighbour pointer is translated through the new index by its id.
    for (const DagVertex &vertex : other.m_vertices) {
        copy->predecessors.reserve(vertex.predecessors.size());
        for (const DagVertex *p : vertex.predecessors)
            copy->predecessors.push_back(vertex_index[p->id]);
        copy->successors.reserve(vertex.successors.size());
        for (const DagVertex *s : vertex.successors)
            copy->successors.push_back(vertex_index[s->id]);
        ++copy;
    }
}

DAGQCircuit::DAGQCircuit(DAGQCircuit &&other) noexcept
    : measure_gates(std::move(other.measure_gates)),
      vertex_index(std::move(other.vertex_index)),
      next_vertex_id(other.next_vertex_id),
      qubit_mapping(std::move(other.qubit_mapping)),
      layout_found(other.layout_found),
      m_vertices(std::move(other.m_vertices)),
      m_circuit_cache(std::move(other.m_circuit_cache)),
      m_circuit_stale(other.m_circuit_stale)
{
    // The source is left as an empty graph with a stale cache, so a later circuit() on it rebuilds
    // an empty circuit instead of returning the moved-out cache.
    other.m_vertices.clear();
    other.vertex_index.clear();
    other.qubit_mapping.clear();
    other.next_vertex_id = 0;
    other.m_circuit_stale = true;
}

DAGQCircuit &DAGQCircuit::operator=(DAGQCircuit &&other)
{
    if (this == &other)
        return *this;
    // std::list keeps its nodes when moved, so edges and index entries stay valid.
    m_vertices = std::move(other.m_vertices);
    vertex_index = std::move(other.vertex_index);
    qubit_mapping = std::move(other.qubit_mapping);
    other.m_vertices.clear();
    other.vertex_index.clear();
    other.qubit_mapping.clear();
    next_vertex_id = other.next_vertex_id;
    m_circuit_cache = other.m_circuit_cache;
    m_circuit_stale = other.m_circuit_stale;
    return *this;
}

void DAGQCircuit::reserve_index(std::size_t entries)
{
    if (vertex_index.capacity() >= entries)
        return;
    // Room ahead of need only: under an address-space limit it may not be
    // there, and the index then grows as vertices come.
    try {
        vertex_index.reserve(entries);
    } catch (const std::bad_alloc &) {
    }
}

// Inserts the gate before position with the next id and no edges, and returns the new vertex.
DagVertex &DAGQCircuit::emplace_vertex(std::list<DagVertex>::iterator position, QGate gate)
{
    auto it = m_vertices.emplace(position, next_vertex_id, std::move(gate));
    it->m_position = it;
    // Pads or trims the index to exactly next_vertex_id entries so that the push_back lands in the
    // slot equal to the new id, keeping vertex_index[id] pointing at its own vertex.
    if (vertex_index.size() != next_vertex_id)
        vertex_index.resize(next_vertex_id, nullptr);
    vertex_index.push_back(&*it);
    ++next_vertex_id;
    return *it;
}

void DAGQCircuit::erase_vertex(DagVertex *vertex)
{
    // Neighbours forget the vertex, so that no edge ever points at freed memory
    // (the graph may be copied before its edges are rebuilt).
    for (DagVertex *p : vertex->predecessors)
        if (p != vertex)
            erase_pointer(p->successors, vertex);
    // A self-edge is skipped in both loops because the vertex's own lists go away with it.
    for (DagVertex *s : vertex->successors)
        if (s != vertex)
            erase_pointer(s->predecessors, vertex);
    // The slot is cleared only if it still names this vertex; next_vertex_id is unchanged, so the
    // id is not handed out again.
    if (vertex->id < vertex_index.size() && vertex_index[vertex->id] == vertex)
        vertex_index[vertex->id] = nullptr;
    m_vertices.erase(vertex->m_position);
}

// Ids restart at zero; measure_gates and the qubit mapping are left as they are.
void DAGQCircuit::reset_vertices()
{
    vertex_index.clear();
    m_vertices.clear();
    m_circuit_stale = true;
    next_vertex_id = 0;
}

void DAGQCircuit::build_from_circuit(const QCircuit &circuit, bool two_qubit_gates_only)
{
    reset_vertices();
    reserve_index(kIndexReserve);
    add_gate_vertices(circuit.gate_operations(two_qubit_gates_only));
}

void DAGQCircuit::build_from_prog(const QProg &prog, bool check_control_count)
{
    reset_vertices();
    append_program(prog, check_control_count);
}

void DAGQCircuit::append_program(const QProg &prog, bool check_control_count)
{
    // The program's flattened order (circuits expanded, every nested program
    // inlined), walked in place rather than copied first: large programs pass here.
    reserve_index(next_vertex_id + prog.nodes().size());
    // The reserve counts top-level nodes only; circuits and nested programs that expand further
    // let the index grow as vertices come.
    for (const QProgNode &node : prog.nodes()) {
        cancellation_point(kGateStepWork);
        // A variant left empty by a failed assignment is reported rather than skipped.
        if (node.valueless_by_exception())
            throw std::bad_variant_access();
        switch (node.index()) {
        // With check_control_count set, a gate with six or more controls is refused; vertices
        // added before the throw stay in the graph.
        case QProgNode::GATE: {
            const QGate &gate = std::get<QProgNode::GATE>(node);
            if (check_control_count && gate.control_ref().size() >= 6)
                throw std::runtime_error("Your circuit contains control gates with more than 5 qubits.");
            emplace_vertex(m_vertices.end(), gate);
            break;
        }
        case QProgNode::CIRCUIT:
            for (QGate &gate : std::get<QProgNode::CIRCUIT>(node).gate_operations(false)) {
                if (check_control_count && gate.control_ref().size() >= 6)
                    throw std::runtime_error("Your circuit contains control gates with more than 5 qubits.");
                emplace_vertex(m_vertices.end(), std::move(gate));
            }
            break;
        case QProgNode::MEASURE: {
            const QMeasure &measure = std::get<QProgNode::MEASURE>(node);
            // A measurement becomes a MEASURE_GATE whose only parameter is the classical bit
            // index, the form to_prog reads back; a copy is also kept in measure_gates.
            QGate gate(MEASURE_GATE, {measure.qubit()}, {static_cast<double>(measure.cbit().index)});
            measure_gates.push_back(gate);
            emplace_vertex(m_vertices.end(), std::move(gate));
            break;
        }
        // A nested program recurses, so its gates land at this point of the flattened order.
        case QProgNode::PROG: append_program(std::get<QProgNode::PROG>(node), check_control_count); break;
        default: // Kraus channels have no place in the graph
            break;
        }
    }
}

// Returns the new ids in input order; they are consecutive, starting at the old next_vertex_id.
std::vector<qsize_t> DAGQCircuit::add_gate_vertices(const std::vector<QGate> &gates)
{
    reserve_index(next_vertex_id + gates.size());
    std::vector<qsize_t> ids;
    ids.reserve(gates.size());
    for (const QGate &gate : gates)
        ids.push_back(emplace_vertex(m_vertices.end(), gate).id);
    return ids;
}

DAGQCircuit &DAGQCircuit::append_gate(QGate gate)
{
    emplace_vertex(m_vertices.end(), std::move(gate));
    return *this;
}

void DAGQCircuit::add_edge(DagVertex *from, DagVertex *to)
{
    // Most vertices have one or two edges each way: one allocation, not two.
    if (from->successors.capacity() == 0)
        from->successors.reserve(2);
    if (to->predecessors.capacity() == 0)
        to->predecessors.reserve(2);
    from->successors.push_back(to);
    to->predecessors.push_back(from);
}

void DAGQCircuit::build()
{
    // Edges are rebuilt from scratch, so edges left behind by earlier inserts or removals are
    // dropped first.
    for (DagVertex &vertex : m_vertices) {
        cancellation_point(kGateStepWork);
        vertex.predecessors.clear();
        vertex.successors.clear();
    }
    // last[q]: the latest vertex so far on qubit q.
    std::vector<DagVertex *> last(100, nullptr);
    // contains stops a second edge to the same predecessor. For CNOT(0,1) followed by CZ(0,1),
    // qubit 0 adds the edge and qubit 1 finds it already there; a one-qubit gate, where a equals
    // b, is linked once in the same way.
    auto link = [&last](DagVertex &vertex, qsize_t q) {
        if (q >= last.size())
            last.resize(q + 1, nullptr);
        DagVertex *previous = last[q];
        if (previous && !contains(vertex.predecessors, previous))
            add_edge(previous, &vertex);
    };
    for (DagVertex &vertex : m_vertices) {
        cancellation_point(kGateStepWork);
        const QGate &gate = vertex.gate;
        const Qubits &targets = gate.target_ref();
        const Qubits &controls = gate.control_ref();
        if (is_barrier_like(gate)) {
            // A measurement or barrier waits for every qubit it names and holds
            // back everything after it on them.
            for (qsize_t q : targets)
                link(vertex, q);
            for (qsize_t q : controls)
                link(vertex, q);
            for (qsize_t q : targets)
                last[q] = &vertex;
            for (qsize_t q : controls)
                last[q] = &vertex;
            continue;
        }
        const qsize_t count = gate.all_qubits_num();
        // Every gate that is not barrier-like must touch one or two qubits; a wider gate stops the
        // build part way, with edges only up to it.
        if (count != 1 && count != 2)
            throw std::runtime_error("DAGQCircuit::build:  Only supports single and double gate");
        // The first target, then the first control or else the second target.
        qsize_t a, b;
        // With no targets, both qubits come from the controls; for a one-qubit gate, b equals a.
        if (targets.empty()) {
            a = controls.front();
            b = controls.back();
        } else {
            a = targets.front();
            b = count == 1 ? a : controls.empty() ? targets[1] : controls.front();
        }
        link(vertex, a);
        link(vertex, b);
        // last is updated only after both links, so a gate never links to itself.
        last[a] = &vertex;
        last[b] = &vertex;
    }
}

// Puts each list of gates right after the vertex whose id is the key, in key order, and marks the
// cache stale. The new vertices get fresh ids and no edges.
void DAGQCircuit::insert(const std::map<qsize_t, std::vector<QGate>> &insertions)
{
    auto entry = insertions.begin();
    if (entry != insertions.end() && m_vertices.empty())
        throw std::runtime_error("DAGQCircuit::insert: index out of range");
    auto it = m_vertices.begin();
    bool progress = false;
    while (entry != insertions.end()) {
        // With list ids in the order 0, 2, 1 and keys {1, 2}, the first pass skips 2, inserts
        // after 1 and reaches the end; progress allows a second pass, which finds 2. A pass that
        // matches nothing throws.
        if (it == m_vertices.end()) {
            // The keys are ascending but ids need not follow the list order: walk again.
            if (!progress)
                throw std::runtime_error("DAGQCircuit::insert: index out of range");
            progress = false;
            it = m_vertices.begin();
            continue;
        }
        if (it->id != entry->first) {
            ++it;
            continue;
        }
        cancellation_point(kGateStepWork * (entry->second.size() + 1));
        auto next = std::next(it);
        for (const QGate &gate : entry->second)
            emplace_vertex(next, gate);
        ++entry;
        progress = true;
        // Resuming from next means the gates just inserted are not scanned against the remaining
        // keys in this pass.
        it = next;
    }
    m_circuit_stale = true;
}

// Bridges the gap before erasing: each predecessor gets an edge to each successor it shares a
// qubit with, unless one already exists, so the order across the removed gate is kept. Sorting by
// id makes the new edges' order independent of the old edge order.
void DAGQCircuit::remove_vertex(DagVertex *vertex)
{
    auto by_id = [](const DagVertex *a, const DagVertex *b) { return a->id < b->id; };
    std::vector<DagVertex *> predecessors = vertex->predecessors;
    std::vector<DagVertex *> successors = vertex->successors;
    std::sort(predecessors.begin(), predecessors.end(), by_id);
    std::sort(successors.begin(), successors.end(), by_id);
    std::set<int> shared;
    for (DagVertex *p : predecessors)
        for (DagVertex *s : successors)
            if (gates_share_qubit(p->gate, s->gate, shared) && !contains(p->successors, s))
                add_edge(p, s);
    erase_vertex(vertex);
    m_circuit_stale = true;
}

void DAGQCircuit::remove_vertex(qsize_t id)
{
    // An id that was never issued or has already been removed throws.
    if (id >= vertex_index.size() || vertex_index[id] == nullptr)
        throw std::runtime_error("DAGQCircuit::remove_vertex: vertex not found.");
    remove_vertex(vertex_index[id]);
}

void DAGQCircuit::remove_vertexs_need_build(const std::vector<qsize_t> &ids)
{
    std::set<qsize_t> unique;
    // Every id is checked before any vertex is erased, so a bad id leaves the graph unchanged; the
    // set drops duplicates, so no vertex is erased twice.
    for (qsize_t id : ids) {
        cancellation_point(kGateStepWork);
        if (id >= next_vertex_id || id >= vertex_index.size() || vertex_index[id] == nullptr)
            throw std::runtime_error("DAGQCircuit::remove_vertexs_need_build: vertex not found.");
        unique.insert(unique.end(), id);
    }
    // Neighbours only forget each vertex and no bridging edges are added, unlike remove_vertex, so
    // the edges stay incomplete until build() runs.
    for (qsize_t id : unique) {
        cancellation_point(kGateStepWork);
        erase_vertex(vertex_index[id]);
    }
    m_circuit_stale = true;
}

void DAGQCircuit::pop_back()
{
    // Does nothing on an empty graph; the last vertex goes without any bridging of its neighbours.
    if (!m_vertices.empty())
        erase_vertex(&m_vertices.back());
}

void DAGQCircuit::reindex()
{
    // Renumbers the vertices 0 to n-1 in list order over a dense index, so ids held from before no
    // longer name the same vertex.
    vertex_index.clear();
    reserve_index(m_vertices.size());
    qsize_t id = 0;
    for (DagVertex &vertex : m_vertices) {
        vertex.id = id++;
        vertex_index.push_back(&vertex);
    }
    next_vertex_id = id;
}

void DAGQCircuit::clear() { reset_vertices(); }

std::vector<QGate> DAGQCircuit::gates() const
{
    std::vector<QGate> result;
    result.reserve(m_vertices.size());
    for (const DagVertex &vertex : m_vertices) {
        cancellation_point(kGateStepWork);
        result.push_back(vertex.gate);
    }
    return result;
}

std::vector<qsize_t> DAGQCircuit::successors(qsize_t id) const
{
    if (id >= vertex_index.size() || vertex_index[id] == nullptr)
        throw std::runtime_error("DAGQCircuit::successors: vertex not found.");
    std::vector<qsize_t> result;
    // Ids come in the vertex's edge order.
    for (const DagVertex *s : vertex_index[id]->successors)
        result.push_back(s->id);
    return result;
}

const QCircuit &DAGQCircuit::circuit()
{
    // The circuit is rebuilt only when stale; the returned reference holds until the next rebuild.
    if (m_circuit_stale) {
        m_circuit_cache = QCircuit();
        for (const DagVertex &vertex : m_vertices) {
            cancellation_point(kGateStepWork);
            m_circuit_cache.append_gate(vertex.gate);
        }
        m_circuit_stale = false;
    }
    return m_circuit_cache;
}

QProg DAGQCircuit::to_prog() const
{
    QProg prog;
    // Room for every node at once: growing would copy them all, with no safe point.
    prog.reserve(m_vertices.size());
    try {
        for (const DagVertex &vertex : m_vertices) {
            cancellation_point(kGateStepWork);
            const QGate &gate = vertex.gate;
            if (gate.gate_type() != MEASURE_GATE) {
                prog.append_gate(gate);
                continue;
            }
            // The cbit index is the first parameter; a missing or negative one becomes 0.
            const double bit = gate.parameter_ref().empty() ? 0.0 : gate.parameter_ref().front();
            prog.append_measure(QMeasure(gate.target_ref().at(0), static_cast<std::uint64_t>(std::max(bit, 0.0))));
        }
    } catch (const OperationCancelled &) {
        // A stopped copy does not wait for its partly built program to be freed.
        release_in_background(prog);
        throw;
    }
    return prog;
}

// Adds each common qubit to shared, which is not cleared first, and returns whether there was any.
bool gates_share_qubit(const QGate &a, const QGate &b, std::set<int> &shared)
{
    bool share = false;
    const Qubits qubits_a = a.all_qubits();
    const Qubits qubits_b = b.all_qubits();
    for (qsize_t q : qubits_a)
        if (std::find(qubits_b.begin(), qubits_b.end(), q) != qubits_b.end()) {
            shared.insert(static_cast<int>(q));
            share = true;
        }
    return share;
}

} // namespace Hexlume
