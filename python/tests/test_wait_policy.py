"""The modules ask the OpenMP runtime for a short spin before idle threads sleep
when they load it, unless the user chose a policy, and leave the process
environment as it was."""

import os
import subprocess
import sys

import pytest

PROBE = "import os, {module}; print('after', os.environ.get('OMP_WAIT_POLICY'), os.environ.get('GOMP_SPINCOUNT'))"


def import_in_fresh_process(module, **chosen):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(chosen)
    env["OMP_DISPLAY_ENV"] = "verbose"
    done = subprocess.run([sys.executable, "-c", PROBE.format(module=module)], env=env,
                          capture_output=True, text=True, check=True)
    spin = [line.split("=")[1].strip().strip("'") for line in done.stderr.splitlines()
            if line.strip().startswith("GOMP_SPINCOUNT")]
    return spin[0], done.stdout.split()[1:]


@pytest.mark.parametrize("module", ["brantle", "hexlume"])
@pytest.mark.parametrize("chosen, spin, after", [
    ({}, "10000", ["None", "None"]),
    ({"OMP_WAIT_POLICY": "active"}, None, ["active", "None"]),
    ({"GOMP_SPINCOUNT": "1234"}, "1234", ["None", "1234"]),
])
def test_idle_threads_spin_briefly_unless_the_user_chose(module, chosen, spin, after):
    seen, environment = import_in_fresh_process(module, **chosen)
    if spin is None:  # the user's active policy: the runtime spins far longer than by default
        assert int(seen) > 300000
    else:
        assert seen == spin
    assert environment == after
