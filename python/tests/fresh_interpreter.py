"""Scripts run in an interpreter of their own, with Python's own Ctrl-C handling."""

import os
import signal
import subprocess
import sys
import textwrap

# For a script: where a call stands, and a way to make the call that marks it.
# Both marks are set from C, just before the call and just after it returns, so
# no signal handler runs between a mark and the call.
CALL_MARKS = textwrap.dedent(
    """
    import collections

    state = {}

    def where():
        return "after" if "returned" in state else "inside" if "started" in state else "before"

    def drive(call, arg):
        state.clear()
        marked = map(state.setdefault, ["started"], [arg])
        collections.deque(map(state.setdefault, ["returned"], map(call, marked)), maxlen=0)
    """
)


def _default_sigint():
    # A launcher that ignores SIGINT (a script's background job does) passes that
    # on, and Python then installs no KeyboardInterrupt handler at all.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _end_group(group):
    try:
        os.killpg(group, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_script(script, timeout, env=None, flags=()):
    """Runs `script` with `python <flags> -c` (in `env`, when given); its output is captured as text.

    The script runs in a session of its own, and every process left in it ends
    with the script, however the script ends: on a timeout (subprocess.TimeoutExpired
    is raised as by subprocess.run), a failure, or the caller's own interrupt. A
    child or grandchild it forked never outlives it to spin on."""
    args = [sys.executable, *flags, "-c", script]
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=_default_sigint, env=env, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        _end_group(process.pid)
        out, err = process.communicate()
        raise subprocess.TimeoutExpired(args, timeout, out, err) from expired
    except BaseException:
        _end_group(process.pid)
        process.communicate()
        raise
    # The group outlives the script while a process it forked is left in it, so
    # its number is not yet anyone else's.
    _end_group(process.pid)
    return subprocess.CompletedProcess(args, process.returncode, out, err)
