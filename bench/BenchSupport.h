#pragma once

// What the gate benchmarks share: the state they work on, one at a time (26
// qubits is 1 GiB) and kept across the cases of one size, and gate matrices.

#include <cmath>
#include <cstdint>

#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

inline Hexlume::QStateCPU<double> &persistent_state(std::uint64_t qubits)
{
    static Hexlume::QStateCPU<double> state;
    if (state.qubits_num != qubits || state.amplitudes.size() != (std::uint64_t{1} << qubits)) {
        state = Hexlume::QStateCPU<double>();
        state.qubits_num = qubits;
        // Unequal normal-range values, so that no gate here produces zeros or
        // subnormals that would flatter or slow a kernel.
        const double weight = std::pow(2.0, -0.5 * static_cast<double>(qubits));
        state.amplitudes.resize(std::uint64_t{1} << qubits);
        for (std::size_t i = 0; i < state.amplitudes.size(); ++i)
            state.amplitudes[i] = {weight * (1.0 + 0.25 * static_cast<double>(i % 5)), weight * 0.5};
    }
    return state;
}

/// The gate type's matrix, flat and row-major, as the state's kernels take it.
inline Hexlume::FlatMatrix flat(int type, std::vector<double> angles)
{
    const Hexlume::QMatrixXcd m = Hexlume::get_unitary_matrix(type, std::move(angles));
    Hexlume::FlatMatrix out;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            out.push_back(m(r, c));
    return out;
}
