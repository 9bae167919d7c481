"""Side-by-side timing of brantle against Qulacs, PennyLane's lightning.qubit and qiskit-aer.

The peers run from a virtual environment of their own (created here with pip, quietly
and only when missing, under build/bench-peers-venv, at the pinned versions of
PEER_PACKAGES); nothing is installed into the project's .venv. brantle runs from the
project's .venv (bash scripts/test.sh, or scripts/install-python-package.sh, builds it
there; this script runs the latter when brantle cannot be imported from it), and the
single-gate rows take brantle's kernels from the Google Benchmark program
bench_gate_kernels of a Release build with HEXLUME_BUILD_BENCHMARKS=ON (built here when
missing).

Threads: the default counts are 1 and the processors this process may run on (its
affinity mask, as the C++ benchmarks count them), so under taskset no library gets more
threads than cores. Every library runs in long-lived worker processes, one per library
and thread count (OMP_NUM_THREADS set in its environment; brantle also gets
used_threads, qiskit-aer max_parallel_threads).

Each peer runs at its best: where a peer has more than one way to compute a case, every
way is timed in the same rounds and the faster median counts (the cell names it; the
"Variants" list gives all of them):
  qulacs     forward and batch: the parametric circuit as built, and the same gates merged
             by Qulacs' QuantumCircuitOptimizer into blocks of 1 and of 2 qubits (built and
             merged in the call, as the angles change from call to call); gradient:
             backprop alone, which gives the gradient but not the value (its API has no
             call that returns both; the value would take a forward pass of its own)
  lightning  batch: the 64 tapes built and run through one device.execute; gradient:
             the adjoint method, value and gradient from one execution
  aer        statevector with its own gate fusion and save_expectation_value; batch: one
             run with 64 parameter bindings (also with parallel experiments on several
             threads); noisy: its automatic method and trajectories (method="statevector")

Statistics, the same for every library: the driver sends each repetition of a case to
every worker in turn, round after round (the order rotating), so that all of them meet
the same machine; at least five rounds for every row. Times are wall-clock per call,
pooled over the rounds; the table gives ratios peer time / brantle time (above 1:
brantle is faster) of the medians, with the ratio of the minimums in brackets, the
peers whose median beats brantle's ("peer ahead", also listed at the end), and the
1-minute load average. The gate rows take, for both sides, the median over rounds of
each round's median (the C++ program reports one median per run). The libraries' own
messages go to build/compare_peers-workers.log.

Rows (--rows, comma-separated; default all):
  forward   hardware-efficient ansatz (RY, RZ on every qubit, CNOT ladder, 4 layers) and
            an Ising-type Hamiltonian, exact expectation, at 20, 22, 24 qubits
  gradient  value and gradient of the same (brantle adjoint, Qulacs backprop, lightning
            adjoint; qiskit-aer has no gradient), at 20 and 22 qubits
  fixed     one RY and <Z> at 20 and 24 qubits: the cost of a call
  batch     64 parameter sets of a 12-qubit ansatz: one call in every library
  noisy     4 qubits, 7 terms, 4000 shots per term: depolarising noise on every gate,
            and a readout-only model; 20 qubits (one layer, two terms), 200 shots per
            term, readout-only (lightning.qubit has no noise model)
  spread    forward at 16, 20, 24 qubits, 15 repetitions (5 at least when calls are slow)
            under a background load of two busy processes (started for this row when
            --load is not given): median/min of every library
  gates     H, RX, CNOT at a low and a high target on 20 and 24 qubits: brantle's kernel
            (bench_gate_kernels) against Qulacs' update_quantum_state on a kept state and
            against a streaming pass over the same state (brantle/stream, lower is better)

Run:
  python3 bench/compare_peers.py --quick            # small sizes, checks the script (1-2 min)
  python3 bench/compare_peers.py                    # the full table in build/compare_peers.md
                                                    # (15-20 minutes on 8 quiet cores, hours
                                                    # when other jobs fill the cores)
  python3 bench/compare_peers.py --rows forward,gates --threads 1,8 --load

Agreement: every row checks that the libraries computed the same numbers: the largest
difference between brantle's values and each peer's (every variant) where they compute
the same numbers (exact rows; above 1e-9 it is marked MISMATCH), and for the noisy rows
each library's mean against the exact noisy value (a NumPy density matrix at 4 qubits,
a NumPy state vector for readout-only noise) in units of its standard error (beyond 4:
MISMATCH).

Nothing of this runs in the test command.
"""

import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

from bench_processes import BusyLoad, JsonWorker

ROOT = Path(__file__).resolve().parent.parent
LAYERS = 4
PEER_PACKAGES = ["numpy==2.4.6", "qulacs==0.6.14", "pennylane==0.45.1", "pennylane-lightning==0.45.0",
                 "qiskit==2.6.3", "qiskit-aer==0.18.4"]
LIBRARIES = ["brantle", "qulacs", "lightning", "aer"]
PEERS = LIBRARIES[1:]
DEPOLARISING = 0.01  # per gate, brantle's convention: X, Y, Z with p/4 each
READOUT_FLIP = 0.05
WORKER_LOG = ROOT / "build" / "compare_peers-workers.log"
CASE_SECONDS = 15.0
MIN_ROUNDS = 5
EXACT_TOLERANCE = 1e-9
SIGMA_TOLERANCE = 4.0
DEFAULT_PROJECT_PYTHON = ROOT / ".venv" / "bin" / "python"


def available_cores():
    """The processors this process may run on (taskset, cgroups), not the machine's count."""
    return len(os.sched_getaffinity(0))


# ---------------------------------------------------------------- shared case data

def ising_terms(n):
    """Ising-type Hamiltonian: ZZ on neighbours, a transverse X field, unequal weights."""
    terms = [(-1.0 + 0.03 * q, ((q, "Z"), (q + 1, "Z"))) for q in range(n - 1)]
    terms += [(-0.7 + 0.02 * q, ((q, "X"),)) for q in range(n)]
    return terms


def noisy_terms():
    """Seven terms on four qubits: three ZZ, four X."""
    return ising_terms(4)


def hamiltonian_terms(case):
    kind, n = case["kind"], case["n"]
    if kind == "fixed":
        return [(1.0, ((n - 1, "Z"),))]
    if kind == "noisy" and n == 4:
        return noisy_terms()
    if kind == "noisy":  # the wide readout case: two terms at both ends of the register
        return [(1.0, ((0, "Z"), (1, "Z"))), (0.5, ((n - 1, "X"),))]
    return ising_terms(n)


def layers_of(case):
    return case.get("layers", LAYERS)


def angles(case, sets=None):
    import numpy as np

    rng = np.random.default_rng(1000 + case["n"])
    shape = (layers_of(case), case["n"], 2)
    return rng.uniform(-3.0, 3.0, size=shape if sets is None else (sets,) + shape)


def exact_noisy_value(case):
    """Noisy expectation from a density matrix (4 qubits): the reference for both estimates."""
    import numpy as np

    n = case["n"]
    theta = angles(case)
    paulis = {"I": np.eye(2), "X": np.array([[0, 1], [1, 0]]), "Y": np.array([[0, -1j], [1j, 0]]),
              "Z": np.diag([1.0, -1.0])}

    def embed(ops):  # ops: {qubit: 2x2}; qubit 0 is the lowest bit
        m = np.eye(1)
        for q in reversed(range(n)):
            m = np.kron(m, ops.get(q, np.eye(2)))
        return m

    def ry(t):
        return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]])

    def rz(t):
        return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])

    def cnot(c, t):
        m = np.zeros((2 ** n, 2 ** n))
        for i in range(2 ** n):
            m[i ^ (1 << t) if (i >> c) & 1 else i, i] = 1
        return m

    rho = np.zeros((2 ** n, 2 ** n), dtype=complex)
    rho[0, 0] = 1
    noisy = case["model"] == "depolarising"

    def channel(rho, qubits):
        if not noisy:
            return rho
        p = DEPOLARISING
        if len(qubits) == 1:
            out = (1 - 3 * p / 4) * rho
            for s in "XYZ":
                u = embed({qubits[0]: paulis[s]})
                out = out + p / 4 * u @ rho @ u.conj().T
            return out
        out = (1 - 15 * p / 16) * rho
        for a in "IXYZ":
            for b in "IXYZ":
                if a == b == "I":
                    continue
                u = embed({qubits[0]: paulis[a], qubits[1]: paulis[b]})
                out = out + p / 16 * u @ rho @ u.conj().T
        return out

    for layer in range(layers_of(case)):
        for q in range(n):
            for gate in (ry(theta[layer, q, 0]), rz(theta[layer, q, 1])):
                u = embed({q: gate})
                rho = channel(u @ rho @ u.conj().T, (q,))
        for q in range(n - 1):
            u = cnot(q, q + 1)
            rho = channel(u @ rho @ u.conj().T, (q, q + 1))
    value = 0.0
    shrink = (1 - 2 * READOUT_FLIP) if case["model"] == "readout" else 1.0
    for coef, factors in hamiltonian_terms(case):
        op = embed({q: paulis[s] for q, s in factors})
        value += coef * np.real(np.trace(op @ rho)) * shrink ** len(factors)
    return value


def exact_readout_value(case):
    """Readout-only noise from a NumPy state vector: each term's value shrinks by (1 - 2f) per factor."""
    import numpy as np

    n = case["n"]
    theta = angles(case)
    state = np.zeros((2,) * n, dtype=complex)  # axis n - 1 - q holds qubit q
    state[(0,) * n] = 1

    def apply(matrix, q, psi):
        axis = n - 1 - q
        return np.moveaxis(np.tensordot(matrix, psi, axes=([1], [axis])), 0, axis)

    for layer in range(layers_of(case)):
        for q in range(n):
            t, u = theta[layer, q, 0], theta[layer, q, 1]
            state = apply(np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]]), q, state)
            state = apply(np.diag([np.exp(-0.5j * u), np.exp(0.5j * u)]), q, state)
        for q in range(n - 1):  # CNOT: flip the target where the control is 1
            index = [slice(None)] * n
            index[n - 1 - q] = 1
            block = state[tuple(index)]
            # The target's axis lies below the control's, so taking the control's leaves it in place.
            state[tuple(index)] = np.flip(block, axis=n - 2 - q).copy()
    paulis = {"X": np.array([[0, 1], [1, 0]]), "Z": np.diag([1.0, -1.0])}
    value = 0.0
    for coef, factors in hamiltonian_terms(case):
        moved = state
        for q, s in factors:
            moved = apply(paulis[s], q, moved)
        shrink = (1 - 2 * READOUT_FLIP) ** len(factors)
        value += coef * shrink * float(np.real(np.vdot(state, moved)))
    return value


def exact_value(case):
    """The exact value of a noisy case, or None where no reference fits in memory."""
    if case["model"] == "readout" and case["n"] <= 24:
        return exact_readout_value(case)
    if case["n"] <= 6:
        return exact_noisy_value(case)
    return None


# ---------------------------------------------------------------- workers

def brantle_case(case, threads):
    import numpy as np

    import brantle
    import hexlume

    n, kind = case["n"], case["kind"]
    h = hexlume.Hamiltonian({" ".join(f"{s}{q}" for q, s in factors): coef
                             for coef, factors in hamiltonian_terms(case)})
    if kind == "fixed":
        b = brantle.Brantle()
        b.set_Param([1])
        b << hexlume.VRY(n - 1, b.Param([0]))
        theta = np.array([0.4])
        return lambda: b(theta).expval_hamiltonian(h, used_threads=threads)[0]

    b = brantle.Brantle()
    b.set_Param([layers_of(case), n, 2])
    for layer in range(layers_of(case)):
        for q in range(n):
            b << hexlume.VRY(q, b.Param([layer, q, 0])) << hexlume.VRZ(q, b.Param([layer, q, 1]))
        for q in range(n - 1):
            b << hexlume.CNOT(q, q + 1)

    if kind in ("forward", "spread"):
        theta = angles(case)
        return lambda: b(theta).expval_hamiltonian(h, used_threads=threads)[0]
    if kind == "gradient":
        flat = angles(case).reshape(-1)

        def run():
            r = b.get_gradients_and_expectation(flat, h, brantle.ADJOINT_DIFF)
            return [r.expectation_val()] + list(r.gradients())
        return run
    if kind == "batch":
        sets = angles(case, case["sets"])
        return lambda: list(b(sets).expval_hamiltonian(h, used_threads=threads))
    if kind == "noisy":
        model = hexlume.NoiseModel()
        if case["model"] == "depolarising":
            for gate in ("RY", "RZ", "CNOT"):
                model.add_noise(hexlume.NoiseKind.DEPOLARIZING, gate, DEPOLARISING)
        else:
            model.add_readout_error([[1 - READOUT_FLIP, READOUT_FLIP], [READOUT_FLIP, 1 - READOUT_FLIP]])
        theta = angles(case)
        shots = case["shots"]
        return lambda: b(theta).expval_hamiltonian(h, shots, model, used_threads=threads)[0]
    raise ValueError(kind)


def qulacs_observable(case):
    from qulacs import Observable

    obs = Observable(case["n"])
    for coef, factors in hamiltonian_terms(case):
        obs.add_operator(coef, " ".join(f"{s} {q}" for q, s in factors))
    return obs


def parity(samples, qubits):
    """Mean of (-1)^(bits on the qubits) over integer samples (qubit 0 the lowest bit)."""
    import numpy as np

    mask = sum(1 << q for q in qubits)
    x = np.asarray(samples, dtype=np.int64) & mask
    ones = np.zeros(len(x), dtype=np.int64)
    while mask:
        low = mask & -mask
        ones += (x & low) != 0
        mask ^= low
    return float(np.mean(1 - 2 * (ones & 1)))


def qulacs_case(case, threads):
    import numpy as np
    from qulacs import NoiseSimulator, ParametricQuantumCircuit, QuantumCircuit, QuantumState
    from qulacs import gate as qg
    from qulacs.circuit import QuantumCircuitOptimizer

    # Qulacs' rotations turn the other way: R(theta) = exp(+i theta P / 2).
    n, kind = case["n"], case["kind"]
    if kind == "gates":
        state = QuantumState(n)
        state.set_Haar_random_state(7)
        # As the C++ cases: CNOT's control is the target's neighbour (1 for target 0, else the qubit below).
        gates = {"H": lambda t: qg.H(t), "RX": lambda t: qg.RX(t, 0.3),
                 "CNOT": lambda t: qg.CNOT(1 if t == 0 else t - 1, t)}
        gate = gates[case["gate"]](case["at"])
        return lambda: gate.update_quantum_state(state)

    obs = qulacs_observable(case)
    state = QuantumState(n)
    if kind == "fixed":
        c = ParametricQuantumCircuit(n)
        c.add_parametric_RY_gate(n - 1, -0.4)

        def run():
            state.set_zero_state()
            c.update_quantum_state(state)
            return obs.get_expectation_value(state)
        return run

    def ansatz(theta, circuit=ParametricQuantumCircuit):
        c = circuit(n)
        ry, rz = ((c.add_parametric_RY_gate, c.add_parametric_RZ_gate) if circuit is ParametricQuantumCircuit
                  else (c.add_RY_gate, c.add_RZ_gate))
        for layer in range(layers_of(case)):
            for q in range(n):
                ry(q, -theta[layer, q, 0])
                rz(q, -theta[layer, q, 1])
            for q in range(n - 1):
                c.add_CNOT_gate(q, q + 1)
        return c

    def fused(block):
        """The same gates merged into blocks; built in the call, as the angles change from call to call."""
        def value(theta):
            c = ansatz(theta, QuantumCircuit)
            QuantumCircuitOptimizer().optimize(c, block)
            state.set_zero_state()
            c.update_quantum_state(state)
            return obs.get_expectation_value(state)
        return value

    def plain(c):
        count = c.get_parameter_count()

        def value(theta):
            flat = theta.reshape(-1)  # the circuit's parameters run in the same order
            for i in range(count):
                c.set_parameter(i, -flat[i])
            state.set_zero_state()
            c.update_quantum_state(state)
            return obs.get_expectation_value(state)
        return value

    if kind in ("forward", "spread", "batch"):
        ways = {"plain": plain(ansatz(angles(case))), "fused1": fused(1), "fused2": fused(2)}
        if kind == "batch":
            sets = angles(case, case["sets"])
            return {name: (lambda f=f: [f(theta) for theta in sets]) for name, f in ways.items()}
        theta = angles(case)
        return {name: (lambda f=f: f(theta)) for name, f in ways.items()}
    if kind == "gradient":
        c = ansatz(angles(case))
        # backprop runs the circuit forward itself, but returns only the gradient.
        return lambda: [-g for g in c.backprop(obs)]
    if kind == "noisy":
        theta, shots = angles(case), case["shots"]
        terms = hamiltonian_terms(case)
        rng = np.random.default_rng(11)

        def basis(c, factors):
            for q, s in factors:
                if s == "X":
                    c.add_H_gate(q)

        if case["model"] == "depolarising":
            p1, p2 = 3 * DEPOLARISING / 4, 15 * DEPOLARISING / 16  # Qulacs: X, Y, Z with p/3 each
            circuits = []
            for _, factors in terms:
                c = QuantumCircuit(n)
                for layer in range(layers_of(case)):
                    for q in range(n):
                        c.add_RY_gate(q, -theta[layer, q, 0])
                        c.add_gate(qg.DepolarizingNoise(q, p1))
                        c.add_RZ_gate(q, -theta[layer, q, 1])
                        c.add_gate(qg.DepolarizingNoise(q, p1))
                    for q in range(n - 1):
                        c.add_CNOT_gate(q, q + 1)
                        c.add_gate(qg.TwoQubitDepolarizingNoise(q, q + 1, p2))
                basis(c, factors)
                circuits.append(c)

            def run():
                total = 0.0
                for (coef, factors), c in zip(terms, circuits):
                    init = QuantumState(n)
                    samples = NoiseSimulator(c, init).execute(shots)
                    total += coef * parity(samples, [q for q, _ in factors])
                return total
            return run

        # Readout only: the state once, then per term its basis, samples and flipped bits.
        c = ansatz(theta)
        rotations = []
        for _, factors in terms:
            r = QuantumCircuit(n)
            basis(r, factors)
            rotations.append(r)
        weights = 1 << np.arange(n, dtype=np.int64)

        def run():
            state.set_zero_state()
            c.update_quantum_state(state)
            total = 0.0
            for (coef, factors), r in zip(terms, rotations):
                s = state.copy()
                r.update_quantum_state(s)
                samples = np.asarray(s.sampling(shots), dtype=np.int64)
                flips = (rng.random((shots, n)) < READOUT_FLIP) @ weights
                total += coef * parity(samples ^ flips, [q for q, _ in factors])
            return total
        return run
    raise ValueError(kind)


def lightning_case(case, threads):
    import numpy as np
    import pennylane as qml

    n, kind = case["n"], case["kind"]
    if kind in ("noisy", "gates"):
        return None  # no noise simulation in lightning.qubit; single gates are timed against Qulacs
    device = qml.device("lightning.qubit", wires=n)
    letters = {"X": qml.PauliX, "Z": qml.PauliZ}
    coefficients, observables = [], []
    for coef, factors in hamiltonian_terms(case):
        ops = [letters[s](q) for q, s in factors]
        observables.append(qml.prod(*ops) if len(ops) > 1 else ops[0])
        coefficients.append(coef)
    h = qml.Hamiltonian(coefficients, observables)

    if kind == "fixed":
        @qml.qnode(device, diff_method=None)
        def one(t):
            qml.RY(t, wires=n - 1)
            return qml.expval(h)
        return lambda: float(one(0.4))

    def body(theta):
        for layer in range(layers_of(case)):
            for q in range(n):
                qml.RY(theta[layer, q, 0], wires=q)
                qml.RZ(theta[layer, q, 1], wires=q)
            for q in range(n - 1):
                qml.CNOT(wires=[q, q + 1])
        return qml.expval(h)

    if kind == "batch":
        sets = angles(case, case["sets"])

        def tape(theta):
            ops = []
            for layer in range(layers_of(case)):
                for q in range(n):
                    ops += [qml.RY(theta[layer, q, 0], wires=q), qml.RZ(theta[layer, q, 1], wires=q)]
                ops += [qml.CNOT(wires=[q, q + 1]) for q in range(n - 1)]
            return qml.tape.QuantumScript(ops, [qml.expval(h)])
        # New angles need new tapes: built in the call, then run in one device execution.
        return lambda: [float(v) for v in device.execute([tape(theta) for theta in sets])]
    if kind in ("forward", "spread"):
        circuit = qml.QNode(body, device, diff_method=None)
        theta = angles(case)
        return lambda: float(circuit(theta))
    if kind == "gradient":
        circuit = qml.QNode(body, device, diff_method="adjoint")
        params = qml.numpy.array(angles(case), requires_grad=True)

        def run():
            grad = qml.grad(circuit)
            g = np.asarray(grad(params)).reshape(-1)
            return [float(grad.forward)] + list(g)
        return run
    raise ValueError(kind)


def aer_case(case, threads):
    import numpy as np
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter, ParameterVector
    from qiskit.quantum_info import SparsePauliOp
    from qiskit_aer import AerSimulator
    from qiskit_aer.noise import NoiseModel, ReadoutError, depolarizing_error

    n, kind = case["n"], case["kind"]
    if kind in ("gradient", "gates"):
        return None  # no gradient in qiskit-aer; single gates are timed against Qulacs
    terms = hamiltonian_terms(case)
    # Qiskit's qubit 0 is the lowest bit as in brantle; its rotations turn the same way.
    obs = SparsePauliOp.from_sparse_list([("".join(s for _, s in f), [q for q, _ in f], c) for c, f in terms],
                                         num_qubits=n)
    everywhere = list(range(n))

    def simulator(**options):
        return AerSimulator(max_parallel_threads=threads, **options)

    if kind == "fixed":
        t = Parameter("t")
        qc = QuantumCircuit(n)
        qc.ry(t, n - 1)
        qc.save_expectation_value(obs, everywhere)
        sim = simulator(method="statevector")
        return lambda: float(sim.run(qc, parameter_binds=[{t: [0.4]}]).result().data(0)["expectation_value"])

    p = ParameterVector("theta", layers_of(case) * n * 2)  # the order of angles(case).reshape(-1)

    def ansatz():
        qc = QuantumCircuit(n)
        for layer in range(layers_of(case)):
            for q in range(n):
                qc.ry(p[2 * (layer * n + q)], q)
                qc.rz(p[2 * (layer * n + q) + 1], q)
            for q in range(n - 1):
                qc.cx(q, q + 1)
        return qc

    if kind in ("forward", "spread", "batch"):
        qc = ansatz()
        qc.save_expectation_value(obs, everywhere)
        if kind == "batch":
            sets = angles(case, case["sets"]).reshape(case["sets"], -1)
            binds = [{p[i]: list(sets[:, i]) for i in range(len(p))}]

            def batch(sim):
                def run():
                    result = sim.run(qc, parameter_binds=binds).result()
                    return [float(result.data(j)["expectation_value"]) for j in range(len(sets))]
                return run
            ways = {"binds": batch(simulator(method="statevector"))}
            if threads > 1:
                ways["binds/parallel"] = batch(simulator(method="statevector", max_parallel_experiments=0))
            return ways
        flat = angles(case).reshape(-1)
        binds = [{p[i]: [flat[i]] for i in range(len(p))}]
        sim = simulator(method="statevector")
        return lambda: float(sim.run(qc, parameter_binds=binds).result().data(0)["expectation_value"])
    if kind == "noisy":
        model = NoiseModel()
        if case["model"] == "depolarising":
            # Qiskit's parameter is the weight of the fully mixed state: X, Y, Z with p/4 each, as brantle's.
            model.add_all_qubit_quantum_error(depolarizing_error(DEPOLARISING, 1), ["ry", "rz"])
            model.add_all_qubit_quantum_error(depolarizing_error(DEPOLARISING, 2), ["cx"])
        else:
            flip = [[1 - READOUT_FLIP, READOUT_FLIP], [READOUT_FLIP, 1 - READOUT_FLIP]]
            model.add_all_qubit_readout_error(ReadoutError(flip))
        flat = angles(case).reshape(-1)
        circuits = []
        for _, factors in terms:
            qc = ansatz().assign_parameters(flat)
            for q, s in factors:
                if s == "X":
                    qc.h(q)
            qc.measure_all()
            circuits.append(qc)
        shots = case["shots"]

        def estimate(sim):
            def run():
                result = sim.run(circuits, shots=shots).result()
                total = 0.0
                for i, (coef, factors) in enumerate(terms):
                    counts = result.get_counts(i)
                    samples = np.repeat([int(k.replace(" ", ""), 2) for k in counts], list(counts.values()))
                    total += coef * parity(samples, [q for q, _ in factors])
                return total
            return run
        return {"auto": estimate(simulator(noise_model=model)),
                "trajectories": estimate(simulator(method="statevector", noise_model=model))}
    raise ValueError(kind)


BUILDERS = {"brantle": brantle_case, "qulacs": qulacs_case, "lightning": lightning_case, "aer": aer_case}


def worker(library, threads):
    """Reads one JSON command a line, answers one JSON line."""
    # Answers go out on a private copy of stdout; anything the libraries print, from
    # Python or from C++, lands on stderr instead of in the answer channel.
    sys.stdout.flush()
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    cases = {}
    for line in sys.stdin:
        message = json.loads(line)
        command = message["cmd"]
        try:
            if command == "setup":
                built = BUILDERS[library](message["case"], threads)
                # One way of computing the case, or several by name: every one is timed.
                calls = {"": built} if callable(built) else built
                values, seconds = {}, 0.0
                for name, call in (calls or {}).items():
                    start = time.perf_counter()
                    values[name] = to_json(call())  # warm-up: first-touch allocations, thread teams
                    seconds += time.perf_counter() - start
                if calls:
                    cases[message["key"]] = calls
                answer = {"ok": bool(calls), "values": values, "seconds": seconds}
            elif command == "time":
                calls = cases[message["key"]]
                times = {name: [] for name in calls}
                values = {name: [] for name in calls}
                for _ in range(message["reps"]):
                    for name, call in calls.items():
                        start = time.perf_counter()
                        value = call()
                        times[name].append(time.perf_counter() - start)
                        values[name].append(to_json(value))
                answer = {"ok": True, "times": times, "values": values}
            elif command == "reference":
                answer = {"ok": True, "value": exact_value(message["case"])}
            elif command == "drop":
                cases.pop(message["key"], None)
                answer = {"ok": True}
            else:
                answer = {"ok": False, "error": f"unknown command {command}"}
        except Exception as error:  # reported to the driver, which marks the cell
            answer = {"ok": False, "error": f"{type(error).__name__}: {error}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()


def to_json(value):
    if value is None:
        return None
    if isinstance(value, (list, tuple)):
        return [float(v) for v in value]
    return float(value)


# ---------------------------------------------------------------- driver

class Worker(JsonWorker):
    def __init__(self, library, python, threads, log):
        super().__init__(f"{library}/{threads}",
                         [python, Path(__file__).resolve(), "--worker", library, "--worker-threads", threads],
                         threads, log, ROOT, WORKER_LOG)
        self.library, self.threads = library, threads


def installed_versions(python, packages):
    """{package: version} as the given Python sees them; a missing package has no entry."""
    names = [p.split("==")[0] for p in packages]
    script = ("import importlib.metadata as m, json, sys\nout = {}\nfor n in sys.argv[1:]:\n"
              "    try:\n        out[n] = m.version(n)\n    except m.PackageNotFoundError:\n        pass\n"
              "print(json.dumps(out))")
    run = subprocess.run([str(python), "-c", script] + names, capture_output=True, text=True)
    return json.loads(run.stdout) if run.returncode == 0 else {}


def ensure_peers_venv(path):
    """The peers' Python at the pinned versions (installed with pip when missing or different)."""
    python = path / "bin" / "python"
    pinned = dict(p.split("==") for p in PEER_PACKAGES)
    if python.exists() and installed_versions(python, PEER_PACKAGES) == pinned:
        return python
    print(f"installing the peers into {path} ...", flush=True)
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check"] + PEER_PACKAGES,
                   check=True)
    return python


def ensure_project_python(path):
    check = "import brantle, hexlume, numpy"

    def importable():
        return path.exists() and subprocess.run([str(path), "-c", check], capture_output=True).returncode == 0

    if not importable() and path == DEFAULT_PROJECT_PYTHON:
        print("building the package into .venv (scripts/install-python-package.sh) ...", flush=True)
        subprocess.run(["bash", str(ROOT / "scripts" / "install-python-package.sh")], check=True)
    if not importable():
        sys.exit(f"{path} cannot import brantle: build it with `bash scripts/install-python-package.sh` "
                 "(or `bash scripts/test.sh`), or name another with --project-python")
    return path


def ensure_gate_benchmark(build):
    binary = build / "bench" / "bench_gate_kernels"
    if not binary.exists():
        print(f"building bench_gate_kernels in {build} ...", flush=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DHEXLUME_BUILD_BENCHMARKS=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "bench_gate_kernels"], check=True,
                       stdout=subprocess.DEVNULL)
    return binary


def load_average():
    return os.getloadavg()[0]


def case_key(case):
    return json.dumps(case, sort_keys=True)


def plan(rows, quick):
    """Per row, a list of (label, case, repetitions)."""
    small = quick
    reps = MIN_ROUNDS
    out = {}
    sizes = [10] if small else [20, 22, 24]
    out["forward"] = [(f"forward q{n}", {"kind": "forward", "n": n}, reps) for n in sizes]
    sizes = [10] if small else [20, 22]
    out["gradient"] = [(f"gradient q{n}", {"kind": "gradient", "n": n}, reps) for n in sizes]
    sizes = [10, 14] if small else [20, 24]
    out["fixed"] = [(f"fixed q{n}", {"kind": "fixed", "n": n}, 3 * reps) for n in sizes]
    out["batch"] = [(f"batch 64 x q{8 if small else 12}", {"kind": "batch", "n": 8 if small else 12, "sets": 64},
                     reps)]
    shots = 400 if small else 4000
    wide = 10 if small else 20
    out["noisy"] = [
        (f"noisy depol q4 {shots} sh", {"kind": "noisy", "n": 4, "model": "depolarising", "shots": shots}, reps),
        (f"noisy readout q4 {shots} sh", {"kind": "noisy", "n": 4, "model": "readout", "shots": shots}, reps),
        (f"noisy readout q{wide} 1 layer 200 sh",
         {"kind": "noisy", "n": wide, "layers": 1, "model": "readout", "shots": 200}, reps),
    ]
    sizes = [8, 10] if small else [16, 20, 24]
    out["spread"] = [(f"spread q{n}", {"kind": "spread", "n": n}, reps if small else 15) for n in sizes]
    return {row: out[row] for row in rows if row in out}


def ratio(peer, ours):
    return None if not peer or not ours else peer / ours


def fmt_ratio(median_ratio, min_ratio):
    if median_ratio is None:
        return "-"
    return f"{median_ratio:.2f} ({min_ratio:.2f})"


def fmt_ms(times):
    if not times:
        return "-"
    return f"{1e3 * statistics.median(times):.3g} / {1e3 * min(times):.3g}"


def best_variant(variants):
    """The name of the way with the smallest median time, or None."""
    timed = [name for name, t in variants.items() if t]
    return min(timed, key=lambda name: statistics.median(variants[name]), default=None)


def reference(brantle_worker, case):
    """The exact value of a noisy case (NumPy runs in the worker), else None."""
    if case["kind"] != "noisy":
        return None
    answer = brantle_worker.ask(cmd="reference", case=case)
    return answer["value"] if answer["ok"] else None


def case_rounds(row, reps, slowest):
    """Rounds for one thread count of a case, from the slowest library's warm-up (seconds)."""
    if slowest <= 0:
        return reps
    # Beyond the minimum, as many rounds as fit in the case budget (four budgets for the
    # spread row, whose 15 calls of a 24-qubit state on one thread take minutes).
    budget = 4 * CASE_SECONDS if row == "spread" else CASE_SECONDS
    return max(MIN_ROUNDS, min(reps, int(budget / slowest)))


def measure_rows(rows_plan, threads_list, pythons, load_forced, loader, report, log):
    workers = {}
    try:
        for library in LIBRARIES:
            for threads in threads_list:
                workers[(library, threads)] = Worker(library, pythons[library], threads, log)
        for row, cases in rows_plan.items():
            under_load = row == "spread" and not load_forced
            if under_load:
                loader.start()
                time.sleep(2)  # let the busy processes settle on their cores
            for label, case, reps in cases:
                key = case_key(case)
                # Every library and thread count takes its turn in each round, so that the
                # rows of one case, on 1 and on all threads, all meet the same machine.
                active, slowest = {}, {}
                for threads in threads_list:
                    for library in LIBRARIES:
                        w = workers[(library, threads)]
                        answer = w.ask(cmd="setup", key=key, case=case)
                        if answer["ok"]:
                            active[(library, threads)] = (w, answer["values"])
                            slowest[threads] = max(slowest.get(threads, 0.0), answer["seconds"])
                        elif "error" in answer:
                            print(f"  {w.name} {label}: {answer['error']}", flush=True)
                rounds = {threads: case_rounds(row, reps, slowest.get(threads, 0.0)) for threads in threads_list}
                times = {k: {} for k in active}
                values = {k: {} for k in active}
                loads = {threads: [] for threads in threads_list}
                turns = list(active.items())
                for r in range(max(rounds.values())):
                    # The order turns with the rounds: no library always runs right after another.
                    shift = r % len(turns) if turns else 0
                    for (library, threads), (w, _) in turns[shift:] + turns[:shift]:
                        if r >= rounds[threads]:
                            continue
                        answer = w.ask(cmd="time", key=key, reps=1)
                        if not answer["ok"]:
                            print(f"  {w.name} {label}: {answer['error']}", flush=True)
                            continue
                        for name, t in answer["times"].items():
                            times[(library, threads)].setdefault(name, []).extend(t)
                            values[(library, threads)].setdefault(name, []).extend(answer["values"][name])
                    for threads in threads_list:
                        if r < rounds[threads]:
                            loads[threads].append(load_average())
                for w, _ in active.values():
                    w.ask(cmd="drop", key=key)
                exact = reference(workers[("brantle", threads_list[0])], case)
                for threads in threads_list:
                    def of(table):
                        return {lib: v for (lib, t), v in table.items() if t == threads}
                    warm = {lib: v for (lib, t), (_, v) in active.items() if t == threads}
                    report.add(row, label, case, threads, of(times), of(values), warm,
                               statistics.mean(loads[threads]), loader.on, exact)
            if under_load:
                loader.stop()
    finally:
        for w in workers.values():
            w.stop()


def gate_cases(quick):
    """Qubits -> the low and the high target; quick mode keeps the smallest size the C++ program registers."""
    return {20: [0, 19]} if quick else {20: [0, 19], 24: [0, 23]}


def run_gate_benchmark(binary, n, threads):
    """brantle's kernels from the C++ program: {(gate, low target): (median ms, kernel/stream)}, stream ms."""
    # Google Benchmark appends the case's options (/min_time:..., /manual_time) to the name.
    pattern = f"^(Stream|H|RX|CNOT)/q{n}/at[0-9]+/threads:{threads}(/|$)"
    run = subprocess.run([str(binary), f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    kernel, stream = {}, None
    if run.returncode != 0 or not run.stdout.strip():
        print(f"  bench_gate_kernels q{n} threads {threads}: no result {run.stderr[-400:]}", flush=True)
        return kernel, stream
    for b in json.loads(run.stdout)["benchmarks"]:
        gate, _, at = b["name"].split("/")[:3]
        kernel[(gate, int(at[2:]))] = (b["kernel_ms"], b["x_stream"])
        if gate == "Stream":
            stream = b["stream_ms"]
    return kernel, stream


def measure_gates(binary, qulacs_python, threads_list, quick, report, log):
    all_threads = available_cores()
    qulacs = {t: Worker("qulacs", qulacs_python, t, log) for t in threads_list}
    calls = 5 if quick else 15
    try:
        for n, lows in gate_cases(quick).items():
            for threads in threads_list[:1] if quick else threads_list:
                # The program and Qulacs take turns, round after round. The program gives one
                # median per case and run, so both sides count the median of the rounds' medians.
                ours, streams, theirs, loads = {}, [], {}, []
                for _ in range(MIN_ROUNDS):
                    # The program registers 1 thread and all processors; other counts get no brantle cell.
                    if threads in (1, all_threads):
                        kernel, s = run_gate_benchmark(binary, n, threads)
                        for k, v in kernel.items():
                            ours.setdefault(k, []).append(v)
                        if s is not None:
                            streams.append(s)
                    for gate in ("H", "RX", "CNOT"):
                        for at in lows:
                            case = {"kind": "gates", "n": n, "gate": gate, "at": at}
                            w = qulacs[threads]
                            key = case_key(case)
                            w.ask(cmd="setup", key=key, case=case)
                            answer = w.ask(cmd="time", key=key, reps=calls)
                            w.ask(cmd="drop", key=key)
                            theirs.setdefault((gate, at), []).append(answer.get("times", {}).get("", []))
                    loads.append(load_average())
                for gate in ("H", "RX", "CNOT"):
                    for at in lows:
                        report.add_gate(n, gate, at, threads, ours.get((gate, at), []), streams,
                                        theirs[(gate, at)], statistics.mean(loads))
    finally:
        for w in qulacs.values():
            w.stop()


class Report:
    def __init__(self):
        self.lines = []
        self.agreement = []
        self.mismatches = []
        self.variants = []
        self.ahead = []
        self.forward = {}  # (qubits, threads, library) -> the minimum forward time
        self.costs = []
        self._row = None

    def emit(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def header(self, row):
        if row == "noisy":
            self.emit("\nEvery term is estimated from its own shots in every library (terms x shots samples "
                      "per call), so the ratio is the cost ratio per shot and term; lightning.qubit has no "
                      "noise model. Qulacs: NoiseSimulator per term for depolarising noise; for readout-only, "
                      "one state, then per term its basis, samples and flipped bits. qiskit-aer: one run of "
                      "the term circuits with its noise model, by its automatic method (auto) and by "
                      "trajectories (method=\"statevector\").")
        if row == "fixed":
            self.emit("\nqiskit-aer drops the qubits on which no gate and no term acts (its result reports a "
                      "2-qubit simulation here), so it never prepares the full register.")
        if row == "gradient":
            self.emit("\nQulacs' cell times backprop alone: the gradient without the value, which its API "
                      "does not return (a value takes one more forward pass). qiskit-aer has no gradient.")
        if row == "spread":
            self.emit("\n| spread (under load) | thr | brantle med/min | qulacs med/min | lightning med/min | "
                      "aer med/min | brantle ms | qulacs ms | lightning ms | aer ms | peer ahead | calls | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        else:
            self.emit(f"\n| {row} | thr | brantle ms (med / min) | qulacs/brantle | lightning/brantle | "
                      "aer/brantle | qulacs ms | lightning ms | aer ms | peer ahead | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|---|---|---|")

    def add(self, row, label, case, threads, times, values, warm, load, load_on, reference=None):
        if self._row != row:
            self._row = row
            self.header(row)
        mark = "*" if load_on else ""
        # Each library's fastest way counts; the others are listed under "Variants".
        best = {}
        for library, variants in times.items():
            name = best_variant(variants)
            if name is None:
                continue
            best[library] = (name, variants[name])
            if len(variants) > 1:
                listed = ", ".join(f"{k} {1e3 * statistics.median(t):.3g}" for k, t in variants.items() if t)
                self.variants.append(f"{label} thr {threads} {library}: {listed} ms (medians; kept {name})")
        ours = best.get("brantle", (None, None))[1]

        def peer_times(peer):
            return best.get(peer, (None, None))[1]

        def tag(peer):
            return f" {best[peer][0]}" if peer in best and len(times[peer]) > 1 else ""

        ahead = []
        if row == "spread":
            def spread(t):
                return f"{statistics.median(t) / min(t):.2f}" if t else "-"
            for peer in PEERS:
                theirs = peer_times(peer)
                if not ours or not theirs:
                    continue
                if statistics.median(theirs) < statistics.median(ours):
                    ahead.append(f"{peer} (time)")
                if statistics.median(theirs) / min(theirs) < statistics.median(ours) / min(ours):
                    ahead.append(f"{peer} (steadier)")
            self.emit(f"| {label} | {threads} | {spread(ours)} | "
                      + " | ".join(spread(peer_times(p)) for p in PEERS) + f" | {fmt_ms(ours)} | "
                      + " | ".join(fmt_ms(peer_times(p)) + tag(p) for p in PEERS)
                      + f" | {', '.join(ahead) or '-'} | {len(ours or [])} | {load:.1f}{mark} |")
        else:
            cells = []
            for peer in PEERS:
                theirs = peer_times(peer)
                if not ours or not theirs:
                    cells.append("-")
                    continue
                median_ratio = ratio(statistics.median(theirs), statistics.median(ours))
                cells.append(fmt_ratio(median_ratio, ratio(min(theirs), min(ours))) + tag(peer))
                if median_ratio < 1:
                    ahead.append(f"{peer}{tag(peer)}")
            self.emit(f"| {label} | {threads} | {fmt_ms(ours)} | " + " | ".join(cells) + " | "
                      + " | ".join(fmt_ms(peer_times(p)) for p in PEERS)
                      + f" | {', '.join(ahead) or '-'} | {load:.1f}{mark} |")
            for library, (_, t) in best.items():
                if row == "forward":
                    self.forward[(case["n"], threads, library)] = min(t)
                if row == "gradient" and (case["n"], threads, library) in self.forward:
                    self.costs.append(f"{label} thr {threads} {library}: "
                                      f"{'gradient' if library == 'qulacs' else 'value + gradient'} = "
                                      f"{min(t) / self.forward[(case['n'], threads, library)]:.1f} x the "
                                      "forward row's call (minimums)")
        if ahead:
            self.ahead.append(f"{label} thr {threads}: {', '.join(ahead)}")
        self.check(label, case, threads, values, warm, reference)

    def note(self, line, bad):
        self.agreement.append(line + (" MISMATCH" if bad else ""))
        if bad:
            self.mismatches.append(line)

    def check(self, label, case, threads, values, warm, reference=None):
        if not warm.get("brantle"):
            return
        head = f"{label} thr {threads}"
        if case["kind"] == "noisy":
            coefs = [c for c, _ in hamiltonian_terms(case)]
            # Each term from its own shots: a variance of at most sum c^2 / shots per estimate.
            sigma = math.sqrt(sum(c * c for c in coefs) / case["shots"])
            ours = values.get("brantle", {}).get("", [])
            parts, bad = [], False
            for library, variants in values.items():
                for name, got in variants.items():
                    if not got:
                        continue
                    who = f"{library}{' ' + name if name else ''}"
                    mean = statistics.mean(got)
                    if reference is not None:
                        z = (mean - reference) / (sigma / math.sqrt(len(got)))
                    elif library != "brantle" and ours:
                        # No exact value: against brantle's mean.
                        z = (mean - statistics.mean(ours)) / (sigma * math.sqrt(1 / len(ours) + 1 / len(got)))
                    else:
                        parts.append(f"{who} mean {mean:.4f}")
                        continue
                    bad = bad or abs(z) > SIGMA_TOLERANCE
                    parts.append(f"{who} mean {mean:.4f} ({z:+.1f} sigma over {len(got)} calls)")
            exact = f"exact value {reference:.4f}; " if reference is not None else "against brantle's mean; "
            self.note(f"{head}: {exact}" + "; ".join(parts), bad)
            return
        ours = warm["brantle"][""]
        a = ours if isinstance(ours, list) else [ours]
        for peer in PEERS:
            for name, theirs in warm.get(peer, {}).items():
                who = f"{peer}{' ' + name if name else ''}"
                b = theirs if isinstance(theirs, list) else [theirs]
                what = ""
                if case["kind"] == "gradient" and len(b) == len(a) - 1:
                    a_part, what = a[1:], " (gradient only)"
                else:
                    a_part = a
                if len(a_part) != len(b):
                    self.note(f"{head} vs {who}: lengths differ ({len(a_part)} vs {len(b)})", True)
                    continue
                diff = max(abs(x - y) for x, y in zip(a_part, b))
                self.note(f"{head} vs {who}: max |diff| {diff:.1e} over {len(b)} numbers{what}",
                          not diff <= EXACT_TOLERANCE)

    def summary(self, started):
        if self.costs:
            self.emit("\n## Gradient cost in forward evaluations")
            for line in self.costs:
                self.emit(f"- {line}")
        self.emit("\n## Rows where a peer is ahead")
        for line in self.ahead or ["none"]:
            self.emit(f"- {line}")
        if self.variants:
            self.emit("\n## Variants (every way a peer was timed)")
            for line in self.variants:
                self.emit(f"- {line}")
        self.emit("\n## Agreement")
        for line in self.agreement:
            self.emit(f"- {line}")
        self.emit(f"\nMismatches: {len(self.mismatches)}" + (" (marked MISMATCH above)" if self.mismatches else ""))
        self.emit(f"\nwall time {time.time() - started:.0f} s; load average at the end "
                  f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")

    def add_gate(self, n, gate, at, threads, ours, streams, qulacs_rounds, load):
        """ours: (kernel ms, kernel/stream) per round; qulacs_rounds: the call times of each round."""
        if self._row != "gates":
            self._row = "gates"
            self.emit("\nGates: both sides give the median over rounds of each round's median "
                      "(Qulacs: 15 calls a round; brantle: bench_gate_kernels' median of a run).")
            self.emit("\n| gates | thr | brantle ms | qulacs ms (med / min) | qulacs/brantle | brantle/stream | "
                      "stream ms | peer ahead | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|---|")
        ours_ms = statistics.median([k for k, _ in ours]) if ours else None
        rounds = [statistics.median(t) for t in qulacs_rounds if t]
        q = 1e3 * statistics.median(rounds) if rounds else None
        q_min = 1e3 * min(min(t) for t in qulacs_rounds if t) if rounds else None
        r = q / ours_ms if ours_ms and q else None
        s = f"{statistics.median([x for _, x in ours]):.2f}" if ours else "-"
        stream = f"{statistics.median(streams):.3g}" if streams else "-"
        ahead = "qulacs" if r is not None and r < 1 else "-"
        label = f"{gate} q{n} at {at}"
        if r is not None and r < 1:
            self.ahead.append(f"{label} thr {threads}: qulacs")
        self.emit(f"| {label} | {threads} | {f'{ours_ms:.3g}' if ours_ms else '-'} | "
                  f"{f'{q:.3g} / {q_min:.3g}' if q else '-'} | {f'{r:.2f}' if r else '-'} | {s} | {stream} | "
                  f"{ahead} | {load:.1f} |")


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes (five rounds still)")
    parser.add_argument("--rows", default="forward,gradient,fixed,batch,noisy,spread,gates")
    parser.add_argument("--threads", default=f"1,{available_cores()}",
                        help="thread counts (default: 1 and the processors this process may run on)")
    parser.add_argument("--load", action="store_true", help="two busy processes throughout")
    parser.add_argument("--out", default=str(ROOT / "build" / "compare_peers.md"), help="markdown table")
    parser.add_argument("--peers-venv", default=str(ROOT / "build" / "bench-peers-venv"))
    parser.add_argument("--project-python", default=str(DEFAULT_PROJECT_PYTHON),
                        help="a Python that imports brantle (the project's .venv, built when missing)")
    parser.add_argument("--build", default=str(ROOT / "build" / "release"),
                        help="Release build with HEXLUME_BUILD_BENCHMARKS=ON (built when missing)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--worker-threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        worker(args.worker, args.worker_threads)
        return

    rows = [r.strip() for r in args.rows.split(",") if r.strip()]
    threads_list = [int(t) for t in args.threads.split(",")]
    pythons = {"brantle": ensure_project_python(Path(args.project_python))}
    peers_python = ensure_peers_venv(Path(args.peers_venv))
    for peer in PEERS:
        pythons[peer] = peers_python
    binary = ensure_gate_benchmark(Path(args.build)) if "gates" in rows else None
    versions = installed_versions(peers_python, PEER_PACKAGES)
    ours = installed_versions(pythons["brantle"], ["brantle"]).get("brantle", "?")

    loader = BusyLoad()
    # A SIGTERM takes the same way out as Ctrl-C, so the busy processes never outlive the run.
    signal.signal(signal.SIGTERM, interrupt)
    report = Report()
    started = time.time()
    WORKER_LOG.parent.mkdir(parents=True, exist_ok=True)
    log = open(WORKER_LOG, "w")  # the libraries' own messages (brantle's noisy path warns once per call)
    try:
        if args.load:
            loader.start()
        report.emit("# brantle against Qulacs, lightning.qubit and qiskit-aer "
                    f"({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})")
        report.emit(f"{available_cores()} processors available of {os.cpu_count()}; threads {threads_list}; "
                    f"background load {'on throughout' if args.load else 'on for the spread row only'} "
                    f"(load1 marked *); {'quick sizes' if args.quick else 'full sizes'}; at least {MIN_ROUNDS} "
                    "rounds a row.")
        report.emit(f"brantle {ours}; " + ", ".join(f"{k} {v}" for k, v in versions.items()) + ".")
        report.emit("Ratios: peer time / brantle time of the pooled medians (of the minimums in brackets); "
                    "above 1: brantle faster. Times in ms, median / minimum. A peer's fastest way counts "
                    "(named in the cell where it has several).")
        measure_rows(plan(rows, args.quick), threads_list, pythons, args.load, loader, report, log)
        if "gates" in rows:
            measure_gates(binary, pythons["qulacs"], threads_list, args.quick, report, log)
        report.summary(started)
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        # What was measured before the interruption keeps its checks and its list of peers ahead.
        report.emit("\n(interrupted: the rows above are all that was measured)")
        report.summary(started)
    finally:
        loader.stop()
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text("\n".join(report.lines) + "\n")
        print(f"table written to {out}")
        log.close()


if __name__ == "__main__":
    main()
