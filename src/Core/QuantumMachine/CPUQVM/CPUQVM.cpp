#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/CPUQVM/NoisyShots.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/MemoryBudget.h"
#include "GateRuns.h"

namespace Hexlume {

namespace {

/// Qubit 2^64 - 1 wraps the count "highest qubit plus one" round to 0, which
/// would let it through to a state sized by the other qubits: it is named here.
void refuse_unaddressable_qubit(const Qubits &qubits, const char *who)
{
    for (const qsize_t q : qubits)
        if (q == std::numeric_limits<qsize_t>::max())
            throw std::runtime_error(std::string(who) + ": qubit " + std::to_string(q) +
                                     " is beyond the 63 qubits a state can hold.");
}

} // namespace

template <class T>
void CPUQVM<T>::check_run_memory(std::uint64_t qubits_num) const
{
    // Every state the run holds at once, before anything is allocated: the
    // state itself and, unless the caller reads the state, the result's copy.
    const std::uint64_t states = this->copy_final_state ? 2 : 1;
    check_state_memory("CPUQVM::run_program",
                       "a run of " + std::to_string(qubits_num) + " qubits holding " + std::to_string(states) +
                           " state vector" + (states > 1 ? "s" : ""),
                       qubits_num, states, 16 * (this->state.amplitudes.capacity() + this->result.state.capacity()));
}

template <class T>
void CPUQVM<T>::reset_result(std::uint64_t qubits_num)
{
    auto &result = this->result;
    result.qubits.resize(qubits_num);
    for (std::uint64_t q = 0; q < qubits_num; ++q)
        result.qubits[q] = q;
    result.clear();
}

template <class T>
void CPUQVM<T>::run_program(QProg prog, std::uint64_t shots, NoiseModel noise)
{
    this->reset_walk();
    const std::uint64_t qubits_num = prog.qubits_num();
    // Refused before anything is sized by the qubit count (the fusion's tables,
    // the result's qubit list), not only when the state is allocated.
    if (qubits_num >= 64)
        throw std::runtime_error("CPUQVM::run_program: the program uses " + std::to_string(qubits_num) +
                                 " qubits; a state holds at most 63.");
    refuse_unaddressable_qubit(prog.qubits(), "CPUQVM::run_program");
    const bool noisy = noise.is_enabled();
    check_run_memory(qubits_num);
    // The noisy copy is made from the program as given, so that the noise
    // follows the program's own gates rather than transpiled, fused blocks.
    if (!noisy && program_needs_preparation(prog))
        prog = prepare_large_program(prog);

    // Only the noisy runs read the program again; the others take its gates.
    const std::vector<QProgNode> nodes = noisy ? prog.operations() : prog.take_operations();
    this->pre_process_operations(nodes);

    reset_result(qubits_num);
    auto &result = this->result;
    auto &state = this->state;

    if (this->sample_at_end && !noisy) {
        state.qubits_num = qubits_num;
        state.init_state();
        {
            // Every measurement waits for the end: only gates reach the state.
            GateRunScope runs(*this);
            this->process_operations(nodes, false);
            runs.finish();
        }
        this->with_final_state_in_result([&] { this->sample_from_state(shots); });
        return;
    }

    if (noisy) {
        run_noisy_shots(*this, prog, nodes, qubits_num, shots, noise);
        return;
    }
    for (std::uint64_t shot = 0; shot < shots; ++shot) {
        cancellation_point(std::uint64_t{1} << qubits_num);
        state.qubits_num = qubits_num;
        state.init_state();
        this->process_operations(nodes, false);
        // Only the last walk's state is kept: earlier shots need no copy.
        if (this->copy_final_state && shot + 1 == shots)
            state.copy_state_to(result.state);
        result.record_shot();
    }
}

namespace {

/// True when the circuit holds gates only, with no dagger or control marks:
/// its walk then applies each gate as it stands, in order.
bool plain_gates(const QCircuit &circuit)
{
    if (!circuit.dagger_marks().empty() || !circuit.control_marks().empty())
        return false;
    return std::all_of(circuit.operations().begin(), circuit.operations().end(),
                       [](const QCircuitNode &node) { return node.index() == 0; });
}

} // namespace

template <class T>
void CPUQVM<T>::run_circuit(const QCircuit &circuit)
{
    const std::uint64_t qubits_num = circuit_qubit_count(circuit);
    // Preparation works on programs: a circuit that needs it runs as one.
    if (qubits_num >= kTranspileQubitThreshold || !plain_gates(circuit)) {
        run_program(QProg(circuit), 1, NoiseModel());
        return;
    }
    refuse_unaddressable_qubit(circuit.qubits(), "CPUQVM::run_circuit");
    this->reset_walk();
    check_run_memory(qubits_num);
    reset_result(qubits_num);
    this->state.qubits_num = qubits_num;
    this->state.init_state();
    {
        GateRunScope runs(*this);
        this->process_circuit(circuit);
        runs.finish();
    }
    // Nothing is measured, so no shot is sampled.
    if (this->copy_final_state)
        this->state.copy_state_to(this->result.state);
}

template <class T>
typename CPUQVM<T>::Amplitudes &CPUQVM<T>::apply_circuit(const QCircuit &circuit)
{
    GateRunScope runs(*this);
    // The prepared circuit may differ by a global phase, which inherited controls
    // would turn into a relative one.
    if (this->controls.empty() && circuit_needs_preparation(circuit))
        this->process_circuit(prepare_large_circuit(circuit));
    else
        this->process_circuit(circuit);
    runs.finish();
    return this->state.get_state();
}

template <class T>
typename CPUQVM<T>::Amplitudes &CPUQVM<T>::apply_circuit_from_state(const QCircuit &circuit,
                                                                    const Amplitudes &amplitudes)
{
    Amplitudes &current = this->state.get_state();
    if (amplitudes.size() != current.size())
        throw std::runtime_error("CPUQVM::apply_circuit_from_state: " + std::to_string(amplitudes.size()) +
                                 " amplitudes given for a state of " + std::to_string(current.size()) + ".");
    if (&amplitudes != &current) {
        const unsigned threads = kernel_thread_count(current.size());
        run_shares(threads, current.size(), [&](std::uint64_t first, std::uint64_t last, unsigned) {
            std::copy(amplitudes.begin() + static_cast<std::ptrdiff_t>(first),
                      amplitudes.begin() + static_cast<std::ptrdiff_t>(last),
                      current.begin() + static_cast<std::ptrdiff_t>(first));
        });
    }
    return apply_circuit(circuit);
}

template <class T>
void CPUQVM<T>::set_init_state(const Amplitudes &amplitudes)
{
    if (amplitudes.size() < 2)
        return;
    const auto qubits_num = static_cast<std::uint64_t>(std::log2(static_cast<double>(amplitudes.size())));
    this->state.set_init_state(qubits_num, amplitudes);
}

template <class T>
typename CPUQVM<T>::Amplitudes &CPUQVM<T>::get_state()
{
    return this->state.get_state();
}

template class CPUQVM<double>;

} // namespace Hexlume
