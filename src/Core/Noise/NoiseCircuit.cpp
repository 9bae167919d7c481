#include "Core/Noise/NoiseCircuit.h"

#include <algorithm>

#include "Core/QuantumCircuit/GateType.h"

namespace Hexlume {

QGate noisy_gate_copy(const QGate &gate, bool walk_dagger, const Qubits &walk_controls)
{
    // The copy holds the gate as it acts: the walk's dagger folded into its flag,
    // its own and the inherited controls in one sorted list.
    Qubits all_controls = gate.control_ref();
    all_controls.insert(all_controls.end(), walk_controls.begin(), walk_controls.end());
    std::sort(all_controls.begin(), all_controls.end());
    all_controls.erase(std::unique(all_controls.begin(), all_controls.end()), all_controls.end());
    return (walk_dagger ? gate.dagger() : gate).control(all_controls);
}

QMeasure noisy_measure_copy(const QMeasure &measure, const NoiseModel &model)
{
    QMeasure copy = measure;
    auto it = model.readout_errors.find(static_cast<int>(measure.qubit()));
    if (it == model.readout_errors.end())
        it = model.readout_errors.find(-1);
    if (it != model.readout_errors.end())
        copy.set_readout_matrix(it->second);
    return copy;
}

void NoiseCircuit::process_gate(const QGate &gate)
{
    // Markers carry no unitary and have no place in the copy.
    if (gate.gate_type() >= BARRIER_GATE)
        return;
    output.append_gate(noisy_gate_copy(gate, dagger, controls));

    // The errors belong to the gate itself, so they are looked up and applied on
    // its own qubits, controls first, without the inherited ones.
    const Qubits qubits = gate.all_qubits();
    if (!model.has_quantum_error(gate.gate_type(), qubits))
        return;
    for (const auto &error : model.get_quantum_error(gate.gate_type(), qubits)) {
        if (error.is_pauli())
            output.append_circuit(error.error_circuit(qubits));
        else
            output.append_karus(error.make_karus_node(qubits));
    }
}

void NoiseCircuit::process_measure(const QMeasure &measure)
{
    output.append_measure(noisy_measure_copy(measure, model));
}

NoiseCircuit &get_noise_circuit()
{
    // One per thread: noisy copies made on several threads at once do not meet.
    static thread_local NoiseCircuit circuit;
    return circuit;
}

QProg &make_noisy_prog(const QProg &prog, const NoiseModel &model)
{
    NoiseCircuit &circuit = get_noise_circuit();
    circuit.model = model;
    circuit.output = QProg();
    circuit.reset_walk();
    circuit.process_operations(prog.operations(), false);
    return circuit.output;
}

} // namespace Hexlume
