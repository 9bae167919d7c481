"""How long after an interrupt a main-thread call stops: Ctrl-C (SIGINT sent by
os.kill) and _thread.interrupt_main() (Python's flag alone, as IDEs, debuggers
and timeout helpers set it), each sent at a random moment into an endless noisy
estimate. Gives the median and the 99th percentile in ms, with the 1-minute load
average. The call looks at pending signals every 0.1 s, so both stay below about
0.1 s plus what the machine's load adds.

Run:
  .venv/bin/python bench/bench_interrupt_latency.py [--stops 200]

Nothing of this runs in the test command.
"""

import _thread
import argparse
import os
import random
import signal
import statistics
import threading
import time

import numpy as np

import brantle
import hexlume


def endless_call():
    b = brantle.Brantle()
    b.set_Param([3])
    for q in range(3):
        b << hexlume.VRY(q, b.Param([q]))
    r = b(np.array([0.1, 0.2, 0.3]))
    noise = hexlume.NoiseModel()
    noise.add_noise(hexlume.NoiseKind.DEPHASING, "RY", 0.1)
    z0 = hexlume.Hamiltonian({"Z0": 1.0})
    return lambda: r.expval_hamiltonian(z0, 2**40, noise)


def latencies(call, interrupt, stops, rng):
    """Seconds from each interrupt to the KeyboardInterrupt."""
    out = []
    for _ in range(stops):
        delay = rng.uniform(0.05, 0.25)
        sent = []

        def send():
            time.sleep(delay)
            sent.append(time.perf_counter())
            interrupt()

        sender = threading.Thread(target=send)
        sender.start()
        try:
            call()
        except KeyboardInterrupt:
            out.append(time.perf_counter() - sent[0])
        sender.join()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stops", type=int, default=200)
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    call = endless_call()
    rng = random.Random(7)
    print("| interrupt | p50 ms | p99 ms | max ms | load |")
    print("|---|---|---|---|---|")
    for name, interrupt in [("Ctrl-C (os.kill SIGINT)", lambda: os.kill(os.getpid(), signal.SIGINT)),
                            ("_thread.interrupt_main()", _thread.interrupt_main)]:
        got = sorted(latencies(call, interrupt, args.stops, rng))
        p99 = got[min(len(got) - 1, int(0.99 * len(got)))]
        print(f"| {name} | {1e3 * statistics.median(got):.1f} | {1e3 * p99:.1f} | {1e3 * got[-1]:.1f} | "
              f"{os.getloadavg()[0]:.1f} |")


if __name__ == "__main__":
    main()
