#pragma once

#include <list>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QuantumGate/QGate.h"

namespace Hexlume {

class DAGQCircuit;

/// One gate of a dependency graph. The graph's vertex list owns it; the edge
/// lists point at other vertices of the same list.
struct DagVertex {
    DagVertex() = default;
    DagVertex(qsize_t vertex_id, QGate vertex_gate) : id(vertex_id), gate(std::move(vertex_gate)) {}

    qsize_t id = 0;
    QGate gate;
    /// The vertices this one depends on, in the order the edges were added.
    std::vector<DagVertex *> predecessors;
    /// The vertices that depend on this one, in the order the edges were added.
    std::vector<DagVertex *> successors;

private:
    friend class DAGQCircuit;
    /// Where the vertex sits in its graph's list, so that removing it by address
    /// needs no search.
    std::list<DagVertex>::iterator m_position;
};

/// BARRIER, Measure, ECHO and IDLE: they order the gates around them but are
/// never merged with them.
inline bool is_barrier_like(const QGate &gate) { return gate.gate_type() >= BARRIER_GATE; }

/// P0, P1, P00 and P11: not unitary, so never synthesised or expanded as if they were.
inline bool is_projector(int type)
{
    return type == P0_GATE || type == P1_GATE || type == P00_GATE || type == P11_GATE;
}

} // namespace Hexlume
