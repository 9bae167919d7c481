#pragma once

// The graphics-card state. It stands outside the Hexlume namespace, with the
// device code; its operations carry the names of the processor state's.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceQPU.h"

/// The state vector on the graphics cards: qubit k on bit k of the index, flat
/// row-major matrices as for the processor state. Without a card every
/// operation that needs one throws "can't find gpu.".
class QStateGPU {
public:
    using Amplitudes = std::vector<std::complex<double>>;
    using QubitList = std::vector<std::uint64_t>;

    QStateGPU();
    virtual ~QStateGPU();
    // The device memory has one owner.
    QStateGPU(const QStateGPU &) = delete;
    QStateGPU &operator=(const QStateGPU &) = delete;

    /// Receives the host copy of the state, and is the state loaded by
    /// init_state when `has_init_state` is set.
    Amplitudes host_state;
    /// Qubits of the state; set before init_state.
    std::uint64_t qubits_num = 0;
    bool has_init_state = false;

    /// Loads the saved host state, or |0...0> on `qubits_num` qubits. Throws
    /// "can't find gpu." without a card, "memory out of range" when the cards
    /// cannot hold the state; until a call succeeds, every other operation
    /// throws std::runtime_error.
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
