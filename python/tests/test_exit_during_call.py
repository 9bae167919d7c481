"""The process ends while daemon threads keep calling: it ends as the script
leaves (status 0, or 1 with the traceback of an unhandled exception) and prints
nothing else, and no call leaves a static for exit() to destroy. A few of the
runs that python/tests/exit_during_call.py repeats by the hundred."""

import pytest

from exit_during_call import KINDS, build_watch, outcome, run_of


@pytest.fixture(scope="module")
def watch(tmp_path_factory):
    return build_watch(str(tmp_path_factory.mktemp("watch")))


# Runs 1-3 of each kind: 2, 3 and 4 threads; the script ends, raises, exits.
@pytest.mark.parametrize("kind,run", [(kind, run) for kind in KINDS for run in (1, 2, 3)])
def test_the_process_ends_cleanly_while_daemon_threads_call(kind, run, watch):
    assert outcome(*run_of(kind, run), watch) == "clean"
