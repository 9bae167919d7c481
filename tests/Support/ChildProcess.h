#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace Hexlume::test_support {

/// Runs `body` in a child made by fork(); its exit status, or -1 when it did
/// not exit by itself (a hang ends at the alarm).
inline int status_of_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace Hexlume::test_support
