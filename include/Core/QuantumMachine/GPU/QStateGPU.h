#pragma once

// The graphics-card state and the object that owns its device memory. Both stand
// outside the Hexlume namespace, where the device code lives.
//
// This build has no device code yet: every operation that needs a card throws
// "can't find gpu.", the report of a machine without one, so a run on this
// backend fails instead of pretending to have run.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

/// Owns the device memory of one graphics-card state. Placeholder until the device
/// code exists: it finds no card, and each member throws "can't find gpu.".
class DeviceQPU {
public:
    using Amplitudes = std::vector<std::complex<double>>;
    using QubitList = std::vector<std::uint64_t>;

    /// Number of usable graphics cards (none in this build).
    static int device_count();

    /// Loads `host_state` (2^qubits_num amplitudes), or |0...0> when it is empty.
    void init_state(std::uint64_t qubits_num, const Amplitudes &host_state);
    /// The matrix on the last `target_count` listed qubits, the others being controls.
    void apply_gate(int gate_type, const Amplitudes &matrix, const QubitList &qubits, std::size_t target_count,
                    bool dagger);
    void apply_controlled_oracle(int gate_type, const Amplitudes &matrix, const QubitList &targets,
                                 const QubitList &controls, bool dagger);
    /// Probability of reading 0 on `qubit`.
    double probability_of_zero(std::uint64_t qubit);
    /// Keeps the half of `outcome` on `qubit` and multiplies it by `scale`.
    void collapse(std::uint64_t qubit, bool outcome, double scale);
    Amplitudes copy_to_host() const;
};

/// The state vector on the graphics card: qubit k on bit k of the index, flat
/// row-major matrices as for the processor state.
class QStateGPU {
public:
    using Amplitudes = std::vector<std::complex<double>>;
    using QubitList = std::vector<std::uint64_t>;

    QStateGPU();
    ~QStateGPU();
    // The device memory has one owner.
    QStateGPU(const QStateGPU &) = delete;
    QStateGPU &operator=(const QStateGPU &) = delete;

    /// Qubits of the state; set before init_state.
    std::uint64_t qubits_num = 0;
    /// Host copy of a state to start from, used when `has_init_state` is set.
    Amplitudes init_state_host;
    bool has_init_state = false;

    /// Loads the saved host state, or |0...0> on `qubits_num` qubits. Throws
    /// "can't find gpu." without a card, "memory out of range" when the cards
    /// cannot hold the state.
    void init_state();

    void apply_single_gate(std::uint64_t target, const Amplitudes &matrix, bool dagger, int gate_type);
    void apply_controlled_single_gate(std::uint64_t target, const QubitList &controls, const Amplitudes &matrix,
                                      bool dagger, int gate_type);
    void apply_double_gate(std::uint64_t first, std::uint64_t second, const Amplitudes &matrix, bool dagger,
                           int gate_type);
    void apply_controlled_double_gate(std::uint64_t first, std::uint64_t second, const QubitList &controls,
                                      const Amplitudes &matrix, bool dagger, int gate_type);
    /// A 2^k x 2^k matrix on k targets (bit i of its index on targets[i]), as an ORACLE.
    void apply_multi_gate(const QubitList &targets, const Amplitudes &matrix, bool dagger);
    void apply_controlled_multi_gate(const QubitList &targets, const QubitList &controls, const Amplitudes &matrix,
                                     bool dagger);

    /// Draws an outcome from the shared random engine, collapses and renormalises.
    bool measure_qubit(std::uint64_t qubit);
    /// || M psi || ^2 for a matrix on one or two qubits, computed on a host copy.
    double get_expectation_value(const QubitList &qubits, const Amplitudes &matrix) const;
    /// Host copy of the whole device state.
    Amplitudes get_state() const;

private:
    std::unique_ptr<DeviceQPU> m_device;
};
