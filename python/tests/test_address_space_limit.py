"""Under an address-space limit (RLIMIT_AS) the memory a call leaves cached for
the next one is given back when a larger call needs it: a 23-qubit call that
fits the limit only without the 22-qubit state cached before it runs, and gives
the exact value. A call whose states fit but not the stacks of a whole team
runs on the threads that fit, and one that does not fit is refused with the
memory message, never with a bare MemoryError and never by the end of the
process. Each scenario runs in its own interpreter."""

import json
import textwrap

import numpy as np

import brantle
import hexlume
from fresh_interpreter import run_script

MEMORY_MESSAGE = "bytes of memory are available"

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


LIMIT = """
import resource
def limit_room(room):
    # Lets the process map `room` bytes beyond what it maps now.
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""

# A 20-qubit ansatz: its gradients hold two states of 32 MiB.
GRADIENT_OF_20_QUBITS = textwrap.dedent(
    """
    b = brantle.Brantle()
    b.set_Param([20])
    for q in range(20):
        b << hexlume.VRY(q, b.Param([q]))
    for q in range(19):
        b << hexlume.CNOT(q, q + 1)
    g = b.get_gradients_and_expectation(np.linspace(0.1, 0.9, 20), hexlume.Hamiltonian({"Z0": 1.0, "X1": 0.5}),
                                        brantle.ADJOINT_DIFF)
    value = [g.expectation_val()] + list(g.gradients())
    """
)

GRADIENT = textwrap.dedent(
    """
    import os
    os.environ["OMP_NUM_THREADS"] = "8"
    import json
    import numpy as np
    import brantle, hexlume
    """
) + LIMIT + "limit_room(60 << 20)  # the states fit; the stacks of seven more threads do not\n" + \
    GRADIENT_OF_20_QUBITS + "print(json.dumps(value))\n"


def test_a_gradient_whose_team_does_not_fit_runs_on_the_threads_that_do():
    done = run_script(GRADIENT, 300)
    assert done.returncode == 0, done.stderr[-3000:]
    reference = {"np": np, "brantle": brantle, "hexlume": hexlume}
    exec(GRADIENT_OF_20_QUBITS, reference)
    assert json.loads(done.stdout.split("\n")[-2]) == reference["value"]


READOUT = textwrap.dedent(
    """
    import os
    os.environ["OMP_NUM_THREADS"] = "8"
    import json
    import numpy as np
    import brantle, hexlume
    """
) + LIMIT + textwrap.dedent(
    """
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0])) << hexlume.H(21)
    model = hexlume.NoiseModel()
    model.add_readout_error([[0.9, 0.1], [0.2, 0.8]])
    r = b(np.array([0.4]))  # a state of 22 qubits: 64 MiB
    outcomes = []
    for headroom in (96, 160, 240):  # MiB beside the state
        limit_room((64 + headroom) << 20)
        try:
            outcomes.append(["ran", r.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0}), 2**20, model)[0]])
        except MemoryError as e:
            outcomes.append(["MemoryError", str(e)])
        except RuntimeError as e:
            outcomes.append(["refused", str(e)])
    print(json.dumps(outcomes))
    """
)


def test_a_readout_estimate_near_the_limit_runs_or_says_what_it_needs():
    done = run_script(READOUT, 300)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = json.loads(done.stdout.split("\n")[-2])
    # Exact under the readout error: P(read 1) = 0.1 + 0.7 sin^2(0.2).
    exact = 1 - 2 * (0.1 + 0.7 * np.sin(0.2) ** 2)
    for kind, value in outcomes:
        if kind == "ran":
            assert abs(value - exact) < 0.01, outcomes
        else:
            assert kind == "refused" and MEMORY_MESSAGE in value, outcomes
