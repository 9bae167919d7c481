#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <random>
#include <utility>

namespace Hexlume {

namespace detail {
struct EngineSeeding;
} // namespace detail

/// A 64-bit Mersenne twister that remembers whether its caller set its state.
/// The library seeds its engines from the clock on first use, and anew in every
/// child made by fork(), so that forked children do not repeat the parent's
/// draws nor each other's; an engine whose state the caller set keeps it in the
/// child, and draws there what the parent draws next.
///
/// The standard engine is held, not inherited: no reference to it is handed
/// out, so every way of setting the state is one of these, and each counts as
/// the caller's: seed(), a state read with >>, an assignment. Draws are the
/// standard engine's, value for value.
class DrawEngine {
public:
    using result_type = std::mt19937_64::result_type;

    /// The standard engine's default state, not counted as the caller's.
    DrawEngine() = default;
    explicit DrawEngine(result_type value) : m_engine(value), m_seed_fixed(true) {}
    DrawEngine(const DrawEngine &) = default;

    DrawEngine &operator=(const DrawEngine &other)
    {
        m_engine = other.m_engine;
        m_seed_fixed = true;
        return *this;
    }

    template <class... Seed>
    void seed(Seed &&...seed)
    {
        m_engine.seed(std::forward<Seed>(seed)...);
        m_seed_fixed = true;
    }

    result_type operator()() { return m_engine(); }
    void discard(unsigned long long z) { m_engine.discard(z); }
    static constexpr result_type min() { return std::mt19937_64::min(); }
    static constexpr result_type max() { return std::mt19937_64::max(); }

    /// Whether the caller set the state.
    bool seed_fixed() const { return m_seed_fixed; }

    /// Equal when both draw the same from here on.
    friend bool operator==(const DrawEngine &a, const DrawEngine &b) { return a.m_engine == b.m_engine; }
    friend bool operator!=(const DrawEngine &a, const DrawEngine &b) { return !(a == b); }

    friend std::ostream &operator<<(std::ostream &out, const DrawEngine &engine) { return out << engine.m_engine; }

    friend std::istream &operator>>(std::istream &in, DrawEngine &engine)
    {
        in >> engine.m_engine;
        engine.m_seed_fixed = true;
        return in;
    }

private:
    friend struct detail::EngineSeeding; // the library's own seedings, which leave the state unfixed

    std::mt19937_64 m_engine;
    bool m_seed_fixed = false;
};

} // namespace Hexlume
