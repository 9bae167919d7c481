"""NumPy spellings act as lists do. Wherever an argument is a list of qubits,
pairs, angles, matrices or indices, any sequence stands for that list (arrays of
any integer or float dtype, tuples, ranges, zips made into lists, sequences that
build their items as they are read); where the bindings read an argument
themselves, an integer is anything with __index__ and a real number anything
float() takes that is not complex: each spelling gives what the list spelling
gives. Every binding holds the items it reads, so a sequence that builds its
items, or a signal handler that empties the container while an item converts,
never has an item read after it is freed: those run in a fresh interpreter under
Python's debug allocator, which fills freed memory."""

import json
import operator
import os
import textwrap
import warnings

import numpy as np
import pytest

import brantle
import hexlume
from fresh_interpreter import run_script
from hexlume import NoiseKind

PRELUDE = textwrap.dedent(
    """
    import fractions, gc, json, signal, sys
    import numpy as np
    import brantle, hexlume
    from hexlume import NoiseKind

    class Building:
        # A sequence that builds a new item each time one is read, as a NumPy array does.
        def __init__(self, items, make):
            self.items, self.make = list(items), make

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.make(self.items[i])

    class OneElementArray:
        # A one-element index array of an older NumPy: a sequence whose int() is its element.
        def __init__(self, value):
            self.items = [np.int64(value)]

        def __len__(self):
            return 1

        def __getitem__(self, i):
            return self.items[i]

        def __int__(self):
            return int(self.items[0])

    def ints(value):
        # Spellings of one integer.
        for kind in ("int64", "int32", "uint8", "uint64"):
            yield "np." + kind, getattr(np, kind)(value)
        yield "0-d array", np.array(value)
        yield "0-d uint16 array", np.array(value, dtype=np.uint16)

    def int_lists(values):
        yield "tuple", tuple(values)
        for kind in ("int64", "int32", "int16", "uint8", "uint64"):
            yield kind + " array", np.array(values, dtype=kind)
        yield "list of np.int64", [np.int64(v) for v in values]
        yield "list of np.uint8", [np.uint8(v) for v in values]
        yield "list of 0-d arrays", [np.array(v) for v in values]
        yield "building", Building(values, np.int64)
        if list(values) == sorted(set(values)):
            mask = np.isin(np.arange(max(values) + 1), values)
            yield "np.nonzero", np.nonzero(mask)[0]
        if list(values) == list(range(values[0], values[0] + len(values))):
            yield "range", range(values[0], values[0] + len(values))
            yield "np.arange", np.arange(values[0], values[0] + len(values))

    def reals(value):
        # Spellings of one real number (values exact in float32).
        yield "np.float32", np.float32(value)
        yield "np.float64", np.float64(value)
        yield "0-d array", np.array(value)
        yield "0-d float32 array", np.array(value, dtype=np.float32)
        yield "Fraction", fractions.Fraction(value)
        if value == int(value):
            yield "int", int(value)
            yield "np.int64", np.int64(value)
            yield "np.uint8", np.uint8(value)

    def real_lists(values):
        yield "tuple", tuple(values)
        yield "float64 array", np.array(values)
        yield "float32 array", np.array(values, dtype=np.float32)
        yield "list of np.float32", [np.float32(v) for v in values]
        yield "list of 0-d arrays", [np.array(v) for v in values]
        yield "building", Building(values, lambda v: v * 1.0)
        if all(v == int(v) for v in values):
            yield "int64 array", np.array(values, dtype=np.int64)

    def pair_lists(pairs):
        a = np.array(pairs)
        yield "tuple of tuples", tuple(map(tuple, pairs))
        for kind in ("int64", "int32", "uint8"):
            yield "2-D " + kind + " array", a.astype(kind)
        yield "zip of arrays", list(zip(a[:, 0], a[:, 1]))
        yield "list of arrays", list(a)
        yield "building", Building(pairs, lambda p: Building(p, np.int64))

    def matrices(rows):
        a = np.array(rows)
        yield "array", a
        yield "complex64 array", a.astype(np.complex64)
        yield "Fortran-ordered array", np.asfortranarray(a)
        yield "tuple of tuples", tuple(map(tuple, rows))
        yield "list of arrays", list(a)
        yield "building", Building(rows, list)

    def kraus_lists(ops):
        yield "3-D array", np.array(ops)
        yield "np.stack", np.stack(ops)
        yield "3-D complex64 array", np.array(ops, dtype=np.complex64)
        yield "tuple", tuple(ops)
        yield "nested lists", [np.array(op).tolist() for op in ops]
        yield "building", Building(ops, np.array)

    def canon(x):
        if isinstance(x, np.ndarray):
            return ["array", list(x.shape), canon(x.tolist())]
        if isinstance(x, dict):
            return ["dict", sorted((str(k), canon(v)) for k, v in x.items())]
        if isinstance(x, (list, tuple)):
            return [canon(v) for v in x]
        if isinstance(x, complex):
            return ["complex", x.real, x.imag]
        if x is None or isinstance(x, (bool, int, float, str)):
            return x
        return ["text", str(x)]

    def check(entry, call, reference, spellings):
        # One line per spelling: "same", or what it gave instead. The case is named
        # on stderr before it runs, so a crash shows which one it was.
        expected = canon(call(reference))
        for name, value in spellings:
            sys.stderr.write(entry + " / " + name + "\\n")
            sys.stderr.flush()
            try:
                got = canon(call(value))
                outcome = "same" if got == expected else "gave %r, the list %r" % (got, expected)
            except Exception as error:
                outcome = "%s: %s" % (type(error).__name__, error)
            print(json.dumps([entry, name, outcome]), flush=True)
            gc.collect()
    """
)

GROUPS = {
    "noise model": """
        X = np.array([[0, 1], [1, 0]])
        Y = np.array([[0, -1j], [1j, 0]])
        Z = np.diag([1, -1])
        # Kraus sets whose entries float32 holds exactly.
        DEPOLARISING = [0.5 * np.eye(2), 0.5 * X, 0.5 * Y, 0.5 * Z]
        P0, P1 = np.diag([1.0, 0.0]), np.diag([0.0, 1.0])
        HALF_MEASURED = [np.kron(np.eye(2), P0), np.kron(np.eye(2), P1)]

        def filled(add, gate, two):
            def call(arg):
                model = hexlume.NoiseModel()
                add(model, arg)
                if two:
                    return [model.errors(gate, [a, b]) for a in range(4) for b in range(4) if a != b]
                return [model.errors(gate, [q]) for q in range(4)]
            return call

        check("add_noise qubits", filled(lambda m, q: m.add_noise(NoiseKind.DEPHASING, "X", 0.25, q), "X", False),
              [0, 2, 3], int_lists([0, 2, 3]))
        check("add_noise consecutive qubits",
              filled(lambda m, q: m.add_noise(NoiseKind.BIT_FLIP, "X", 0.25, q), "X", False), [1, 2, 3],
              int_lists([1, 2, 3]))
        check("add_pauli_error qubits", filled(lambda m, q: m.add_pauli_error("H", {"I": 0.75, "Z": 0.25}, q),
                                               "H", False), [3, 1], int_lists([3, 1]))
        check("add_kraus_error qubits", filled(lambda m, q: m.add_kraus_error("RX", DEPOLARISING, q), "RX", False),
              [1, 2], int_lists([1, 2]))
        check("add_noise pairs", filled(lambda m, q: m.add_noise(NoiseKind.DEPOLARIZING, "CNOT", 0.25, q), "CNOT",
                                        True), [[0, 1], [1, 2]], pair_lists([[0, 1], [1, 2]]))
        check("add_pauli_error pairs", filled(lambda m, q: m.add_pauli_error("CZ", {"II": 0.75, "XZ": 0.25}, q), "CZ",
                                              True), [[2, 0], [3, 1]], pair_lists([[2, 0], [3, 1]]))
        check("add_kraus_error pairs", filled(lambda m, q: m.add_kraus_error("SWAP", HALF_MEASURED, q), "SWAP", True),
              [[1, 3]], pair_lists([[1, 3]]))
        check("add_kraus_error operators", filled(lambda m, ops: m.add_kraus_error("X", ops), "X", False),
              DEPOLARISING, kraus_lists(DEPOLARISING))
        check("add_kraus_error 4x4 operators", filled(lambda m, ops: m.add_kraus_error("CNOT", ops), "CNOT", True),
              HALF_MEASURED, kraus_lists(HALF_MEASURED))
        check("add_kraus_error 2x2 operators on a pair", filled(lambda m, ops: m.add_kraus_error("CZ", ops), "CZ",
                                                               True), [P0, P1], kraus_lists([P0, P1]))
        for kind, p in [(NoiseKind.BIT_FLIP, 0.25), (NoiseKind.DEPOLARIZING, 0.5), (NoiseKind.DEPOLARIZING, 1),
                        (NoiseKind.AMPLITUDE_DAMPING, 0.5), (NoiseKind.PHASE_DAMPING, 0.25)]:
            check("add_noise %s parameter %s" % (kind.name, p),
                  filled(lambda m, v, kind=kind: m.add_noise(kind, "Y", v), "Y", False), p, reals(p))
        check("add_noise DECOHERENCE parameters",
              filled(lambda m, v: m.add_noise(NoiseKind.DECOHERENCE, "RX", v), "RX", False), [50.0, 70.0, 3.0],
              list(real_lists([50.0, 70.0, 3.0])) + [("numbers of NumPy", (np.int64(50), np.float32(70), np.array(3)))])
        check("add_pauli_error probabilities",
              filled(lambda m, p: m.add_pauli_error("X", {"I": 1 - p, "Y": p}), "X", False), 0.25, reals(0.25))
        check("gate type number", filled(lambda m, g: m.add_noise(NoiseKind.BIT_FLIP, g, 0.25), "CNOT", True), 24,
              ints(24))
        H_TYPE = hexlume.H(0).gate_type
        check("one-qubit gate type number",
              filled(lambda m, g: m.add_pauli_error(g, {"I": 0.5, "X": 0.5}), H_TYPE, False), H_TYPE, ints(H_TYPE))

        FILLED = hexlume.NoiseModel()
        FILLED.add_noise(NoiseKind.BIT_FLIP, "CNOT", 0.25, [[0, 1]])
        check("errors qubits", lambda q: FILLED.errors("CNOT", q), [0, 1], int_lists([0, 1]))
        check("errors gate type number", lambda g: FILLED.errors(g, [0, 1]), 24, ints(24))

        def readout(matrix, qubit=0):
            model = hexlume.NoiseModel()
            model.add_readout_error(matrix, qubit)
            return model.readout_error(qubit)

        READOUT = [[0.75, 0.25], [0.5, 0.5]]
        check("add_readout_error matrix", readout, READOUT,
              [(n, m) for n, m in matrices(READOUT) if n != "complex64 array"] +
              [("float32 array", np.array(READOUT, dtype=np.float32))])
        check("add_readout_error qubit", lambda q: readout(READOUT, q), 2, ints(2))
    """,
    "gates and operators": """
        SWAPPED_CNOT = hexlume.CNOT(1, 0).matrix()
        check("Oracle qubits", lambda q: hexlume.Oracle(q, SWAPPED_CNOT).matrix(), [0, 1], int_lists([0, 1]))
        check("Oracle matrix", lambda m: hexlume.Oracle([0], m).matrix(), [[0, 1j], [1j, 0]],
              matrices([[0, 1j], [1j, 0]]))
        check("QGate.control", lambda q: hexlume.X(0).control(q).matrix(), [2, 1], int_lists([2, 1]))
        CIRCUIT = hexlume.QCircuit()
        CIRCUIT << hexlume.H(0) << hexlume.RY(1, 0.5)
        check("QCircuit.control", lambda q: str(CIRCUIT.control(q)), [3, 2], int_lists([3, 2]))
        check("gate qubit", lambda q: hexlume.RX(q, 0.5).matrix(), 1, ints(1))
        check("gate angle", lambda a: hexlume.RX(0, a).matrix(), 0.5, reals(0.5))
        check("variational gate qubit and angle", lambda a: str(hexlume.VRY(*a)), (1, 0.5),
              [("NumPy scalars", (np.int64(1), np.float32(0.5))), ("0-d arrays", (np.array(1), np.array(0.5)))])

        U3 = hexlume.U3(0, 0.5, 0.25, 1.5)
        check("VariationalQuantumGate angles", lambda p: str(hexlume.VariationalQuantumGate(U3, p)),
              [0.5, 0.25, 1.5], real_lists([0.5, 0.25, 1.5]))
        check("VariationalQuantumGate whole angles", lambda p: str(hexlume.VariationalQuantumGate(U3, p)),
              [1.0, 2.0, 3.0], real_lists([1.0, 2.0, 3.0]))
        ANSATZ = brantle.Brantle()
        ANSATZ.set_Param([2])
        THETA = ANSATZ.Param([1])
        U2 = hexlume.U2(0, 0.5, 0.25)
        check("VariationalQuantumGate expressions", lambda p: str(hexlume.VariationalQuantumGate(U2, p)),
              [THETA, 0.25], [("tuple", (THETA, np.float32(0.25))),
                              ("object array", np.array([THETA, 0.25], dtype=object)),
                              ("building", Building([THETA, 0.25], lambda v: brantle.ParamExpression(v)
                                                    if isinstance(v, brantle.ParamExpression) else v * 1.0))])
        check("VariationalQuantumGate gate type",
              lambda t: hexlume.VariationalQuantumGate(U3, [0.5, 0.25, 1.5], t).gate_type, U3.gate_type,
              ints(U3.gate_type))

        check("Hamiltonian coefficient", lambda c: hexlume.Hamiltonian({"Z0": c, "X1": 0.5}).terms(), 0.25,
              reals(0.25))
        check("PauliOperator coefficient", lambda c: hexlume.PauliOperator({"Z0": c, "X1": 0.5j}).terms(), 0.25,
              reals(0.25))
        OPERATOR = hexlume.PauliOperator({"Z0 Z1": 0.5, "Y1": 0.25j})
        check("PauliOperator factor", lambda f: (OPERATOR * f).terms(), 0.5, reals(0.5))
    """,
    "ansatz": """
        H = hexlume.Hamiltonian({"Z0 Z1": 0.5, "X1": 0.25, "Z0": 1.0})

        def dims(d, labels=None):
            b = brantle.Brantle()
            b.set_Param(d) if labels is None else b.set_Param(d, labels)
            return b.get_Param_dims()

        check("set_Param dims", dims, [2, 3], int_lists([2, 3]))
        check("set_Param dims and labels", lambda d: dims(d, ["layer", "qubit"]), [2, 3], int_lists([2, 3]))

        def element(idxs, label=None):
            b = brantle.Brantle()
            b.set_Param([2, 3])
            e = b.Param(idxs) if label is None else b.Param(idxs, label)
            b << hexlume.VRY(0, e)
            return b(np.arange(6.0).reshape(2, 3) / 8).expval_hamiltonian(hexlume.Hamiltonian({"Z0": 1.0}))

        check("Param indices", element, [1, 2], int_lists([1, 2]))
        check("Param indices with a label", lambda i: element(i, "theta"), [1, 0], int_lists([1, 0]))

        def two_qubit_ansatz():
            b = brantle.Brantle()
            b.set_Param([2])
            b << hexlume.VRY(0, b.Param([0])) << hexlume.CNOT(0, 1) << hexlume.VRX(1, b.Param([1]))
            return b

        def appended(spell):
            # Each spelling maps the placeholders of a fresh sub-ansatz crosswise.
            sub = two_qubit_ansatz()
            top = brantle.Brantle()
            top.set_Param([2])
            pairs = spell(sub.Param([0]), sub.Param([1]), top.Param([0]), top.Param([1]))
            return top.append(sub, pairs)(np.array([0.5, 1.25])).expval_hamiltonian(H)

        check("append placeholder pairs", appended, lambda s0, s1, t0, t1: [(s0, t1), (s1, t0)],
              [("tuple of lists", lambda s0, s1, t0, t1: ([s0, t1], [s1, t0])),
               ("2-D object array", lambda s0, s1, t0, t1: np.array([(s0, t1), (s1, t0)], dtype=object)),
               ("zip", lambda s0, s1, t0, t1: list(zip([s0, s1], [t1, t0]))),
               ("building pairs", lambda s0, s1, t0, t1: Building([(s0, t1), (s1, t0)],
                                                                  lambda p: Building(p, brantle.ParamExpression)))])

        ANSATZ = two_qubit_ansatz()
        check("call params", lambda p: ANSATZ(p).expval_hamiltonian(H), [0.5, 1.25], real_lists([0.5, 1.25]))
        check("gradients group count",
              lambda n: ANSATZ.get_gradients(np.array([0.5, 1.25, 0.25, 2.0]), H, n, brantle.ADJOINT_DIFF).data(),
              2, ints(2))
    """,
    "results": """
        H = hexlume.Hamiltonian({"Z0 Z1": 0.5, "X1": 0.25, "Z0": 1.0})
        P = hexlume.PauliOperator({"Z0 Z1": 0.5, "X1": 0.25, "Y0": 0.5j})
        ADJ = brantle.ADJOINT_DIFF
        b = brantle.Brantle()
        b.set_Param([2])
        b << hexlume.VRY(0, b.Param([0])) << hexlume.CNOT(0, 1) << hexlume.VRX(1, b.Param([1]))
        SETS = np.array([[0.5, 0.25], [1.0, 0.75], [0.25, 1.5]])
        r = b(SETS)

        def indices(i):
            return list(int_lists([i])) + [("one-element array of an older NumPy", OneElementArray(i))]

        # The values of the third circuit, never those of all circuits for a thread count.
        check("TarnResult.at", lambda i: str(r.at(i)), [2], indices(2))
        r.expval_hamiltonian(H)
        check("TarnResult.expval_at", r.expval_at, [2], indices(2))
        check("expval_hamiltonian indices", lambda i: r.expval_hamiltonian(H, i), [2], indices(2))
        check("expval_hamiltonian indices, backend", lambda i: r.expval_hamiltonian(H, i, backend="CPU"), [2],
              indices(2))
        check("expval_hamiltonian indices, threads", lambda i: r.expval_hamiltonian(H, i, 2), [1], indices(1))
        check("expval_pauli_operator indices", lambda i: r.expval_pauli_operator(P, i), [2], indices(2))
        check("expval_pauli_operator indices, threads", lambda i: r.expval_pauli_operator(P, i, 3, "CPU"), [0],
              indices(0))
        # A thread count of any integer kind is still a thread count.
        check("expval_hamiltonian threads", lambda t: r.expval_hamiltonian(H, t), 2, ints(2))
        check("expval_pauli_operator threads", lambda t: r.expval_pauli_operator(P, t), 2, ints(2))

        g = b.get_gradients(SETS[0], H, ADJ)
        check("ResGradients.at index", g.at, 1, ints(1))
        check("ResGradients.at indices", g.at, [1], int_lists([1]))
        ge = b.get_gradients_and_expectation(SETS[1], H, ADJ)
        check("ResGradientsAndExpectation.at index", ge.at, 1, ints(1))
        check("ResGradientsAndExpectation.at indices", ge.at, [0], int_lists([0]))
        gn = b.get_gradients(SETS.reshape(-1), H, 3, ADJ)
        check("ResNGradients.at", lambda i: gn.at(i).gradients(), 2, ints(2))
        gen = b.get_gradients_and_expectation(SETS.reshape(-1), H, 3, ADJ)
        check("ResNResGradientsAndExpectation.at", lambda i: gen.at(i).data(), 1, ints(1))
    """,
}


def debug_run(script, timeout=180):
    done = run_script(script, timeout, env=dict(os.environ, PYTHONMALLOC="debug"))
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_numpy_spellings_give_what_the_list_gives(group):
    results = debug_run(PRELUDE + textwrap.dedent(GROUPS[group]))
    assert len(results) > 20
    assert [r for r in results if r[2] != "same"] == []


# A handler that runs inside the conversion of an item (sent from the item's own
# __float__, __complex__ or __index__) empties the container and raises: the call
# raises the handler's exception, however the container was spelled, and reads no
# freed item. A ValueError from the handler is told from the item's own by a
# second conversion, which finds the item though the container is empty.
MUTATED = PRELUDE + textwrap.dedent(
    """
    class Alarm(Exception):
        pass

    sent, emptied = [], []

    def on_alarm(signum, frame):
        emptied[0].clear()
        sent.append(RAISE("raised by the handler"))
        raise sent[-1]

    signal.signal(signal.SIGALRM, on_alarm)

    def ringing(value):
        # A number whose first conversion sends SIGALRM to this process, held by
        # its container alone: its conversions are its class's static methods, so
        # no frame of theirs (kept by the handler's traceback) holds it, and
        # emptying the container frees it while it converts.
        rung = []

        def conversion(to):
            def convert():
                if not rung:
                    rung.append(True)
                    signal.raise_signal(signal.SIGALRM)
                return to(value)
            return staticmethod(convert)

        kinds = {"__float__": float, "__complex__": complex, "__index__": int}
        return type("Ringing", (), {name: conversion(to) for name, to in kinds.items()})()

    X = np.array([[0, 1], [1, 0]])
    Y = np.array([[0, -1j], [1j, 0]])
    Z = np.diag([1, -1])
    ANSATZ = brantle.Brantle()
    ANSATZ.set_Param([1])
    THETA = ANSATZ.Param([0])

    def cases():
        # (name, the container the handler empties, the call)
        ops = [[[ringing(0.5), 0], [0, 0.5]], 0.5 * X, 0.5 * Y, 0.5 * Z]
        yield "Kraus list, nested-list operator", ops, lambda: hexlume.NoiseModel().add_kraus_error("X", ops)
        ops3 = [np.eye(2).tolist(), [[0, 0], [0, ringing(0)]]]
        yield "Kraus list, second operator", ops3, lambda: hexlume.NoiseModel().add_kraus_error("X", ops3)
        dicts = {"Hamiltonian": (hexlume.Hamiltonian, ("Z0", "X1 Y2", "Z3")),
                 "PauliOperator": (hexlume.PauliOperator, ("Z0", "X1 Y2", "Z3")),
                 "Pauli error": (lambda probs: hexlume.NoiseModel().add_pauli_error("X", probs), ("I", "X", "Y"))}
        for name, (read, keys) in dicts.items():
            one = {keys[0]: 0.5, keys[1]: np.array(ringing(0.25), dtype=object), keys[2]: 0.25}
            yield name + " dict, 0-d object array", one, lambda read=read, one=one: read(one)
            plain = {keys[0]: ringing(0.25), keys[1]: 0.75}
            yield name + " dict, number", plain, lambda read=read, plain=plain: read(plain)
        qubits = [0, ringing(2), 3]
        yield "qubit list", qubits, lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, qubits)
        pair = [0, ringing(1)]
        pairs = [[2, 3], pair]
        yield "qubit pair", pair, lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "CZ", 0.25, pairs)
        outer = [[2, 3], [0, ringing(1)]]
        yield "pair list", outer, lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "CZ", 0.25, outer)
        times = [50.0, ringing(70.0), 3.0]
        yield "DECOHERENCE parameters", times, lambda: hexlume.NoiseModel().add_noise(NoiseKind.DECOHERENCE, "X",
                                                                                      times)
        angles = [ringing(0.5), THETA, 0.25]
        yield "angle list", angles, lambda: hexlume.VariationalQuantumGate(hexlume.U3(0, 0.5, 0.25, 1.5), angles)
        rows = [[0, ringing(1)], [1, 0]]
        yield "Oracle rows", rows, lambda: hexlume.Oracle([0], rows)

    for RAISE in (Alarm, ValueError):
        for name, container, call in cases():
            sys.stderr.write(name + "\\n")
            sys.stderr.flush()
            del sent[:]
            emptied[:] = [container]
            try:
                call()
                outcome = "returned"
            except BaseException as error:
                outcome = "raised" if sent and error is sent[-1] else "%s: %s" % (type(error).__name__, error)
            print(json.dumps([name, RAISE.__name__, outcome, len(container)]), flush=True)
            gc.collect()
    """
)


def test_a_handler_that_empties_the_container_while_an_item_converts_raises_its_exception():
    results = debug_run(MUTATED)
    assert len(results) == 2 * 14
    assert [r for r in results if r[2:] != ["raised", 0]] == []


class Unreadable:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("cannot be read")


def numpy_still_takes(convert):
    """Whether this NumPy still converts a value that later versions refuse (it
    warns that the conversion is deprecated; Python 3.9 and 3.10 get such a
    NumPy): a binding that reads the value by float(), int() or __index__ takes
    it there, as NumPy does."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            convert()
        except TypeError:
            return False
    return True


ONE_ELEMENT_FLOAT = pytest.mark.skipif(numpy_still_takes(lambda: float(np.array([0.25]))),
                                       reason="this NumPy's float() takes a one-element array")
BOOL_INDEX = pytest.mark.skipif(numpy_still_takes(lambda: operator.index(np.True_)),
                                reason="this NumPy's booleans have __index__")

REFUSALS = [
    # Values that are really wrong keep their errors.
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, [0.5]), TypeError,
     "NoiseModel: qubits are integers."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, [True]), TypeError,
     "NoiseModel: qubits are integers."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, np.array([[0, 1]])), TypeError,
     "NoiseModel: qubits are integers."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, np.float64(1.0)), TypeError,
     "NoiseModel: qubits must be a list."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, "01"), TypeError,
     "NoiseModel: qubits must be a list."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, [np.int64(-1)]), ValueError,
     "NoiseModel: qubit -1 is out of range."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25, [2**70]), ValueError,
     "NoiseModel: qubit 1180591620717411303424 is out of range."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "CZ", 0.25, np.array([0, 1])), ValueError,
     "NoiseModel: a two-qubit gate takes a list of qubit pairs, as [(0, 1)]."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "CZ", 0.25, np.array([[0, 1, 2]])), ValueError,
     "NoiseModel: a qubit pair holds two qubits."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "CZ", 0.25, [(0, np.float32(1))]), TypeError,
     "NoiseModel: qubits are integers."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", "0.25"), TypeError,
     "NoiseModel.add_noise: the probability must be a real number."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", True), TypeError,
     "NoiseModel.add_noise: the probability must be a real number."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", 0.25 + 0j), TypeError,
     "NoiseModel.add_noise: the probability must be a real number."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", np.complex64(0.25)), TypeError,
     "NoiseModel.add_noise: the probability must be a real number."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", np.array(0.25 + 0j)), TypeError,
     "NoiseModel.add_noise: the probability must be a real number."),
    pytest.param(lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", np.array([0.25])), TypeError,
                 "NoiseModel.add_noise: the probability must be a real number.", marks=ONE_ELEMENT_FLOAT),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.BIT_FLIP, "X", np.float32("nan")), ValueError,
     "NoiseModel.add_noise: the probability is not finite."),
    (lambda: hexlume.NoiseModel().add_noise(NoiseKind.DECOHERENCE, "X", np.array([50.0, 70.0])), ValueError,
     "NoiseModel.add_noise: DECOHERENCE takes (T1, T2, gate_time)."),
    (lambda: hexlume.NoiseModel().add_pauli_error("X", {"I": 0.75, "X": np.complex64(0.25)}), TypeError,
     "NoiseModel.add_pauli_error: a probability must be a real number."),
    (lambda: hexlume.NoiseModel().add_pauli_error(np.float64(24.0), {"I": 1.0}), TypeError,
     'NoiseModel: a gate is given by its name ("CNOT") or its type number.'),
    pytest.param(lambda: hexlume.NoiseModel().add_pauli_error(np.True_, {"I": 1.0}), TypeError,
                 'NoiseModel: a gate is given by its name ("CNOT") or its type number.', marks=BOOL_INDEX),
    (lambda: hexlume.NoiseModel().add_pauli_error(np.int64(2**40), {"I": 1.0}), ValueError,
     "NoiseModel: unknown gate type 1099511627776."),
    (lambda: hexlume.NoiseModel().add_kraus_error("X", np.eye(2)[None, None]), ValueError,
     "NoiseModel.add_kraus_error: expected a 2-D matrix, got an array of 3 dimensions."),
    (lambda: hexlume.NoiseModel().add_kraus_error("X", [Unreadable()]), RuntimeError, "cannot be read"),
    (lambda: hexlume.VariationalQuantumGate(hexlume.RX(0, 0.5), ["0.5"]), TypeError,
     "VariationalQuantumGate: an angle must be a float or a brantle.ParamExpression, not str."),
    (lambda: hexlume.VariationalQuantumGate(hexlume.RX(0, 0.5), np.array([1j])), TypeError,
     "VariationalQuantumGate: an angle must be a float or a brantle.ParamExpression, not complex128."),
    (lambda: hexlume.VariationalQuantumGate(hexlume.RX(0, 0.5), np.array([np.inf], dtype=np.float32)), ValueError,
     "VariationalQuantumGate: the angle inf is not finite."),
]


@pytest.mark.parametrize("call, kind, message", REFUSALS)
def test_values_that_are_really_wrong_keep_their_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


def test_an_index_array_that_is_no_index_is_refused_as_before():
    b = brantle.Brantle()
    b.set_Param([1])
    b << hexlume.VRY(0, b.Param([0]))
    r = b(np.array([[0.5], [0.25]]))
    H = hexlume.Hamiltonian({"Z0": 1.0})
    wrongs = [np.array([0.5]), np.float64(1.0), "1"]
    # An index list whose one item is an array: a NumPy whose int() takes that
    # array makes it the list [1].
    if not numpy_still_takes(lambda: int(np.array([1]))):
        wrongs.append(np.array([[1]]))
    for wrong in wrongs:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            r.expval_hamiltonian(H, wrong)
    g = b.get_gradients(np.array([0.5]), H, brantle.ADJOINT_DIFF)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        g.at(np.array(0.5))

