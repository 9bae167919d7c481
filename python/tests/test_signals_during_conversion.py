"""Arguments whose conversion runs Python code or looks for signals: parameter
arrays given as nested lists or as objects with a Python __array__ (as pandas,
torch and xarray objects have), Hamiltonian and PauliOperator coefficients with
a Python __float__, Oracle, Kraus and readout matrices. An exception that a
signal handler raises while such an argument is converted is the call's own,
never a TypeError and never dropped; arguments that do not fit keep the errors
they always had. Signal scenarios run in an interpreter of their own."""

import fractions
import json
import textwrap

import numpy as np
import pytest

import brantle
import hexlume
from fresh_interpreter import CALL_MARKS, run_script

COMMON = textwrap.dedent(
    """
    import collections, fractions, functools, json, random, re, signal, time, warnings
    import numpy as np
    import brantle, hexlume

    # The gradient methods warn about two-dimensional params.
    warnings.simplefilter("ignore")
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler

    ADJ = brantle.ADJOINT_DIFF
    b = brantle.Brantle()
    b.set_Param([2])
    b << hexlume.VRY(0, b.Param([0]))
    b << hexlume.CNOT(0, 1)
    b << hexlume.VRX(1, b.Param([1]))
    H = hexlume.Hamiltonian({"Z0 Z1": 0.5, "X1": 0.25})
    model = hexlume.NoiseModel()

    # 20000 parameter sets: NumPy looks for pending signals at each row as it
    # sizes up a nested list.
    ROWS = np.linspace(0.1, 1.2, 40000).reshape(-1, 2).tolist()

    class Frame:
        # An array-like whose __array__ is Python, as those of pandas, torch and
        # xarray objects are: it copies its rows, then NumPy converts them.
        def __init__(self, rows, copies=1):
            self.rows, self.copies = rows, copies

        def __array__(self, dtype=None, copy=None):
            for _ in range(self.copies):
                rows = [list(row) for row in self.rows]
            return np.asarray(rows, dtype=dtype)

    FRAME = Frame(ROWS)
    EYE = Frame([[1, 0], [0, 1]], copies=20000)
    READOUT = Frame([[0.9, 0.1], [0.2, 0.8]], copies=20000)
    # 5000 terms whose coefficients convert through Fraction's Python __float__.
    TERMS = {"%s%d %s%d" % (p, i, q, j): fractions.Fraction(k % 7 + 1, 8)
             for k, (i, j, p, q) in enumerate((i, j, p, q) for i in range(40) for j in range(i + 1, 40)
                                              for p in "XYZ" for q in "XYZ")
             if k < 5000}

    class Alarm(Exception):
        pass

    def fastest(read, times=3):
        best = float("inf")
        for _ in range(times):
            start = time.perf_counter()
            read()
            best = min(best, time.perf_counter() - start)
        return best

    landed, sent = [], []
    RAISE = None  # the class the SIGALRM handler raises; None: it sends SIGINT

    def on_alarm(signum, frame):
        landed.append(where())
        if RAISE is None:
            # Python's own SIGINT handler runs at once and raises KeyboardInterrupt.
            signal.raise_signal(signal.SIGINT)
            return
        sent.append(RAISE("raised by the handler"))
        raise sent[-1]

    signal.signal(signal.SIGALRM, on_alarm)

    def ends_in_handler(error):
        tb = error.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb.tb_frame.f_code.co_name == "on_alarm"

    def from_handler(error):
        if RAISE is None:
            return isinstance(error, KeyboardInterrupt)
        return bool(sent) and error is sent[-1] and ends_in_handler(error)

    def settle():
        # The timer fires at last: its handler ran inside the call, or raises here.
        while not landed:
            pass

    def describe(error):
        text = (str(error).splitlines() or [""])[0][:90]
        return "%s: %s" % (type(error).__name__, re.sub('"[^"]*"', '"..."', text))
    """
) + CALL_MARKS


def run(script, timeout=240):
    done = run_script(COMMON + textwrap.dedent(script), timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


# (call, argument, reading the argument as the call does, how many readings the
# signals are spread over). A parameter array that is not an array is read twice:
# cast to float64, then checked to hold real numbers. NumPy looks for signals
# while it sizes up a nested list, not while it copies the values, so one that
# comes during the first copy lands at the start of the second reading: one
# reading's time reaches both. An __array__ in Python takes signals all along.
CALLS = {
    "call": ("b", "ROWS", "np.asarray(ROWS, dtype=float)", 1),
    "gradients": ("functools.partial(b.get_gradients, observable=H, param_group_total=len(ROWS), diff_method=ADJ)",
                  "ROWS", "np.asarray(ROWS, dtype=float)", 1),
    "call, __array__": ("b", "FRAME", "np.asarray(FRAME, dtype=float)", 2),
    "gradients and expectation, __array__":
        ("functools.partial(b.get_gradients_and_expectation, observable=H, param_group_total=len(ROWS), "
         "diff_method=ADJ)", "FRAME", "np.asarray(FRAME, dtype=float)", 2),
    "Hamiltonian": ("hexlume.Hamiltonian", "TERMS", "[complex(c) for c in TERMS.values()]", 1),
    "PauliOperator": ("hexlume.PauliOperator", "TERMS", "[complex(c) for c in TERMS.values()]", 1),
    "Kraus matrix": ("functools.partial(model.add_kraus_error, 'X')", "[EYE]", "np.asarray(EYE, dtype=complex)", 1),
    "Oracle": ("functools.partial(hexlume.Oracle, [0])", "EYE", "np.asarray(EYE, dtype=complex)", 1),
    "readout matrix": ("model.add_readout_error", "READOUT", "np.asarray(READOUT, dtype=float)", 1),
}

# Trials whose signal lands inside the call, each asked of every case; the
# others (the signal came before or after the call) are passed over.
LANDED = 30


@pytest.mark.parametrize(
    "call, raised",
    [
        ("call", "Alarm"),
        ("gradients", "Alarm"),
        ("call, __array__", "Alarm"),
        ("gradients and expectation, __array__", "Alarm"),
        ("call", "Ctrl-C"),
        ("call, __array__", "Ctrl-C"),
        ("gradients", "ValueError"),
        ("Hamiltonian", "Alarm"),
        ("PauliOperator", "Ctrl-C"),
        ("Kraus matrix", "Alarm"),
        ("Oracle", "TypeError"),
        ("readout matrix", "Alarm"),
    ],
)
def test_a_signal_at_a_random_moment_of_a_conversion_raises_the_handlers_exception(call, raised):
    function, argument, reading, readings = CALLS[call]
    out = run(
        f"""
        RAISE = {None if raised == "Ctrl-C" else raised}
        call, arg = {function}, {argument}
        span = {readings} * fastest(lambda: {reading})

        def trial():
            # "raised" when the call raised the handler's exception, "lost" or what
            # it raised instead when it did not, "outside" when the signal came
            # before or after the call.
            del landed[:], sent[:]
            try:
                signal.setitimer(signal.ITIMER_REAL, random.uniform(span / 20, span))
                drive(call, arg)
                settle()
            except BaseException as error:
                if not landed:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    return describe(error)
                if where() != "inside":
                    return "outside"
                return "raised" if from_handler(error) else describe(error)
            return "lost" if landed[0] == "inside" else "outside"

        outcomes = collections.Counter()
        while outcomes["outside"] < 400 and sum(outcomes.values()) - outcomes["outside"] < {LANDED}:
            outcomes[trial()] += 1
        print(json.dumps(outcomes))
        """
    )
    outcomes = json.loads(out)
    print(call, raised, outcomes)
    landed = sum(outcomes.values()) - outcomes.get("outside", 0)
    # Fewer landings inside the call would prove nothing.
    assert landed >= LANDED, outcomes
    assert outcomes.get("raised", 0) == landed, outcomes


# Sites whose argument sends SIGALRM or SIGINT to this process from inside its
# own conversion (the `ring`-th time it is converted), where the handler runs.
SITES = [
    ("call", "b", "Ringing(ROWS[:4], ring)", (1, 2)),
    ("gradients", "lambda arg: b.get_gradients(arg, H, 4, ADJ)", "Ringing(ROWS[:4], ring)", (1, 2)),
    ("gradients and expectation", "lambda arg: b.get_gradients_and_expectation(arg, H, ADJ)",
     "Ringing([0.1, 0.2], ring)", (1, 2)),
    ("Hamiltonian", "hexlume.Hamiltonian", "{'Z0': 0.5, 'X1 Y2': RingingNumber()}", (1,)),
    ("PauliOperator", "hexlume.PauliOperator", "{'Z0': 0.5, 'X1 Y2': RingingNumber()}", (1,)),
    ("Oracle", "lambda arg: hexlume.Oracle([0], arg)", "Ringing([[0, 1], [1, 0]], ring)", (1,)),
    ("Kraus matrix", "lambda arg: model.add_kraus_error('X', [arg])", "Ringing(np.eye(2), ring)", (1,)),
    ("readout matrix", "model.add_readout_error", "Ringing([[1, 0], [0.5, 0.5]], ring)", (1,)),
]


def test_a_handler_that_runs_inside_a_conversion_raises_the_calls_exception():
    # Misfit errors too: a handler's TypeError or ValueError is told from the
    # argument's own by converting once more.
    cases = [(site, call, arg, ring, kind) for site, call, arg, rings in SITES for ring in rings
             for kind in ("Alarm", "ValueError", "TypeError", "OverflowError", "Ctrl-C")]
    out = run(
        f"""
        class Ringing:
            def __init__(self, value, ring):
                self.value, self.ring, self.conversions = value, ring, 0

            def __array__(self, dtype=None, copy=None):
                self.conversions += 1
                if self.conversions == self.ring:
                    signal.raise_signal(signal.SIGALRM if RAISE else signal.SIGINT)
                return np.asarray(self.value, dtype=dtype)

        class RingingNumber:
            conversions = 0

            def __float__(self):
                self.conversions += 1
                if self.conversions == 1:
                    signal.raise_signal(signal.SIGALRM if RAISE else signal.SIGINT)
                return 0.25

        for site, call, arg, ring, kind in {cases!r}:
            RAISE = None if kind == "Ctrl-C" else eval(kind)
            value = eval(arg, dict(globals(), ring=ring))
            del landed[:], sent[:]
            try:
                eval(call)(value)
                outcome = "returned"
            except BaseException as error:
                outcome = "raised" if from_handler(error) else describe(error)
            print(json.dumps([site, ring, kind, outcome]))
        """,
        timeout=60,
    )
    print(out)
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == len(cases)
    assert [r for r in results if r[3] != "raised"] == []


def test_a_handler_that_raises_at_every_reading_of_an_argument_raises_its_exception():
    # As a timer that fires every 20 ms does while a slow argument converts: the
    # handler runs inside the first reading and inside the second alike. An
    # exception that is no misfit is the call's at once, for matrices as for
    # parameter arrays. (A handler that raises a misfit error at every reading
    # cannot be told from a value that does not fit.)
    cases = [(site, call, arg, kind) for site, call, arg, _ in SITES if site not in ("Hamiltonian", "PauliOperator")
             for kind in ("Alarm", "RuntimeError", "Ctrl-C")]
    out = run(
        f"""
        class RingingAlways:
            def __init__(self, value):
                self.value = value

            def __array__(self, dtype=None, copy=None):
                signal.raise_signal(signal.SIGALRM if RAISE else signal.SIGINT)
                return np.asarray(self.value, dtype=dtype)

        Ringing = lambda value, ring: RingingAlways(value)

        for site, call, arg, kind in {cases!r}:
            RAISE = None if kind == "Ctrl-C" else eval(kind)
            value = eval(arg, dict(globals(), ring=0))
            del landed[:], sent[:]
            try:
                eval(call)(value)
                outcome = "returned"
            except BaseException as error:
                outcome = "raised" if from_handler(error) and len(sent) <= 1 else describe(error)
            print(json.dumps([site, kind, outcome]))
        """,
        timeout=60,
    )
    results = [json.loads(line) for line in out.splitlines()]
    assert len(results) == len(cases)
    assert [r for r in results if r[2] != "raised"] == []


def ansatz():
    b = brantle.Brantle()
    b.set_Param([2])
    b << hexlume.VRY(0, b.Param([0]))
    b << hexlume.VRX(1, b.Param([1]))
    return b


class Refusing:
    """A value whose own conversion fails, every time."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error

    def __float__(self):
        raise self.error


H = hexlume.Hamiltonian({"Z0": 1.0})
ADJ = brantle.ADJOINT_DIFF
PARAMS = "incompatible function arguments"
READOUT = "NoiseModel.add_readout_error: expected a 2x2 matrix of probabilities."


@pytest.mark.parametrize(
    "call, value, kind, message",
    [
        (lambda v: ansatz()(v), [[0.1, 0.2], [0.3]], TypeError, PARAMS),
        (lambda v: ansatz()(v), [0.1, "a"], TypeError, PARAMS),
        (lambda v: ansatz().get_gradients(v, H, ADJ), Refusing(ValueError("no")), TypeError, PARAMS),
        (lambda v: ansatz().get_gradients(v, H, 1, ADJ), Refusing(TypeError("no")), TypeError, PARAMS),
        (lambda v: hexlume.Hamiltonian({"Z0": v}), None, TypeError,
         'Hamiltonian: the coefficient of "Z0" is not a number.'),
        (lambda v: hexlume.Hamiltonian({"Z0": v}), 10**400, TypeError,
         'Hamiltonian: the coefficient of "Z0" is not a number.'),
        (lambda v: hexlume.PauliOperator({"Z0": v}), "0.5", TypeError,
         'PauliOperator: the coefficient of "Z0" is not a number.'),
        (lambda v: hexlume.PauliOperator({"Z0": v}), Refusing(ValueError("no")), TypeError,
         'PauliOperator: the coefficient of "Z0" is not a number.'),
        (lambda v: hexlume.Oracle([0], v), [[1, 0], [0]], TypeError,
         "Oracle: expected a 2-D array of complex numbers."),
        (lambda v: hexlume.NoiseModel().add_readout_error(v), [[1, "a"], [0, 1]], TypeError, READOUT),
        (lambda v: hexlume.NoiseModel().add_readout_error(v), Refusing(ValueError("no")), TypeError, READOUT),
    ],
    ids=["ragged params", "params with a string", "params refused by __array__",
         "grouped params refused by __array__", "None coefficient", "coefficient beyond float",
         "string coefficient", "coefficient refused by __float__", "ragged oracle matrix",
         "readout matrix with a string", "readout matrix refused by __array__"],
)
def test_an_argument_that_does_not_fit_keeps_its_error(call, value, kind, message):
    with pytest.raises(kind) as info:
        call(value)
    assert type(info.value) is kind
    if message == PARAMS:
        assert message in str(info.value)
    else:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: ansatz()(v), RuntimeError("cannot be read")),
        (lambda v: ansatz().get_gradients_and_expectation(v, H, ADJ), MemoryError("no room")),
        (lambda v: hexlume.Hamiltonian({"Z0": v}), RuntimeError("cannot be read")),
        (lambda v: hexlume.PauliOperator({"Z0": v}), MemoryError("no room")),
        # Matrices follow the rule of parameter arrays.
        (lambda v: hexlume.NoiseModel().add_readout_error(v), MemoryError("no room")),
        (lambda v: hexlume.NoiseModel().add_readout_error(v), RuntimeError("cannot be read")),
        (lambda v: hexlume.Oracle([0], v), RuntimeError("cannot be read")),
        (lambda v: hexlume.NoiseModel().add_kraus_error("X", [v]), RuntimeError("cannot be read")),
    ],
    ids=["params", "gradients params", "Hamiltonian coefficient", "PauliOperator coefficient", "readout matrix",
         "readout matrix, RuntimeError", "Oracle matrix", "Kraus matrix"],
)
def test_an_error_of_the_values_own_that_is_no_misfit_is_the_calls(call, error):
    with pytest.raises(type(error)) as info:
        call(Refusing(error))
    assert info.value is error


def test_fractions_and_nested_lists_convert_as_before():
    b = ansatz()
    assert b(np.array([[0.1, 0.2], [0.3, 0.4]])).expval_hamiltonian(H) == \
        b([[0.1, 0.2], [0.3, 0.4]]).expval_hamiltonian(H)
    assert hexlume.Hamiltonian({"Z0": fractions.Fraction(1, 4)}).terms() == {"Z0": 0.25}
    assert hexlume.PauliOperator({"Z0": fractions.Fraction(3, 4)}).terms() == {"Z0": 0.75 + 0j}
