/*
 * Reports an angle or a gradient that came out infinite or NaN. The exception keeps the gate
 * index, the value and which element it concerns. refuse_non_finite_angle rethrows it as
 * invalid_argument, naming the caller, the parameter set and the gate.
 */
#include "Core/Variational/NonFiniteAngle.h"

#include <cmath>

#include <fmt/format.h>

#include "Core/Variational/ParamExpression.h"

namespace Hexlume {

namespace {

/// As Python writes it: the sign of a NaN is not shown.
std::string value_text(double value) { return std::isnan(value) ? std::string("nan") : fmt::format("{}", value); }

} // namespace

NonFiniteAngle::NonFiniteAngle(std::size_t gate, double value, std::uint64_t element)
    : std::invalid_argument(fmt::format("gate {}: {} is not finite", gate, value_text(value))), m_gate(gate),
      m_value(value), m_element(element)
{
}

void refuse_non_finite_angle(const char *who, std::uint64_t set, const BrantleTemplate &tmpl,
                             const NonFiniteAngle &angle)
{
    // A gate index past the template's end is shown as "?" instead of being read.
    const std::string gate =
        fmt::format("gate {} ({})", angle.gate(),
                    angle.gate() < tmpl.size() ? tmpl.gates()[angle.gate()].gate().name() : std::string("?"));
    // kAngle marks the gate's own angle. Any other element is an index into the template's
    // parameter, named through a Variable.
    if (angle.element() == NonFiniteAngle::kAngle)
        throw std::invalid_argument(fmt::format("{} : parameter set {} gives {} the angle {}, which is not finite.",
                                                who, set, gate, value_text(angle.value())));
    const std::string element = TarnParamSystem::Variable(tmpl.parameter(), angle.element()).get_name();
    throw std::invalid_argument(fmt::format("{} : parameter set {} makes the gradient of {} not finite ({}) at {}.",
                                            who, set, element, value_text(angle.value()), gate));
}

} // namespace Hexlume
