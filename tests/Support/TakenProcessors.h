#pragma once

// Has every team placement find the processors taken by other processes, at a
// call's start and when it reads them again `after` into the call, while
// alive, as on a mask that spans the machine; the placement's state as a process
// starts comes back after, and is set on the way in.

#include <chrono>
#include <cstddef>

#include "Core/Utilities/CallTeamPlacement.h"
#include "Support/KnownTeamPlacement.h"

namespace TestSupport {

class TakenProcessors {
public:
    explicit TakenProcessors(std::chrono::nanoseconds after)
    {
        Hexlume::testing_hooks::count_machine_processors_as(1);
        Hexlume::testing_hooks::count_running_threads_with([]() -> std::size_t { return 4096; });
        Hexlume::testing_hooks::recheck_busy_processors_after(after);
    }
    TakenProcessors(const TakenProcessors &) = delete;
    TakenProcessors &operator=(const TakenProcessors &) = delete;

private:
    KnownTeamPlacement m_known;
};

} // namespace TestSupport
