// Building a Hamiltonian as the Python constructor does: parse every term text,
// then merge the terms that carry the same letters. Cases: /<terms>; the
// counter time_per_term should stay flat from 10^3 to 10^6 terms (molecular
// Hamiltonians have 10^4 to 10^5), apart from the step where the terms outgrow
// the processor caches. One term in ten repeats an earlier one, as the same
// product written twice does.

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/PauliOperator.h"

namespace {

using namespace Hexlume;

std::vector<std::pair<std::string, double>> molecular_like_terms(std::size_t count)
{
    std::mt19937_64 rng(count);
    std::uniform_int_distribution<int> letters(2, 6), letter(0, 2), qubit(0, 39);
    std::normal_distribution<double> coefficient(0.0, 0.1);
    const char names[] = {'X', 'Y', 'Z'};
    std::vector<std::pair<std::string, double>> terms;
    terms.reserve(count);
    while (terms.size() < count) {
        if (terms.size() >= 10 && terms.size() % 10 == 0) {
            terms.push_back({terms[rng() % terms.size()].first, coefficient(rng)});
            continue;
        }
        std::vector<bool> used(40);
        std::string text;
        for (int k = letters(rng); k > 0; --k) {
            int q = qubit(rng);
            if (used[q])
                continue;
            used[q] = true;
            text += (text.empty() ? "" : " ") + std::string(1, names[letter(rng)]) + std::to_string(q);
        }
        terms.push_back({std::move(text), coefficient(rng)});
    }
    return terms;
}

void BM_HamiltonianFromTerms(benchmark::State &state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto terms = molecular_like_terms(count);
    std::size_t kept = 0;
    for (auto _ : state) {
        Hamiltonian h(merge_like_terms(Hamiltonian::from_terms(terms).pauli_operator()));
        kept = h.pauli_operator().size();
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
    // Seconds per term, printed with an SI prefix (n for nanoseconds).
    state.counters["time_per_term"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["terms_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_HamiltonianFromTerms)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_PauliOperatorSum(benchmark::State &state)
{
    // a + b of two operators that share half their products.
    const auto count = static_cast<std::size_t>(state.range(0));
    auto terms = molecular_like_terms(count);
    std::vector<std::pair<std::string, std::complex<double>>> first, second;
    for (std::size_t i = 0; i < count; ++i) {
        first.push_back({terms[i].first, terms[i].second});
        second.push_back({terms[(i + count / 2) % count].first, terms[i].second});
    }
    const PauliOperator a = merge_like_terms(PauliOperator::from_terms(first));
    const PauliOperator b = merge_like_terms(PauliOperator::from_terms(second));
    for (auto _ : state) {
        PauliOperator sum = a;
        for (const auto &[key, term] : b.terms())
            sum.add_term(term);
        PauliOperator merged = merge_like_terms(std::move(sum));
        benchmark::DoNotOptimize(merged);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(a.size() + b.size()));
}
BENCHMARK(BM_PauliOperatorSum)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
