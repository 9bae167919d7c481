// Under an address-space limit (RLIMIT_AS) an allocation fails at the limit
// however much memory the machine has free: the memory check counts what the
// limit leaves beside what the process maps, and both a check and a failed
// allocation give the cached states back before they give up. A team starts
// only the threads whose stacks fit: the OpenMP runtime ends the process when
// it cannot start one. Each case lowers the limit in a child process of its own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/StateBufferCache.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Core/Variational/BatchExpectation.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Support/TestSupport.h"
#include "Transpiler/DAGQCircuit.h"

namespace {

using namespace Hexlume;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kCachedBytes = 64 * kMiB;
constexpr std::uint64_t kWantedBytes = 128 * kMiB;

std::uint64_t mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

/// Lets the process map `room` bytes more than it maps now.
void limit_address_space(std::uint64_t room)
{
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped_bytes() + room;
    setrlimit(RLIMIT_AS, &limit);
}

/// Runs `body` in a child process; it passes when the child exits with 0.
void in_child(const std::function<bool()> &body)
{
    // A child forked from this process would inherit its threads' state (a
    // background release in flight, locks, the mappings they hold): the child
    // starts the test program afresh and runs this case alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit: the exit handlers of the parent's runtime have no business in the child.
    EXPECT_EXIT((alarm(60), _exit(body() ? 0 : 1)), ::testing::ExitedWithCode(0), "");
}

TEST(AddressSpaceLimit, AvailableMemoryIsWhatTheLimitLeaves)
{
    in_child([] {
        limit_address_space(256 * kMiB);
        const std::uint64_t available = available_memory();
        std::cerr << "available: " << available << "\n";
        return available <= 256 * kMiB && available > 192 * kMiB;
    });
}

// What a check lets through under a limit can then be allocated: the allocator
// maps a little more than it is asked for. Limits around the need, a page
// apart: each one either refuses or allocates.
TEST(AddressSpaceLimit, WhatTheCheckPassesCanBeAllocated)
{
    in_child([] {
        release_cached_states();
        const std::uint64_t need = 32 * kMiB, page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        for (std::uint64_t room = need - 4 * page; room <= need + 2 * kMiB; room += page) {
            limit_address_space(room);
            if (!TestSupport::runtime_error_of([&] { check_memory("who", "what", need); }).empty())
                continue;
            try {
                std::vector<char> block(need);
                block.back() = 1;
            } catch (const std::bad_alloc &) {
                std::cerr << "passed but not allocated: room " << room << "\n";
                return false;
            }
        }
        return true;
    });
}

/// Threads of this process.
std::uint64_t thread_count()
{
    std::uint64_t count = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (const dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

/// Expectation and gradients of a 20-qubit ansatz (two states: 32 MiB) at a
/// fixed point, with the OpenMP maximum at `threads`.
std::vector<double> gradient_of_20_qubits(int threads)
{
    omp_set_num_threads(threads);
    VariationalQuantumCircuit circuit;
    circuit.set_Param({20});
    for (std::uint64_t q = 0; q < 20; ++q)
        circuit << make_variational_ry(q, circuit.Param({q}));
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.0}, {"X1 X19", 0.5}});
    std::vector<double> x(20);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.1 + 0.04 * static_cast<double>(i);
    const auto result = circuit.get_gradients_and_expectation(x.data(), h);
    std::vector<double> values = result.values();
    values.push_back(result.expectation_val());
    return values;
}

// A gradient call on 8 threads whose states fit under the limit: it runs on no
// more threads than fit beside them, with the value of a run on one thread.
// Without the cut the first team dies in the runtime ("Thread creation failed")
// or starts more threads than the room holds.
TEST(AddressSpaceLimit, ATeamStartsOnlyTheThreadsThatFit)
{
    struct Case {
        const char *name;
        std::uint64_t threads_beyond_one; // whose stacks the room holds beside the states
        std::uint64_t extra_room;
    };
    const std::vector<Case> cases = {
        {"60 MiB beside 32 MiB of states", 0, 28 * kMiB},
        {"room for two more threads", 2, team_thread_bytes() / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_child([&c] {
            const std::vector<double> reference = gradient_of_20_qubits(1);
            release_cached_states();
            // The states (32 MiB), 4 MiB kept beside the checks, and the room.
            limit_address_space(32 * kMiB + 4 * kMiB + c.threads_beyond_one * team_thread_bytes() + c.extra_room);
            const std::vector<double> limited = gradient_of_20_qubits(8);
            std::cerr << "threads: " << thread_count() << ", budget: " << thread_budget() << "\n";
            return limited == reference && thread_count() <= 1 + c.threads_beyond_one &&
                   thread_budget() <= 1 + c.threads_beyond_one;
        });
    }
}

// A batch of small states runs one state per thread of a team of its own: under
// a limit that leaves no room for more stacks it runs on the calling thread,
// with the values of a run on one thread.
TEST(AddressSpaceLimit, ABatchAcrossStatesStartsOnlyTheThreadsThatFit)
{
    in_child([] {
        std::vector<QCircuit> batch(8);
        for (std::size_t i = 0; i < batch.size(); ++i)
            for (std::uint64_t q = 0; q < 12; ++q)
                batch[i] << ry_gate(q, 0.1 * static_cast<double>(i + q));
        const PauliOperator z = PauliOperator::from_terms({{"Z0 Z11", 1.0}});
        const std::vector<double> reference = exact_batch_values(batch, z, 1, BatchThreads::across_programs);
        omp_set_num_threads(8);
        limit_address_space(8 * kMiB);
        const std::vector<double> limited = exact_batch_values(batch, z, 8, BatchThreads::across_programs);
        std::cerr << "threads: " << thread_count() << "\n";
        return limited == reference && thread_count() == 1;
    });
}

// The memory check keeps room for the stacks of the team that starts after it,
// beside what it let through; without a limit it leaves the team alone.
TEST(AddressSpaceLimit, TheCheckKeepsRoomForTheTeamBesideWhatItPasses)
{
    in_child([] {
        omp_set_num_threads(8);
        limit_address_space(64 * kMiB + 4 * kMiB + 2 * team_thread_bytes() + team_thread_bytes() / 2);
        const unsigned before = thread_budget();
        check_memory("who", "what", 64 * kMiB);
        std::cerr << "before: " << before << ", after: " << thread_budget() << "\n";
        return before == 3 + (64 * kMiB + team_thread_bytes() / 2) / team_thread_bytes() && thread_budget() == 3;
    });
    in_child([] {
        omp_set_num_threads(8);
        check_memory("who", "what", 64 * kMiB);
        return thread_budget() == 8;
    });
}

// The stack a team thread gets: OMP_STACKSIZE as the OpenMP runtime reads it
// (a number and a unit, K when none), else the default thread stack.
TEST(AddressSpaceLimit, ThreadBytesFollowTheStackSetting)
{
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t arena = 64 * kMiB;
    struct Case {
        const char *setting; // nullptr: unset
        std::uint64_t stack;
    };
    std::size_t fallback = 0;
    pthread_attr_t defaults;
    pthread_getattr_default_np(&defaults);
    pthread_attr_getstacksize(&defaults, &fallback);
    pthread_attr_destroy(&defaults);
    const std::vector<Case> cases = {
        {"2M", 2 * kMiB}, {"512", 512 * 1024}, {" 3 m ", 3 * kMiB}, {"1G", 1024 * kMiB},
        {"4096B", 4096},  {"bad", fallback},   {"12X", fallback},   {nullptr, fallback},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        in_child([&c, page] {
            if (c.setting)
                setenv("OMP_STACKSIZE", c.setting, 1);
            else
                unsetenv("OMP_STACKSIZE");
            unsetenv("GOMP_STACKSIZE");
            // The stack rounded up to pages, a guard page and one more.
            const std::uint64_t expected = (c.stack + page - 1) / page * page + 2 * page + arena;
            std::cerr << "bytes: " << team_thread_bytes() << ", expected " << expected << "\n";
            return team_thread_bytes() == expected;
        });
    }
}

// A table that grows by small steps reads the limit at every checkpoint: the
// steps below the size the check otherwise lets through add up.
TEST(AddressSpaceLimit, SmallGrowthStepsAreCheckedUnderALimit)
{
    in_child([] {
        limit_address_space(2 * kMiB); // less than the room kept beside the checks
        const std::string refusal =
            TestSupport::runtime_error_of([] { check_entry_growth("who", "the list", 16, 64); });
        std::cerr << refusal << "\n";
        return refusal == "who: the list growing to 31 outcomes needs 1984 bytes (960 of them already held), but "
                          "only 0 bytes of memory are available.";
    });
}

// A noisy run keeps the states before its first errors for its shots (13 MiB
// here) only when they fit: under a limit that leaves room for the state alone
// it runs without them, with the same counts.
TEST(AddressSpaceLimit, ANoisyRunKeepsItsStartingStatesOnlyWhenTheyFit)
{
    in_child([] {
        omp_set_num_threads(1);
        QProg prog;
        for (std::uint64_t q = 0; q < 16; ++q)
            prog.append_gate(q < 12 ? h_gate(q) : pauli_x_gate(q));
        for (std::uint64_t q = 0; q < 16; ++q)
            prog.append_measure(QMeasure(q, q));
        NoiseModel flips;
        flips.add_single_qubit_error(HADAMARD_GATE, {QuantumError::pauli({{"X", 0.3}, {"I", 0.7}})});
        const auto counts = [&] {
            CPUQVM<double> qvm;
            random_engine().seed(12);
            qvm.run_program(prog, 50, flips);
            return qvm.result.counts;
        };
        const auto reference = counts();
        release_cached_states();
        limit_address_space(2 * 1 * kMiB + 4 * kMiB + 4 * kMiB); // the state and its copy, the reserve, 4 MiB
        try {
            return counts() == reference && reference.size() > 10;
        } catch (const std::bad_alloc &) {
            return false;
        }
    });
}

// The address sanitizer keeps freed blocks mapped for a while (its quarantine),
// so the cache's memory does not come back at once there.
#if !defined(__SANITIZE_ADDRESS__)

/// A state buffer of `bytes` in the cache, and nothing else there.
void cache_a_state(std::uint64_t bytes)
{
    release_cached_states();
    give_back_state_buffer(std::vector<std::complex<double>>(bytes / 16));
}

/// Takes a fresh state buffer of kWantedBytes; true when it holds zeros and the
/// cache was emptied to make room for it.
bool wanted_state_taken_from_released_cache()
{
    bool zeroed = false;
    const auto buffer = take_state_buffer(kWantedBytes / 16, zeroed);
    return cached_state_bytes() == 0 && zeroed && buffer.size() == kWantedBytes / 16;
}

TEST(AddressSpaceLimit, TheCheckGivesTheCacheBackBeforeItRefuses)
{
    in_child([] {
        cache_a_state(kCachedBytes);
        limit_address_space(kWantedBytes - 32 * kMiB);
        // Fits only once the cached state is freed.
        if (TestSupport::runtime_error_of([] { check_memory("who", "what", kWantedBytes); }) != "")
            return false;
        return wanted_state_taken_from_released_cache();
    });
    in_child([] {
        release_cached_states();
        limit_address_space(kWantedBytes - 32 * kMiB);
        const std::string refusal = TestSupport::runtime_error_of([] { check_memory("who", "what", kWantedBytes); });
        std::cerr << refusal << "\n";
        return refusal.rfind("who: what needs 134217728 bytes, but only ", 0) == 0;
    });
}

TEST(AddressSpaceLimit, AFailedAllocationGivesTheCacheBackAndTriesAgain)
{
    in_child([] {
        cache_a_state(kCachedBytes);
        limit_address_space(kWantedBytes - 32 * kMiB);
        // No check first: the allocation itself fails while the cache is full.
        return wanted_state_taken_from_released_cache();
    });
    in_child([] {
        release_cached_states();
        limit_address_space(kWantedBytes - 32 * kMiB);
        try {
            bool zeroed = false;
            take_state_buffer(kWantedBytes / 16, zeroed);
        } catch (const std::bad_alloc &) {
            return true;
        }
        return false;
    });
}

// The transpiler's graph reserves its vertex index ahead of need; under a limit
// that leaves no room for the reservation it starts without it. (The address
// sanitizer ends the process on an allocation it cannot make.)
TEST(AddressSpaceLimit, AGraphStartsWithoutItsReservationWhenItDoesNotFit)
{
    in_child([] {
        limit_address_space(16 * kMiB);
        try {
            QCircuit circuit;
            circuit << h_gate(0) << cnot_gate(0, 1);
            DAGQCircuit graph;
            graph.build_from_circuit(circuit, false);
            return graph.size() == 2;
        } catch (const std::bad_alloc &) {
            return false;
        }
    });
}

#endif

} // namespace
