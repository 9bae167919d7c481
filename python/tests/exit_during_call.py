"""The process exits (sys.exit) while a daemon thread is inside a call on a
prepared 20-qubit program of 20,000 TOFFOLIs. Run as a script, it repeats that
exit and tallies how each run ended:

    python exit_during_call.py [runs]
"""

import collections
import sys
import textwrap

from fresh_interpreter import run_script

CRASH_WORDS = ("Segmentation fault", "pure virtual", "terminate called", "Aborted", "Fatal Python error")


def exit_script(delay):
    """Exits `delay` seconds after the daemon thread starts its calls."""
    return textwrap.dedent(
        f"""
        import sys, threading, time
        import numpy as np
        import brantle, hexlume

        rng = np.random.default_rng(7)
        b = brantle.Brantle()
        b.set_Param([1])
        b << hexlume.VRY(0, b.Param([0]))
        for a, c, t in rng.permuted(np.tile([0, 1, 2], (20000, 1)), axis=1):
            b << hexlume.TOFFOLI(int(a), int(c), int(t))
        b << hexlume.H(19)
        r = b(np.array([0.4]))
        Z = hexlume.Hamiltonian({{"Z0": 1.0, "X19": 0.5}})
        r.expval_hamiltonian(Z)  # prepared once before

        started = threading.Event()
        def calls():
            started.set()
            while True:
                r.expval_hamiltonian(Z)
        threading.Thread(target=calls, daemon=True).start()
        started.wait()
        time.sleep({delay})
        sys.exit(0)
        """
    )


def outcome(run):
    """How run number `run` ended: "clean", or what went wrong."""
    delay = (run % 20) * 0.01
    done = run_script(exit_script(delay), timeout=300)
    if done.returncode == 0 and not any(word in done.stderr for word in CRASH_WORDS):
        return "clean"
    return f"exit {done.returncode}: {done.stderr.strip()[-200:]}"


if __name__ == "__main__":
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    tally = collections.Counter(outcome(run) for run in range(runs))
    for what, count in tally.most_common():
        print(count, what)
