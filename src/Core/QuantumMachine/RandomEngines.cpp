#include "Core/QuantumMachine/RandomEngines.h"

#include <algorithm>

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

// One lock for the four engines: runs on several threads draw in turn, and a
// run on one thread draws exactly what it drew without the lock.
std::mutex draw_mutex;
[[maybe_unused]] const bool draw_mutex_across_forks = [] {
    hold_across_forks(draw_mutex);
    return true;
}();

std::mt19937_64 seeded_engine()
{
    std::mt19937_64 engine; // default seed first, as the standard engine starts
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto now = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    engine.seed(static_cast<std::mt19937_64::result_type>(now.count()));
    return engine;
}

} // namespace

std::mt19937_64 &random_engine()
{
    static std::mt19937_64 engine = seeded_engine();
    return engine;
}

std::mt19937_64 &readout_engine_cpu()
{
    static std::mt19937_64 engine = seeded_engine();
    return engine;
}

std::mt19937_64 &readout_engine_gpu()
{
    static std::mt19937_64 engine = seeded_engine();
    return engine;
}

std::mt19937_64 &pauli_error_engine()
{
    static std::mt19937_64 engine = seeded_engine();
    return engine;
}

namespace {

double canonical_of(std::uint64_t bits)
{
    // Outputs within 2^10 of 2^64 round up to 2^64 when converted; keep the draw below 1.
    const double u = static_cast<double>(bits) * 0x1p-64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

} // namespace

double canonical_draw(std::mt19937_64 &engine)
{
    std::uint64_t bits;
    {
        std::lock_guard<std::mutex> lock(draw_mutex);
        bits = engine();
    }
    return canonical_of(bits);
}

void canonical_draws(std::mt19937_64 &engine, double *out, std::size_t count)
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

std::size_t discrete_draw(std::mt19937_64 &engine, const std::vector<double> &weights)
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

} // namespace Hexlume
