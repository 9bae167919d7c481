// A fork inside a piece of a long loop whose pieces the team's threads take as
// they come (an ORACLE's unitarity check, tile by tile; the fusion into blocks,
// eight blocks at a time): once the fork has begun the team hands out no more
// pieces, so the fork waits only for the pieces already begun, and the calling
// thread runs the rest, in the child as in the parent.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/OracleUnitarity.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Support/RandomGates.h"

namespace {

using namespace Hexlume;

/// A stop check that forks at its first look inside a part of a parallel loop,
/// as a signal handler run there may. The child exits with 0 at its next look
/// inside the loop: its calling thread ran a piece that nobody had taken when
/// the fork began. The parent stops the run at its next look.
struct ForkAtFirstLookInALoop {
    pid_t child = -1;

    static bool check(void *context)
    {
        auto &self = *static_cast<ForkAtFirstLookInALoop *>(context);
        if (!in_parallel_loop())
            return false;
        if (self.child == -1) {
            self.child = fork();
            if (self.child == 0)
                alarm(60); // a child that waits for threads it lacks ends here
            return false;
        }
        if (self.child == 0)
            _exit(0);
        return true;
    }
};

/// Runs `run` on a team of four with a fork at its first look inside a loop:
/// the child's exit status (1: the loop ended in the child with no piece left
/// for its calling thread, as when the team ran on through the fork), or -1
/// when the run never looked inside a loop.
int child_status_after_a_fork_inside(const std::function<void()> &run)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    ForkAtFirstLookInALoop fork_at;
    {
        const StopCheckScope check(&ForkAtFirstLookInALoop::check, &fork_at, std::chrono::microseconds(0));
        try {
            run();
        } catch (const OperationCancelled &) {
        }
    }
    if (fork_at.child == 0)
        _exit(1);
    omp_set_num_threads(saved);
    if (fork_at.child < 0)
        return -1;
    int status = 0;
    if (waitpid(fork_at.child, &status, 0) != fork_at.child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ForkInsideLoops, TheCallingThreadChecksTheTilesOfAnOracleNobodyTook)
{
    // 528 tiles of about a millisecond each: the fork comes in the calling
    // thread's first one.
    const QMatrixXcd identity = QMatrixXcd::Identity(2048, 2048);
    EXPECT_EQ(child_status_after_a_fork_inside([&] { (void)is_oracle_unitary(identity); }), 0)
        << "1: the other threads went on checking tiles through the fork";
}

TEST(ForkInsideLoops, TheCallingThreadFusesTheBlocksNobodyTook)
{
    std::mt19937_64 rng(7);
    Qubits pool;
    for (qsize_t q = 0; q < 16; ++q)
        pool.push_back(q);
    QCircuit circuit;
    for (int g = 0; g < 40000; ++g)
        circuit << TestSupport::random_gate(rng, pool, 2);
    const QProg program(circuit);
    EXPECT_EQ(child_status_after_a_fork_inside([&] { (void)QProg::collect_nq_blocks(program, 4); }), 0)
        << "1: the other threads went on fusing blocks through the fork";
}

} // namespace
