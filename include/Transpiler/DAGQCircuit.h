#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/DagVertex.h"
#include "Transpiler/TwoQubitBlock.h"

namespace Hexlume {

/// The dependency graph of a program's gates, on which the transpiler passes work.
///
/// The vertex list holds the gates in program order. Edges link each vertex to the
/// nearest earlier vertex on each of its qubits; they are recomputed from the list
/// by `build`, and only `remove_vertex` keeps them current while editing. Measure,
/// BARRIER, ECHO and IDLE vertices take part in the dependency chains like gates.
class DAGQCircuit {
public:
    /// Capacity reserved for the vertex index. Reserved pages are never touched
    /// until used, so many graphs cost little but address space.
    static constexpr std::size_t kIndexReserve = 5'000'000;

    DAGQCircuit();
    /// An independent copy: its own vertices, edges and index; the measurements
    /// recorded by `build_from_prog` are not copied and no layout is marked found.
    DAGQCircuit(const DAGQCircuit &other);
    /// Takes everything over; the other graph is left empty.
    DAGQCircuit(DAGQCircuit &&other) noexcept;
    /// Takes over the other graph's vertices, index and mapping (the other is left
    /// empty); this graph's recorded measurements and layout flag stay.
    DAGQCircuit &operator=(DAGQCircuit &&other);
    DAGQCircuit &operator=(const DAGQCircuit &) = delete;
    ~DAGQCircuit() = default;

    // Filling. None of these builds edges.
    /// Replaces the vertices by the circuit's flattened gates.
    void build_from_circuit(const QCircuit &circuit, bool two_qubit_gates_only);
    /// Replaces the vertices by the program's gates and measurements (as Measure
    /// gates); Kraus nodes are dropped.
    void build_from_prog(const QProg &prog, bool check_control_count);
    /// Appends one vertex per gate and returns their ids.
    std::vector<qsize_t> add_gate_vertices(const std::vector<QGate> &gates);
    /// Appends one vertex.
    DAGQCircuit &append_gate(QGate gate);
    void set_qubit_mapping(const std::unordered_map<int, int> &mapping) { qubit_mapping = mapping; }

    // Editing.
    /// Recomputes every edge from the vertex list.
    void build();
    /// Inserts each entry's gates right after the vertex whose id is the key.
    void insert(const std::map<qsize_t, std::vector<QGate>> &insertions);
    /// Removes the vertex and links each predecessor to each successor it shares a qubit with.
    void remove_vertex(DagVertex *vertex);
    void remove_vertex(qsize_t id);
    /// Removes the vertices without touching any edge: call `build` before edges are used again.
    void remove_vertexs_need_build(const std::vector<qsize_t> &ids);
    /// Removes the last vertex, leaving every other edge list as it is.
    void pop_back();
    /// Renumbers the vertices 0, 1, 2, ... in list order.
    void reindex();
    /// Removes every vertex; the mapping, the layout flag and the recorded measurements stay.
    void clear();

    // Reading.
    std::vector<QGate> gates() const;
    std::vector<qsize_t> successors(qsize_t id) const;
    /// A circuit of the vertex gates, rebuilt only after the list changed.
    const QCircuit &circuit();
    /// A program of the vertex gates; Measure vertices become measure nodes.
    QProg to_prog() const;
    /// Groups of gates on the qubits of one two-qubit seed gate that can be merged
    /// into one operator, in the list order of their seeds.
    std::vector<TwoQubitBlock> collect_2q_blocks() const;
    /// Chains of vertices of the given types, each vertex but the last with exactly one successor.
    std::vector<std::vector<int>> collect_runs(std::set<int> types) const;

    const std::list<DagVertex> &vertices() const { return m_vertices; }
    std::size_t size() const { return m_vertices.size(); }
    bool empty() const { return m_vertices.empty(); }
    bool circuit_stale() const { return m_circuit_stale; }

    /// Gates of the measurements met by `build_from_prog`, in order.
    std::vector<QGate> measure_gates;
    /// Vertex by id; null for removed ids. Ids are dense only after `reindex`.
    std::vector<DagVertex *> vertex_index;
    /// The id the next new vertex gets.
    qsize_t next_vertex_id = 0;
    /// Logical qubit -> physical qubit; empty when no mapping is set.
    std::unordered_map<int, int> qubit_mapping;
    /// Set when a layout search stored the mapping it found.
    bool layout_found = false;

private:
    /// Creates a vertex before `position` with the next id and indexes it.
    DagVertex &emplace_vertex(std::list<DagVertex>::iterator position, QGate gate);
    void erase_vertex(DagVertex *vertex);
    void append_program(const QProg &prog, bool check_control_count);
    void reset_vertices();
    void reserve_index(std::size_t entries);
    static void add_edge(DagVertex *from, DagVertex *to);

    std::list<DagVertex> m_vertices;
    QCircuit m_circuit_cache;
    bool m_circuit_stale = true;
};

/// True when the gates have a qubit in common (controls included); every common
/// qubit is added to `shared`.
bool gates_share_qubit(const QGate &a, const QGate &b, std::set<int> &shared);

} // namespace Hexlume
