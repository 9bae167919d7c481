"""The "GPU" backend on a machine without a graphics card: it reports
"can't find gpu." and leaves the interpreter's Ctrl-C handling alone."""

import textwrap

from fresh_interpreter import run_script

SCRIPT = textwrap.dedent(
    """
    import os, signal, time
    import numpy as np
    import brantle, hexlume

    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0])) << hexlume.CNOT(0, 1)
    result = b(np.array([[0.3]]))
    try:
        result.expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0}), backend="GPU")
    except RuntimeError as error:
        print("refused:", error)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
        print("no interrupt")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    """
)


def test_sigint_still_raises_keyboard_interrupt_after_the_gpu_backend_was_tried():
    done = run_script(SCRIPT, 60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["refused: can't find gpu.", "KeyboardInterrupt"]
