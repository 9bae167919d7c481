"""Scripts run in an interpreter of their own, with Python's own Ctrl-C handling."""

import signal
import subprocess
import sys


def _default_sigint():
    # A launcher that ignores SIGINT (a script's background job does) passes that
    # on, and Python then installs no KeyboardInterrupt handler at all.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_script(script, timeout, env=None):
    """Runs `script` with `python -c` (in `env`, when given); its output is captured as text."""
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=_default_sigint, env=env)
