/*
 * Builds a DAG from a circuit through dag_from_circuit; run leaves an existing DAG untouched.
 */
#include "Transpiler/SchedulingPass.h"

namespace Hexlume {

DAGQCircuit SchedulingPass::operate(const QCircuit &circuit, const TranspilationParameter &) const
{
    return dag_from_circuit(circuit);
}

void SchedulingPass::run(DAGQCircuit &, const TranspilationParameter &) const {}

} // namespace Hexlume
