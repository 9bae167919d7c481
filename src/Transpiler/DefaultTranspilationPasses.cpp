#include "Transpiler/DefaultTranspilationPasses.h"

#include "Transpiler/InitPass.h"
#include "Transpiler/LayoutPass.h"
#include "Transpiler/OptimizationPass.h"
#include "Transpiler/RoutingPass.h"

namespace Hexlume {

namespace {

// Built at load time in this order; their constructors read no other static
// object, so the order of initialisation across files does not matter. Never
// destroyed: a transpilation still running at exit goes on using them.
InitPass &g_init_pass = *new InitPass("default", 1);
LayoutPass &g_layout_pass = *new LayoutPass("default", 1);
OptimizationPass &g_optimization_post = *new OptimizationPass("post", 1);
OptimizationPass &g_optimization_pre = *new OptimizationPass("pre", 1);
RoutingPass &g_routing_pass = *new RoutingPass("default", 1);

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
