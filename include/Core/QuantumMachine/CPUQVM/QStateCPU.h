#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "Core/Utilities/FlatMatrix.h"
#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

using StateQubits = std::vector<std::uint64_t>;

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

    QStateCPU() = default;
    QStateCPU(const QStateCPU &) = default;
    QStateCPU(QStateCPU &&) noexcept = default;
    QStateCPU &operator=(const QStateCPU &) = default;
    QStateCPU &operator=(QStateCPU &&) noexcept = default;
    /// Hands both vectors to the state buffer cache (StateBufferCache.h).
    ~QStateCPU();

    /// Resets to |0...0> on `qubits_num` qubits, or to the saved initial state.
    void init_state();
    /// Saves `state` (2^n amplitudes) as the initial state and loads it; an empty
    /// vector forgets the saved state and loads |0...0>.
    void set_init_state(std::uint64_t n, const std::vector<Amplitude> &state);
    std::vector<Amplitude> &get_state() { return amplitudes; }
    std::vector<Amplitude> copy_state() const { return amplitudes; }
    /// Makes `out` a copy of the state, reusing its buffer when it has the
    /// state's length (else one from the state buffer cache).
    void copy_state_to(std::vector<Amplitude> &out) const;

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

    // The kernels behind the dispatchers, one per gate family. Each checks the state,
    // the qubits and (where it reads one) the matrix as its dispatcher does, and
    // throws std::runtime_error before touching the state. The controlled twins act
    // where every control is 1.

    /// (a0, a1) -> (a1, a0).
    void apply_x(std::uint64_t target);
    void apply_controlled_x(std::uint64_t target, const StateQubits &controls);
    /// (a0, a1) -> (-i a1, i a0).
    void apply_y(std::uint64_t target);
    void apply_controlled_y(std::uint64_t target, const StateQubits &controls);
    /// (a0, a1) -> (a0, -a1).
    void apply_z(std::uint64_t target);
    void apply_controlled_z(std::uint64_t target, const StateQubits &controls);
    /// The Hadamard with the constant 0.7071067811865476.
    void apply_h(std::uint64_t target);
    void apply_controlled_h(std::uint64_t target, const StateQubits &controls);
    /// a1 -> i a1, or -i a1 with `dagger`.
    void apply_s(std::uint64_t target, bool dagger);
    void apply_controlled_s(std::uint64_t target, const StateQubits &controls, bool dagger);
    /// a1 -> M3 a1 (conjugated with `dagger`).
    void apply_phase(std::uint64_t target, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_phase(std::uint64_t target, const StateQubits &controls, const FlatMatrix &matrix,
                                bool dagger);
    /// (a0, a1) -> (M0 a0, M3 a1) (both conjugated with `dagger`).
    void apply_diagonal(std::uint64_t target, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_diagonal(std::uint64_t target, const StateQubits &controls, const FlatMatrix &matrix,
                                   bool dagger);
    /// The general 2 x 2 matrix (its conjugate transpose with `dagger`).
    void apply_one_qubit_matrix(std::uint64_t target, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_one_qubit_matrix(std::uint64_t target, const StateQubits &controls,
                                           const FlatMatrix &matrix, bool dagger);

    // Two targets. The fixed kernels below read index 2*bit(first) + bit(second):
    // `first` is the high bit, the control of CNOT, CZ, CU and CP.

    /// Exchanges aF and aFS: X on `second` where `first` is 1.
    void apply_cnot(std::uint64_t first, std::uint64_t second);
    void apply_controlled_cnot(std::uint64_t first, std::uint64_t second, const StateQubits &controls);
    /// aFS -> -aFS.
    void apply_cz(std::uint64_t first, std::uint64_t second);
    void apply_controlled_cz(std::uint64_t first, std::uint64_t second, const StateQubits &controls);
    /// Exchanges aF and aS.
    void apply_swap(std::uint64_t first, std::uint64_t second);
    void apply_controlled_swap(std::uint64_t first, std::uint64_t second, const StateQubits &controls);
    /// The block M10, M11, M14, M15 on (aF, aFS).
    void apply_cu(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_cu(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                             const FlatMatrix &matrix, bool dagger);
    /// aFS -> M15 aFS.
    void apply_cp(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_cp(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                             const FlatMatrix &matrix, bool dagger);
    /// (aS, aF) -> (M6 aF, M9 aS); daggered, both entries become -i.
    void apply_iswap(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_iswap(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                const FlatMatrix &matrix, bool dagger);
    /// (aS, aF) -> (M5 aS + M6 aF, M9 aS + M10 aF).
    void apply_sqiswap(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_sqiswap(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                  const FlatMatrix &matrix, bool dagger);
    /// The general 4 x 4 matrix, index bit(first) + 2*bit(second) (`first` the low bit).
    void apply_two_qubit_matrix(std::uint64_t first, std::uint64_t second, const FlatMatrix &matrix, bool dagger);
    void apply_controlled_two_qubit_matrix(std::uint64_t first, std::uint64_t second, const StateQubits &controls,
                                           const FlatMatrix &matrix, bool dagger);

    // Dense matrices on exactly 3, 4 and 5 targets, bit i of the matrix index on
    // targets[i] as listed (the order every multi-target path reads); `controls`
    // may be empty. The list itself is not reordered. A target count other than
    // the kernel's throws std::runtime_error.
    void apply_three_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                  const StateQubits &controls);
    void apply_four_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                 const StateQubits &controls);
    void apply_five_qubit_matrix(const StateQubits &targets, const FlatMatrix &matrix, bool dagger,
                                 const StateQubits &controls);
};

extern template class QStateCPU<double>;

} // namespace Hexlume
