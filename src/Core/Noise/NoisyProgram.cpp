/*
 * Compiles a program into a NoisyProgram made of flat lists: gates, Pauli draw tables, Kraus nodes
 * and measures. nodes records, in walk order, which list and index each step refers to. The walk
 * matches NoiseCircuit's and uses the same noisy_gate_copy and noisy_measure_copy helpers. The
 * difference is that a Pauli error is stored as pauli_draw's full table plus a node with its own
 * draw number, with no string drawn here.
 */
#include "Core/Noise/NoisyProgram.h"

#include <map>
#include <utility>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QProgProcessor.h"

namespace Hexlume {

namespace {

/// NoiseCircuit's walk, writing lists instead of a program. A Kraus node in the
/// program is refused by the base, as in the copy.
class NoisyProgramCompiler : public QProgProcessor {
public:
    NoisyProgramCompiler(const NoiseModel &model, NoisyProgram &out) : m_model(model), m_out(out) {}

    void process_gate(const QGate &gate) override
    {
        if (gate.gate_type() >= BARRIER_GATE)
            return;
        add(NoisyNode::Kind::gate, m_out.gates.size());
        m_out.gates.push_back(noisy_gate_copy(gate, dagger, controls));

        const Qubits qubits = gate.all_qubits();
        if (!m_model.has_quantum_error(gate.gate_type(), qubits))
            return;
        for (const auto &error : m_model.get_quantum_error(gate.gate_type(), qubits)) {
            if (error.is_pauli()) {
                // The model's errors outlive the walk, so their addresses name them.
                auto [it, added] = m_tables.try_emplace({&error, qubits}, m_out.pauli_errors.size());
                if (added)
                    m_out.pauli_errors.push_back(error.pauli_draw(qubits));
                m_out.nodes.push_back({NoisyNode::Kind::pauli_error, m_out.pauli_draws++, it->second});
            } else {
                add(NoisyNode::Kind::kraus, m_out.krauses.size());
                m_out.krauses.push_back(error.make_karus_node(qubits));
            }
        }
    }

    void process_measure(const QMeasure &measure) override
    {
        add(NoisyNode::Kind::measure, m_out.measures.size());
        m_out.measures.push_back(noisy_measure_copy(measure, m_model));
    }

private:
    void add(NoisyNode::Kind kind, std::size_t index) { m_out.nodes.push_back({kind, index}); }

    const NoiseModel &m_model;
    NoisyProgram &m_out;
    // Maps each (error, qubits) key to its table's index in pauli_errors. It lives only as long as
    // one compile.
    std::map<std::pair<const QuantumError *, Qubits>, std::size_t> m_tables;
};

} // namespace

NoisyProgram compile_noisy_program(const std::vector<QProgNode> &nodes, const NoiseModel &model)
{
    NoisyProgram out;
    NoisyProgramCompiler compiler(model, out);
    // reset_walk comes before process_operations, the same order that make_noisy_prog uses.
    compiler.reset_walk();
    compiler.process_operations(nodes, false);
    return out;
}

NoisyProgram compile_noisy_program(const QProg &prog, const NoiseModel &model)
{
    return compile_noisy_program(prog.operations(), model);
}

} // namespace Hexlume
