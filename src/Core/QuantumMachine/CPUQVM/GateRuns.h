#pragma once

// Internal to the processor simulator: runs of consecutive gates applied to blocks
// of the state small enough to stay in a core's L2 cache. One parallel region takes
// a whole run; each thread applies every gate of the run to its blocks in turn, so a
// run of gates costs about one pass over memory instead of one per gate. Each gate
// still runs on the kernel its dispatcher would choose, so every amplitude comes out
// bit for bit as the gate-by-gate walk leaves it.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/QuantumState.h"
#include "Core/Utilities/Cancellation.h"
#include "GateKernels.h"

namespace Hexlume {

/// Block bits for a state of `qubits_num` qubits walked by a team of `team` threads:
/// blocks of at most 2^15 amplitudes (512 KiB), and enough of them for an even share
/// per thread where the state allows it.
std::uint64_t gate_run_block_bits(std::uint64_t qubits_num, unsigned team);

/// A prepared gate's work per amplitude, in amplitudes touched: a dense gate on k
/// targets does 2^(k-1) times the arithmetic of a one-target gate.
std::uint64_t block_gate_cost(const BlockGate &gate);

/// Whether a stretch of work of `cost` per amplitude (as block_gate_cost counts it)
/// over a state of 2^qubits_num amplitudes is long enough to look for a stop inside
/// (more than kWorkWithoutLooks). Shorter ones run without looks, as plain loops.
inline bool work_wants_looks(std::uint64_t qubits_num, std::uint64_t cost)
{
    return qubits_num >= 40 || (cost << qubits_num) > kWorkWithoutLooks;
}

/// Applies `count` prepared gates (see prepare_block_gate) in order to the state of
/// 2^qubits_num amplitudes, block by block, on `team` threads. A `stoppable` run of
/// more than a few ms of work runs on a call's team (run_shares_on_a_team) and
/// passes a team safe point after each block; it returns true when a stop ended
/// it, with the gates applied to some blocks only. Otherwise it opens at most one
/// parallel region and returns false.
bool apply_block_run(std::complex<double> *amplitudes, std::uint64_t qubits_num, std::uint64_t block_bits,
                     const BlockGate *gates, std::size_t count, unsigned team, bool stoppable);

/// Whether the walk of the processor simulator queues gates into runs (the default).
/// Tests turn it off to compare against the gate-by-gate walk.
bool gate_runs_enabled();
void set_gate_runs_enabled(bool enabled);

/// For tests: the largest block, 2^bits amplitudes; 0 restores the default.
void set_gate_run_max_block_bits(std::uint64_t bits);

/// The gates of a walk, queued into a run until something else must happen.
class GateRunQueue {
public:
    /// Takes the entries the thread's last queue left, if any.
    explicit GateRunQueue(QStateCPU<double> &state);
    GateRunQueue(const GateRunQueue &) = delete;
    GateRunQueue &operator=(const GateRunQueue &) = delete;
    /// Applies what is queued and leaves the entries to the thread's next queue.
    ~GateRunQueue();

    /// Queues the gate as its dispatcher would receive it (targets as the kernels read
    /// them, distinct controls) when it can run on blocks. Otherwise applies the queue
    /// first and returns false: the caller then dispatches the gate itself, so its
    /// refusals and its kernel stay as they are.
    bool offer(int type, bool dagger, const StateQubits &targets, const StateQubits &controls,
               const FlatMatrix &matrix);
    /// Applies the queued gates to the state, passing safe points as it goes; a stop
    /// there throws OperationCancelled, with the run applied to some blocks only.
    void flush();
    /// Applies the queued gates without a safe point (where nothing may throw).
    void apply_without_stops() noexcept;
    /// Forgets the queued gates: a stopped walk's state is read no more.
    void discard() noexcept { m_count = 0; }
    std::size_t queued() const { return m_count; }

private:
    QStateCPU<double> &m_state;
    std::vector<BlockGate> m_gates; // kept between runs and calls: entries are reused
    std::size_t m_count = 0;
    std::uint64_t m_qubits = 0, m_block_bits = 0;
    unsigned m_team = 1;
};

/// Queues the walk's gates into block runs for the scope's life. The walk ends with
/// finish(), which applies what is still queued at safe points. Whatever is queued
/// when the scope ends otherwise (a node threw) is applied then, so the state is
/// what the gate-by-gate walk would have left; a walk stopped at its safe point
/// before a gate drops its queue instead.
class GateRunScope {
public:
    explicit GateRunScope(QuantumState<QStateCPU<double>> &walker)
        : m_walker(walker), m_queue(walker.state), m_outer(walker.gate_queue)
    {
        if (m_outer)
            m_outer->flush();
        m_walker.gate_queue = &m_queue;
    }
    ~GateRunScope()
    {
        m_queue.apply_without_stops();
        m_walker.gate_queue = m_outer;
    }
    /// Applies what is queued; a stop there throws OperationCancelled.
    void finish() { m_queue.flush(); }
    GateRunScope(const GateRunScope &) = delete;
    GateRunScope &operator=(const GateRunScope &) = delete;

private:
    QuantumState<QStateCPU<double>> &m_walker;
    GateRunQueue m_queue;
    GateRunQueue *m_outer;
};


} // namespace Hexlume
