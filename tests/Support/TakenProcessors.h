#pragma once

// Has every team placement find the processors taken by other processes, at a
// call's start and when it reads them again `after` into the call, while
// alive; the machine's own counts and the default delay come back after, and
// what calls found is forgotten on the way in and out.

#include <chrono>
#include <cstddef>

#include "Core/Utilities/CallTeamPlacement.h"

namespace TestSupport {

class TakenProcessors {
public:
    explicit TakenProcessors(std::chrono::nanoseconds after)
    {
        Hexlume::testing_hooks::forget_busy_processors();
        Hexlume::testing_hooks::count_running_threads_with([]() -> std::size_t { return 4096; });
        Hexlume::testing_hooks::recheck_busy_processors_after(after);
    }
    ~TakenProcessors()
    {
        Hexlume::testing_hooks::count_running_threads_with(nullptr);
        Hexlume::testing_hooks::recheck_busy_processors_after(std::chrono::nanoseconds(-1));
        Hexlume::testing_hooks::forget_busy_processors();
    }
    TakenProcessors(const TakenProcessors &) = delete;
    TakenProcessors &operator=(const TakenProcessors &) = delete;
};

} // namespace TestSupport
