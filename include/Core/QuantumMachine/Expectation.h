#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/PauliOperator.h"

namespace Hexlume {

using StateVector = std::vector<std::complex<double>>;

/// A Pauli term as index arithmetic: P|psi>[k] = (-i)^y_count * s(k) * psi[k ^ x_mask],
/// with s(k) = -1 when k & z_mask has an odd number of set bits (each Y is -i Z X).
struct PauliTermMasks {
    /// Highest qubit carrying X or Y; 0 when there is none.
    std::uint64_t max_flip_qubit = 0;
    std::uint64_t y_count = 0;
    /// Qubits carrying Z or Y.
    std::uint64_t z_mask = 0;
    /// Qubits carrying X or Y.
    std::uint64_t x_mask = 0;
};

/// The term's masks. Qubits carrying X, Y or Z must be below 63 (std::runtime_error
/// otherwise); I letters are skipped.
PauliTermMasks pauli_term_masks(const PauliTerm &term);

/// The highest qubit on which the term acts (an X, Y or Z letter); nothing for the
/// identity term. I letters never index a state, so only these qubits must lie on it.
std::optional<std::uint64_t> highest_acting_qubit(const PauliTerm &term);

/// Re(coef) * Re(<psi| f P |psi>) for the term's Pauli product P: one pass over the
/// state. `threads` below 2, or a state of at most 512 amplitudes, sums serially;
/// otherwise the sum runs on that many threads (at most the calling thread's
/// budget, ThreadBudget.h). It
/// is taken over fixed slices of the state, each summed in order, then over the
/// slices in order: the value is the same, bit for bit, for any thread count. The
/// identity term returns Re(coef) without reading the state (f is not used).
///
/// The state holds 2^n amplitudes; a term acting on qubit n or above (an I letter
/// there is harmless), or a state whose length is not a power of two, throws
/// std::runtime_error before any amplitude is read.
double expval_pauli_term(const StateVector &state, const PauliTerm &term, std::uint64_t threads,
                         std::complex<double> factor = 1.0);

/// out += coef * f * P|psi> (the whole complex coef; the identity term adds
/// coef * psi and ignores f). `out` must have the state's length; `threads`
/// below 2 runs serially, otherwise the library's loop rule chooses the team.
/// Same refusals as `expval_pauli_term`, plus a length mismatch and `out` being
/// the state itself.
void apply_pauli_term(const StateVector &state, const PauliTerm &term, StateVector &out, std::uint64_t threads,
                      std::complex<double> factor = 1.0);

/// out = out (resized to the state's length, new entries 0) + H|psi>, term by term
/// in key order. Callers pass an empty `out` to get H|psi>. Every term is checked
/// before `out` is touched.
void apply_hamiltonian(const StateVector &state, const PauliOperator &op, StateVector &out);
void apply_hamiltonian(const StateVector &state, const Hamiltonian &hamiltonian, StateVector &out);

/// Sum over the operator's terms of Re(coef) * <P> for the program's final state on
/// backend "CPU" or "GPU" (exact spelling; any other string throws
/// std::runtime_error naming it).
///
/// The whole call, noisy or not, runs within a thread budget of
/// `min(used_threads, OpenMP maximum)` threads (at least 1): the gate kernels and
/// the sums alike take that one team size (ThreadBudget.h).
/// Without an enabled noise model the program's gates run once and every term is
/// evaluated exactly on the final state.
/// Under noise each non-identity term is estimated from `shots` measured shots:
/// the program's gates, a basis change per term qubit (H for X, RX(pi/2) for Y)
/// and the program's own top-level measurements; each term qubit's value is read
/// from a classical bit that holds its measurement at the end of the shot (a bit
/// later written by another qubit is that qubit's). A program without
/// measurements gets a warning on standard error and measures every used qubit q
/// into classical bit q. Refused with std::runtime_error under noise: shots = 0,
/// a term qubit (X, Y or Z) that no kept bit holds. A term qubit (X, Y or Z) at or
/// beyond the qubit count is refused before anything runs: the state's (the qubits
/// the gates use) on the exact path, the program's (measured qubits included) under
/// noise. I letters are read nowhere and may name any qubit.
double expval_pauli_operator_on_prog(QProg prog, const PauliOperator &op, std::uint64_t shots, NoiseModel noise,
                                     std::uint64_t used_threads, std::string backend);
/// `expval_pauli_operator_on_prog` without noise on backend "CPU" for a program
/// holding `circuit` alone, the same value bit for bit; the circuit's gates are
/// not copied where the run can walk them in place (CPUQVM::run_circuit).
double exact_circuit_value(const QCircuit &circuit, const PauliOperator &op, std::uint64_t used_threads);
/// `expval_pauli_operator_on_prog` with the Hamiltonian's operator.
double expval_hamiltonian_on_prog(QProg prog, const Hamiltonian &hamiltonian, std::uint64_t shots,
                                  NoiseModel noise, std::uint64_t used_threads, std::string backend);

inline bool is_pauli_i(std::int32_t letter) { return letter == PAULI_I; }
inline bool is_pauli_x(std::int32_t letter) { return letter == PAULI_X; }
inline bool is_pauli_y(std::int32_t letter) { return letter == PAULI_Y; }

} // namespace Hexlume
