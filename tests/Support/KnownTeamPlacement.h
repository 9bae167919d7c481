#pragma once

// The process-wide state of team placement as a process starts, on the way in
// and out of the scope: every hook restored, nothing found by earlier calls
// kept, no processor claimed. Claims are kept within the process, so that teams
// of other processes running beside the tests change nothing; scopes may nest.

#include "Core/Utilities/CallTeamPlacement.h"
#include "Core/Utilities/ProcessorClaims.h"

namespace TestSupport {

class KnownTeamPlacement {
public:
    KnownTeamPlacement() { set(); }
    ~KnownTeamPlacement() { set(); }
    KnownTeamPlacement(const KnownTeamPlacement &) = delete;
    KnownTeamPlacement &operator=(const KnownTeamPlacement &) = delete;

private:
    static void set()
    {
        Hexlume::testing_hooks::reset_team_placement();
        Hexlume::testing_hooks::share_processor_claims_as("");
    }
};

} // namespace TestSupport
