#pragma once

#include <cstdint>

namespace Hexlume {

/// The OpenMP thread maximum that counts for this thread's loops: omp_get_max_threads(),
/// but in a call that a team serves the maximum where the call began
/// (thread_maximum_of_call), and 1 on the thread that forked this process
/// (forked_this_process). Never below 1.
unsigned openmp_thread_maximum();

/// Threads one call may spend on the parallel loops over a state: all of
/// openmp_thread_maximum() by default, or less inside a ThreadBudgetScope on the
/// calling thread, or less when the stacks of more threads would not fit under
/// the address-space limit (team_within_address_space). Never below 1.
unsigned thread_budget();

/// Limits the calling thread's budget to min(threads, the budget in force) for the
/// scope's life, so every loop of one call (gate kernels and sums alike) runs in one
/// team size; 0 counts as 1. The earlier budget comes back when the scope ends,
/// also when it ends by an exception.
class ThreadBudgetScope {
public:
    explicit ThreadBudgetScope(std::uint64_t threads);
    ~ThreadBudgetScope();
    ThreadBudgetScope(const ThreadBudgetScope &) = delete;
    ThreadBudgetScope &operator=(const ThreadBudgetScope &) = delete;

private:
    unsigned m_previous;
};

/// Loops of at most this many iterations run on the calling thread: below it a
/// team costs more than it saves, and far more when other processes share the
/// cores (each region then waits for threads the system has put aside).
constexpr std::uint64_t kSerialLoopLength = 8192;

/// The length in force: kSerialLoopLength unless a test lowered it.
std::uint64_t serial_loop_length();

/// Threads for a parallel loop over the state of `loop_length` iterations (groups,
/// pairs or amplitudes): 1 up to serial_loop_length(), else the whole thread
/// budget. Every such loop of a call thus runs either serially or in the one team
/// size. The team size never changes a result: sums run over fixed slices.
unsigned kernel_thread_count(std::uint64_t loop_length);

/// Amplitudes each thread of a call's team has at least: a smaller share costs
/// more in meeting the team (once per loop) than it saves in amplitudes.
constexpr std::uint64_t kCallAmplitudesPerThread = std::uint64_t{1} << 14;

/// The team for one call over a state of `amplitudes` amplitudes: one thread per
/// kCallAmplitudesPerThread (so up to 2^14 amplitudes the call runs on the calling
/// thread alone), within the thread budget. A call opens a ThreadBudgetScope with
/// it, so that its loops meet in a team that the state can keep busy. When a test
/// lowered the serial loop length, the whole budget, as before.
unsigned call_thread_count(std::uint64_t amplitudes);

namespace testing_hooks {
/// Sets the serial loop length for the whole process (0 restores the default), so
/// that tests can take the parallel paths on small states.
void set_serial_loop_length(std::uint64_t length);
} // namespace testing_hooks

} // namespace Hexlume
