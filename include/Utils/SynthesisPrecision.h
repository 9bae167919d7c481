#pragma once

// How closely a rewrite must keep the operator it replaces. Transpiling for a
// chip may round: a rotation far below the chip's own error is as good as none,
// and a two-qubit block within 1e-9 of average fidelity of a cheaper family is
// as good as that family. Preparing a program for the simulator may not: the
// prepared program must give the values of the program as written, to rounding.
// Every tolerance that drops or snaps something reads exact_synthesis() to
// choose; the entry points set the precision for the rewrites below them.

#include <utility>

namespace Hexlume {

/// The largest change of one matrix entry, rotation angle or Weyl coordinate that
/// an exact rewrite may make when it drops or snaps something: rounding, not more.
constexpr double kExactSynthesisTolerance = 1e-13;

enum class SynthesisPrecision : unsigned char {
    unset, ///< no entry point has chosen: the chip's tolerances
    chip,  ///< the chip's tolerances
    exact, ///< rounding only
};

/// The calling thread's precision.
SynthesisPrecision synthesis_precision();

/// True when the calling thread's rewrites must keep their operators to rounding.
inline bool exact_synthesis() { return synthesis_precision() == SynthesisPrecision::exact; }

/// `precision`, unless an enclosing scope has chosen already: what an entry
/// point that others may call on their way asks for.
SynthesisPrecision precision_unless_chosen(SynthesisPrecision precision);

/// Sets the calling thread's precision for the scope's life; the earlier one
/// comes back when it ends. Threads a rewrite starts for itself take the
/// precision of the thread that starts them.
class SynthesisPrecisionScope {
public:
    explicit SynthesisPrecisionScope(SynthesisPrecision precision);
    ~SynthesisPrecisionScope();
    SynthesisPrecisionScope(const SynthesisPrecisionScope &) = delete;
    SynthesisPrecisionScope &operator=(const SynthesisPrecisionScope &) = delete;

private:
    SynthesisPrecision m_previous;
};

/// `task` wrapped for a thread the caller starts: it runs at the caller's
/// precision, which a new thread would not have.
template <class Task>
auto at_callers_precision(Task task)
{
    return [precision = synthesis_precision(), task = std::move(task)](auto &&...arguments) {
        const SynthesisPrecisionScope same_precision(precision);
        return task(std::forward<decltype(arguments)>(arguments)...);
    };
}

/// `exact_tolerance` for an exact synthesis, else `chip_tolerance`.
inline double synthesis_tolerance(double chip_tolerance, double exact_tolerance = kExactSynthesisTolerance)
{
    return exact_synthesis() ? exact_tolerance : chip_tolerance;
}

} // namespace Hexlume
