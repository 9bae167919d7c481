#include "GateRuns.h"

#include <atomic>

namespace Hexlume {

namespace {

std::atomic<bool> runs_wanted{true};
std::atomic<std::uint64_t> max_block_bits{0};

// 2^15 amplitudes are 512 KiB: a block and the next one's prefetched lines stay in a
// 2 MiB L2 cache.
constexpr std::uint64_t kDefaultBlockBits = 15;
// Smaller blocks spend more on bookkeeping than a pass over the state saves.
constexpr std::uint64_t kMinBlockBits = 10;
// A run is applied without a safe point: this bounds the time a stop request waits.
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

void apply_block_run(std::complex<double> *amplitudes, std::uint64_t qubits_num, std::uint64_t block_bits,
                     const BlockGate *gates, std::size_t count, unsigned team) noexcept
{
    const std::uint64_t blocks = std::uint64_t{1} << (qubits_num - block_bits);
    auto apply_blocks = [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t block = first; block < last; ++block) {
            const std::uint64_t base = block << block_bits;
            for (std::size_t i = 0; i < count; ++i)
                if (gates[i].acts_on(base))
                    apply_gate_to_block(amplitudes + base, block_bits, gates[i]);
        }
    };
    // A region, even of one thread, allocates a team: a serial run opens none.
    if (team <= 1 || blocks <= 1) {
        apply_blocks(0, blocks);
        return;
    }
    run_shares(team, blocks, [&](std::uint64_t first, std::uint64_t last, unsigned) { apply_blocks(first, last); });
}

GateRunQueue::GateRunQueue(QStateCPU<double> &state) : m_state(state), m_gates(std::move(spare_gates))
{
    spare_gates.clear();
}

GateRunQueue::~GateRunQueue()
{
    flush();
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

void GateRunQueue::flush() noexcept
{
    if (m_count == 0)
        return;
    apply_block_run(m_state.amplitudes.data(), m_qubits, m_block_bits, m_gates.data(), m_count, m_team);
    m_count = 0;
}

} // namespace Hexlume
