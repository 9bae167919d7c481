#include "Transpiler/DefaultTranspilationPasses.h"

#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"

namespace Hexlume {

namespace {

// Built at load time in this order; their constructors read no other static
// object, so the order of initialisation across files does not matter.
InitPass g_init_pass("default", 1);
LayoutPass g_layout_pass("default", 1);
OptimizationPass g_optimization_post("post", 1);
OptimizationPass g_optimization_pre("pre", 1);
RoutingPass g_routing_pass("default", 1);

} // namespace

TranspilationPassList DefaultTranspilationPasses::default_passes() const
{
    return {&g_init_pass, &g_optimization_pre, &g_layout_pass, &g_routing_pass, &g_optimization_post};
}

TranspilationPassList make_default_pass_list()
{
    const DefaultTranspilationPasses passes;
    return passes.default_passes();
}

} // namespace Hexlume
