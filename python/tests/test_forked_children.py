"""Children made by fork(), by os.fork() and by a multiprocessing pool with the
fork start method, from a thread that has just run its calls in a team of four,
while another thread of the parent keeps an ansatz busy: every child runs its
calls, on one thread, and gets the parent's exact numbers bit for bit; and
children draw their shots afresh, each other than its siblings and the parent.
Each script runs in an interpreter of its own; a child that hangs dies at its
alarm, which fails the test rather than stalling it."""

import textwrap

import pytest

from fresh_interpreter import run_script

COMMON = textwrap.dedent(
    """
    import os
    os.environ["OMP_NUM_THREADS"] = "4"  # before the OpenMP runtime loads
    import pickle, signal, sys, warnings
    import numpy as np
    import brantle, hexlume

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    CHILD_LIMIT = 60  # seconds; SIGALRM's default action ends a child that hangs

    def ansatz(n):
        b = brantle.Brantle()
        b.set_Param([n])
        for q in range(n):
            b << hexlume.VRY(q, b.Param([q]))
        for q in range(n - 1):
            b << hexlume.CNOT(q, q + 1)
        return b, np.linspace(0.1, 1.3, n)

    def readout_model(p):
        model = hexlume.NoiseModel()
        model.add_readout_error([[1 - p, p], [p, 1 - p]], -1)
        return model

    def endless_call():
        # Hours of shots on three noisy qubits, unless a signal stops them.
        b, x = ansatz(3)
        noise = hexlume.NoiseModel()
        noise.add_noise(hexlume.NoiseKind.DEPHASING, "RY", 0.1)
        result, Z0 = b(x), hexlume.Hamiltonian({"Z0": 1.0})
        return lambda: result.expval_hamiltonian(Z0, 2**40, noise)

    def fork_once(state, in_child=lambda: None):
        # A signal handler that forks once while state["armed"]; the child runs
        # in_child() and then goes on with what the signal interrupted.
        def fork(signum, frame):
            if not state["armed"] or state["child"] is not None:
                return
            state["child"] = -1  # a handler that runs meanwhile forks no second child
            reader, writer = os.pipe()
            pid = os.fork()
            if pid == 0:
                signal.alarm(CHILD_LIMIT)
                state.update(child=0, writer=writer)
                in_child()
            else:
                os.close(writer)
                state.update(child=pid, reader=reader)
        return fork

    def reported(pid, reader):
        # What a child wrote to its pipe, once it has exited with 0.
        with os.fdopen(reader, "rb") as pipe:
            data = pipe.read()
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        assert status == 0, f"child ended with {status} (-14: it hung until its alarm)"
        return pickle.loads(data)

    def in_children(work, count):
        # All are forked before any is waited for: each has a process id of its own.
        started = []
        for _ in range(count):
            reader, writer = os.pipe()
            pid = os.fork()
            if pid == 0:
                signal.alarm(CHILD_LIMIT)
                try:
                    os.write(writer, pickle.dumps(work()))
                    os._exit(0)
                except BaseException:
                    os._exit(3)
            os.close(writer)
            started.append((pid, reader))
        return [reported(pid, reader) for pid, reader in started]
    """
)

TEAMS_SCRIPT = COMMON + textwrap.dedent(
    """
    import multiprocessing, threading

    ADJ = brantle.ADJOINT_DIFF
    H = hexlume.Hamiltonian({"Z0 Z1": 0.75, "X2": 0.5, "Y3 Y4": -0.25})
    b, x = ansatz(18)
    busy, xb = ansatz(18)
    noise = readout_model(0.05)

    def numbers(circuit, params):
        g = circuit.get_gradients_and_expectation(params, H, ADJ)
        return circuit(params).expval_hamiltonian(H), g.gradients(), g.expectation_val()

    def team_of_four():
        # A noisy run's 18-qubit gate loops run in a team of four on the calling
        # thread, however busy the machine is (its team is never cut to fit the
        # free processors). In a child that team would wait for the parent's
        # workers for ever, unless the child runs on one thread.
        b(x).expval_hamiltonian(H, 10, noise)

    expected = numbers(b, x)
    expected_busy = numbers(busy, xb)

    def child_numbers(_=None):
        team_of_four()
        return numbers(b, x) == expected and numbers(busy, xb) == expected_busy

    # Another thread keeps `busy` under its lock nearly all the time, so most
    # forks come while it is held.
    stop = threading.Event()
    def keep_busy():
        while not stop.is_set():
            busy.get_gradients_and_expectation(xb, H, ADJ)
    holder = threading.Thread(target=keep_busy)
    holder.start()

    fork = multiprocessing.get_context("fork")
    try:
        for run in range(10):
            assert numbers(b, x) == expected
            team_of_four()
            assert in_children(child_numbers, 1) == [True], run
            with fork.Pool(2) as pool:
                assert pool.map_async(child_numbers, range(4)).get(timeout=CHILD_LIMIT) == [True] * 4, run
    finally:  # a failure ends the script rather than wait for the holder
        stop.set()
        holder.join()
    print("10 of 10")
    """
)

DRAWS_SCRIPT = COMMON + textwrap.dedent(
    """
    # Six weights whose sums tell the terms' counts apart: two estimates agree
    # only when all six counts do (about 1 in 10^10 for independent draws).
    H = hexlume.Hamiltonian({f"Z{q}": float(np.sqrt(p)) for q, p in enumerate([2, 3, 5, 7, 11, 13])})
    b = brantle.Brantle()
    b.set_Param([1])
    for q in range(6):
        b << hexlume.H(q)
    b << hexlume.VRY(0, b.Param([0]))
    result = b(np.array([0.4]))
    noise = readout_model(0.1)

    def estimate():
        return result.expval_hamiltonian(H, 1000, noise)[0]

    estimate()  # the engines are seeded before the fork
    children = in_children(estimate, 4)
    parent_next = estimate()
    assert len(set(children + [parent_next])) == 5, (children, parent_next)
    print("5 different")
    """
)


FORK_IN_CALL_SCRIPT = COMMON + textwrap.dedent(
    """
    import threading, time

    def pairs(n):
        return hexlume.Hamiltonian({f"{p}{q} {p}{q + 1}": 1.0 + 0.01 * q for q in range(n - 1) for p in "XYZ"})

    # Calls of several tenths of a second on a team of four, longer than the
    # 0.1 s to their first look at signals: an expectation of many terms, and
    # gradients of three parameter sets, with a pass sequence (and its team) for
    # each set, whose loops pass safe points in their parts.
    b, x = ansatz(23)
    g, y = ansatz(21)
    inner, _ = ansatz(21)  # the same as g; g itself is busy in a handler inside g's call
    endless = endless_call()
    H, G = pairs(23), pairs(21)
    sets = np.concatenate([y, 0.5 * y, 0.25 * y])
    calls = {
        "expectation": lambda: b(x).expval_hamiltonian(H)[0],
        "gradients": lambda: g.get_gradients(sets, G, 3, brantle.ADJOINT_DIFF).data(),
    }
    expected = {name: call() for name, call in calls.items()}

    # A handler that forks once, at a safe point inside a call: the child goes on
    # with the call the signal interrupted, as the parent does, and then calls on.
    # In the last case the call that forks is one that another handler makes,
    # at a safe point of an expectation call.
    state = {}
    fork = fork_once(state)
    def call_inside(signum, frame):
        if state["nested"] and state["in_call"] and not state["armed"] and state["child"] is None:
            state["armed"] = True
            state["inner"].append(inner.get_gradients(sets, G, 3, brantle.ADJOINT_DIFF).data())
            state["armed"] = False
    signal.signal(signal.SIGUSR1, fork)
    signal.signal(signal.SIGUSR2, call_inside)
    done = threading.Event()
    def send():
        while not done.wait(0.03):
            os.kill(os.getpid(), signal.SIGUSR2)
            os.kill(os.getpid(), signal.SIGUSR1)
    sender = threading.Thread(target=send)
    sender.start()
    cases = [("expectation", False), ("gradients", False), ("expectation", True)]
    try:  # a failure ends the script rather than wait for the sender
        for name, nested in cases:
            state.update(in_call=False, armed=False, nested=nested, inner=[], child=None)
            values = []
            for _ in range(50):
                state.update(in_call=True, armed=not nested)
                value = calls[name]()
                state.update(in_call=False, armed=False)
                if state["child"] == 0:
                    signal.signal(signal.SIGUSR1, signal.SIG_IGN)  # the parent's sender is not here
                    signal.signal(signal.SIGUSR2, signal.SIG_IGN)
                    later = {other: again() for other, again in calls.items()}
                    # The forking thread is the child's main thread: Ctrl-C stops its calls.
                    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
                    try:
                        endless()
                    except KeyboardInterrupt:
                        later["stopped"] = True
                    os.write(state["writer"], pickle.dumps((value, state["inner"], later)))
                    os._exit(0)
                values.append(value)
                if state["child"]:
                    break
            assert state["child"], "no fork inside a call"
            forked, inner_values, later = reported(state["child"], state["reader"])
            assert forked == expected[name] and all(v == expected[name] for v in values), (name, forked, values)
            assert all(v == expected["gradients"] for v in inner_values + state["inner"]), name
            assert later.pop("stopped", False), (name, "Ctrl-C did not stop a call in the child")
            assert later == expected, (name, later)
            print(name, "inside a handler's call" if nested else "", "finished in the child, which called on")
    finally:
        done.set()
        sender.join()
    """
)


LOCKS_SCRIPT = COMMON + textwrap.dedent(
    """
    import threading, time

    ADJ = brantle.ADJOINT_DIFF
    H = hexlume.Hamiltonian({f"Z{q} Z{q + 1}": 1.0 + 0.01 * q for q in range(20)})
    b, y = ansatz(21)
    sets = np.concatenate([y, 0.5 * y, 0.25 * y])
    def gradients():
        return b.get_gradients(sets, H, 3, ADJ).data()
    expected = gradients()

    def report(pipe, values):
        os.write(pipe, pickle.dumps(values))
        os._exit(0)

    # A handler forks inside b's call and, in the child, starts a thread that
    # calls b too: that thread waits for the forked call, which goes on in the
    # child on the forking thread, as it would in the parent.
    state = {"armed": False, "child": None}
    def start_other():
        other = {}
        thread = threading.Thread(target=lambda: other.update(value=gradients()))
        thread.start()
        state.update(thread=thread, other=other)
    signal.signal(signal.SIGUSR1, fork_once(state, start_other))
    done = threading.Event()
    def send():
        while not done.wait(0.03):
            os.kill(os.getpid(), signal.SIGUSR1)
    sender = threading.Thread(target=send)
    sender.start()
    try:  # a failure ends the script rather than wait for the sender
        for _ in range(50):
            state["armed"] = True
            value = gradients()
            state["armed"] = False
            if state["child"] == 0:
                signal.signal(signal.SIGUSR1, signal.SIG_IGN)
                state["thread"].join()
                report(state["writer"], [value, state["other"].get("value")])
            assert value == expected
            if state["child"]:
                break
        assert state["child"], "no fork inside a call"
    finally:
        done.set()
        sender.join()
    forked, other = reported(state["child"], state["reader"])
    assert forked == expected, "the forked call"
    assert other == expected, "the call of the child's thread"
    print("a thread of the child waited for the forking thread's call")

    # Another thread of the parent is inside b's call when the main thread forks:
    # in the child that thread is gone, and b is free for a new thread and for
    # the forking one. A stack size of their own makes the C library give the
    # child's new thread the holder's stack, and with it the holder's thread id,
    # as it does whenever it has just one stack of a thread's size at hand.
    STACK = 12 << 20
    entered, holder = threading.Event(), {}
    def hold():
        holder["ident"] = threading.get_ident()
        entered.set()
        b.get_gradients(np.tile(y, 10000), H, 10000, ADJ)  # hours; the script ends without it
    threading.stack_size(STACK)
    threading.Thread(target=hold, daemon=True).start()
    threading.stack_size(0)
    entered.wait()
    time.sleep(0.3)
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(CHILD_LIMIT)
        new = {}
        def use():
            new["ident"] = threading.get_ident()
            try:
                new["value"] = gradients()
            except Exception as e:
                new["value"] = repr(e)
        threading.stack_size(STACK)
        thread = threading.Thread(target=use)
        thread.start()
        thread.join()
        report(writer, [new["ident"] == holder["ident"], new["value"], gradients()])
    os.close(writer)
    same_ident, from_new, from_forking = reported(pid, reader)
    assert same_ident, "the case needs a new thread with the holder's thread id"
    assert from_new == expected, from_new
    assert from_forking == expected
    print("a dead thread's hold was free in the child")
    sys.stdout.flush()
    os._exit(0)
    """
)


def test_a_forked_childs_threads_wait_for_the_forking_threads_call_and_not_for_dead_threads():
    done = run_script(LOCKS_SCRIPT, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "a thread of the child waited for the forking thread's call",
        "a dead thread's hold was free in the child",
    ], done.stdout


def test_a_child_forked_by_a_signal_handler_inside_a_call_finishes_it_and_calls_on():
    done = run_script(FORK_IN_CALL_SCRIPT, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n")[:3] == [
        "expectation  finished in the child, which called on",
        "gradients  finished in the child, which called on",
        "expectation inside a handler's call finished in the child, which called on",
    ], done.stdout


def test_forked_children_run_their_calls_with_the_parents_numbers():
    done = run_script(TEAMS_SCRIPT, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "10 of 10"


def test_forked_children_draw_other_shots_than_the_parent_and_each_other():
    done = run_script(DRAWS_SCRIPT, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "5 different"


BARE_IMPORT_SCRIPT = textwrap.dedent(
    """
    import ctypes, os, signal, threading, warnings
    os.environ["OMP_NUM_THREADS"] = "4"  # before the OpenMP runtime loads
    import brantle

    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
    try:
        gomp = ctypes.CDLL("libgomp.so.1", mode=os.RTLD_NOLOAD | os.RTLD_LAZY)
    except OSError:
        print("not on GNU OpenMP")
        raise SystemExit(0)

    def count_in_child():
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)
            os._exit(gomp.omp_get_max_threads())
        _, status = os.waitpid(pid, 0)
        return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1

    counts = [gomp.omp_get_max_threads(), count_in_child()]
    thread = threading.Thread(target=lambda: counts.append(count_in_child()))
    thread.start()
    thread.join()
    print(*counts)
    """
)


def test_a_child_forked_after_a_bare_import_has_one_gnu_openmp_thread():
    # No call ran: the fork handler alone sets the forking thread's count, from
    # the main thread and from a thread that never started a team.
    done = run_script(BARE_IMPORT_SCRIPT, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    if done.stdout.strip() == "not on GNU OpenMP":
        pytest.skip("the modules run on another OpenMP runtime")
    assert done.stdout.strip() == "4 1 1", done.stdout
