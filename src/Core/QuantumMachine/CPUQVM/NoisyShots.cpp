#include "Core/QuantumMachine/CPUQVM/NoisyShots.h"

#include <algorithm>
#include <complex>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoisyProgram.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/MemoryBudget.h"
#include "GateRuns.h"

namespace Hexlume {

namespace {

using Machine = CPUQVM<double>;

constexpr std::uint64_t kNodeSafePointWork = std::uint64_t{1} << 12;
// What the states a run keeps for its shots may take (see ShotPlan::prepare_trunk).
constexpr std::uint64_t kTrunkBytes = std::uint64_t{16} << 20;

struct PauliStep {
    DiscreteDrawTable table;
    std::vector<std::vector<ResolvedGate>> gates; // per string
};

struct Step {
    NoisyNode::Kind kind;
    std::size_t index;
};

/// The compiled program with every gate resolved for the processor state.
class ShotPlan {
public:
    explicit ShotPlan(const NoisyProgram &program) : m_program(program)
    {
        // Resolved now, so a gate the walk would refuse is refused before the first shot.
        m_gates.reserve(program.gates.size());
        for (const QGate &gate : program.gates)
            m_gates.push_back(Machine::resolve_gate(gate, false, {}));
        m_paulis.reserve(program.pauli_errors.size());
        for (const PauliErrorDraw &error : program.pauli_errors) {
            PauliStep step{DiscreteDrawTable(error.weights), {}};
            for (const auto &string : error.gates) {
                auto &resolved = step.gates.emplace_back();
                for (const QGate &gate : string)
                    resolved.push_back(Machine::resolve_gate(gate, false, {}));
            }
            m_paulis.push_back(std::move(step));
        }
        for (const QKarus &karus : program.krauses)
            Machine::check_karus(karus.get_qubits(), karus.get_matrices());
    }

    /// Walks, once, the leading nodes whose effect is fixed while no error acts:
    /// gates and Pauli errors up to the first Kraus node or measurement, which
    /// read the state. Every shot starts from the same initial state (the one
    /// `machine` holds now) and applies the same kernels to it, so the states
    /// kept here are bit for bit those a shot reaches; a shot whose Pauli draws
    /// there are all identities starts from the last of them, and one with an
    /// error from the state before that error. Skipped when the states would
    /// take more than kTrunkBytes or than the memory available.
    void prepare_trunk(Machine &machine)
    {
        const auto &nodes = m_program.nodes;
        std::size_t end = 0, errors = 0;
        for (; end < nodes.size(); ++end) {
            const NoisyNode::Kind kind = nodes[end].kind;
            if (kind == NoisyNode::Kind::kraus || kind == NoisyNode::Kind::measure)
                break;
            errors += kind == NoisyNode::Kind::pauli_error ? 1 : 0;
        }
        const std::uint64_t bytes = sizeof(std::complex<double>) * machine.state.amplitudes.size();
        if (end == 0 || bytes > kTrunkBytes / (errors + 1) || bytes * (errors + 1) > available_memory())
            return;
        m_before_error.reserve(errors);
        for (std::size_t i = 0; i < end; ++i) {
            if (nodes[i].kind == NoisyNode::Kind::gate)
                machine.apply_gate(m_gates[nodes[i].index]);
            else
                m_before_error.push_back(machine.state.amplitudes);
        }
        m_trunk_state = machine.state.amplitudes;
        m_trunk_end = end;
    }

    /// One shot on the state `machine` holds, which must be the state it held
    /// when prepare_trunk ran. `draws` is scratch space.
    void run_shot(Machine &machine, std::vector<double> &draws) const
    {
        const auto &nodes = m_program.nodes;
        // Every Pauli error draws once per shot whatever the state, so the
        // shot's draws are taken at once, in program order, as the noisy copy
        // of the shot took them.
        draws.resize(m_program.pauli_draws);
        canonical_draws(pauli_error_engine(), draws.data(), draws.size());
        std::size_t i = 0;
        if (m_trunk_end > 0) {
            const std::vector<ResolvedGate> *error = nullptr;
            for (; i < m_trunk_end && !error; ++i) {
                if (nodes[i].kind != NoisyNode::Kind::pauli_error)
                    continue;
                const PauliStep &step = m_paulis[nodes[i].table];
                const auto &gates = step.gates[step.table.pick(draws[nodes[i].index])];
                if (!gates.empty()) {
                    // The trunk's Pauli errors come first in the list: index = position.
                    machine.state.amplitudes = m_before_error[nodes[i].index];
                    error = &gates;
                }
            }
            if (error) {
                for (const ResolvedGate &gate : *error)
                    machine.apply_gate(gate);
            } else {
                machine.state.amplitudes = m_trunk_state;
            }
        }

        const std::uint64_t work = std::uint64_t{1} << std::min<std::uint64_t>(machine.state.qubits_num, 40);
        // A shot of a small state is over in microseconds: the safe point between
        // shots serves it, and large states pass one between nodes.
        const bool safe_points = work >= kNodeSafePointWork;
        for (; i < nodes.size(); ++i) {
            const NoisyNode &node = nodes[i];
            if (safe_points)
                cancellation_point(work);
            switch (node.kind) {
            case NoisyNode::Kind::gate:
                machine.apply_gate(m_gates[node.index]);
                break;
            case NoisyNode::Kind::pauli_error: {
                const PauliStep &step = m_paulis[node.table];
                for (const ResolvedGate &gate : step.gates[step.table.pick(draws[node.index])])
                    machine.apply_gate(gate);
                break;
            }
            case NoisyNode::Kind::kraus: {
                const QKarus &karus = m_program.krauses[node.index];
                machine.apply_karus(karus.get_qubits(), karus.get_matrices());
                break;
            }
            case NoisyNode::Kind::measure:
                machine.process_measure(m_program.measures[node.index]);
                break;
            }
        }
    }

private:
    const NoisyProgram &m_program;
    std::vector<ResolvedGate> m_gates;
    std::vector<PauliStep> m_paulis;
    std::size_t m_trunk_end = 0;
    std::vector<std::vector<std::complex<double>>> m_before_error;
    std::vector<std::complex<double>> m_trunk_state;
};

/// The shots of a program without errors whose measurements all come at the end.
void sample_with_readout(Machine &machine, const QProg &prog, const std::vector<QProgNode> &nodes,
                         const NoisyProgram &program, std::uint64_t qubits_num, std::uint64_t shots)
{
    // The readout of each classical bit is that of the last measurement into it.
    std::map<std::uint64_t, const ReadoutMatrix *> readout_of_cbit;
    for (const QMeasure &measure : program.measures)
        readout_of_cbit[measure.cbit().index] = &measure.readout_matrix();

    // Simulated as a run without noise simulates it.
    auto &state = machine.state;
    state.qubits_num = qubits_num;
    state.init_state();
    {
        // Every measurement waits for the end: only gates reach the state.
        GateRunScope runs(machine);
        if (program_needs_preparation(prog)) {
            const QProg prepared = prepare_large_program(prog);
            machine.measure_qubits.clear();
            machine.measure_cbits.clear();
            machine.process_operations(prepared.operations(), false);
        } else {
            machine.process_operations(nodes, false);
        }
        runs.finish();
    }

    const std::vector<std::uint64_t> qubits = machine.measure_qubits, cbits = machine.measure_cbits;
    const std::size_t k = cbits.size();
    std::vector<const ReadoutMatrix *> readout(k);
    for (std::size_t j = 0; j < k; ++j)
        readout[j] = readout_of_cbit.at(cbits[j]);

    // Recorded bit patterns (bit j for cbits[j]) and their shots, recorded once each.
    std::map<std::uint64_t, std::uint64_t> recorded;
    auto &engine = readout_engine_cpu();
    machine.with_final_state_in_result([&] {
        std::vector<DiscreteDrawTable> rows(k);
        std::vector<double> draws;
        sample_outcomes(machine.result, qubits, shots, [&](std::uint64_t outcome, std::uint64_t times) {
            // The rows this outcome reads, refused as a measurement refuses them.
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint64_t bit = (outcome >> j) & 1u;
                if (readout[j]->size() <= bit)
                    throw std::runtime_error(
                        "QuantumState::process_measure: the readout matrix has no row for outcome " +
                        std::to_string(bit) + ".");
                rows[j] = DiscreteDrawTable((*readout[j])[bit]);
            }
            // The draws of a few hundred shots at a time under one take of the
            // engine's lock, in the order the shots and bits take them.
            constexpr std::uint64_t kShotsPerBatch = 256;
            for (std::uint64_t done = 0; done < times;) {
                cancellation_point();
                const std::uint64_t batch = std::min(kShotsPerBatch, times - done);
                draws.resize(static_cast<std::size_t>(batch) * k);
                canonical_draws(engine, draws.data(), draws.size());
                for (std::uint64_t t = 0; t < batch; ++t) {
                    std::uint64_t pattern = 0;
                    for (std::size_t j = 0; j < k; ++j)
                        if (rows[j].pick(draws[t * k + j]) != 0)
                            pattern |= std::uint64_t{1} << j;
                    ++checked_entry(recorded, pattern, "CPUQVM::run_program", "the recorded readout patterns");
                }
                done += batch;
            }
        });
    });
    for (const auto &[pattern, times] : recorded) {
        for (std::size_t j = 0; j < k; ++j)
            machine.result.set_cbit(cbits[j], ((pattern >> j) & 1u) != 0);
        machine.result.record_shots(times);
    }
}

} // namespace

void run_noisy_shots(Machine &machine, const QProg &prog, const std::vector<QProgNode> &nodes,
                     std::uint64_t qubits_num, std::uint64_t shots, const NoiseModel &noise)
{
    if (shots == 0)
        return;
    const NoisyProgram program = compile_noisy_program(nodes, noise);
    ShotPlan plan(program);
    auto &state = machine.state;
    auto &result = machine.result;

    if (!program.has_errors() && machine.sample_at_end && !program.measures.empty()) {
        sample_with_readout(machine, prog, nodes, program, qubits_num, shots);
        return;
    }
    // Nothing is drawn, so every shot ends the same.
    const bool same_every_shot = !program.has_errors() && program.measures.empty();

    machine.sample_at_end = false;
    if (shots > 1 && !same_every_shot) { // a single walk gains nothing from it
        state.qubits_num = qubits_num;
        state.init_state();
        plan.prepare_trunk(machine);
    }
    std::vector<double> draws;
    for (std::uint64_t shot = 0; shot < (same_every_shot ? 1 : shots); ++shot) {
        cancellation_point(std::uint64_t{1} << qubits_num);
        state.qubits_num = qubits_num;
        state.init_state();
        plan.run_shot(machine, draws);
        result.record_shots(same_every_shot ? shots : 1);
    }
    if (machine.copy_final_state)
        state.copy_state_to(result.state);
}

} // namespace Hexlume
