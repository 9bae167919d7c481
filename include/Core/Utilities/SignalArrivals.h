#pragma once

namespace Hexlume {

/// Puts a small handler in front of the handler of every asynchronous signal
/// that has one and is not yet behind it: it notes the arrival and hands the
/// signal on, with its information, to the handler it stands in front of. It
/// stays there, so a caller can look for arrivals at any time without asking
/// whoever handles them. Returns true when it put itself in front of a handler:
/// that signal may have arrived before now without a note.
///
/// Fault signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) are
/// left alone.
bool note_signal_arrivals();

/// Whether a noted signal arrived since the last call (which had the answer).
/// Async-signal-safe reads only.
bool signal_arrived();

} // namespace Hexlume
