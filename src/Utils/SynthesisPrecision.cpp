/*
 * Keeps a per-thread synthesis precision; each scope object sets it and restores the previous
 * value when destroyed, so nested scopes unwind in order, and precision_unless_chosen lets an
 * outer choice win.
 */
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {
thread_local SynthesisPrecision current = SynthesisPrecision::unset;
} // namespace

SynthesisPrecision synthesis_precision() { return current; }

SynthesisPrecision precision_unless_chosen(SynthesisPrecision precision)
{
    return current == SynthesisPrecision::unset ? precision : current;
}

SynthesisPrecisionScope::SynthesisPrecisionScope(SynthesisPrecision precision) : m_previous(current)
{
    current = precision;
}

SynthesisPrecisionScope::~SynthesisPrecisionScope() { current = m_previous; }

} // namespace Hexlume
