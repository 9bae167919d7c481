#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/QuantumState.h"

namespace Hexlume {

/// The processor virtual machine: runs whole programs on a QStateCPU and applies
/// circuits to its current state. Lives on the stack of the call that uses it.
template <class T>
class CPUQVM : public QuantumState<QStateCPU<T>> {
public:
    using Amplitudes = std::vector<std::complex<double>>;

    /// Runs `prog` from |0...0> (or the saved initial state) for `shots` shots
    /// and leaves the counts and the final state of the last walk in `result`.
    ///
    /// Without noise and with every measurement deferrable, the program is walked
    /// once and the shots are sampled from its final state; otherwise it is walked
    /// once per shot. Under noise the program and the model are compiled once
    /// and each shot draws its errors as it goes (NoisyShots.h). Programs
    /// of kTranspileQubitThreshold or more qubits are prepared for their size
    /// first (LargeProgram.h), except under noise: the noise belongs to the
    /// program's own gates.
    ///
    /// Before anything is allocated the run's states (the state, and the
    /// result's copy unless `copy_final_state` is off) are checked against the
    /// memory available (MemoryBudget.h). Between shots and gates the run passes
    /// safe points where the calling thread's stop check may end it
    /// (Cancellation.h).
    void run_program(QProg prog, std::uint64_t shots, NoiseModel noise);
    /// run_program of a program holding `circuit` alone, for one shot without
    /// noise. A circuit of gates alone, without marks and below
    /// kTranspileQubitThreshold qubits, is walked where it stands rather than
    /// copied into a program: the gates and the state are the same bit for bit.
    void run_circuit(const QCircuit &circuit);

    /// Applies `circuit` to the current state (already sized by run_program or
    /// set_init_state), under the walk's current dagger and controls. Circuits of
    /// kTranspileQubitThreshold used qubits and more than kFuseGateThreshold gates
    /// are prepared for their size first.
    Amplitudes &apply_circuit(const QCircuit &circuit);
    /// Loads `amplitudes` into the state, which must already have that length,
    /// then apply_circuit.
    Amplitudes &apply_circuit_from_state(const QCircuit &circuit, const Amplitudes &amplitudes);
    /// Saves and loads 2^n amplitudes as the initial state; fewer than two
    /// amplitudes change nothing, a length that is not a power of two throws
    /// "Error: init_state size.".
    void set_init_state(const Amplitudes &amplitudes);
    Amplitudes &get_state();

    /// Calls `use` with the final state in `result.state`: a copy when
    /// `copy_final_state` is set, else the state itself, lent for the call and
    /// taken back after it, also when it throws.
    template <class Use>
    void with_final_state_in_result(Use use)
    {
        if (this->copy_final_state) {
            this->state.copy_state_to(this->result.state);
            use();
            return;
        }
        this->result.state.swap(this->state.amplitudes);
        try {
            use();
        } catch (...) {
            this->result.state.swap(this->state.amplitudes);
            throw;
        }
        this->result.state.swap(this->state.amplitudes);
    }

private:
    /// Refuses a run whose states (the state, and the result's copy unless
    /// `copy_final_state` is off) would not fit in memory.
    void check_run_memory(std::uint64_t qubits_num) const;
    /// A result for `qubits_num` qubits, with no shots and no state yet.
    void reset_result(std::uint64_t qubits_num);
};

extern template class CPUQVM<double>;

} // namespace Hexlume
