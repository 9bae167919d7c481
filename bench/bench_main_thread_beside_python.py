"""A call on the main thread beside another thread that runs pure Python, over
the same call alone, as a ratio (goal: at most 1.2).

The other thread holds the interpreter lock most of the time and gives it up
only when asked, every 5 ms. A call that asked for the lock while it computes
would wait that long each time, its whole team with it.

Rows: gradients (adjoint, one parameter set) and exact expectations of
bench_evaluate.py's ansatz (RY and RZ layers, CNOT chains) and Ising Hamiltonian, 20-22 qubits,
on all the OpenMP threads. Calls alone and beside the busy thread alternate one
by one; a cell gives the ratio of the medians, both medians in ms and the
1-minute load average while the row ran. The busy thread also takes a processor
from the call's team; the last column, the same call made on another thread
(which has no stop check) beside the busy thread over the call alone, shows
what that costs by itself; "main/other" is the main thread's call over that one,
beside the busy thread both.

Run:
  .venv/bin/python bench/bench_main_thread_beside_python.py [--qubits 20,21,22] [--calls 15]

Nothing of this runs in the test command.
"""

import argparse
import os
import statistics
import threading
import time

import numpy as np

import brantle
from bench_evaluate import LAYERS, ansatz, ising


class BusyPython:
    """A thread that runs pure Python while busy() is on, and sleeps otherwise."""

    def __init__(self):
        self._on = threading.Event()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            self._on.wait()
            total = 0
            while self._on.is_set():
                for i in range(1000):
                    total += i * i

    def busy(self, on):
        if on:
            self._on.set()
            time.sleep(0.02)  # the thread is computing before the call starts
        else:
            self._on.clear()

    def close(self):
        self._stop = True
        self._on.set()
        self._on.clear()


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def timed_on_another_thread(call):
    times = []
    thread = threading.Thread(target=lambda: times.append(timed(call)))
    thread.start()
    thread.join()
    return times[0]


def row(name, call, calls, busy):
    call()  # prepared, cached buffers
    alone, beside, other = [], [], []
    load = []
    for _ in range(calls):
        alone.append(timed(call))
        busy.busy(True)
        beside.append(timed(call))
        other.append(timed_on_another_thread(call))
        busy.busy(False)
        load.append(os.getloadavg()[0])
    a, b, o = (statistics.median(t) for t in (alone, beside, other))
    print(f"{name:<28} {b / a:6.2f}   {a * 1e3:9.1f} {b * 1e3:9.1f}   {statistics.mean(load):6.1f}   {o / a:12.2f}"
          f"   {b / o:10.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--qubits", default="20,21,22")
    parser.add_argument("--calls", type=int, default=15)
    args = parser.parse_args()
    busy = BusyPython()
    print(f"{'call':<28} {'ratio':>6}   {'alone ms':>9} {'beside ms':>9}   {'load1':>6}   {'other thread':>12}   {'main/other':>10}")
    for n in (int(q) for q in args.qubits.split(",")):
        b, h = ansatz(n), ising(n)
        x = np.linspace(0.1, 1.3, LAYERS * n * 2)
        r = b(x.reshape(LAYERS, n, 2))
        row(f"gradients {n} qubits", lambda: b.get_gradients(x, h, brantle.ADJOINT_DIFF), args.calls, busy)
        row(f"exact expectation {n} qubits", lambda: r.expval_hamiltonian(h), args.calls, busy)
    busy.close()


if __name__ == "__main__":
    main()
