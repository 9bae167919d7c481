#include "Core/QuantumMachine/QuantumState.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <omp.h>

#include "CPUQVM/GateKernels.h"
#include "CPUQVM/GateRuns.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {

using Amplitude = std::complex<double>;
using Amplitudes = std::vector<Amplitude>;

constexpr const char *kSource = "src/Core/QuantumMachine/QuantumState";

template <class S>
struct StateTraits;

template <>
struct StateTraits<QStateCPU<double>> {
    static constexpr const char *process_gate_name =
        "Hexlume::QuantumState<class Hexlume::QStateCPU<double> >::process_gate";
    static DrawEngine &readout_engine() { return readout_engine_cpu(); }
    /// The amplitudes the Kraus weights are computed on: the state itself.
    static const Amplitudes &host_amplitudes(const QStateCPU<double> &state, Amplitudes &)
    {
        return state.amplitudes;
    }
};

template <>
struct StateTraits<QStateGPU> {
    static constexpr const char *process_gate_name = "Hexlume::QuantumState<class QStateGPU>::process_gate";
    static DrawEngine &readout_engine() { return readout_engine_gpu(); }
    /// One host copy of the device state serves every weight of a node.
    static const Amplitudes &host_amplitudes(const QStateGPU &state, Amplitudes &copy)
    {
        copy = state.get_state();
        return copy;
    }
};

template <class Matrix>
void write_flat_row_major(const Matrix &m, FlatMatrix &flat)
{
    const auto rows = static_cast<std::size_t>(m.rows()), cols = static_cast<std::size_t>(m.cols());
    flat.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            flat[r * cols + c] = m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
}

/// gate.matrix(false) row-major into `flat`. The rotations and the fixed types
/// are read from their fixed-size and tabled matrices, the ones
/// get_unitary_matrix copies from: the same values without a heap matrix per gate.
void write_gate_matrix(const QGate &gate, FlatMatrix &flat)
{
    const int type = gate.gate_type();
    const std::vector<double> &angles = gate.parameter_ref();
    if (angles.size() == 1) {
        switch (type) {
        case P_GATE: return write_flat_row_major(p_matrix(angles[0]), flat);
        case U1_GATE: return write_flat_row_major(u1_matrix(angles[0]), flat);
        case RX_GATE: return write_flat_row_major(rx_matrix(angles[0]), flat);
        case RY_GATE: return write_flat_row_major(ry_matrix(angles[0]), flat);
        case RZ_GATE: return write_flat_row_major(rz_matrix(angles[0]), flat);
        default: break;
        }
    } else if (angles.empty() && type != ORACLE_GATE) {
        const auto &table = get_gate_matrix_table();
        if (const auto found = table.find(type); found != table.end())
            return write_flat_row_major(found->second, flat);
    }
    write_flat_row_major(gate.matrix(false), flat);
}

/// || K psi ||^2 for K on `qubits` (bit i of its index on qubits[i], as
/// apply_multi_gate reads it), any number of qubits. The sum runs in a fixed
/// order, so the weights do not depend on the thread count.
double kraus_weight(const Amplitudes &amps, std::uint64_t qubits_num, const StateQubits &qubits,
                    const FlatMatrix &k_op)
{
    check_state_layout(qubits_num, amps.size());
    check_gate_qubits(qubits_num, qubits, {});
    check_matrix_size(k_op, qubits.size());

    const std::uint64_t d = std::uint64_t{1} << qubits.size();
    std::vector<std::uint64_t> offsets(d, 0);
    std::uint64_t fixed = 0;
    for (std::uint64_t j = 1; j < d; ++j) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(j));
        offsets[j] = offsets[j & (j - 1)] | (std::uint64_t{1} << qubits[bit]);
    }
    for (std::uint64_t q : qubits)
        fixed |= std::uint64_t{1} << q;

    const GroupLayout groups = group_layout(qubits_num, fixed, 0);
    const unsigned threads = std::max(1u, kernel_thread_count(groups.count));
    // One gather buffer per thread, allocated before the loop so nothing in it throws.
    Amplitudes gathered(static_cast<std::size_t>(threads) * d);
    struct Norm {
        double value = 0;
        Norm &operator+=(const Norm &n)
        {
            value += n.value;
            return *this;
        }
    };
    const Amplitude *a = amps.data();
    const Amplitude *m = k_op.data();
    // A group reads d amplitudes through a d x d operator: 2^(k-1) per amplitude, as a dense gate.
    const Norm norm = sum_over_groups<Norm>(groups, threads, d * d / 2, [&](Norm &acc, std::uint64_t base,
                                                                            std::uint64_t n) {
        // A serial sum may run on a thread of an enclosing team: it has buffer 0.
        const auto me = static_cast<unsigned>(omp_get_thread_num());
        Amplitude *v = gathered.data() + static_cast<std::uint64_t>(me < threads ? me : 0) * d;
        for (std::uint64_t g = 0; g < n; ++g) {
            for (std::uint64_t j = 0; j < d; ++j)
                v[j] = a[base + g + offsets[j]];
            for (std::uint64_t r = 0; r < d; ++r) {
                // Written out: the library's complex product checks for NaN per call.
                double re = 0, im = 0;
                for (std::uint64_t c = 0; c < d; ++c) {
                    const Amplitude e = m[r * d + c];
                    re += e.real() * v[c].real() - e.imag() * v[c].imag();
                    im += e.real() * v[c].imag() + e.imag() * v[c].real();
                }
                acc.value += re * re + im * im;
            }
        }
    });
    return norm.value;
}

/// Refuses a node the walk cannot apply, before anything is drawn or changed.
void check_karus_node(const Qubits &qubits, const std::vector<FlatMatrix> &operators)
{
    if (operators.empty())
        throw std::runtime_error("QuantumState::process_karus: a Kraus node needs at least one operator.");
    if (qubits.empty())
        throw std::runtime_error("QuantumState::process_karus: a Kraus node needs at least one qubit.");
    // Beyond 31 qubits 4^k does not fit; no state that large exists anyway.
    if (qubits.size() > 31)
        throw std::runtime_error("QuantumState::process_karus: a Kraus node on " + std::to_string(qubits.size()) +
                                 " qubits is too wide.");
    const std::uint64_t entries = std::uint64_t{1} << (2 * qubits.size());
    for (const auto &op : operators)
        if (op.size() != entries)
            throw std::runtime_error("QuantumState::process_karus: an operator on " +
                                     std::to_string(qubits.size()) + " qubits needs " + std::to_string(entries) +
                                     " entries, not " + std::to_string(op.size()) + ".");
}

} // namespace

namespace {

/// Applies the gates a walk has queued, before a node that reads or draws from the state.
template <class S>
void flush_gate_queue(QuantumState<S> &walker)
{
    if constexpr (std::is_same_v<S, QStateCPU<double>>) {
        if (walker.gate_queue)
            walker.gate_queue->flush();
    }
}

/// A safe point before a node: the state's size is the work of the node before it.
template <class S>
void node_safe_point(const S &state)
{
    cancellation_point(std::uint64_t{1} << std::min<std::uint64_t>(state.qubits_num, 40));
}

/// node_safe_point before a gate. A stop there drops the gates queued for a run:
/// applying them on the way out would hold the stop up for the whole run.
template <class S>
void gate_safe_point(QuantumState<S> &walker)
{
    if constexpr (std::is_same_v<S, QStateCPU<double>>) {
        try {
            node_safe_point(walker.state);
        } catch (const OperationCancelled &) {
            if (walker.gate_queue)
                walker.gate_queue->discard();
            throw;
        }
    } else {
        node_safe_point(walker.state);
    }
}

} // namespace

template <class S>
void QuantumState<S>::process_gate(const QGate &gate)
{
    gate_safe_point(*this);
    if (gate.gate_type() >= BARRIER_GATE)
        return;
    ResolvedGate &resolved = m_resolved;
    resolve_gate_into(gate, dagger, controls, resolved);
    if constexpr (std::is_same_v<S, QStateCPU<double>>) {
        if (gate_queue &&
            gate_queue->offer(resolved.type, resolved.dagger, resolved.targets, resolved.controls, resolved.matrix))
            return;
    }
    apply_gate(resolved);
}

template <class S>
ResolvedGate QuantumState<S>::resolve_gate(const QGate &gate, bool walk_dagger, const Qubits &walk_controls)
{
    ResolvedGate resolved;
    resolve_gate_into(gate, walk_dagger, walk_controls, resolved);
    return resolved;
}

template <class S>
void QuantumState<S>::resolve_gate_into(const QGate &gate, bool walk_dagger, const Qubits &walk_controls,
                                        ResolvedGate &resolved)
{
    resolved.type = gate.gate_type();
    resolved.dagger = gate.is_dagger() != walk_dagger;

    Qubits &targets = resolved.targets;
    Qubits &all_controls = resolved.controls;
    targets.assign(gate.target_ref().begin(), gate.target_ref().end());
    all_controls.assign(gate.control_ref().begin(), gate.control_ref().end());
    all_controls.insert(all_controls.end(), walk_controls.begin(), walk_controls.end());
    std::sort(all_controls.begin(), all_controls.end());
    all_controls.erase(std::unique(all_controls.begin(), all_controls.end()), all_controls.end());

    for (auto it = targets.begin(); it != targets.end(); ++it) {
        if (std::binary_search(all_controls.begin(), all_controls.end(), *it) ||
            std::find(targets.begin(), it, *it) != it)
            throw_logged({kSource, 37, StateTraits<S>::process_gate_name}, "Repeated qubit positions found.");
    }

    // The type's own matrix: the controls go to the kernels as index masks.
    write_gate_matrix(gate, resolved.matrix);
    if (targets.empty())
        throw_logged({kSource, 42, StateTraits<S>::process_gate_name}, "gate.qubits_num() == 0.");
    // TOFFOLI's own matrix has its controls on the high bits and the target on
    // bit 0, while the multi-target kernels put the first listed qubit on bit 0.
    if (targets.size() > 2 && resolved.type == TOFFOLI_GATE)
        std::reverse(targets.begin(), targets.end());
}

template <class S>
void QuantumState<S>::apply_gate(const ResolvedGate &gate)
{
    const Qubits &targets = gate.targets;
    const Qubits &all_controls = gate.controls;
    // The processor's kernels count their own work, a large gate as it goes
    // between its looks. Elsewhere a gate counts up front: the amplitudes it
    // touches times 2^(k-1) for k targets.
    if constexpr (!std::is_same_v<S, QStateCPU<double>>) {
        const std::uint64_t fixed = all_controls.size();
        const std::uint64_t touched = state.qubits_num > fixed ? state.qubits_num - fixed : 0;
        count_kernel_work((std::uint64_t{1} << std::min<std::uint64_t>(touched, 40))
                          << (targets.empty() ? 0 : targets.size() - 1));
    }
    switch (targets.size()) {
    case 1:
        if (all_controls.empty())
            state.apply_single_gate(targets[0], gate.matrix, gate.dagger, gate.type);
        else
            state.apply_controlled_single_gate(targets[0], all_controls, gate.matrix, gate.dagger, gate.type);
        return;
    case 2:
        if (all_controls.empty())
            state.apply_double_gate(targets[0], targets[1], gate.matrix, gate.dagger, gate.type);
        else
            state.apply_controlled_double_gate(targets[0], targets[1], all_controls, gate.matrix, gate.dagger,
                                               gate.type);
        return;
    default:
        if (all_controls.empty())
            state.apply_multi_gate(targets, gate.matrix, gate.dagger);
        else
            state.apply_controlled_multi_gate(targets, all_controls, gate.matrix, gate.dagger);
        return;
    }
}

template <class S>
void QuantumState<S>::process_karus(const QKarus &karus)
{
    flush_gate_queue(*this);
    node_safe_point(state);
    apply_karus(karus.get_qubits(), karus.get_matrices());
}

template <class S>
void QuantumState<S>::check_karus(const Qubits &qubits, const std::vector<FlatMatrix> &operators)
{
    check_karus_node(qubits, operators);
}

template <class S>
void QuantumState<S>::apply_karus(const Qubits &qubits, const std::vector<FlatMatrix> &operators)
{
    check_karus_node(qubits, operators);
    if (operators.size() == 1) {
        state.apply_multi_gate(qubits, operators.front(), false);
        return;
    }

    // Weight and application read each operator the same way (row-major, bit i
    // on qubits[i]), so the chosen operator leaves the state with unit norm.
    Amplitudes scratch;
    const Amplitudes &amps = StateTraits<S>::host_amplitudes(state, scratch);
    std::vector<double> weights(operators.size());
    double total = 0;
    for (std::size_t i = 0; i < operators.size(); ++i) {
        weights[i] = kraus_weight(amps, state.qubits_num, qubits, operators[i]);
        total += weights[i];
    }
    if (!(total > 0) || !std::isfinite(total))
        throw std::runtime_error("QuantumState::process_karus: the Kraus operators leave no state to continue with.");

    // The first operator whose cumulative weight passes the draw; an operator of
    // weight zero is never taken, not even by rounding at the top end.
    const double r = canonical_draw(random_engine()) * total;
    std::size_t chosen = operators.size();
    double cumulative = 0;
    for (std::size_t i = 0; i < operators.size(); ++i) {
        if (!(weights[i] > 0))
            continue;
        cumulative += weights[i];
        chosen = i;
        if (cumulative > r)
            break;
    }

    const double scale = 1.0 / std::sqrt(weights[chosen]);
    FlatMatrix scaled = operators[chosen];
    for (auto &entry : scaled)
        entry *= scale;
    state.apply_multi_gate(qubits, scaled, false);
}

template <class S>
void QuantumState<S>::process_measure(const QMeasure &measure)
{
    flush_gate_queue(*this);
    if (sample_at_end) {
        record_measure(measure);
        return;
    }
    const bool outcome = state.measure_qubit(measure.qubit());
    const ReadoutMatrix &readout = measure.readout_matrix();
    if (readout.size() <= static_cast<std::size_t>(outcome))
        throw std::runtime_error("QuantumState::process_measure: the readout matrix has no row for outcome " +
                                 std::to_string(static_cast<int>(outcome)) + ".");
    const std::size_t recorded = discrete_draw(StateTraits<S>::readout_engine(), readout[outcome]);
    result.set_cbit(measure.cbit().index, recorded != 0);
}

template <class S>
void QuantumState<S>::sample_from_state(std::uint64_t shots)
{
    Hexlume::sample_from_state(result, measure_qubits, measure_cbits, shots);
}

template class QuantumState<QStateCPU<double>>;
template class QuantumState<QStateGPU>;

} // namespace Hexlume
