// One round trip through the "GPU_USED" registry: attach, take a card under the
// lock, give it back and detach (alone, the detach removes the region and the
// next attach creates it again); alone, and with a second process doing the
// same in a loop.

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Core/QuantumMachine/GPU/GpuRegistry.h"

namespace {

constexpr int kCards = 2;

void round_trip()
{
    QCuda::CardRegistry &registry = QCuda::CardRegistry::process();
    registry.attach();
    std::vector<int> held;
    {
        QCuda::CardRegistry::Lock lock = registry.lock_with_free_card(kCards, held);
        for (int card = 0; card < kCards && held.empty(); ++card)
            if (lock.usable(card, held))
                lock.take(card, held);
    }
    registry.release(held);
}

void run(benchmark::State &state, bool contended)
{
    const std::string name = "/hexlume_bench_" + std::to_string(getpid());
    QCuda::CardRegistry::process().set_name_for_testing(name);
    round_trip();  // warms up: creates the region and, alone, removes it
    pid_t rival = -1;
    if (contended) {
        rival = fork();
        if (rival == 0) {
            for (;;)
                round_trip();
        }
    }
    for (auto _ : state)
        round_trip();
    if (rival > 0) {
        kill(rival, SIGKILL);
        waitpid(rival, nullptr, 0);
    }
    // The killed rival may have left the region, its companion file or, killed
    // while making the region, a temporary behind.
    const std::string prefix = QCuda::CardRegistry::process().region_name().substr(1);
    if (DIR *dir = opendir("/dev/shm")) {
        for (dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir))
            if (std::string(entry->d_name).rfind(prefix, 0) == 0)
                shm_unlink(("/" + std::string(entry->d_name)).c_str());
        closedir(dir);
    }
    QCuda::CardRegistry::process().set_name_for_testing("/GPU_USED");
}

void BM_RegistryRoundTrip(benchmark::State &state) { run(state, false); }
void BM_RegistryRoundTripContended(benchmark::State &state) { run(state, true); }

BENCHMARK(BM_RegistryRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RegistryRoundTripContended)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
