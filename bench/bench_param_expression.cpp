// Parameter expressions of many nodes. Cases: <operation>/<terms>.
// sum_memory builds x_0 + x_1 + ... + x_(n-1) (one sum node and one element per
// term) and reports the heap it holds per term (bytes_per_term, from the
// allocator's in-use count), which stays flat when memory is linear in n; the
// chain is released inside the timed loop. value, gradient and text walk a chain
// of that length; release drops it.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;

std::shared_ptr<Parameter> parameter_of(std::uint64_t size)
{
    auto p = std::make_shared<Parameter>();
    p->set_dims({size});
    return p;
}

ParamExpression sum_of(const std::shared_ptr<Parameter> &p, std::uint64_t n)
{
    ParamExpression f = make_variable_expression(p, 0);
    for (std::uint64_t i = 1; i < n; ++i)
        f = f + make_variable_expression(p, i);
    return f;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_SumMemory(benchmark::State &state)
{
    const auto n = static_cast<std::uint64_t>(state.range(0));
    auto p = parameter_of(n);
    double bytes = 0;
    for (auto _ : state) {
        const std::size_t before = heap_in_use();
        ParamExpression f = sum_of(p, n);
        bytes = static_cast<double>(heap_in_use() - before);
        benchmark::DoNotOptimize(f);
    }
    state.counters["bytes_per_term"] = bytes / static_cast<double>(n);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SumMemory)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

enum class Walk { value, gradient, text, release };

template <Walk walk>
void BM_Walk(benchmark::State &state)
{
    const auto n = static_cast<std::uint64_t>(state.range(0));
    auto p = parameter_of(n);
    std::vector<double> values(n, 0.5);
    p->bind_data(values.data());
    ParamExpression f = sum_of(p, n);
    for (auto _ : state) {
        if constexpr (walk == Walk::value) {
            f.calculate_expression_val();
        } else if constexpr (walk == Walk::gradient) {
            f.calculate_gradient_val(1.0);
        } else if constexpr (walk == Walk::text) {
            benchmark::DoNotOptimize(f.to_string());
        } else {
            state.PauseTiming();
            ParamExpression g = sum_of(p, n);
            state.ResumeTiming();
            g = ParamExpression();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Walk<Walk::value>)->Name("value")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk<Walk::gradient>)->Name("gradient")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk<Walk::text>)->Name("text")->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk<Walk::release>)->Name("release")->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
