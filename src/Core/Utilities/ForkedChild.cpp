#include "Core/Utilities/ForkedChild.h"

#include "Core/Utilities/CallTeam.h"

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

namespace Hexlume {

namespace {

std::atomic<std::uint64_t> generation{0};

// Plain atomics only: a fork may come while the process exits.
constexpr std::size_t kMostHeldLocks = 8;
std::array<std::atomic<std::mutex *>, kMostHeldLocks> held_locks{};
std::atomic<std::size_t> held_count{0};

// What the forking thread took before its fork: a lock registered meanwhile
// is neither taken nor given back.
thread_local std::array<std::mutex *, kMostHeldLocks> taken_for_fork{};

std::atomic<void (*)(const std::mutex &)> waiting_seen{nullptr};

// Set in the child, on the thread that forked; a thread started there has it clear.
thread_local bool forked_here = false;

// Serials handed out so far; a child goes on from the parent's count at the fork.
std::atomic<std::uint64_t> serials_given{0};
thread_local std::uint64_t own_serial = 0;
std::atomic<std::uint64_t> forking_serial{0};

void take_for_fork(std::mutex &mutex)
{
    if (mutex.try_lock())
        return;
    if (const auto seen = waiting_seen.load(std::memory_order_acquire))
        seen(mutex);
    mutex.lock();
}

void before_fork()
{
    // A call's team first finishes the parts it took: they may take these locks.
    call_team_detail::send_team_away_before_fork();
    const std::size_t count = std::min(held_count.load(std::memory_order_acquire), kMostHeldLocks);
    for (std::size_t i = 0; i < kMostHeldLocks; ++i) {
        taken_for_fork[i] = i < count ? held_locks[i].load(std::memory_order_acquire) : nullptr;
        if (taken_for_fork[i] != nullptr)
            take_for_fork(*taken_for_fork[i]);
    }
}

void release_after_fork()
{
    for (std::size_t i = kMostHeldLocks; i-- > 0;)
        if (taken_for_fork[i] != nullptr)
            taken_for_fork[i]->unlock();
}

// Whether our omp_ calls go to LLVM's OpenMP runtime (which defines its __kmpc_
// entry points beside them) rather than GNU's. Settled while the library loads.
bool on_llvm_runtime()
{
    Dl_info ours{}, llvm{};
    void *const entry = dlsym(RTLD_DEFAULT, "__kmpc_fork_call");
    return entry != nullptr && dladdr(reinterpret_cast<void *>(&omp_set_num_threads), &ours) != 0 &&
           dladdr(entry, &llvm) != 0 && ours.dli_fbase == llvm.dli_fbase;
}

bool llvm_runtime = false;

void in_child()
{
    release_after_fork();
    forking_serial.store(thread_serial(), std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_acq_rel);
    forked_here = true;
    // GNU OpenMP keeps the workers of this thread's last team, which the child
    // lacks: a team size of 1 has other libraries' loops run here without them,
    // also when this thread never started a team in the parent (which is not
    // known). LLVM's runtime starts afresh in a child, by a fork handler it
    // registers as it starts, after this one: called before that handler, it
    // would wait for ever for the locks the runtime holds across the fork.
    if (!llvm_runtime)
        omp_set_num_threads(1);
}

[[maybe_unused]] const bool fork_handlers_installed = [] {
    llvm_runtime = on_llvm_runtime();
    if (pthread_atfork(&before_fork, &release_after_fork, &in_child) != 0)
        std::abort();
    return true;
}();

} // namespace

std::uint64_t fork_generation()
{
    return generation.load(std::memory_order_acquire);
}

bool forked_this_process() { return forked_here; }

std::uint64_t thread_serial()
{
    if (own_serial == 0)
        own_serial = serials_given.fetch_add(1, std::memory_order_relaxed) + 1;
    return own_serial;
}

std::uint64_t forking_thread_serial() { return forking_serial.load(std::memory_order_relaxed); }

void keep_forking_thread_alone()
{
    if (forked_here)
        omp_set_num_threads(1);
}

void hold_across_forks(std::mutex &mutex)
{
    const std::size_t slot = held_count.fetch_add(1, std::memory_order_acq_rel);
    if (slot >= kMostHeldLocks)
        std::abort();
    held_locks[slot].store(&mutex, std::memory_order_release);
}

namespace testing_hooks {
void on_fork_waiting_for(void (*seen)(const std::mutex &)) { waiting_seen.store(seen, std::memory_order_release); }

std::size_t locks_held_across_forks() { return held_count.load(std::memory_order_acquire); }
} // namespace testing_hooks

} // namespace Hexlume
