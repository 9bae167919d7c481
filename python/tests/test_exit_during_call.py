"""The process ends while daemon threads keep calling: it ends as the script
leaves (status 0, or 1 with the traceback of an unhandled exception) and prints
nothing else, and no call leaves a static for exit() to destroy. A few of the
runs that python/tests/exit_during_call.py repeats by the hundred."""

import pytest

from exit_during_call import CRASH_WORDS, ENDINGS, ENDS, KINDS, SMALL, build_watch, outcome, run_of
from fresh_interpreter import run_script


@pytest.fixture(scope="module")
def watch(tmp_path_factory):
    return build_watch(str(tmp_path_factory.mktemp("watch")))


# Runs 1-3 of each kind: 2, 3 and 4 threads; the script ends, raises, exits.
@pytest.mark.parametrize("kind,run", [(kind, run) for kind in KINDS for run in (1, 2, 3)])
def test_the_process_ends_cleanly_while_daemon_threads_call(kind, run, watch):
    assert outcome(*run_of(kind, run), watch) == "clean"


FINALIZER = """
import sys, threading, time
import numpy as np
import brantle, hexlume
{small}
call = lambda: b.get_gradients(x, H, brantle.ADJOINT_DIFF)
call()
started = threading.Barrier(2)
def calls():
    started.wait()
    while True:
        call()
threading.Thread(target=calls, daemon=True).start()
started.wait()
time.sleep(0.05)

class UsesTheAnsatzWhenFreed:
    def __init__(self, cycle):
        self.me = self if cycle else None
    def __del__(self):
        call()
        b.mutable_parameter_total()

UsesTheAnsatzWhenFreed(cycle=True)  # freed by the last collection
in_namespace = UsesTheAnsatzWhenFreed(cycle=False)  # freed with the module
{ending}
"""


# The daemon thread's calls hold the ansatz; a thread that comes back from one
# while the interpreter finalizes stays parked, and must hold nothing then.
@pytest.mark.parametrize("ending", ENDINGS)
def test_a_finalizer_uses_an_ansatz_that_a_daemon_thread_was_computing_on(ending):
    done = run_script(FINALIZER.format(small=SMALL, ending=ENDS[ending]), timeout=120)
    assert done.returncode == (1 if ending == "raise" else 0), done.stderr[-2000:]
    assert done.stdout == "" and not any(word in done.stderr for word in CRASH_WORDS), done.stderr[-2000:]
