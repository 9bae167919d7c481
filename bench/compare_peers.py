"""Side-by-side timing of brantle against Qulacs and PennyLane's lightning.qubit.

The peers run from a virtual environment of their own (created here with pip, quietly
and only when missing, under build/bench-peers-venv); nothing is installed into the
project's .venv. brantle runs from the project's .venv (bash scripts/test.sh, or
scripts/install-python-package.sh, builds it there; this script runs the latter when
brantle cannot be imported from it), and the single-gate rows take
brantle's kernels from the Google Benchmark program bench_gate_kernels of a Release
build with HEXLUME_BUILD_BENCHMARKS=ON (built here when missing).

Every library runs in long-lived worker processes, one per library and thread count
(OMP_NUM_THREADS set in its environment; brantle also gets used_threads). The driver
sends each repetition of a case to every worker in turn, round after round, so that
all of them meet the same machine. Times are wall-clock per call; the table gives
ratios peer time / brantle time (above 1: brantle is faster) of the medians, with the
ratio of the minimums in brackets, and the 1-minute load average at the end of the row.
Each case gets five rounds (three at 24 qubits), fewer when one call of the slowest
library takes more than a few seconds (a loaded machine), at least three unless a call
takes longer than the case budget of 15 s. The libraries' own messages go to
build/compare_peers-workers.log.

Rows (--rows, comma-separated; default all):
  forward   hardware-efficient ansatz (RY, RZ on every qubit, CNOT ladder, 4 layers) and
            an Ising-type Hamiltonian, exact expectation, at 20, 22, 24 qubits
  gradient  value and gradient of the same (brantle adjoint, Qulacs backprop, lightning
            adjoint), at 20 and 22 qubits
  fixed     one RY and <Z> at 20 and 24 qubits: the cost of a call
  batch     64 parameter sets of a 12-qubit ansatz: one brantle call, loops in the peers
  noisy     4 qubits, 7 terms, 4000 shots per term: depolarising noise on every gate,
            and a readout-only model; 20 qubits (one layer, two terms), 200 shots per
            term, readout-only
  spread    forward at 16, 20, 24 qubits, 15 repetitions under a background load of two
            busy processes (started for this row when --load is not given): median/min
  gates     H, RX, CNOT at a low and a high target on 20 and 24 qubits: brantle's kernel
            (bench_gate_kernels) against Qulacs' update_quantum_state on a kept state and
            against a streaming pass over the same state (brantle/stream, lower is better)

Run:
  python3 bench/compare_peers.py --quick            # small sizes, checks the script (about 1 min)
  python3 bench/compare_peers.py --out peers.md     # the full table (about 10 minutes when the
                                                    # machine is quiet, far longer when it is not)
  python3 bench/compare_peers.py --rows forward,gates --threads 1,8 --load

Agreement: the driver prints the largest difference between brantle's value and each
peer's where they compute the same number (exact rows), and for the noisy rows the
difference of the means in units of its standard error.

Nothing of this runs in the test command.
"""

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAYERS = 4
PEER_PACKAGES = ["numpy", "qulacs", "pennylane", "pennylane-lightning"]
LIBRARIES = ["brantle", "qulacs", "lightning"]
DEPOLARISING = 0.01  # per gate, brantle's convention: X, Y, Z with p/4 each
READOUT_FLIP = 0.05
WORKER_LOG = ROOT / "build" / "compare_peers-workers.log"
CASE_SECONDS = 15.0
DEFAULT_PROJECT_PYTHON = ROOT / ".venv" / "bin" / "python"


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


def qulacs_case(case, threads):
    import numpy as np
    from qulacs import NoiseSimulator, ParametricQuantumCircuit, QuantumCircuit, QuantumState
    from qulacs import gate as qg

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

    def ansatz(theta):
        c = ParametricQuantumCircuit(n)
        for layer in range(layers_of(case)):
            for q in range(n):
                c.add_parametric_RY_gate(q, -theta[layer, q, 0])
                c.add_parametric_RZ_gate(q, -theta[layer, q, 1])
            for q in range(n - 1):
                c.add_CNOT_gate(q, q + 1)
        return c

    if kind in ("forward", "spread", "gradient"):
        c = ansatz(angles(case))

        def value():
            state.set_zero_state()
            c.update_quantum_state(state)
            return obs.get_expectation_value(state)
        if kind != "gradient":
            return value
        return lambda: [value()] + [-g for g in c.backprop(obs)]
    if kind == "batch":
        sets = angles(case, case["sets"])
        c = ansatz(sets[0])
        count = c.get_parameter_count()

        def run():
            out = []
            for theta in sets:
                flat = theta.reshape(-1)  # the circuit's parameters run in the same order
                for i in range(count):
                    c.set_parameter(i, -flat[i])
                state.set_zero_state()
                c.update_quantum_state(state)
                out.append(obs.get_expectation_value(state))
            return out
        return run
    if kind == "noisy":
        theta, shots = angles(case), case["shots"]
        terms = hamiltonian_terms(case)
        rng = np.random.default_rng(11)

        def parity(samples, qubits):
            mask = sum(1 << q for q in qubits)
            x = np.asarray(samples, dtype=np.int64) & mask
            ones = np.zeros(len(x), dtype=np.int64)
            while mask:
                low = mask & -mask
                ones += (x & low) != 0
                mask ^= low
            return float(np.mean(1 - 2 * (ones & 1)))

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

    if kind in ("forward", "spread", "batch"):
        circuit = qml.QNode(body, device, diff_method=None)
        if kind == "batch":
            sets = angles(case, case["sets"])
            return lambda: [float(circuit(theta)) for theta in sets]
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
    return None  # no noise simulation in lightning.qubit


BUILDERS = {"brantle": brantle_case, "qulacs": qulacs_case, "lightning": lightning_case}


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
                call = BUILDERS[library](message["case"], threads)
                value, seconds = None, 0.0
                if call is not None:
                    start = time.perf_counter()
                    value = call()  # warm-up: first-touch allocations, thread teams
                    seconds = time.perf_counter() - start
                cases[message["key"]] = call
                answer = {"ok": call is not None, "value": to_json(value), "seconds": seconds}
            elif command == "time":
                call = cases[message["key"]]
                times, values = [], []
                for _ in range(message["reps"]):
                    start = time.perf_counter()
                    value = call()
                    times.append(time.perf_counter() - start)
                    values.append(to_json(value))
                answer = {"ok": True, "times": times, "values": values}
            elif command == "reference":
                answer = {"ok": True, "value": exact_noisy_value(message["case"])}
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

class Worker:
    def __init__(self, library, python, threads, log):
        env = dict(os.environ)
        env.update(OMP_NUM_THREADS=str(threads), PYTHONUNBUFFERED="1")
        self.name = f"{library}/{threads}"
        self.library, self.threads = library, threads
        self.process = subprocess.Popen(
            [str(python), str(Path(__file__).resolve()), "--worker", library, "--worker-threads", str(threads)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, env=env, cwd=str(ROOT))

    def ask(self, **message):
        self.process.stdin.write(json.dumps(message) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"worker {self.name} ended; its messages are in {WORKER_LOG}")
        return json.loads(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class Load:
    """Two busy processes, stopped at the end (also on Ctrl-C)."""

    def __init__(self):
        self.processes = []

    def start(self):
        if not self.processes:
            self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]

    def stop(self):
        for p in self.processes:
            p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.processes = []

    @property
    def on(self):
        return bool(self.processes)


def ensure_peers_venv(path):
    python = path / "bin" / "python"
    check = "import qulacs, pennylane, pennylane_lightning, numpy"
    if python.exists() and subprocess.run([str(python), "-c", check], capture_output=True).returncode == 0:
        return python
    print(f"creating the peers' environment in {path} ...", flush=True)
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
    reps = 2 if quick else 5
    out = {}
    sizes = [10] if small else [20, 22, 24]
    out["forward"] = [(f"forward q{n}", {"kind": "forward", "n": n}, reps if n < 24 else 3) for n in sizes]
    sizes = [10] if small else [20, 22]
    out["gradient"] = [(f"gradient q{n}", {"kind": "gradient", "n": n}, reps if n < 22 else 3) for n in sizes]
    sizes = [10, 14] if small else [20, 24]
    out["fixed"] = [(f"fixed q{n}", {"kind": "fixed", "n": n}, 3 * reps) for n in sizes]
    out["batch"] = [("batch 64 x q12", {"kind": "batch", "n": 8 if small else 12, "sets": 64}, reps)]
    shots = 400 if small else 4000
    out["noisy"] = [
        (f"noisy depol q4 {shots} sh", {"kind": "noisy", "n": 4, "model": "depolarising", "shots": shots}, reps),
        (f"noisy readout q4 {shots} sh", {"kind": "noisy", "n": 4, "model": "readout", "shots": shots}, reps),
        (f"noisy readout q{10 if small else 20} 1 layer 200 sh",
         {"kind": "noisy", "n": 10 if small else 20, "layers": 1, "model": "readout", "shots": 200}, 3),
    ]
    sizes = [8, 10] if small else [16, 20, 24]
    out["spread"] = [(f"spread q{n}", {"kind": "spread", "n": n}, 4 if small else 15) for n in sizes]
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


def reference(brantle_worker, case):
    """The exact noisy value of a small noisy case (numpy runs in the worker), else None."""
    if case["kind"] != "noisy" or case["n"] > 6:
        return None
    answer = brantle_worker.ask(cmd="reference", case=case)
    return answer["value"] if answer["ok"] else None


def case_rounds(row, reps, slowest):
    """Rounds for one thread count of a case, from the slowest warm-up call (seconds)."""
    if slowest <= 0:
        return reps
    if row == "spread":
        # 15 calls of a 24-qubit state on one thread take minutes in some libraries:
        # there, as many as fit in four times the case budget, five at least.
        return max(min(reps, 5), min(reps, int(4 * CASE_SECONDS / slowest)))
    # A heavily loaded machine can make one call take seconds: cap the case at about
    # CASE_SECONDS per library; three rounds at least while a call takes less than
    # that, else one.
    floor = min(reps, 3) if slowest < CASE_SECONDS else 1
    return max(floor, min(reps, int(CASE_SECONDS / slowest)))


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
            libraries = ["brantle", "qulacs"] if row == "spread" else LIBRARIES
            for label, case, reps in cases:
                key = case_key(case)
                # Every library and thread count takes its turn in each round, so that the
                # rows of one case, on 1 and on all threads, all meet the same machine.
                active, slowest = {}, {}
                for threads in threads_list:
                    for library in libraries:
                        w = workers[(library, threads)]
                        answer = w.ask(cmd="setup", key=key, case=case)
                        if answer["ok"]:
                            active[(library, threads)] = (w, answer["value"])
                            slowest[threads] = max(slowest.get(threads, 0.0), answer["seconds"])
                        elif "error" in answer:
                            print(f"  {w.name} {label}: {answer['error']}", flush=True)
                rounds = {threads: case_rounds(row, reps, slowest.get(threads, 0.0)) for threads in threads_list}
                times = {k: [] for k in active}
                values = {k: [] for k in active}
                loads = {threads: [] for threads in threads_list}
                for r in range(max(rounds.values())):
                    for (library, threads), (w, _) in active.items():
                        if r >= rounds[threads]:
                            continue
                        answer = w.ask(cmd="time", key=key, reps=1)
                        if not answer["ok"]:
                            print(f"  {w.name} {label}: {answer['error']}", flush=True)
                            continue
                        times[(library, threads)] += answer["times"]
                        values[(library, threads)] += answer["values"]
                    for threads in threads_list:
                        if r < rounds[threads]:
                            loads[threads].append(load_average())
                for w, _ in active.values():
                    w.ask(cmd="drop", key=key)
                for threads in threads_list:
                    def of(table):
                        return {lib: v for (lib, t), v in table.items() if t == threads}
                    warm = {lib: v for (lib, t), (_, v) in active.items() if t == threads}
                    report.add(row, label, case, threads, of(times), of(values), warm,
                               statistics.mean(loads[threads]), loader.on,
                               reference(workers[("brantle", threads)], case))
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
    all_threads = os.cpu_count()
    qulacs = {t: Worker("qulacs", qulacs_python, t, log) for t in threads_list}
    rounds = 1 if quick else 2
    try:
        for n, lows in gate_cases(quick).items():
            for threads in threads_list[:1] if quick else threads_list:
                # The program and Qulacs take turns, round after round; per gate the best
                # round's median counts for brantle, all of Qulacs' calls pooled for Qulacs.
                best, stream, pooled, loads = {}, None, {}, []
                for _ in range(rounds):
                    # The program registers 1 thread and all cores; other counts get no brantle cell.
                    if threads in (1, all_threads):
                        kernel, s = run_gate_benchmark(binary, n, threads)
                        for k, v in kernel.items():
                            if k not in best or v[0] < best[k][0]:
                                best[k] = v
                        stream = s if stream is None or (s is not None and s < stream) else stream
                    for gate in ("H", "RX", "CNOT"):
                        for at in lows:
                            case = {"kind": "gates", "n": n, "gate": gate, "at": at}
                            w = qulacs[threads]
                            key = case_key(case)
                            w.ask(cmd="setup", key=key, case=case)
                            answer = w.ask(cmd="time", key=key, reps=5 if quick else 15)
                            w.ask(cmd="drop", key=key)
                            pooled.setdefault((gate, at), []).extend(answer.get("times", []))
                    loads.append(load_average())
                for gate in ("H", "RX", "CNOT"):
                    for at in lows:
                        report.add_gate(n, gate, at, threads, best.get((gate, at)), stream, pooled[(gate, at)],
                                        statistics.mean(loads))
    finally:
        for w in qulacs.values():
            w.stop()


class Report:
    def __init__(self):
        self.lines = []
        self.agreement = []
        self.forward = {}  # (qubits, threads, library) -> the minimum forward time
        self.costs = []

    def emit(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def header(self, row):
        if row == "noisy":
            self.emit("\nEvery term is estimated from its own shots in both libraries (terms x shots samples "
                      "per call), so the ratio is the cost ratio per shot and term; lightning.qubit has no "
                      "noise model. Qulacs: NoiseSimulator per term for depolarising noise; for readout-only, "
                      "one state, then per term its basis, samples and flipped bits.")
        if row == "spread":
            self.emit("\n| spread (under load) | thr | brantle med/min | qulacs med/min | brantle ms (med / min) "
                      "| qulacs ms (med / min) | calls | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|")
        else:
            self.emit(f"\n| {row} | thr | brantle ms (med / min) | qulacs/brantle | lightning/brantle | "
                      "qulacs ms | lightning ms | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|")

    def add(self, row, label, case, threads, times, values, warm, load, load_on, reference=None):
        if not hasattr(self, "_row") or self._row != row:
            self._row = row
            self.header(row)
        mark = "*" if load_on else ""
        ours = times.get("brantle")
        if row == "spread":
            def spread(t):
                return f"{statistics.median(t) / min(t):.2f}" if t else "-"
            self.emit(f"| {label} | {threads} | {spread(ours)} | {spread(times.get('qulacs'))} | {fmt_ms(ours)} | "
                      f"{fmt_ms(times.get('qulacs'))} | {len(ours or [])} | {load:.1f}{mark} |")
        else:
            cells = []
            for peer in ("qulacs", "lightning"):
                theirs = times.get(peer)
                if not ours or not theirs:
                    cells.append("-")
                    continue
                cells.append(fmt_ratio(ratio(statistics.median(theirs), statistics.median(ours)),
                                       ratio(min(theirs), min(ours))))
            self.emit(f"| {label} | {threads} | {fmt_ms(ours)} | {cells[0]} | {cells[1]} | "
                      f"{fmt_ms(times.get('qulacs'))} | {fmt_ms(times.get('lightning'))} | {load:.1f}{mark} |")
            for library, t in times.items():
                if t and row == "forward":
                    self.forward[(case["n"], threads, library)] = min(t)
                if t and row == "gradient" and (case["n"], threads, library) in self.forward:
                    self.costs.append(f"{label} thr {threads} {library}: value + gradient = "
                                      f"{min(t) / self.forward[(case['n'], threads, library)]:.1f} x the "
                                      "forward row's call (minimums)")
        self.check(label, case, threads, values, warm, reference)

    def check(self, label, case, threads, values, warm, reference=None):
        import_ok = "brantle" in warm and warm["brantle"] is not None
        if not import_ok:
            return
        if case["kind"] == "noisy":
            import math

            ours = values.get("brantle", [])
            coefs = [c for c, _ in hamiltonian_terms(case)]
            # Each term from its own shots: a variance of at most sum c^2 / shots per estimate.
            sigma = math.sqrt(sum(c * c for c in coefs) / case["shots"])
            parts = []
            for lib in ("brantle", "qulacs"):
                got = values.get(lib, [])
                if not got:
                    continue
                mean = statistics.mean(got)
                error = sigma / math.sqrt(len(got))
                if reference is not None:
                    parts.append(f"{lib} mean {mean:.4f}: {(mean - reference) / error:+.1f} sigma (bound)")
                else:
                    parts.append(f"{lib} mean {mean:.4f}")
            theirs = values.get("qulacs", [])
            if ours and theirs and reference is None:
                error = sigma * math.sqrt(1 / len(ours) + 1 / len(theirs))
                parts.append(f"difference {(statistics.mean(ours) - statistics.mean(theirs)) / error:+.1f} sigma")
            head = f"{label} thr {threads}: "
            if reference is not None:
                head += f"exact noisy value {reference:.4f}; "
            self.agreement.append(head + "; ".join(parts))
            return
        ours = warm["brantle"]
        for peer in ("qulacs", "lightning"):
            theirs = warm.get(peer)
            if theirs is None:
                continue
            a = ours if isinstance(ours, list) else [ours]
            b = theirs if isinstance(theirs, list) else [theirs]
            if len(a) != len(b):
                self.agreement.append(f"{label} thr {threads} vs {peer}: lengths differ ({len(a)} vs {len(b)})")
                continue
            diff = max(abs(x - y) for x, y in zip(a, b))
            self.agreement.append(f"{label} thr {threads} vs {peer}: max |diff| {diff:.1e} over {len(a)} numbers")

    def add_gate(self, n, gate, at, threads, ours, stream, qulacs_times, load):
        if not hasattr(self, "_row") or self._row != "gates":
            self._row = "gates"
            self.emit("\n| gates | thr | brantle ms | qulacs ms (med / min) | qulacs/brantle | brantle/stream | "
                      "stream ms | load1 |")
            self.emit("|---|---|---|---|---|---|---|---|")
        ours_ms = ours[0] if ours else None
        q = 1e3 * statistics.median(qulacs_times) if qulacs_times else None
        r = f"{q / ours_ms:.2f}" if ours_ms and q else "-"
        s = f"{ours[1]:.2f}" if ours else "-"
        self.emit(f"| {gate} q{n} at {at} | {threads} | {f'{ours_ms:.3g}' if ours_ms else '-'} | "
                  f"{fmt_ms(qulacs_times)} | {r} | {s} | {f'{stream:.3g}' if stream else '-'} | {load:.1f} |")


def interrupt(*_):
    raise KeyboardInterrupt


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes and few repetitions")
    parser.add_argument("--rows", default="forward,gradient,fixed,batch,noisy,spread,gates")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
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
    pythons["qulacs"] = pythons["lightning"] = ensure_peers_venv(Path(args.peers_venv))
    binary = ensure_gate_benchmark(Path(args.build)) if "gates" in rows else None

    loader = Load()
    # A SIGTERM takes the same way out as Ctrl-C, so the busy processes never outlive the run.
    signal.signal(signal.SIGTERM, interrupt)
    report = Report()
    started = time.time()
    WORKER_LOG.parent.mkdir(parents=True, exist_ok=True)
    log = open(WORKER_LOG, "w")  # the libraries' own messages (brantle's noisy path warns once per call)
    try:
        if args.load:
            loader.start()
        report.emit(f"# brantle against Qulacs and lightning.qubit ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})")
        report.emit(f"{os.cpu_count()} cores; threads {threads_list}; background load "
                    f"{'on throughout' if args.load else 'on for the spread row only'} (load1 marked *); "
                    f"{'quick sizes' if args.quick else 'full sizes'}.")
        report.emit("Ratios: peer time / brantle time of the medians (of the minimums in brackets); "
                    "above 1: brantle faster. Times in ms, median / minimum.")
        measure_rows(plan(rows, args.quick), threads_list, pythons, args.load, loader, report, log)
        if "gates" in rows:
            measure_gates(binary, pythons["qulacs"], threads_list, args.quick, report, log)
        if report.costs:
            report.emit("\n## Gradient cost in forward evaluations")
            for line in report.costs:
                report.emit(f"- {line}")
        report.emit("\n## Agreement")
        for line in report.agreement:
            report.emit(f"- {line}")
        report.emit(f"\nwall time {time.time() - started:.0f} s; load average at the end "
                    f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
    finally:
        loader.stop()
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text("\n".join(report.lines) + "\n")
        print(f"table written to {out}")
        log.close()


if __name__ == "__main__":
    main()
