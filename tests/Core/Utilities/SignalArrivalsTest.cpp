// The note in front of signal handlers: every asynchronous signal with a
// handler of its own gets it once, the handler behind it still receives each
// signal as the system would deliver it, and the note is read once.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "Core/Utilities/SignalArrivals.h"

namespace {

using namespace Hexlume;

std::atomic<int> plain_calls{0};
std::atomic<int> info_calls{0};
std::atomic<int> info_value{0};

void plain_handler(int) { ++plain_calls; }

void info_handler(int, siginfo_t *info, void *)
{
    ++info_calls;
    info_value = info->si_value.sival_int;
}

struct sigaction action_of(int sig)
{
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    return action;
}

/// Installs `action` for `sig` for the scope's life; the default comes back.
class HandlerScope {
public:
    HandlerScope(int sig, const struct sigaction &action) : m_sig(sig) { sigaction(sig, &action, nullptr); }
    ~HandlerScope() { signal(m_sig, SIG_DFL); }

private:
    int m_sig;
};

struct sigaction plain_action(void (*handler)(int), int flags = 0)
{
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return action;
}

TEST(SignalArrivals, NotesEachHandledSignalOnceAndHandsItOn)
{
    struct sigaction with_info {};
    with_info.sa_sigaction = &info_handler;
    with_info.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&with_info.sa_mask);
    sigaddset(&with_info.sa_mask, SIGUSR1);
    const HandlerScope plain(SIGUSR1, plain_action(&plain_handler, SA_ONSTACK));
    const HandlerScope info(SIGUSR2, with_info);
    const HandlerScope ignored(SIGWINCH, plain_action(SIG_IGN));
    const HandlerScope fault(SIGBUS, plain_action(&plain_handler));

    (void)signal_arrived(); // an older note, if any
    EXPECT_TRUE(note_signal_arrivals());
    EXPECT_FALSE(note_signal_arrivals()) << "every handler already had the note";
    EXPECT_FALSE(signal_arrived());

    // Flags and mask are those the handler had; no other disposition changed.
    EXPECT_EQ(action_of(SIGUSR1).sa_flags & (SA_ONSTACK | SA_RESTART), SA_ONSTACK);
    EXPECT_EQ(action_of(SIGUSR2).sa_flags & (SA_ONSTACK | SA_RESTART), SA_RESTART);
    const struct sigaction noted_info = action_of(SIGUSR2);
    EXPECT_EQ(sigismember(&noted_info.sa_mask, SIGUSR1), 1);
    EXPECT_EQ(action_of(SIGWINCH).sa_handler, SIG_IGN);
    EXPECT_EQ(action_of(SIGBUS).sa_handler, &plain_handler);
    EXPECT_EQ(action_of(SIGKILL).sa_handler, SIG_DFL);

    const int plain_before = plain_calls, info_before = info_calls;
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(plain_calls, plain_before + 1);
    EXPECT_TRUE(signal_arrived());
    EXPECT_FALSE(signal_arrived()) << "a note is read once";

    // The handler behind the note gets the signal's information.
    sigval value{};
    value.sival_int = 4711;
    ASSERT_EQ(pthread_sigqueue(pthread_self(), SIGUSR2, value), 0);
    EXPECT_EQ(info_calls, info_before + 1);
    EXPECT_EQ(info_value, 4711);
    EXPECT_TRUE(signal_arrived());

    // A handler set later replaces the note: it gets one of its own.
    const HandlerScope replaced(SIGUSR1, plain_action(&plain_handler));
    EXPECT_TRUE(note_signal_arrivals());
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(plain_calls, plain_before + 2);
    EXPECT_TRUE(signal_arrived());
}

} // namespace
