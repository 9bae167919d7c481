#include "Core/QuantumMachine/RandomEngines.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace detail {
struct EngineSeeding {
    static void seed(DrawEngine &engine, std::uint64_t value) { engine.m_engine.seed(value); }
    static void unfix(DrawEngine &engine) { engine.m_seed_fixed = false; }
};
} // namespace detail

namespace {

using detail::EngineSeeding;

// One lock for the four engines: runs on several threads draw in turn, and a
// run on one thread draws exactly what it drew without the lock.
std::mutex draw_mutex;
const HeldAcrossForks draw_mutex_across_forks(draw_mutex);

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

// A test's clock for the seeds, read in place of the system's when set.
std::atomic<std::uint64_t (*)()> seed_clock{nullptr};

std::uint64_t clock_ticks()
{
    if (const auto ticks = seed_clock.load(std::memory_order_acquire))
        return ticks();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Made while the library loads (a forked child never finds one half made),
// each with the default seed the standard engine starts with; seeded from the
// clock on first use, under draw_mutex.
struct ProcessEngine {
    DrawEngine engine;
    std::atomic<bool> seeded{false};
};
ProcessEngine engines[4];

DrawEngine &seeded_on_first_use(ProcessEngine &process)
{
    if (!process.seeded.load(std::memory_order_acquire)) {
        const std::lock_guard<std::mutex> lock(draw_mutex);
        if (!process.seeded.load(std::memory_order_relaxed)) {
            EngineSeeding::seed(process.engine, clock_ticks());
            process.seeded.store(true, std::memory_order_release);
        }
    }
    return process.engine;
}

// SplitMix64's finaliser: a bijection that spreads every input bit over the output.
std::uint64_t mixed(std::uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A forked child would draw what the parent and its other children draw: every
// engine whose seed the caller did not set is seeded afresh, from the clock,
// the child's process id and the engine's place (the clock alone repeats
// within one tick, in which all four are seeded). The child's only thread runs
// this, so no lock is taken.
void reseed_in_child()
{
    const std::uint64_t ticks = clock_ticks();
    const auto process = static_cast<std::uint64_t>(getpid());
    for (std::uint64_t place = 0; place < std::size(engines); ++place) {
        ProcessEngine &slot = engines[place];
        if (slot.engine.seed_fixed())
            continue;
        EngineSeeding::seed(slot.engine, mixed(ticks ^ mixed((process << 2) | place)));
        slot.seeded.store(true, std::memory_order_release);
    }
}

[[maybe_unused]] const bool reseeded_in_children = [] {
    if (pthread_atfork(nullptr, nullptr, &reseed_in_child) != 0)
        std::abort();
    return true;
}();

} // namespace

DrawEngine &random_engine() { return seeded_on_first_use(engines[0]); }

DrawEngine &readout_engine_cpu() { return seeded_on_first_use(engines[1]); }

DrawEngine &readout_engine_gpu() { return seeded_on_first_use(engines[2]); }

DrawEngine &pauli_error_engine() { return seeded_on_first_use(engines[3]); }

namespace {

double canonical_of(std::uint64_t bits)
{
    // Outputs within 2^10 of 2^64 round up to 2^64 when converted; keep the draw below 1.
    const double u = static_cast<double>(bits) * 0x1p-64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

} // namespace

double canonical_draw(DrawEngine &engine)
{
    std::uint64_t bits;
    {
        std::lock_guard<std::mutex> lock(draw_mutex);
        bits = engine();
    }
    return canonical_of(bits);
}

void canonical_draws(DrawEngine &engine, double *out, std::size_t count)
{
    std::lock_guard<std::mutex> lock(draw_mutex);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = canonical_of(engine());
}

namespace {

double checked_weight_total(const std::vector<double> &weights)
{
    if (weights.empty())
        throw std::invalid_argument("discrete_draw: no weights given.");
    double total = 0;
    for (double w : weights)
        total += w;
    if (!(total > 0))
        throw std::invalid_argument("discrete_draw: the weights must have a positive sum.");
    return total;
}

} // namespace

std::size_t discrete_draw(DrawEngine &engine, const std::vector<double> &weights)
{
    const double total = checked_weight_total(weights);
    const double u = canonical_draw(engine);
    double partial = 0;
    for (std::size_t j = 0; j + 1 < weights.size(); ++j) {
        partial += weights[j];
        if (partial / total >= u)
            return j;
    }
    return weights.size() - 1;
}

DiscreteDrawTable::DiscreteDrawTable(const std::vector<double> &weights)
{
    const double total = checked_weight_total(weights);
    double partial = 0;
    m_shares.reserve(weights.size() - 1);
    for (std::size_t j = 0; j + 1 < weights.size(); ++j) {
        partial += weights[j];
        m_shares.push_back(partial / total);
    }
    // Sums of non-negative weights never decrease, even rounded: then the first
    // share that reaches u is found by binary search.
    m_sorted = std::is_sorted(m_shares.begin(), m_shares.end());
}

std::size_t DiscreteDrawTable::pick(double u) const
{
    if (m_sorted)
        return static_cast<std::size_t>(std::lower_bound(m_shares.begin(), m_shares.end(), u) - m_shares.begin());
    for (std::size_t j = 0; j < m_shares.size(); ++j)
        if (m_shares[j] >= u)
            return j;
    return m_shares.size();
}

namespace testing_hooks {
std::mutex &draw_lock() { return draw_mutex; }

void read_seed_clock_with(std::uint64_t (*ticks)()) { seed_clock.store(ticks, std::memory_order_release); }

void start_engines_afresh()
{
    const std::lock_guard<std::mutex> lock(draw_mutex);
    for (ProcessEngine &slot : engines) {
        EngineSeeding::unfix(slot.engine);
        slot.seeded.store(false, std::memory_order_release);
    }
}
} // namespace testing_hooks

} // namespace Hexlume
