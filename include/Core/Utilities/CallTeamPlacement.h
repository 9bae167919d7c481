#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

/// Holds one call's team of `threads` threads on processors of their own for the
/// call's life: from the processor the calling thread runs on, the next
/// processors of its affinity mask that no other team holds, the caller on the
/// first. Teams claim their processors (claim_processors), in this process and
/// in the user's others: a team that cannot claim enough is left to the system,
/// so that no two teams are held on one processor while another has none.
///
/// Worker threads spin only briefly before they sleep, so that they leave the
/// cores to other work. Left to the system, a call that finds them asleep has
/// them woken wherever the scheduler finds room, often two of the team on one
/// processor; the one left waiting makes the others outwait their spin, so
/// they sleep again, and the call pays a wake-up in every loop. Beside other
/// busy processes the system also keeps moving the team's threads. Held in
/// place, the team meets as in back-to-back calls, and beside busy processes
/// only the processors those share slow it down.
///
/// The calling thread's own mask comes back when the placement ends (also by
/// an exception), and the workers get it back too, so nothing outlives the
/// call. Nothing is done for a team of one, inside a parallel region, when
/// the team is larger than the mask, or when the user chose a placement of
/// their own (OMP_PROC_BIND, even =false, OMP_PLACES or GOMP_CPU_AFFINITY). A
/// processor the system refuses leaves that thread where it was.
///
/// Nor is the team held when the processors it would take are not free: when
/// the threads the system runs at that moment besides the caller, and the
/// team, outnumber the mask. Beside busy processes a held thread could not
/// leave a processor it shares, and the system's own balancing does better.
/// That count is the machine's, so it is read only when the mask spans every
/// processor of the machine: a process confined to some of them cannot tell
/// whether the threads it counts run on its own, and its team is never cut by
/// it (it is held when it can claim its processors).
///
/// Such a team is made smaller, to the processors the others leave free (at
/// least the caller), when they are still taken 5 ms into the call: from then
/// on the call's thread budget stays at that. A team larger than the free
/// processors waits in every loop for the threads the system has put aside,
/// and ends slower than one thread. At the start the team keeps its size,
/// since another process's threads spin for a few milliseconds after its call
/// and then leave the processors free. The second reading is taken while the
/// team runs, less the team itself; the fewer of the two readings counts. The
/// team that runs on, smaller or not, is then held in place as above (the
/// others have room to move off its processors). A Pause defers the reading.
///
/// A call that finds the processors taken at its start within ten seconds of
/// such a reading that found them taken is cut at once, to the more
/// processors the two readings leave free, held, and read again 5 ms in as
/// well: in an optimiser's loop the busy processes of one call are those of
/// the next. A call that ends before it reads again reads at its end instead,
/// with its workers still running: past 5 ms as if during the call, earlier
/// only to find processors freed since. The budget only ever falls within a
/// call. Results do not depend on the team size.
class CallTeamPlacement : private ThreadBudgetWatch {
public:
    explicit CallTeamPlacement(unsigned threads);
    ~CallTeamPlacement();
    CallTeamPlacement(const CallTeamPlacement &) = delete;
    CallTeamPlacement &operator=(const CallTeamPlacement &) = delete;

    /// Whether the team was placed (for tests).
    bool placed() const { return m_placed; }

    /// Gives the calling thread its own mask back for the scope's life, inside a
    /// placement on this thread (else does nothing): threads it starts meanwhile,
    /// as a program's preparation does, take that mask rather than one processor.
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;

    private:
        const CallTeamPlacement *m_placement;
    };

private:
    unsigned limit() override;
    /// The place in the mask of the processor the caller runs on (0 if none).
    std::size_t first_processor() const;
    /// Holds a team of `threads` on processors of the mask it claims from
    /// `first_processor()` on; leaves it to the system when it cannot claim them.
    void hold_team(unsigned threads);
    /// Records the team as held on `claimed` (by thread number), for Pause and the end.
    void mark_held(std::vector<int> claimed);
    /// The reading a watched call takes at its end when it never read again.
    void read_at_end() const;
    /// The team the call runs: cut, or whole.
    unsigned team_in_force() const { return m_limit != 0 ? m_limit : m_threads; }

    unsigned m_threads;
    bool m_placed = false;
    bool m_watching = false;          ///< the processors were taken at the start, not yet read again
    unsigned m_limit = 0;             ///< the team beside busy processes; 0 while not cut
    std::size_t m_others_at_start = 0;
    std::chrono::steady_clock::time_point m_recheck_at{};
    std::optional<ThreadBudgetWatchScope> m_watch;
    std::vector<int> m_held;  ///< the processors the team holds, by thread number (the caller first)
    std::vector<int> m_mask;  ///< the calling thread's processors when the call began
    const CallTeamPlacement *m_outer = nullptr;
};

namespace testing_hooks {
/// Places teams whatever else the machine runs (false restores the check), so
/// that tests running beside others can see the placement.
void place_teams_beside_any_work(bool on);
/// Reads the processors again this long into a call that found them taken
/// (a negative delay restores 5 ms), so that tests need not wait.
void recheck_busy_processors_after(std::chrono::nanoseconds delay);
/// Counts the threads the system runs with `reader` instead of /proc/loadavg
/// (nullptr restores it), so that tests can set what a team finds.
void count_running_threads_with(std::size_t (*reader)());
/// Forgets what earlier calls found, so that the next call decides from its
/// own readings alone.
void forget_busy_processors();
/// Counts the machine's processors as `processors` (0 restores the system's
/// count), so that tests can have a mask span the machine or not.
void count_machine_processors_as(std::size_t processors);
/// Restores every hook above and forgets what earlier calls found: the state a
/// process starts in.
void reset_team_placement();
} // namespace testing_hooks

} // namespace Hexlume
