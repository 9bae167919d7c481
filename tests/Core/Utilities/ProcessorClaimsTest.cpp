// Claiming processors for call teams: within a process, across the user's
// processes, and where claims cannot be shared.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Core/Utilities/ProcessorClaims.h"
#include "Support/KnownTeamPlacement.h"

namespace {

using namespace Hexlume;

// Claims are bookkeeping only: any processor numbers serve.
const std::vector<int> kMask{10, 11, 12, 13};

/// A shared-memory name of this process's own, removed with the scope.
class PrivateName {
public:
    explicit PrivateName(const char *what) : m_name("/hexlume-test-" + std::string(what) + "-" + std::to_string(getpid())) {}
    ~PrivateName() { shm_unlink(m_name.c_str()); }
    PrivateName(const PrivateName &) = delete;
    PrivateName &operator=(const PrivateName &) = delete;
    const char *c_str() const { return m_name.c_str(); }

private:
    std::string m_name;
};

TEST(ProcessorClaims, ClaimsFreeProcessorsRoundTheMaskOrNone)
{
    const TestSupport::KnownTeamPlacement known;
    struct Step {
        const char *what;
        std::size_t first;
        unsigned count;
        std::vector<int> claimed;
    };
    // Each step keeps what it claimed.
    const Step steps[] = {
        {"from the second processor on", 1, 2, {11, 12}},
        {"round the end, too few left: none kept", 3, 3, {}},
        {"round the end, enough left", 3, 2, {13, 10}},
        {"none left", 0, 1, {}},
    };
    std::vector<std::vector<int>> kept;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const std::vector<int> claimed = claim_processors(kMask, s.first, s.count);
        EXPECT_EQ(claimed, s.claimed);
        kept.push_back(claimed);
    }
    release_processors(kept[0]);
    EXPECT_EQ(claim_processors(kMask, 0, 2), (std::vector<int>{11, 12})) << "given back, they are free again";
}

TEST(ProcessorClaims, AreSharedWithTheUsersOtherProcessesUntilTheyEnd)
{
    const TestSupport::KnownTeamPlacement known;
    const PrivateName name("claims");
    testing_hooks::share_processor_claims_as(name.c_str());
    int claimed[2], finish[2];
    ASSERT_EQ(pipe(claimed), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds two processors until told to end; ends without giving them back.
        const char got = claim_processors(kMask, 0, 2).size() == 2 ? 'y' : 'n';
        char done = 0;
        if (write(claimed[1], &got, 1) != 1 || read(finish[0], &done, 1) < 0)
            _exit(2);
        _exit(0);
    }
    // No assertion may leave the child waiting: every check below goes on.
    char got = 0;
    EXPECT_EQ(read(claimed[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    EXPECT_EQ(claim_processors(kMask, 0, 3), std::vector<int>{}) << "two are the other process's";
    const std::vector<int> rest = claim_processors(kMask, 0, 2);
    EXPECT_EQ(rest, (std::vector<int>{12, 13}));
    release_processors(rest);
    const char done = 'x';
    EXPECT_EQ(write(finish[1], &done, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {claimed[0], claimed[1], finish[0], finish[1]})
        close(fd);
    EXPECT_EQ(claim_processors(kMask, 0, 4), kMask) << "an ended process holds nothing";
}

TEST(ProcessorClaims, OnlyAWholeMaskWhereClaimsCannotBeShared)
{
    const TestSupport::KnownTeamPlacement known;
    // A file others may write is not trusted for claims.
    const PrivateName name("open");
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
    testing_hooks::share_processor_claims_as(name.c_str());
    EXPECT_EQ(claim_processors(kMask, 1, 3), std::vector<int>{});
    EXPECT_EQ(claim_processors(kMask, 1, 4), (std::vector<int>{11, 12, 13, 10}));
}

} // namespace
