// What a loop pays for reading its team size (thread_budget) with and without
// an address-space limit in force, beside the loop it sizes: a Hadamard on a
// state of 15 and 18 qubits (15: the smallest state whose gate loops take a team).
// Under a limit each reading also reads the process's mapped size.
//
// Cases: reading/<no limit|limit>, and H0/q<qubits>/<no limit|limit>. The limit
// is set far above the process's needs (64 GiB beside what it maps), so that
// every reading keeps the whole team.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/Utilities/ThreadBudget.h"

#include "BenchSupport.h"

namespace {

using namespace Hexlume;

/// Sets a soft address-space limit 64 GiB above what the process maps, or
/// lifts it back to the hard limit, for the scope's life.
class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(bool on)
    {
        getrlimit(RLIMIT_AS, &m_before);
        if (!on)
            return;
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        rlimit limit = m_before;
        limit.rlim_cur = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) + (std::uint64_t{64} << 30);
        setrlimit(RLIMIT_AS, &limit);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &m_before); }
    AddressSpaceLimit(const AddressSpaceLimit &) = delete;
    AddressSpaceLimit &operator=(const AddressSpaceLimit &) = delete;

private:
    rlimit m_before{};
};

void reading(benchmark::State &bm, bool limited)
{
    const AddressSpaceLimit limit(limited);
    unsigned sink = 0;
    for (auto _ : bm)
        sink += thread_budget();
    benchmark::DoNotOptimize(sink);
}

void hadamard(benchmark::State &bm, std::uint64_t qubits, bool limited)
{
    const AddressSpaceLimit limit(limited);
    QStateCPU<double> &state = persistent_state(qubits);
    const FlatMatrix h = flat(HADAMARD_GATE, {});
    state.apply_single_gate(0, h, false, HADAMARD_GATE); // warm the team and the caches
    for (auto _ : bm)
        state.apply_single_gate(0, h, false, HADAMARD_GATE);
    bm.counters["threads"] = thread_budget();
}

const bool registered = [] {
    for (bool limited : {false, true}) {
        const std::string tag = limited ? "limit" : "no limit";
        benchmark::RegisterBenchmark(("reading/" + tag).c_str(), reading, limited);
        for (std::uint64_t qubits : {15, 18})
            benchmark::RegisterBenchmark(("H0/q" + std::to_string(qubits) + "/" + tag).c_str(), hadamard, qubits,
                                         limited)
                ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

} // namespace
