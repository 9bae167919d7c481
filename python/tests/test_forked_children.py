"""Children made by fork() after multi-threaded calls, by os.fork() and by a
multiprocessing pool with the fork start method, while another thread of the
parent keeps an ansatz busy: every child runs its calls, on one thread, and gets
the parent's numbers bit for bit. Runs in an interpreter of its own; a child
that hangs makes it time out."""

import textwrap

from fresh_interpreter import run_script

SCRIPT = textwrap.dedent(
    """
    import os
    os.environ["OMP_NUM_THREADS"] = "4"  # before the OpenMP runtime loads
    import multiprocessing, threading, warnings
    import numpy as np
    import brantle, hexlume

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    ADJ = brantle.ADJOINT_DIFF
    H = hexlume.Hamiltonian({"Z0 Z1": 0.75, "X2": 0.5, "Y3 Y4": -0.25})

    def ansatz(n):
        b = brantle.Brantle()
        b.set_Param([n])
        for q in range(n):
            b << hexlume.VRY(q, b.Param([q]))
        for q in range(n - 1):
            b << hexlume.CNOT(q, q + 1)
        return b, np.linspace(0.1, 1.3, n)

    # 18 qubits: every call below runs a team of four in the parent.
    b, x = ansatz(18)
    busy, xb = ansatz(18)

    def numbers(circuit, params):
        g = circuit.get_gradients_and_expectation(params, H, ADJ)
        return circuit(params).expval_hamiltonian(H), g.gradients(), g.expectation_val()

    expected = numbers(b, x)
    expected_busy = numbers(busy, xb)

    def child_numbers(_):
        return numbers(b, x) == expected and numbers(busy, xb) == expected_busy

    # Another thread keeps `busy` under its lock nearly all the time, so most
    # forks come while it is held.
    stop = threading.Event()
    def keep_busy():
        while not stop.is_set():
            busy.get_gradients_and_expectation(xb, H, ADJ)
    holder = threading.Thread(target=keep_busy)
    holder.start()

    fork = multiprocessing.get_context("fork")
    for run in range(20):
        assert numbers(b, x) == expected
        pid = os.fork()
        if pid == 0:
            os._exit(0 if child_numbers(run) else 3)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0, run
        with fork.Pool(2) as pool:
            assert all(pool.map(child_numbers, range(4))), run
    stop.set()
    holder.join()
    print("20 of 20")
    """
)


def test_forked_children_run_their_calls_with_the_parents_numbers():
    done = run_script(SCRIPT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "20 of 20"
