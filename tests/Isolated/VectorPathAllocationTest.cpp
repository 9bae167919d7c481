// The vector kernels of dense multi-target gates allocate nothing on the heap.
// This replaces operator new for the whole process, so it runs as its own
// program: in the main test binary it would hide new/delete mismatches from
// the address sanitizer.

#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

namespace {
std::atomic<long> heap_allocations{0};
}

// Kept out of line: inlined into callers, the malloc/free pair would be taken
// for a mismatch with new/delete.
__attribute__((noinline)) void *operator new(std::size_t size)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

__attribute__((noinline)) void *operator new(std::size_t size, std::align_val_t align)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    if (void *p = std::aligned_alloc(a, (size + a - 1) / a * a + (size ? 0 : a)))
        return p;
    throw std::bad_alloc();
}

__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Hexlume::FlatMatrix;
using Hexlume::QStateCPU;

std::vector<std::complex<double>> random_vector(std::size_t size, std::mt19937_64 &rng)
{
    std::normal_distribution<double> normal;
    std::vector<std::complex<double>> v(size);
    for (auto &x : v)
        x = {normal(rng), normal(rng)};
    return v;
}

TEST(VectorPath, AllocatesNothingOnTheHeap)
{
    if (!Hexlume::cpu_supports_avx2_fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    struct Case {
        std::uint64_t n;
        std::vector<std::uint64_t> targets;
    };
    std::mt19937_64 rng(3);
    const std::vector<Case> cases = {{7, {4, 0, 1}}, {14, {9, 0, 3, 12}}, {13, {2, 7, 5, 3, 8}}};
    for (const Case &c : cases) {
        QStateCPU<double> state;
        state.qubits_num = c.n;
        state.amplitudes = random_vector(std::size_t{1} << c.n, rng);
        const std::size_t dim = std::size_t{1} << c.targets.size();
        const FlatMatrix matrix = random_vector(dim * dim, rng);
        const long before = heap_allocations.load();
        state.apply_multi_gate(c.targets, matrix, true);
        EXPECT_EQ(heap_allocations.load(), before) << "targets on " << c.n << " qubits";
    }
}

} // namespace
