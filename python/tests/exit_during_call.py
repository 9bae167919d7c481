"""The process ends while daemon threads keep calling: each of 1-4 daemon
threads loops over one kind of call, and the main thread leaves by sys.exit(0),
by the script's end or by an unhandled exception. Every run must end as that
way of leaving ends a script, printing nothing else.

The kinds: exact expectations, gradients, batch evaluation and noisy estimates
on 12 qubits (the noisy ones say they add measurements, nothing else), and a long call (a prepared 20-qubit program of 20,000 TOFFOLIs,
seconds per call). Each kind's call is made once on the main thread first, so
every table on its path exists before the threads start.

With the watch of exit_destructor_watch.c preloaded, a static that a call made
and that exit() would destroy is reported, however the run went.

Run as a script, it repeats every kind and tallies how the runs ended:

    python exit_during_call.py [runs per kind] [parallel runs]
"""

import collections
import os
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor

from fresh_interpreter import run_script

HERE = os.path.dirname(os.path.abspath(__file__))
KINDS = ("expectation", "gradient", "batch", "noisy", "long")
ENDINGS = ("exit", "end", "raise")
CRASH_WORDS = ("Segmentation fault", "pure virtual", "terminate called", "Aborted", "Fatal Python error")
RAISED = "RuntimeError: the script ends here"
# What every noisy estimate of a program without measurements says.
NOISY_WARNING = ("Warning: There is no measure nodes for excuting expectation with noise model. Here, append all "
                 "measure operations for all qubits")

SMALL = """
b = brantle.Brantle()
b.set_Param([1])
b << hexlume.VRY(0, b.Param([0]))
for q in range(12):
    b << hexlume.H(q) << hexlume.CNOT(q, (q + 1) % 12)
x = np.array([0.3])
r = b(x)
H = hexlume.Hamiltonian({"Z0": 1.0, "X3 Y5": 0.5})
"""

CALLS = {
    "expectation": SMALL + "call = lambda: r.expval_hamiltonian(H)\n",
    "gradient": SMALL + "call = lambda: b.get_gradients(x, H, brantle.ADJOINT_DIFF)\n",
    "batch": SMALL + "xs = np.linspace(0, 1, 16).reshape(16, 1)\ncall = lambda: b(xs).expval_hamiltonian(H)\n",
    "noisy": SMALL + textwrap.dedent(
        """
        noise = hexlume.NoiseModel()
        noise.add_noise(hexlume.NoiseKind.DEPHASING, "H", 0.05)
        call = lambda: r.expval_hamiltonian(H, 200, noise)
        """
    ),
    "long": textwrap.dedent(
        """
        rng = np.random.default_rng(7)
        b = brantle.Brantle()
        b.set_Param([1])
        b << hexlume.VRY(0, b.Param([0]))
        for a, c, t in rng.permuted(np.tile([0, 1, 2], (20000, 1)), axis=1):
            b << hexlume.TOFFOLI(int(a), int(c), int(t))
        b << hexlume.H(19)
        r = b(np.array([0.4]))
        Z = hexlume.Hamiltonian({"Z0": 1.0, "X19": 0.5})
        call = lambda: r.expval_hamiltonian(Z)
        """
    ),
}

ENDS = {"exit": "sys.exit(0)\n", "end": "", "raise": f"raise RuntimeError({RAISED.split(': ', 1)[1]!r})\n"}


def script(kind, threads, delay, ending):
    """Starts `threads` daemon threads calling, then ends `delay` seconds later."""
    return (
        textwrap.dedent(
            """
            import ctypes, sys, threading, time
            import numpy as np
            import brantle, hexlume
            watch = getattr(ctypes.CDLL(None), "watch_exit_destructors", None)
            if watch is not None:
                watch()
            """
        )
        + CALLS[kind]
        + textwrap.dedent(
            f"""
            call()
            started = threading.Barrier({threads + 1})
            def calls():
                started.wait()
                while True:
                    call()
            for _ in range({threads}):
                threading.Thread(target=calls, daemon=True).start()
            started.wait()
            time.sleep({delay})
            """
        )
        + ENDS[ending]
    )


def build_watch(folder):
    """Compiles exit_destructor_watch.c into `folder`; returns the library's path."""
    library = os.path.join(folder, "exit_destructor_watch.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", library, os.path.join(HERE, "exit_destructor_watch.c"),
                    "-ldl"], check=True)
    return library


def outcome(kind, threads, delay, ending, watch):
    """How one run ended: "clean", or what went wrong."""
    env = dict(os.environ, LD_PRELOAD=watch)
    done = run_script(script(kind, threads, delay, ending), timeout=300, env=env)
    expected_status = 1 if ending == "raise" else 0
    err = "\n".join(line for line in done.stderr.splitlines() if line != NOISY_WARNING).strip()
    last = err.splitlines()[-1] if err else ""
    if ending == "raise":
        clean = err.startswith("Traceback") and last == RAISED
    else:
        clean = err == ""
    if done.returncode == expected_status and clean and done.stdout == "" and not any(
            word in err for word in CRASH_WORDS):
        return "clean"
    return f"exit {done.returncode}: {(done.stdout + err)[-300:]}"


def run_of(kind, run):
    """Run number `run` of a kind: 1-4 threads, every ending, delays of 0-190 ms."""
    return kind, 1 + run % 4, (run % 20) * 0.01, ENDINGS[run % 3]


if __name__ == "__main__":
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        watch = build_watch(folder)
        cases = [run_of(kind, run) for kind in KINDS for run in range(runs)]
        with ThreadPoolExecutor(parallel) as pool:
            results = list(pool.map(lambda case: (case[0], outcome(*case, watch)), cases))
    for kind in KINDS:
        tally = collections.Counter(what for k, what in results if k == kind)
        for what, count in tally.most_common():
            print(kind, count, what)
