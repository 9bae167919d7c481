#include "GateRuns.h"

#include <atomic>

#include "Core/Utilities/Cancellation.h"

namespace Hexlume {

namespace {

std::atomic<bool> runs_wanted{true};
std::atomic<std::uint64_t> max_block_bits{0};

// 2^15 amplitudes are 512 KiB: a block and the next one's prefetched lines stay in a
// 2 MiB L2 cache.
constexpr std::uint64_t kDefaultBlockBits = 15;
// Smaller blocks spend more on bookkeeping than a pass over the state saves.
constexpr std::uint64_t kMinBlockBits = 10;
// Gates a run holds at most. A stop is looked for after every block, so this
// bounds the bookkeeping of a run, not the time a stop request waits.
constexpr std::size_t kMaxRunGates = 32;

// The entries of the thread's last queue. A walk of a small state is short, and
// allocating a queue's entries afresh each time cost more than the gates of a
// 4-qubit call (the allocator also merges its free lists for a request that size).
thread_local std::vector<BlockGate> spare_gates;

} // namespace

bool gate_runs_enabled() { return runs_wanted.load(std::memory_order_relaxed); }
void set_gate_runs_enabled(bool enabled) { runs_wanted.store(enabled, std::memory_order_relaxed); }
void set_gate_run_max_block_bits(std::uint64_t bits) { max_block_bits.store(bits, std::memory_order_relaxed); }

std::uint64_t gate_run_block_bits(std::uint64_t qubits_num, unsigned team)
{
    const std::uint64_t wanted = max_block_bits.load(std::memory_order_relaxed);
    std::uint64_t bits = std::min(qubits_num, wanted ? wanted : kDefaultBlockBits);
    // A block per thread for a team of a power of two, else four, so that the
    // shares differ by at most a quarter; each block costs bookkeeping per gate, so
    // no more than that, unless blocks would get too small.
    const std::uint64_t wanted_blocks = std::uint64_t{team} * ((team & (team - 1)) == 0 ? 1 : 4);
    while (bits > kMinBlockBits && (std::uint64_t{1} << (qubits_num - bits)) < wanted_blocks)
        --bits;
    return bits;
}

std::uint64_t block_gate_cost(const BlockGate &gate)
{
    switch (gate.family) {
    case BlockGate::Family::two_qubit_matrix:
        return 2;
    case BlockGate::Family::dense_vector:
    case BlockGate::Family::dense_plain:
        return std::uint64_t{1} << (gate.targets.size() - 1);
    default:
        return 1;
    }
}

bool apply_block_run(std::complex<double> *amplitudes, std::uint64_t qubits_num, std::uint64_t block_bits,
                     const BlockGate *gates, std::size_t count, unsigned team, bool stoppable)
{
    const std::uint64_t blocks = std::uint64_t{1} << (qubits_num - block_bits);
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < count; ++i)
        cost += block_gate_cost(gates[i]);
    const std::uint64_t block_work = cost << block_bits;
    TeamStop stop;
    auto apply_blocks = [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t block = first; block < last; ++block) {
            const std::uint64_t base = block << block_bits;
            for (std::size_t i = 0; i < count; ++i)
                if (gates[i].acts_on(base))
                    apply_gate_to_block(amplitudes + base, block_bits, gates[i]);
            count_kernel_work(block_work);
            // A run of dense gates over a large state takes seconds: the calling
            // thread looks for a stop after each of its blocks, and a stop ends
            // every thread's share at its next block.
            if (stoppable && stop.poll(block_work))
                return;
        }
    };
    if (team <= 1 || blocks <= 1)
        team = 1;
    stoppable = stoppable && work_wants_looks(qubits_num, cost);
    if (!stoppable) {
        // A region, even of one thread, allocates a team: a serial run opens none.
        if (team == 1)
            apply_blocks(0, blocks);
        else
            run_shares(team, blocks, [&](std::uint64_t first, std::uint64_t last, unsigned) { apply_blocks(first, last); });
        return false;
    }
    run_shares_on_a_team(team, blocks,
                         [&](std::uint64_t first, std::uint64_t last, unsigned) { apply_blocks(first, last); });
    return stop.raised();
}

GateRunQueue::GateRunQueue(QStateCPU<double> &state) : m_state(state), m_gates(std::move(spare_gates))
{
    spare_gates.clear();
}

GateRunQueue::~GateRunQueue()
{
    apply_without_stops();
    if (m_gates.capacity() > spare_gates.capacity())
        spare_gates = std::move(m_gates);
}

bool GateRunQueue::offer(int type, bool dagger, const StateQubits &targets, const StateQubits &controls,
                         const FlatMatrix &matrix)
{
    const std::uint64_t n = m_state.qubits_num;
    // A state the kernels would refuse goes to them.
    if (!gate_runs_enabled() || n >= 64 || m_state.amplitudes.size() != (std::uint64_t{1} << n)) {
        flush();
        return false;
    }
    if (m_count > 0 && n != m_qubits)
        flush();
    if (m_count == 0) {
        m_qubits = n;
        m_team = kernel_thread_count(std::uint64_t{1} << (n > 0 ? n - 1 : 0));
        m_block_bits = gate_run_block_bits(n, m_team);
    }
    if (m_gates.empty())
        m_gates.reserve(kMaxRunGates); // one allocation per queue, not one per doubling
    if (m_gates.size() == m_count)
        m_gates.emplace_back();
    if (!prepare_block_gate(n, m_block_bits, type, dagger, targets, controls, matrix, m_gates[m_count])) {
        flush();
        return false;
    }
    if (++m_count == kMaxRunGates)
        flush();
    return true;
}

void GateRunQueue::flush()
{
    if (m_count == 0)
        return;
    const std::size_t count = m_count;
    // A stopped run leaves nothing queued: its gates are on some blocks only.
    m_count = 0;
    if (apply_block_run(m_state.amplitudes.data(), m_qubits, m_block_bits, m_gates.data(), count, m_team, true))
        throw OperationCancelled();
}

void GateRunQueue::apply_without_stops() noexcept
{
    if (m_count == 0)
        return;
    apply_block_run(m_state.amplitudes.data(), m_qubits, m_block_bits, m_gates.data(), m_count, m_team, false);
    m_count = 0;
}

} // namespace Hexlume
