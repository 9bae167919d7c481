#pragma once

#include <string>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Transpiler/DAGQCircuit.h"
#include "Transpiler/TranspilationParameter.h"

namespace Hexlume {

/// One transformation of the transpiler: rewrites a dependency graph in place.
/// Pass objects are shared, so `run` changes nothing in the pass itself.
class TranspilationPass {
public:
    TranspilationPass(std::string name, int flag) : m_name(std::move(name)), m_flag(flag) {}
    virtual ~TranspilationPass() = default;

    /// Transforms a circuit and returns its graph.
    virtual DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const = 0;
    /// Rewrites the graph in place; the operation the driver calls.
    virtual void run(DAGQCircuit &dag, const TranspilationParameter &param) const = 0;

    /// The pass's stage name.
    const std::string &name() const { return m_name; }
    int flag() const { return m_flag; }

private:
    std::string m_name;
    int m_flag;
};

/// The circuit's gates as a graph: vertices 0, 1, 2, ... in circuit order, no edges yet.
DAGQCircuit dag_from_circuit(const QCircuit &circuit);

} // namespace Hexlume
