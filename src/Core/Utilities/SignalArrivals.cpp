#include "Core/Utilities/SignalArrivals.h"

#include <signal.h>

#include <atomic>

namespace Hexlume {

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the note is written in a signal handler");

std::atomic<bool> arrived{false};

// The handler each noted signal is handed on to. A plain array: a signal may
// arrive at any time until the process ends, also while it exits.
struct sigaction handed_on[NSIG];

void note_and_hand_on(int sig, siginfo_t *info, void *context)
{
    arrived.store(true, std::memory_order_relaxed);
    const struct sigaction &next = handed_on[sig];
    if ((next.sa_flags & SA_SIGINFO) != 0)
        next.sa_sigaction(sig, info, context);
    else
        next.sa_handler(sig);
}

bool is_fault(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
        return true;
    default:
        return false;
    }
}

bool has_own_handler(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool is_note(const struct sigaction &action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &note_and_hand_on;
}

} // namespace

bool note_signal_arrivals()
{
    bool put_in_front = false;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || is_fault(sig))
            continue;
        struct sigaction current {};
        // The C library keeps a few signals for itself and refuses them here.
        if (sigaction(sig, nullptr, &current) != 0 || !has_own_handler(current) || is_note(current))
            continue;
        handed_on[sig] = current;
        struct sigaction note = current; // same mask and flags: delivered as before
        note.sa_flags |= SA_SIGINFO;
        note.sa_sigaction = &note_and_hand_on;
        if (sigaction(sig, &note, nullptr) == 0)
            put_in_front = true;
    }
    return put_in_front;
}

bool signal_arrived()
{
    return arrived.load(std::memory_order_relaxed) && arrived.exchange(false, std::memory_order_relaxed);
}

} // namespace Hexlume
