#pragma once

#include <vector>

#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// An ordered list of passes; it owns none of them.
using TranspilationPassList = std::vector<TranspilationPass *>;

/// The default pipeline over the process-wide pass objects.
class DefaultTranspilationPasses {
public:
    virtual ~DefaultTranspilationPasses() = default;

    /// The expansion, the "pre" optimisation, the layout, the routing and the
    /// "post" optimisation, in this order; the same objects on every call.
    TranspilationPassList default_passes() const;
};

TranspilationPassList make_default_pass_list();

} // namespace Hexlume
