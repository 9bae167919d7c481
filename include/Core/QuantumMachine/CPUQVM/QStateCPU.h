#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "Core/Utilities/FlatMatrix.h"

namespace Hexlume {

using StateQubits = std::vector<std::uint64_t>;

/// Threads for a parallel loop over the state: 1 up to 512 iterations, else half
/// of the OpenMP maximum (never fewer than 1).
unsigned kernel_thread_count(std::uint64_t loop_length);

/// A uniform draw in [a, b) from the shared random engine.
double uniform_random(double a, double b);

/// The state vector of the processor simulator: 2^n amplitudes, qubit k on bit k
/// of the index, with an optional saved initial state.
///
/// Matrices are flat and row-major. For k targets, bit i of a row or column index
/// belongs to the i-th target as listed (the first listed target is the lowest bit),
/// except for the specialised two-target kernels of the controlled types (CNOT, CZ,
/// CU, CP) and ISWAP/SQISWAP/SWAP, which read index 2*bit(first) + bit(second).
template <typename T>
class QStateCPU {
public:
    using Amplitude = std::complex<T>;

    std::uint64_t qubits_num = 0;
    bool has_init_state = false;
    std::vector<Amplitude> amplitudes;
    std::vector<Amplitude> init_amplitudes;

    /// Resets to |0...0> on `qubits_num` qubits, or to the saved initial state.
    void init_state();
    /// Saves `state` (2^n amplitudes) as the initial state and loads it; an empty
    /// vector forgets the saved state and loads |0...0>.
    void set_init_state(std::uint64_t n, const std::vector<Amplitude> &state);
    std::vector<Amplitude> &get_state() { return amplitudes; }
    std::vector<Amplitude> copy_state() const { return amplitudes; }

    /// Draws an outcome of `qubit`, collapses and renormalises; true for 1.
    bool measure_qubit(std::uint64_t qubit);
    /// || M psi ||^2 for a matrix on one or two qubits; the state is unchanged.
    double get_expectation_value(const StateQubits &qubits, const FlatMatrix &matrix) const;

    // Gate dispatch by type; the controlled forms act where every control is 1.
    void apply_single_gate(std::uint64_t target, const FlatMatrix &matrix, bool dagger, int gate_type);
    void apply_controlled_single_gate(std::uint64_t target, const StateQubits &controls,
                                      const FlatMatrix &matrix, bool dagger, int gate_type);
    void apply_double_gate(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger,
                           int gate_type);
    void apply_controlled_double_gate(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                      const FlatMatrix &matrix, bool dagger, int gate_type);
    /// A dense 2^k x 2^k matrix on k targets, no controls.
    void apply_multi_gate(const StateQubits &targets, const FlatMatrix &matrix, bool dagger);
    /// A dense 2^k x 2^k matrix on k targets under controls.
    void apply_controlled_multi_gate(const StateQubits &targets, const StateQubits &controls,
                                     const FlatMatrix &matrix, bool dagger);
};

extern template class QStateCPU<double>;

} // namespace Hexlume
