"""What the road above 17 qubits costs, preparation included.

Each row is one program on qubits 0-16, run as it stands at 17 qubits and
widened to 18 by H H on qubit 17, where it is prepared (expanded, merged and
fused) on every call. A call is `b(x).expval_hamiltonian(h)`; the 17- and
18-qubit calls are interleaved, and the row reports the median of each and
their ratio. The state doubles, so the natural ratio is about 2; the road should
never cost more than 2.5. The 18-qubit value must equal the 17-qubit one to
1e-10.

With --written, each row is run at 18, 20 and 22 qubits (--qubits) both
prepared and as written (an ORACLE that is not unitary to rounding stops the
road; its own pass is measured apart and taken off): the prepared program
should never cost more than 1.1 times the program as written.

Run after building the package: .venv/bin/python bench/bench_road_cost.py
(--rounds N, --only NAME ..., --written; the load is printed beside the figures).
"""

import argparse
import os
import statistics
import time

import numpy as np

import brantle
import hexlume as hx

LIMIT = 2.5
WRITTEN_LIMIT = 1.1  # prepared over as written (--written)
TOLERANCE = 1e-10
SPAN = 17  # the program's own qubits: 0 .. SPAN - 1


def haar(dim, rng):
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def distinct(rng, count):
    return [int(q) for q in rng.choice(SPAN, count, replace=False)]


def spread(b, rng):
    for q in range(SPAN):
        b << hx.U3(q, *rng.uniform(-3, 3, 3))


def near_identity_blocks(b, rng):
    spread(b, rng)
    for _ in range(300):
        a = int(rng.integers(SPAN - 1))
        theta = float(10 ** rng.uniform(-9, -3))
        b << hx.U3(a, *rng.uniform(-3, 3, 3)) << hx.CNOT(a, a + 1) << hx.RZ(a + 1, theta) << hx.CNOT(a, a + 1)


def ucc_excitations(b, rng):
    for q in range(0, SPAN, 2):
        b << hx.X(q)
    for _ in range(40):
        p, q, r, s = sorted(distinct(rng, 4))
        theta = float(rng.uniform(-0.3, 0.3))
        basis = [hx.H(p), hx.H(q), hx.RX(r, np.pi / 2), hx.H(s)]
        undo = [hx.H(p), hx.H(q), hx.RX(r, -np.pi / 2), hx.H(s)]
        ladder = [hx.CNOT(p, q), hx.CNOT(q, r), hx.CNOT(r, s)]
        for g in basis + ladder:
            b << g
        b << hx.RZ(s, theta)
        for g in ladder[::-1] + undo:
            b << g


def layered_ansatz(b, rng):
    for _ in range(10):
        for q in range(SPAN):
            b << hx.RY(q, float(rng.uniform(-3, 3))) << hx.RZ(q, float(rng.uniform(-3, 3)))
        for q in range(SPAN - 1):
            b << hx.CNOT(q, q + 1)


def haar_oracles(b, rng):
    spread(b, rng)
    for i in range(40):
        width = 3 + i % 2
        b << hx.Oracle(distinct(rng, width), haar(2 ** width, rng))


def toffolis_and_controlled_ry(b, rng):
    spread(b, rng)
    for i in range(150):
        if i % 3 == 2:
            q = distinct(rng, 4)
            b << hx.RY(q[0], float(rng.uniform(-3, 3))).control(q[1:])
        else:
            b << hx.TOFFOLI(*distinct(rng, 3))


def controlled_two_qubit_oracles(b, rng):
    spread(b, rng)
    for _ in range(100):
        q = distinct(rng, 3)
        b << hx.Oracle(q[:2], haar(4, rng)).control([q[2]])


def _on(kind, target):
    return {"X": hx.X(target), "RY": hx.RY(target, 0.7), "U3": hx.U3(target, 0.3, -1.1, 2.0)}[kind]


def widely_controlled_gates(controls):
    def add(b, rng):
        spread(b, rng)
        for kind in ("X", "RY", "U3"):
            q = distinct(rng, controls + 1)
            b << _on(kind, q[0]).control(q[1:])

    return add


def many_x_with_eleven_controls(b, rng):
    for q in range(SPAN):
        b << hx.VRY(q, b.Param([q]))
    b << hx.VRY(0, b.Param([SPAN]))
    for _ in range(200):
        q = distinct(rng, 12)
        b << hx.X(q[0]).control(q[1:])


def every_pair_cp(b, rng):
    for a in range(SPAN):
        for c in range(a + 1, SPAN):
            b << hx.CP(a, c, float(rng.uniform(-3, 3)))


def qft_like(b, rng):
    for q in range(SPAN):
        b << hx.H(q)
    every_pair_cp(b, rng)


def ry_and_cz_chain(b, rng):
    for _ in range(10):
        for q in range(SPAN):
            b << hx.RY(q, float(rng.uniform(-3, 3)))
        for q in range(SPAN - 1):
            b << hx.CZ(q, q + 1)


def random_two_qubit_diagonals(b, rng):
    spread(b, rng)
    for _ in range(300):
        a, c = distinct(rng, 2)
        kind = int(rng.integers(4))
        theta = float(rng.uniform(-3, 3))
        b << (hx.CP(a, c, theta), hx.CZ(a, c), hx.RZZ(a, c, theta), hx.CNOT(a, c))[kind]


ROWS = {
    "near-identity blocks": near_identity_blocks,
    "UCC excitations": ucc_excitations,
    "10-layer ansatz": layered_ansatz,
    "40 Haar 3-4-qubit ORACLEs": haar_oracles,
    "100 TOFFOLIs, 50 RY with 3 controls": toffolis_and_controlled_ry,
    "100 controlled 2-qubit ORACLEs": controlled_two_qubit_oracles,
    "3 gates with 8 controls": widely_controlled_gates(8),
    "3 gates with 12 controls": widely_controlled_gates(12),
    "3 gates with 15 controls": widely_controlled_gates(15),
    "200 X with 11 controls": many_x_with_eleven_controls,
    "QFT-like: H each, 136 CP": qft_like,
    "136 CP, every pair once": every_pair_cp,
    "10 layers of RY + CZ chain": ry_and_cz_chain,
    "300 CP, CZ, RZZ or CNOT": random_two_qubit_diagonals,
}

HAMILTONIAN = {"Z0 Z1": 0.7, "X2": -0.4, "Y3 Z5": 0.3, "X16": 0.5, "Z8 X9 Y10": 0.2, "Z12": -0.6}


def program(body, n, seed):
    """`body` on qubits 0-16 of an n-qubit register: H H on qubit n - 1 widens it."""
    b = brantle.Brantle()
    b.set_Param([SPAN + 1])
    b << hx.H(n - 1) << hx.H(n - 1)
    body(b, np.random.default_rng(seed))
    return b


def stopped(body, n, seed):
    """The program run as written: a one-qubit ORACLE 1e-11 off unitary keeps the
    road from preparing it (its one pass, measured apart, is taken off; it moves
    the value by about 2e-11). A controlled identity ORACLE on 5 qubits would do
    too, but its pass weighs more than the difference to be measured."""
    b = program(body, n, seed)
    b << hx.Oracle([n - 1], np.eye(2) * (1 + 1e-11))
    return b


def nothing(b, rng):
    pass


def timed(b, x, h):
    start = time.perf_counter()
    value = b(x).expval_hamiltonian(h)[0]
    return time.perf_counter() - start, value


def measure(name, rounds, seed):
    h = hx.Hamiltonian(HAMILTONIAN)
    x = np.random.default_rng(seed).uniform(-3, 3, SPAN + 1)
    calls = {n: program(ROWS[name], n, seed) for n in (17, 18)}
    times = {17: [], 18: []}
    values = {17: set(), 18: set()}
    for r in range(rounds):
        for n in (17, 18) if r % 2 == 0 else (18, 17):
            t, v = timed(calls[n], x, h)
            times[n].append(t)
            values[n].add(v)
    t17, t18 = statistics.median(times[17]), statistics.median(times[18])
    gap = max(abs(a - b) for a in values[17] for b in values[18])
    return t17, t18, gap, len(values[18])


def measure_written(name, n, rounds, seed):
    """Median times of the prepared program and of the same program as written,
    the stopper's own pass taken off; and the largest gap between their values."""
    h = hx.Hamiltonian(HAMILTONIAN)
    x = np.random.default_rng(seed).uniform(-3, 3, SPAN + 1)
    calls = {
        "prepared": program(ROWS[name], n, seed),
        "written": stopped(ROWS[name], n, seed),
        "stopper": stopped(nothing, n, seed),
        "empty": program(nothing, n, seed),
    }
    times = {k: [] for k in calls}
    values = {k: set() for k in calls}
    for r in range(rounds):
        for k in list(calls) if r % 2 == 0 else list(calls)[::-1]:
            t, v = timed(calls[k], x, h)
            times[k].append(t)
            values[k].add(v)
    m = {k: statistics.median(v) for k, v in times.items()}
    written = m["written"] - (m["stopper"] - m["empty"])
    gap = max(abs(a - b) for a in values["prepared"] for b in values["written"])
    return m["prepared"], written, gap


def main_written(args):
    print(f"| program | qubits | prepared (s) | as written (s) | prepared / as written | value gap |")
    print("|---|---|---|---|---|---|")
    failures = []
    for name in args.only:
        for n in args.qubits:
            prepared, written, gap = measure_written(name, n, args.rounds, seed=list(ROWS).index(name) + 1)
            ratio = prepared / written
            print(f"| {name} | {n} | {prepared:.4f} | {written:.4f} | {ratio:.2f} | {gap:.1e} |", flush=True)
            if ratio > WRITTEN_LIMIT or gap > TOLERANCE:
                failures.append(f"{name} at {n}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", nargs="*", default=sorted(ROWS, key=list(ROWS).index))
    parser.add_argument("--written", action="store_true",
                        help="compare the prepared program with the same program run as written")
    parser.add_argument("--qubits", nargs="*", type=int, default=[18, 20, 22], help="register sizes for --written")
    args = parser.parse_args()
    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, {args.rounds} interleaved rounds")
    if args.written:
        failures = main_written(args)
        print(f"load after: {os.getloadavg()[0]:.1f}")
        if failures:
            print("above the limit of", WRITTEN_LIMIT, "or off by more than", TOLERANCE, ":", ", ".join(failures))
        return 1 if failures else 0
    print(f"| program | t17 (s) | t18 (s) | t18 / t17 | value gap | distinct 18-qubit values |")
    print("|---|---|---|---|---|---|")
    failures = []
    for name in args.only:
        t17, t18, gap, distinct_values = measure(name, args.rounds, seed=list(ROWS).index(name) + 1)
        ratio = t18 / t17
        print(f"| {name} | {t17:.4f} | {t18:.4f} | {ratio:.2f} | {gap:.1e} | {distinct_values} |", flush=True)
        if ratio > LIMIT or gap > TOLERANCE:
            failures.append(name)
    print(f"load after: {os.getloadavg()[0]:.1f}")
    if failures:
        print("above the limit of", LIMIT, "or off by more than", TOLERANCE, ":", ", ".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
