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

/// A stop check that forks at its `fork_at`-th look inside a part of a
/// parallel loop, as a signal handler run there may: by then the team's other
/// threads are inside pieces of their own. The child exits with 0 at its
/// `looks_after`-th look inside the loop after the fork, more than the rest of
/// the calling thread's own piece holds: it ran pieces that nobody had taken
/// when the fork began. The parent stops the run at its next look.
struct ForkInsideALoop {
    int fork_at, looks_after;
    int looks = 0;
    pid_t child = -1;

    static bool check(void *context)
    {
        auto &self = *static_cast<ForkInsideALoop *>(context);
        if (!in_parallel_loop())
            return false;
        if (self.child == -1) {
            if (++self.looks == self.fork_at) {
                self.looks = 0;
                self.child = fork();
                if (self.child == 0)
                    alarm(60); // a child that waits for threads it lacks ends here
            }
            return false;
        }
        if (self.child != 0)
            return true;
        if (++self.looks == self.looks_after)
            _exit(0);
        return false;
    }
};

/// Runs `run` on a team of four with the fork of `fork_inside`: the child's exit
/// status (1: the loop ended in the child with too little left for its calling
/// thread, as when the team ran on through the fork), or -1 when the run never
/// forked.
int child_status_after(ForkInsideALoop fork_inside, const std::function<void()> &run)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    {
        const StopCheckScope check(&ForkInsideALoop::check, &fork_inside, std::chrono::microseconds(0));
        try {
            run();
        } catch (const OperationCancelled &) {
        }
    }
    if (fork_inside.child == 0)
        _exit(1);
    omp_set_num_threads(saved);
    if (fork_inside.child < 0)
        return -1;
    int status = 0;
    if (waitpid(fork_inside.child, &status, 0) != fork_inside.child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ForkInsideLoops, TheCallingThreadChecksTheTilesOfAnOracleNobodyTook)
{
    // 528 tiles of some 10-30 ms each, each a look of its own.
    const QMatrixXcd identity = QMatrixXcd::Identity(2048, 2048);
    EXPECT_EQ(child_status_after({3, 10}, [&] { (void)is_oracle_unitary(identity); }), 0)
        << "1: the other threads went on checking tiles through the fork";
}

TEST(ForkInsideLoops, TheCallingThreadFusesTheBlocksNobodyTook)
{
    // Some 6,000 blocks of a few gates, each a look of its own, eight to a piece.
    std::mt19937_64 rng(7);
    Qubits pool;
    for (qsize_t q = 0; q < 16; ++q)
        pool.push_back(q);
    QCircuit circuit;
    for (int g = 0; g < 40000; ++g)
        circuit << TestSupport::random_gate(rng, pool, 2);
    const QProg program(circuit);
    EXPECT_EQ(child_status_after({300, 100}, [&] { (void)QProg::collect_nq_blocks(program, 4); }), 0)
        << "1: the other threads went on fusing blocks through the fork";
}

} // namespace
