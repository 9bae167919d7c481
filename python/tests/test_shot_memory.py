"""Shot counts a user can type never exhaust memory: a noisy estimate with only
a readout error draws its shots a bounded batch at a time, so 2**31 + 7 and
2**40 shots run in a process limited to 4 GiB of address space (and stop on
Ctrl-C, for 2**40 shots would take hours), while ordinary shot counts give
estimates within 5 sigma of the exact readout value. Each scenario runs in its
own interpreter."""

import textwrap

from fresh_interpreter import run_script

SCRIPT = textwrap.dedent(
    """
    import os, resource, signal, threading, time
    import numpy as np
    import brantle, hexlume

    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    theta = 1.1
    r = b(np.array([theta]))
    readout = [[0.9, 0.1], [0.25, 0.75]]  # row: the qubit's value, column: what is read
    model = hexlume.NoiseModel()
    model.add_readout_error(readout)
    Z0 = hexlume.Hamiltonian({"Z0": 1.0})

    # Ordinary shot counts: within 5 sigma of the exact value under the readout error.
    p1 = np.sin(theta / 2) ** 2
    read_one = (1 - p1) * readout[0][1] + p1 * readout[1][1]
    exact = 1 - 2 * read_one
    shots = 200_000
    sigma = 2 * np.sqrt(read_one * (1 - read_one) / shots)
    estimate = r.expval_hamiltonian(Z0, shots, model)[0]
    assert abs(estimate - exact) < 5 * sigma, (estimate, exact, sigma)

    def interrupt_after(delay):
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    def peak_mib():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

    for shots in (2**31 + 7, 2**40):
        before = peak_mib()
        sender = threading.Thread(target=interrupt_after, args=(3.0,))
        sender.start()
        try:
            r.expval_hamiltonian(Z0, shots, model)
            outcome = "finished"
        except KeyboardInterrupt:
            outcome = "stopped"
        sender.join()
        print(shots, outcome, peak_mib() - before)

    # The result object is unchanged and still estimates as before.
    estimate = r.expval_hamiltonian(Z0, 200_000, model)[0]
    assert abs(estimate - exact) < 5 * sigma, (estimate, exact, sigma)
    print("usable")
    """
)


def test_readout_only_shots_run_in_bounded_memory():
    done = run_script(SCRIPT, 300)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[-1] == "usable", done.stdout
    assert len(lines) == 3, done.stdout
    for line in lines[:-1]:
        shots, outcome, grown = line.split()
        # Still drawing after 3 s, not refused: at 8 bytes a shot the draws
        # alone would take 16 GiB and 8 TiB.
        assert outcome == "stopped", line
        assert float(grown) < 256, line
