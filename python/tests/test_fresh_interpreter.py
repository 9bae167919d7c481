"""run_script ends the script's whole process tree with the script: a grandchild
that spins dies on a timeout, and when the script fails with it left behind."""

import os
import signal
import subprocess
import time

import pytest

from fresh_interpreter import run_script

# The script forks a child, which forks a grandchild that spins; each writes
# its process id to the file, with its own line, once it runs.
TREE = """
import os, sys, time
def note(pid):
    with open({path!r}, "a") as f:
        f.write(f"{{pid}}\\n")
note(os.getpid())
if os.fork() == 0:
    # Off the script's output: its end does not wait for them, and only the
    # group's end stops them.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    if os.fork() == 0:
        note(os.getpid())
        while True:
            pass
    note(os.getpid())
    while True:
        time.sleep(1)
while len(open({path!r}).read().split()) < 3:
    time.sleep(0.01)
{ending}
"""


def running(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("ending, timed_out", [("time.sleep(1000)", True), ("sys.exit(1)", False)],
                         ids=["timed out", "failed"])
def test_no_process_of_the_scripts_tree_outlives_it(tmp_path, ending, timed_out):
    path = str(tmp_path / "pids")
    try:
        if timed_out:
            with pytest.raises(subprocess.TimeoutExpired):
                run_script(TREE.format(path=path, ending=ending), timeout=5)
        else:
            assert run_script(TREE.format(path=path, ending=ending), timeout=120).returncode == 1
        pids = [int(p) for p in open(path).read().split()]
        assert len(pids) == 3, "the tree was not all started"
        # SIGKILL takes effect on its own time; the bound is for a loaded machine.
        deadline = time.monotonic() + 30
        while any(map(running, pids)) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not [p for p in pids if running(p)], "processes of the script's tree outlived it"
    finally:
        # This test forks too: whatever run_script left, it ends here.
        for pid in map(int, open(path).read().split() if os.path.exists(path) else []):
            if running(pid):
                os.kill(pid, signal.SIGKILL)
