"""Exiting while a daemon thread is inside a call: the call goes on reading
tables the exit leaves intact, and the process ends cleanly. A handful of the
exits that python/tests/exit_during_call.py repeats by the hundred."""

import pytest

from exit_during_call import outcome


@pytest.mark.parametrize("run", [0, 7, 19])
def test_exit_while_a_daemon_thread_is_inside_a_call(run):
    assert outcome(run) == "clean"
