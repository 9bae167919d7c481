"""Under an address-space limit (RLIMIT_AS) the memory a call leaves cached for
the next one is given back when a larger call needs it: a 23-qubit call that
fits the limit only without the 22-qubit state cached before it runs, and gives
the exact value. Runs in its own interpreter."""

import textwrap

from fresh_interpreter import run_script

SCRIPT = textwrap.dedent(
    """
    import os
    os.environ["OMP_NUM_THREADS"] = "1"  # no thread stacks or arenas appear under the limit
    import resource
    import numpy as np
    import brantle, hexlume

    def value(qubits):
        b = brantle.Brantle()
        b.set_Param([1])
        b << hexlume.VRY(0, b.Param([0])) << hexlume.H(qubits - 1)
        return b(np.array([0.4])).expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0}))[0]

    assert abs(value(22) - np.cos(0.4)) < 1e-12
    # The 22-qubit state (64 MiB) stays cached; a 23-qubit state (128 MiB) fits
    # beside what the process maps now only once it is given back.
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (88 << 20), hard))
    print(value(23))
    """
)


def test_a_larger_call_after_a_smaller_one_fits_the_limit():
    done = run_script(SCRIPT, 300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert abs(float(done.stdout.split()[-1]) - 0.9210609940028851) < 1e-12, done.stdout
