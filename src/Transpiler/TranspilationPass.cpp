/*
 * Builds a DAGQCircuit from a QCircuit, with the build flag false.
 */
#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

DAGQCircuit dag_from_circuit(const QCircuit &circuit)
{
    DAGQCircuit dag;
    dag.build_from_circuit(circuit, false);
    return dag;
}

} // namespace Hexlume
