#pragma once

#include <istream>
#include <random>
#include <utility>

namespace Hexlume {

/// A 64-bit Mersenne twister that remembers whether its caller set its state
/// (seed(), or a state read with >>). The library seeds its engines from the
/// clock on first use, and anew in every child made by fork(), so that forked
/// children do not repeat the parent's draws nor each other's; an engine whose
/// state the caller set keeps it in the child, and draws there what the parent
/// draws next.
class DrawEngine : public std::mt19937_64 {
public:
    template <class... Seed>
    void seed(Seed &&...seed)
    {
        std::mt19937_64::seed(std::forward<Seed>(seed)...);
        m_seed_fixed = true;
    }

    /// Whether the caller set the state.
    bool seed_fixed() const { return m_seed_fixed; }

    friend std::istream &operator>>(std::istream &in, DrawEngine &engine)
    {
        in >> static_cast<std::mt19937_64 &>(engine);
        engine.m_seed_fixed = true;
        return in;
    }

private:
    bool m_seed_fixed = false;
};

} // namespace Hexlume
