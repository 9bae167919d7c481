#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Core/Variational/BrantleTemplate.h"

namespace Hexlume {

/// An angle, or a gradient entry reached through an angle's expression, that a
/// binding made infinite or NaN although every bound value is finite (an
/// overflowing product or sum). Carries the gate (its position in the
/// template) and what it came to; the circuit completes the text with the
/// method and the parameter set (refuse_non_finite_angle).
class NonFiniteAngle : public std::invalid_argument {
public:
    /// `element` is the Parameter element whose gradient the gate made not
    /// finite, or kAngle when the gate's angle itself is not finite.
    NonFiniteAngle(std::size_t gate, double value, std::uint64_t element = kAngle);

    static constexpr std::uint64_t kAngle = ~std::uint64_t{0};

    std::size_t gate() const { return m_gate; }
    double value() const { return m_value; }
    std::uint64_t element() const { return m_element; }

private:
    std::size_t m_gate;
    double m_value;
    std::uint64_t m_element;
};

/// Throws std::invalid_argument naming the method, the parameter set and the
/// gate:
/// "<who> : parameter set <set> gives gate <gate> (<name>) the angle inf, which is not finite."
/// "<who> : parameter set <set> makes the gradient of <element> not finite (nan) at gate <gate> (<name>)."
[[noreturn]] void refuse_non_finite_angle(const char *who, std::uint64_t set, const BrantleTemplate &tmpl,
                                          const NonFiniteAngle &angle);

} // namespace Hexlume
