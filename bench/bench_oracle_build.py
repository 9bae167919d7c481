"""Cost of building an ORACLE gate from a dense matrix in Python, and what
the rest of the process sees meanwhile.

For 10, 11 and 12 qubits: the time of hexlume.Oracle(qubits, u) for a dense
unitary u (the normalised Fourier matrix); the beats another Python thread makes
meanwhile (it sleeps 10 ms between beats, so it can only beat when the
interpreter lock is free) and its longest gap, beside those of the same time
with the building thread asleep (what the machine's load lets through); and the
time from an interrupt sent into a build to the KeyboardInterrupt it raises.
Builds of different sizes are interleaved, so a change of load hits all of
them; the load is printed.

Run after building the package: .venv/bin/python bench/bench_oracle_build.py
Optional arguments: the qubit counts (default 10 11 12); --repeats N (default 3).
"""

import argparse
import os
import signal
import statistics
import threading
import time

import numpy as np

import hexlume

BEAT = 0.010


def fourier(qubits):
    dim = 1 << qubits
    return np.fft.fft(np.eye(dim)) / np.sqrt(dim)


class Beats:
    """Another Python thread that records a time stamp every BEAT seconds."""

    def __init__(self):
        self.stamps = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.stamps.append(time.perf_counter())
            time.sleep(BEAT)

    def within(self, t0, t1):
        inside = [t for t in self.stamps if t0 <= t <= t1]
        edges = [t0] + inside + [t1]
        return len(inside), max(b - a for a, b in zip(edges, edges[1:]))

    def close(self):
        self.stop.set()
        self.thread.join()


def timed_build(qubits, u, beats):
    t0 = time.perf_counter()
    hexlume.Oracle(list(range(qubits)), u)
    t1 = time.perf_counter()
    count, gap = beats.within(t0, t1)
    return t1 - t0, count, gap


def interrupt_latency(qubits, u, delay):
    """Seconds from an interrupt `delay` s into a build to the KeyboardInterrupt
    it raises, wherever that lands, and whether the build returned first. The
    system's interval timer sends the signal (SIGALRM, handled as Ctrl-C is), so
    the sending needs nothing of the interpreter."""
    handled = []

    def on_signal(signum, frame):
        handled.append(time.perf_counter())
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_signal)
    returned = False
    start = time.perf_counter()
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        hexlume.Oracle(list(range(qubits)), u)
        returned = True
        while not handled:
            time.sleep(0.001)
    except KeyboardInterrupt:
        pass
    signal.signal(signal.SIGALRM, previous)
    return handled[0] - (start + delay), returned


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qubits", nargs="*", type=int, default=[10, 11, 12])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    matrices = {n: fourier(n) for n in args.qubits}
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    beats = Beats()
    results = {n: [] for n in args.qubits}
    asleep = {n: [] for n in args.qubits}
    for _ in range(args.repeats):
        for n in args.qubits:
            results[n].append(timed_build(n, matrices[n], beats))
            # The same time with this thread asleep: the beats the load lets through.
            t0 = time.perf_counter()
            time.sleep(results[n][-1][0])
            asleep[n].append(beats.within(t0, time.perf_counter()))
    beats.close()
    print("qubits  build s (median, min-max)  beats/build  longest gap s  (asleep: beats, longest gap s)")
    for n in args.qubits:
        times = [r[0] for r in results[n]]
        counts = [r[1] for r in results[n]]
        gaps = [r[2] for r in results[n]]
        median = statistics.median(times)
        print(f"{n:6d}  {median:8.3f} ({min(times):.3f}-{max(times):.3f})"
              f"  {statistics.median(counts):11.0f}  {max(gaps):13.3f}"
              f"  ({statistics.median(a[0] for a in asleep[n]):.0f}, {max(a[1] for a in asleep[n]):.3f})")

    print("qubits  interrupt latency s (sent 0.1, 0.3, 0.5 s into a build)")
    for n in args.qubits:
        latencies = [interrupt_latency(n, matrices[n], d) for d in (0.1, 0.3, 0.5)]
        shown = [f"{x:.3f}" + (" (build returned first)" if returned else "") for x, returned in latencies]
        print(f"{n:6d}  {', '.join(shown)}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
