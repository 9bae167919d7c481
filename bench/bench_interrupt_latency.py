"""How long after an interrupt a main-thread call stops.

Two tables:
- Per call kind (20-24 qubits where the kind has states that large): SIGINT
  sent by os.kill at the start (3 %), the middle and the end (90 %) of a call
  whose length was measured first; the worst and the median latency in ms over
  the tries at each moment. The kinds cover the gates of a prepared program
  applied in block runs on the lowest qubits (and for comparison on the middle
  and top ones), a plain layer, the unprepared road (17 qubits), gradients, a
  batch of small states, noisy shots, an ORACLE's check, the fusion, a dense
  gate, dense gates with a control (3 to 10 targets, 22-24 qubits), large
  controlled one- and two-target gates and a long program of small gates. After
  each stopped call the next one runs to its end, and its value must equal the
  value of an uninterrupted call ("same next").
- Ctrl-C (SIGINT) and _thread.interrupt_main() (Python's flag alone, as IDEs,
  debuggers and timeout helpers set it), each sent at a random moment into an
  endless noisy estimate: median and 99th percentile.

Every line gives the 1-minute load average. The call looks at pending signals
every 0.1 s, so the latencies stay below about 0.1 s plus the longest stretch of
the call's work between two safe points, plus what the machine's load adds.

Run:
  .venv/bin/python bench/bench_interrupt_latency.py [--tries 5] [--stops 200]
      [--kinds low,plain,...] [--no-endless]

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


# ---- call kinds --------------------------------------------------------------

Z_TOP = hexlume.Hamiltonian({"Z0 Z1": 0.75, "X2": 0.5, "Z3": -0.25})


def layered(n, qubits, layers, top_h=True):
    """`layers` layers of VRY on `qubits` and a CNOT chain along them, then an H
    on the top qubit: a program of n qubits whose gates all act on `qubits`."""
    b = brantle.Brantle()
    b.set_Param([layers * len(qubits)])
    k = 0
    for _ in range(layers):
        for q in qubits:
            b << hexlume.VRY(q, b.Param([k]))
            k += 1
        for a, c in zip(qubits, qubits[1:]):
            b << hexlume.CNOT(a, c)
    if top_h:
        b << hexlume.H(n - 1)
    return b, np.linspace(0.1, 1.3, k)


def expval_of(b, x, h=Z_TOP):
    r = b(x)
    return lambda: r.expval_hamiltonian(h)


def kind_runs(first):
    def build():
        b, x = layered(24, list(range(first, first + 8)), 24)
        return expval_of(b, x)
    return build


def kind_plain():
    b = brantle.Brantle()
    n = 24
    b.set_Param([2 * n])
    for q in range(n):
        b << hexlume.VRY(q, b.Param([q]))
        b << hexlume.VRZ(q, b.Param([n + q]))
    for q in range(n - 1):
        b << hexlume.CNOT(q, q + 1)
    return expval_of(b, np.linspace(0.1, 1.3, 2 * n))


def kind_unprepared():
    b, x = layered(17, list(range(17)), 120)
    return expval_of(b, x)


def kind_gradients():
    b, x = layered(20, list(range(20)), 3)
    return lambda: b.get_gradients(x, Z_TOP, brantle.ADJOINT_DIFF)


def kind_batch():
    b, x = layered(14, list(range(14)), 60)
    sets = np.stack([x + 0.01 * i for i in range(32)])
    return expval_of(b, sets)


def kind_noisy():
    b, x = layered(20, list(range(20)), 1)
    r = b(x)
    noise = hexlume.NoiseModel()
    noise.add_noise(hexlume.NoiseKind.DEPHASING, "RY", 0.1)
    return lambda: r.expval_hamiltonian(Z_TOP, 8, noise)


def kind_oracle():
    n = 11
    u = np.fft.fft(np.eye(1 << n)) / np.sqrt(1 << n)
    return lambda: hexlume.Oracle(list(range(n)), u)


def kind_fusion():
    rng = np.random.default_rng(28)
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    for a, c, t in rng.permuted(np.tile([0, 1, 2], (3000, 1)), axis=1):
        b << hexlume.TOFFOLI(int(a), int(c), int(t))
    b << hexlume.H(19)
    return expval_of(b, np.array([0.4]))


def kind_dense():
    rng = np.random.default_rng(5)
    m = rng.normal(size=(256, 256)) + 1j * rng.normal(size=(256, 256))
    u, _ = np.linalg.qr(m)
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    for _ in range(3):
        b << hexlume.Oracle(list(range(8)), u)
    b << hexlume.H(21)
    return expval_of(b, np.array([0.4]))


def unitary(k, seed):
    rng = np.random.default_rng(seed)
    m = rng.normal(size=(1 << k, 1 << k)) + 1j * rng.normal(size=(1 << k, 1 << k))
    return np.linalg.qr(m)[0]


def kind_controlled_dense(n, k):
    """One dense gate on the top k of n qubits controlled by qubit 0, after an H
    on the control."""
    def build():
        b = brantle.Brantle()
        b.set_Param([1])
        b << hexlume.VRY(0, b.Param([0]))
        b << hexlume.H(0)
        b << hexlume.Oracle(list(range(n - k, n)), unitary(k, k)).control([0])
        return expval_of(b, np.array([0.4]))
    return build


def kind_controlled_small():
    """Controlled two-qubit ORACLEs, multi-controlled one-qubit gates, a
    controlled phase and a controlled SWAP on the top qubits of 24. The ORACLE
    on five qubits keeps the program as written (unfused)."""
    n = 24
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    b << hexlume.H(1) << hexlume.H(2)
    for i in range(3):
        b << hexlume.Oracle([n - 2, n - 1], unitary(2, i)).control([0])
        b << hexlume.RX(n - 1, 0.3 + i).control([0, 1])
        b << hexlume.Oracle([n - 3, n - 1], unitary(2, 10 + i)).control([0, 1, 2])
        b << hexlume.CP(0, n - 2, 0.2 + i)
        b << hexlume.SWAP(n - 3, n - 1).control([1])
    return expval_of(b, np.array([0.4]))


def kind_small_gates():
    b, x = layered(12, list(range(12)), 2000, top_h=False)
    return expval_of(b, x)


def kind_many_terms():
    # The sums over the state, one pass per term, outweigh the two gates.
    n = 26
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    b << hexlume.H(n - 1)
    terms = {f"Z{q} Z{q + 1}": 0.1 for q in range(n - 1)}
    terms.update({f"X{q}": 0.05 for q in range(n)})
    return expval_of(b, np.array([0.4]), hexlume.Hamiltonian(terms))


def kind_wide_gradients():
    # Few gates on a wide state: clearing it and the passes of its blocks.
    b, x = layered(24, [0, 1, 23], 1)
    return lambda: b.get_gradients(x, Z_TOP, brantle.ADJOINT_DIFF)


KINDS = {
    "low": ("expval, runs on qubits 0-7 (24q)", kind_runs(0)),
    "mid": ("expval, runs on qubits 8-15 (24q)", kind_runs(8)),
    "top": ("expval, runs on qubits 16-23 (24q)", kind_runs(16)),
    "plain": ("expval, VRY+VRZ layer, CNOT chain (24q)", kind_plain),
    "unprepared": ("expval, unprepared road (17q)", kind_unprepared),
    "gradients": ("adjoint gradients (20q)", kind_gradients),
    "batch": ("batch of 32 sets (14q)", kind_batch),
    "noisy": ("noisy shots (20q)", kind_noisy),
    "oracle": ("ORACLE check (11q)", kind_oracle),
    "fusion": ("fusion of 3000 TOFFOLI (20q)", kind_fusion),
    "dense": ("dense 8-qubit gates (22q)", kind_dense),
    "c10": ("ORACLE on 12-21, control 0 (22q)", kind_controlled_dense(22, 10)),
    "c8": ("ORACLE on 14-21, control 0 (22q)", kind_controlled_dense(22, 8)),
    "c8w": ("ORACLE on 16-23, control 0 (24q)", kind_controlled_dense(24, 8)),
    "c5": ("ORACLE on 19-23, control 0 (24q)", kind_controlled_dense(24, 5)),
    "c3": ("ORACLE on 21-23, control 0 (24q)", kind_controlled_dense(24, 3)),
    "csmall": ("controlled 1-2 qubit gates (24q)", kind_controlled_small),
    "small": ("long program of small gates (12q)", kind_small_gates),
    "terms": ("expval of 51 terms (26q)", kind_many_terms),
    "widegrad": ("adjoint gradients, few gates (24q)", kind_wide_gradients),
}

MOMENTS = [("start", 0.03), ("middle", 0.5), ("end", 0.9)]


def one_stop(call, delay):
    """Seconds from SIGINT to KeyboardInterrupt, or None when the call ended first."""
    sent = []

    def send():
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send)
    returned = False
    try:
        sender.start()
        call()
        returned = True
        sender.join()  # the interrupt may come here, after the call
        return None
    except KeyboardInterrupt:
        got = time.perf_counter()
        sender.join()
        return got - sent[0] if sent and not returned else None


def same_value(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b))


def per_kind(kinds, tries):
    print(f"| call kind | call s | moment | worst ms | median ms | stops | same next | load |")
    print("|---|---|---|---|---|---|---|---|")
    for key in kinds:
        name, build = KINDS[key]
        call = build()
        reference = call()  # also warms: states cached, code paged in
        length = min(_timed(call) for _ in range(2))
        for moment, fraction in MOMENTS:
            got, same = [], 0
            for _ in range(tries):
                stop = one_stop(call, fraction * length)
                if stop is None:
                    continue
                got.append(stop)
                same += same_value(call(), reference)
            if got:
                worst, median = 1e3 * max(got), 1e3 * statistics.median(got)
                print(f"| {name} | {length:.2f} | {moment} | {worst:.0f} | {median:.0f} | {len(got)}/{tries} | "
                      f"{same}/{len(got)} | {os.getloadavg()[0]:.1f} |", flush=True)
            else:
                print(f"| {name} | {length:.2f} | {moment} | - | - | 0/{tries} | - | {os.getloadavg()[0]:.1f} |",
                      flush=True)


def _timed(call):
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stops", type=int, default=200, help="interrupts per kind of the endless call")
    parser.add_argument("--tries", type=int, default=5, help="interrupts per call kind and moment")
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated: " + ",".join(KINDS))
    parser.add_argument("--no-endless", action="store_true", help="skip the endless call's table")
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    per_kind([k for k in args.kinds.split(",") if k], args.tries)
    if args.no_endless:
        return
    print()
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
