"""Calls that simulate or differentiate inside a user's Python process: other
threads run while they work, Ctrl-C stops them with KeyboardInterrupt and leaves
every object usable, and threads running them at once get the numbers a serial
run gets. Each scenario runs in its own interpreter."""

import site
import sys
import textwrap

from fresh_interpreter import CALL_MARKS, run_script

COMMON = textwrap.dedent(
    """
    import collections, functools, operator, os, signal, sys, threading, time
    import numpy as np
    import brantle, hexlume
    from hexlume import NoiseKind

    ADJ = brantle.ADJOINT_DIFF

    def ansatz(n, layers=2):
        b = brantle.Brantle()
        b.set_Param([layers * n])
        for layer in range(layers):
            for q in range(n):
                b << hexlume.VRY(q, b.Param([layer * n + q]))
            for q in range(n - 1):
                b << hexlume.CNOT(q, q + 1)
        return b, np.linspace(0.1, 1.3, layers * n)

    H = hexlume.Hamiltonian({"Z0 Z1": 0.75, "X2": 0.5, "Y3 Y4": -0.25})

    def interrupt_after(delay):
        time.sleep(delay)
        os.kill(os.getpid(), signal.SIGINT)

    # Runs `call` with SIGINT sent `delay` seconds in, and prints
    # "<name> stopped <seconds late>" or "<name> finished".
    def call_with_ctrl_c(name, call, delay=0.2):
        sender = threading.Thread(target=interrupt_after, args=(delay,))
        t0 = time.perf_counter()
        sender.start()
        try:
            call()
            print(name, "finished")
        except KeyboardInterrupt:
            print(name, "stopped", time.perf_counter() - t0 - delay)
        sender.join()
    """
) + CALL_MARKS


def run(script, timeout=240):
    done = run_script(COMMON + textwrap.dedent(script), timeout)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def assert_every_call_stopped(out, calls):
    """Each of `calls` lines reads "<name> stopped <seconds late>", then "usable"."""
    print(out)
    lines = out.splitlines()
    assert lines[-1] == "usable"
    assert len(lines) == calls + 1, out
    for line in lines[:-1]:
        name, state, late = line.rsplit(" ", 2)
        assert state == "stopped", line
        # Generous: the latency itself is printed; a busy machine may take a while
        # to schedule the stopping thread.
        assert float(late) < 3.0, line


def test_other_threads_run_during_evaluations_and_gradients():
    out = run(
        """
        b, x = ansatz(22)
        r = b(x)
        period = 0.005
        beats, stop = [], threading.Event()

        def beat():
            while not stop.is_set():
                beats.append(time.perf_counter())
                time.sleep(period)

        # The beat rate of this machine with nothing else running.
        thread = threading.Thread(target=beat)
        thread.start()
        time.sleep(0.3)
        idle = len(beats) / 0.3
        for name, call in [("expval", lambda: r.expval_hamiltonian(H)),
                           ("gradients", lambda: b.get_gradients(x, H, ADJ)),
                           ("gradients and expectation", lambda: b.get_gradients_and_expectation(x, H, ADJ))]:
            start = len(beats)
            t0 = time.perf_counter()
            call()
            elapsed = time.perf_counter() - t0
            print(name, len(beats) - start, idle * elapsed)
        stop.set()
        thread.join()
        """
    )
    print(out)
    for line in out.splitlines():
        name, got, expected = line.rsplit(" ", 2)
        # A call that held the interpreter would let at most one beat through. How
        # many more come depends on the machine's load, not on the call, so only a
        # few are asked of every call long enough for many beats at the idle rate.
        if float(expected) >= 30:
            assert float(got) >= 3, line


def test_ctrl_c_stops_long_calls_and_objects_stay_usable():
    out = run(
        """
        b, x = ansatz(24)
        r = b(x)
        before = r.expval_hamiltonian(H)
        grads_before = b.get_gradients_and_expectation(x, H, ADJ)
        small, xs = ansatz(3, 1)
        rs = small(xs)
        noise = hexlume.NoiseModel()
        noise.add_noise(NoiseKind.DEPHASING, "RY", 0.1)
        Z0 = hexlume.Hamiltonian({"Z0": 1.0})

        calls = [("expval", lambda: r.expval_hamiltonian(H)),
                 ("expval one", lambda: r.expval_hamiltonian(H, [0])),
                 ("pauli", lambda: r.expval_pauli_operator(hexlume.PauliOperator({"Z0 Z1": 0.75}))),
                 ("gradients", lambda: b.get_gradients(x, H, ADJ)),
                 ("grouped gradients", lambda: b.get_gradients_and_expectation(np.concatenate([x, x]), H, 2, ADJ)),
                 ("noisy 2**40 shots", lambda: rs.expval_hamiltonian(Z0, 2**40, noise))]
        for name, call in calls:
            call_with_ctrl_c(name, call)

        # The same objects afterwards: the same numbers as before, stored values kept.
        assert r.expval_at([0]) == before[0]
        assert r.expval_hamiltonian(H) == before
        after = b.get_gradients_and_expectation(x, H, ADJ)
        assert after.expectation_val() == grads_before.expectation_val()
        assert abs(after.expectation_val() - before[0]) < 1e-12
        assert after.gradients() == grads_before.gradients()
        exact = rs.expval_hamiltonian(Z0)[0]
        assert abs(rs.expval_hamiltonian(Z0, 2000, noise)[0] - exact) < 0.15
        print("usable")
        """
    )
    assert_every_call_stopped(out, 6)


def test_ctrl_c_stops_gradients_of_long_operators_and_preparations():
    out = run(
        """
        # 20 qubits and 2 * 10^4 terms: seconds of summing the operator over the
        # state, term by term, in every gradient member.
        b, x = ansatz(20)
        rng = np.random.default_rng(28)
        long_h = hexlume.Hamiltonian({" ".join("%s%d" % ("IXYZ"[l], q) for q, l in enumerate(row) if l): 1e-3
                                      for row in rng.integers(0, 4, size=(20000, 20))})
        grads = b.get_gradients_and_expectation(x, H, ADJ)
        calls = [("gradients", lambda: b.get_gradients(x, long_h, ADJ)),
                 ("gradients and expectation", lambda: b.get_gradients_and_expectation(x, long_h, ADJ)),
                 ("grouped gradients", lambda: b.get_gradients(np.concatenate([x, x]), long_h, 2, ADJ))]

        # 18 qubits are prepared (transpiled and fused) before they are run;
        # 3 * 10^4 TOFFOLI gates on three of them take seconds to prepare and fuse into
        # one block, which runs at once.
        prep = brantle.Brantle()
        prep.set_Param([1])
        prep << hexlume.VRY(0, prep.Param([0]))
        for a, c, t in rng.permuted(np.tile([0, 1, 2], (30000, 1)), axis=1):
            prep << hexlume.TOFFOLI(int(a), int(c), int(t))
        prep << hexlume.H(17)
        r = prep(np.array([0.4]))
        Z = hexlume.Hamiltonian({"Z0 Z1": 1.0, "X2": 0.5, "Z17": 0.25})
        before = r.expval_hamiltonian(Z)
        calls.append(("preparation", lambda: r.expval_hamiltonian(Z)))

        for name, call in calls:
            call_with_ctrl_c(name, call)

        # The same objects afterwards: the same numbers as before, stored values kept.
        after = b.get_gradients_and_expectation(x, H, ADJ)
        assert after.gradients() == grads.gradients()
        assert after.expectation_val() == grads.expectation_val()
        assert r.expval_at([0]) == before[0]
        assert r.expval_hamiltonian(Z) == before
        print("usable")
        """
    )
    assert_every_call_stopped(out, 4)


def test_ctrl_c_stops_a_call_waiting_for_an_ansatz_another_thread_uses():
    out = run(
        """
        # A daemon thread holds the ansatz for good: its gradients of 10^5
        # parameter sets take minutes, and the script ends while they run. A
        # wait that does not stop on Ctrl-C never ends.
        b, x = ansatz(16)
        groups = 100000
        params = np.tile(x, groups)
        other, xs = ansatz(3, 1)
        gate = hexlume.VRY(0, b.Param([0]))  # evaluated under b's lock
        holder = threading.Thread(target=lambda: b.get_gradients(params, H, groups, ADJ), daemon=True)
        holder.start()
        # The holder has the ansatz once a short call on it waits: an alarm then
        # stops that call from inside it. A free ansatz is taken at once, with no
        # look at signals, and the alarm lands outside the call.
        class Alarm(Exception):
            pass
        landed = []
        def ring(signum, frame):
            landed.append(where())
            raise Alarm()
        signal.signal(signal.SIGALRM, ring)
        while landed != ["inside"]:
            del landed[:]
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.05)
                drive(operator.methodcaller("get_Param_dims"), b)
                time.sleep(60)  # the alarm comes first
            except Alarm:
                pass
        waits = [("evaluation", lambda: b(x)),
                 ("one lock", lambda: b.get_Param_dims()),
                 ("two locks", lambda: other.append(b, [])),
                 ("gate", lambda: gate.to_qgate())]
        for name, wait in waits:
            call_with_ctrl_c(name, wait)
        # The ansatz that waited for b works as before.
        Z0 = hexlume.Hamiltonian({"Z0": 1.0})
        assert other(xs).expval_hamiltonian(Z0) == ansatz(3, 1)[0](xs).expval_hamiltonian(Z0)
        print("usable")
        """
    )
    assert_every_call_stopped(out, 4)


# A noisy estimate of 2**40 shots: no machine ends it on its own.
ENDLESS = """
small, xs = ansatz(3, 1)
r = small(xs)
noise = hexlume.NoiseModel()
noise.add_noise(NoiseKind.DEPHASING, "RY", 0.1)
Z0 = hexlume.Hamiltonian({"Z0": 1.0})
endless = lambda: r.expval_hamiltonian(Z0, 2**40, noise)
"""


def test_ctrl_c_stops_calls_in_children_and_grandchildren_forked_from_any_thread():
    out = run(
        ENDLESS
        + textwrap.dedent(
            """
        call_with_ctrl_c("parent", endless)

        def fork_from(thread, then):
            # The child runs `then`, then ends; its parent waits for it.
            def fork():
                sys.stdout.flush()
                pid = os.fork()
                if pid == 0:
                    try:
                        then()
                    finally:
                        sys.stdout.flush()
                        os._exit(0)
                os.waitpid(pid, 0)
            if thread == "main":
                fork()
            else:
                worker = threading.Thread(target=fork)
                worker.start()
                worker.join()

        def descend(path, name):
            if path:
                fork_from(path[0], lambda: descend(path[1:], name))
            else:
                call_with_ctrl_c(name, endless)

        for path in [("main",), ("worker",), ("main", "main"), ("main", "worker"), ("worker", "main"),
                     ("worker", "worker")]:
            descend(path, "forked from " + "/".join(path))
        print("usable")
        """
        )
    )
    assert_every_call_stopped(out, 7)


def test_a_signal_whose_handler_raises_stops_a_call_with_its_exception():
    out = run(
        ENDLESS
        + textwrap.dedent(
            """
        call_with_ctrl_c("first", endless)

        # Handlers set between calls: one that raises, one that only counts.
        class Hangup(Exception):
            pass
        def hang_up(signum, frame):
            raise Hangup()
        counted = []
        signal.signal(signal.SIGHUP, hang_up)
        signal.signal(signal.SIGUSR1, lambda signum, frame: counted.append(signum))

        def send():
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGUSR1)
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGHUP)
        sender = threading.Thread(target=send)
        sender.start()
        try:
            endless()
        except Hangup:
            print("hangup stopped 0")
        sender.join()
        assert counted == [signal.SIGUSR1], counted
        print("usable")
        """
        )
    )
    assert_every_call_stopped(out, 2)


def test_a_signal_that_comes_while_a_call_converts_its_arguments_is_raised_by_it():
    # The signal comes while the call converts two million float32 parameter sets
    # (a few milliseconds), before it lets the interpreter go: its handler runs at
    # the call's first look, or, were the call over by then, right after it. It is
    # never lost. Ctrl-C with Python's own handler, and SIGALRM whose handler raises.
    out = run(
        """
        b = brantle.Brantle()
        b.set_Param([2])
        b << hexlume.VRY(0, b.Param([0]))
        b << hexlume.CNOT(0, 1)
        b << hexlume.VRX(1, b.Param([1]))
        Z0 = hexlume.Hamiltonian({"Z0": 1.0})
        sets = 2_000_000
        p = np.linspace(0.1, 1.2, 2 * sets, dtype=np.float32)

        class Alarm(Exception):
            pass
        def ring(signum, frame):
            raise Alarm()
        signal.signal(signal.SIGALRM, ring)

        def trial(send, sent):
            try:
                try:
                    send()
                    b.get_gradients(p, Z0, sets, ADJ)
                except (KeyboardInterrupt, Alarm):
                    return "call"
                sent()
                time.sleep(0.05)
                return "lost"
            except (KeyboardInterrupt, Alarm):
                return "next line"

        results = []
        for delay in (0.0005, 0.001, 0.002, 0.003, 0.005):
            timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
            results.append(trial(timer.start, timer.join))
            def alarm_over():
                while signal.getitimer(signal.ITIMER_REAL)[0] > 0:
                    time.sleep(0.001)
            results.append(trial(lambda: signal.setitimer(signal.ITIMER_REAL, delay), alarm_over))
        print(" ".join(results))
        """
    )
    print(out)
    assert "lost" not in out.split(), out


def test_handlers_that_others_set_and_put_back_between_calls_run_as_set():
    out = run(
        ENDLESS
        + textwrap.dedent(
            """
        import faulthandler
        devnull = open(os.devnull, "w")
        # Calls long enough to pass several safe points.
        b, x = ansatz(20)
        long_call = lambda: [b.get_gradients(x, H, ADJ) for _ in range(3)]

        # A native handler that hands each signal on to the one it replaced,
        # set between two calls: Python's handler runs once per signal. It writes
        # this thread's traceback only: walking every thread's, as it does by
        # default, may crash when a thread ends meanwhile (the senders below do).
        counted = []
        signal.signal(signal.SIGUSR1, lambda signum, frame: counted.append(signum))
        long_call()
        faulthandler.register(signal.SIGUSR1, file=devnull, all_threads=False, chain=True)
        long_call()
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.05)
        assert counted == [signal.SIGUSR1], counted
        faulthandler.register(signal.SIGINT, file=devnull, all_threads=False, chain=True)
        call_with_ctrl_c("chained", endless)
        faulthandler.unregister(signal.SIGINT)

        # A native handler set for a while, then the one it found put back:
        # Ctrl-C is Python's again.
        long_call()
        faulthandler.register(signal.SIGINT, file=devnull, all_threads=False)
        long_call()
        faulthandler.unregister(signal.SIGINT)
        call_with_ctrl_c("put back", endless)

        # "Press Ctrl-C again to stop": the first Ctrl-C's handler, run inside the
        # call, sets the handler of the second, which stops the same call.
        def first(signum, frame):
            print("press again", flush=True)
            signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGINT, first)
        sender = threading.Thread(target=interrupt_after, args=(0.2,))
        sender.start()
        call_with_ctrl_c("again", endless, delay=0.4)
        sender.join()

        # Python's own interrupt, with no signal sent (IDEs, debuggers, timeout
        # helpers), stops a call like Ctrl-C.
        import _thread
        def interrupt_main_after(delay):
            time.sleep(delay)
            _thread.interrupt_main()
        sender = threading.Thread(target=interrupt_main_after, args=(0.2,))
        t0 = time.perf_counter()
        sender.start()
        try:
            endless()
        except KeyboardInterrupt:
            print("interrupt_main stopped", time.perf_counter() - t0 - 0.2)
        sender.join()
        print("usable")
        """
        )
    )
    lines = out.splitlines()
    assert lines.count("press again") == 1, out
    lines.remove("press again")
    assert_every_call_stopped("\n".join(lines), 4)


def test_a_main_thread_call_asks_the_interpreter_at_most_every_tenth_of_a_second():
    # Each look at pending signals takes the interpreter lock, which a Python
    # thread computing beside the call may hold for its switch interval: looks
    # 0.1 s apart keep that wait to a few per cent. Another thread keeps a
    # signal pending (Python's flag, set every millisecond), so its handler runs
    # at every look and counts them; a run nested in the handler itself is not
    # a look.
    out = run(
        ENDLESS
        + textwrap.dedent(
            """
        import _thread

        class Done(Exception):
            pass
        looks = []
        handling = finished = False
        def look(signum, frame):
            global handling, finished
            if handling or finished:
                return
            handling = True
            looks.append(time.perf_counter())
            handling = False
            if looks[-1] - looks[0] >= 1.0:
                finished = True
                raise Done()
        signal.signal(signal.SIGUSR1, look)
        if sys.version_info >= (3, 10):
            pend = functools.partial(_thread.interrupt_main, signal.SIGUSR1)
        else:  # which has no interrupt_main(signum): a signal to the main thread
            pend = functools.partial(signal.pthread_kill, threading.get_ident(), signal.SIGUSR1)
        def keep_pending():
            time.sleep(0.2)
            while not finished:
                pend()
                time.sleep(0.001)
        thread = threading.Thread(target=keep_pending)
        thread.start()
        try:
            endless()
        except Done:
            pass
        thread.join()
        print(len(looks), looks[-1] - looks[0])
        """
        )
    )
    print(out)
    count, elapsed = out.split()
    assert int(count) <= 2 + float(elapsed) / 0.1, out


def test_calls_on_the_main_thread_stop_when_another_thread_imported_threading_first():
    # Python 3.9-3.12 take the thread that first imports threading for the main
    # one: here a thread that _thread started imports it, and both modules, in
    # an interpreter without site (which may import threading as it starts).
    # The main thread's calls still look for signals, and stop.
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.extend({site.getsitepackages()!r})
        import _thread, os, signal, time
        assert "threading" not in sys.modules
        loaded = _thread.allocate_lock()
        loaded.acquire()
        def load():
            global threading, brantle, hexlume
            import threading, brantle, hexlume
            loaded.release()
        _thread.start_new_thread(load, ())
        loaded.acquire()
        print("main_thread()", "is" if threading.main_thread().ident == _thread.get_ident() else "is not",
              "the main thread")

        b = brantle.Brantle()
        b.set_Param([3])
        for q in range(3):
            b << hexlume.VRY(q, b.Param([q]))
        noise = hexlume.NoiseModel()
        noise.add_noise(hexlume.NoiseKind.DEPHASING, "RY", 0.1)
        r = b([0.1, 0.2, 0.3])
        Z0 = hexlume.Hamiltonian({{"Z0": 1.0}})
        class Alarm(Exception):
            pass
        def ring(signum, frame):
            raise Alarm()
        signal.signal(signal.SIGALRM, ring)
        for name, send in [("alarm", lambda: signal.setitimer(signal.ITIMER_REAL, 0.2)),
                           ("ctrl-c", lambda: _thread.start_new_thread(
                               lambda: (time.sleep(0.2), os.kill(os.getpid(), signal.SIGINT)), ()))]:
            send()
            try:
                r.expval_hamiltonian(Z0, 2**40, noise)  # hours, unless stopped
            except (Alarm, KeyboardInterrupt):
                print(name, "stopped")
        """
    )
    done = run_script(script, timeout=120, flags=["-S"])
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    if sys.version_info < (3, 13):
        assert lines[0] == "main_thread() is not the main thread", "the case needs what it tests"
    assert lines[1:] == ["alarm stopped", "ctrl-c stopped"], done.stdout


def test_a_signal_handler_that_uses_the_ansatz_of_the_call_it_interrupted_is_refused():
    out = run(
        """
        # A progress report on SIGALRM that uses the ansatz whose call is running
        # on this thread: waiting for the ansatz would never end, so each use
        # raises at once, and the report's own exception stops the call.
        b, x = ansatz(12)
        groups = 100000
        params = np.tile(x, groups)
        class Done(Exception):
            pass
        answers = []
        def report(signum, frame):
            if where() != "inside" or answers:
                return
            for use in (b.get_Param_dims, lambda: b.get_gradients(x, H, ADJ), lambda: b(x),
                        lambda: b.Param([0]) + 1.0):
                try:
                    use()
                    answers.append("ran")
                except RuntimeError as error:
                    answers.append(str(error))
            raise Done()
        signal.signal(signal.SIGALRM, report)
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
        try:
            drive(functools.partial(b.get_gradients_and_expectation, observable=H, param_group_total=groups,
                                    diff_method=ADJ), params)
        except Done:
            print("report stopped 0")
        signal.setitimer(signal.ITIMER_REAL, 0)
        for answer in answers:
            print(answer)
        b.get_gradients(x, H, ADJ)
        print("usable")
        """
    )
    print(out)
    lines = out.splitlines()
    assert lines[0] == "report stopped 0" and lines[-1] == "usable", out
    assert len(lines) == 6, out
    for answer in lines[1:-1]:
        assert answer.startswith("The ansatz is busy in this thread"), answer


def test_an_oracle_build_lets_other_threads_run_and_stops_at_its_safe_points():
    out = run(
        """
        # A dense 11-qubit unitary: a build long enough for another thread to
        # be woken while it runs.
        n = 11
        u = np.fft.fft(np.eye(1 << n)) / np.sqrt(1 << n)
        started = threading.Event()
        finished = False

        class Matrix:
            # NumPy asks for the array from inside hexlume.Oracle, as a build starts.
            def __array__(self, dtype=None, copy=None):
                started.set()
                return u

        # An interrupt handled while a build runs, in the frame that called it and
        # not in a function the build calls, was handled at one of the build's
        # safe points: that one stops the build. Any other is noted and passed over.
        handled_inside = []

        def on_sigint(signum, frame):
            handled_inside.append(where() == "inside" and frame.f_code is drive.__code__)
            if handled_inside[-1]:
                raise KeyboardInterrupt

        # Another Python thread sends Ctrl-C once each build has started. Were
        # the interpreter held through the build, it could send it only after
        # the build, and the loop below would never end.
        def interrupter():
            while True:
                started.wait()
                started.clear()
                if finished:
                    return
                os.kill(os.getpid(), signal.SIGINT)

        signal.signal(signal.SIGINT, on_sigint)
        thread = threading.Thread(target=interrupter)
        thread.start()
        build = functools.partial(hexlume.Oracle, list(range(n)))
        while not any(handled_inside):
            try:
                drive(build, Matrix())
            except KeyboardInterrupt:
                pass
        finished = True
        started.set()
        thread.join()
        # The next build takes the matrix as it is.
        assert np.array_equal(hexlume.Oracle(list(range(n)), u).matrix(expanded=False), u)
        print("interrupts", len(handled_inside), "stopped inside", handled_inside.count(True))
        """,
        timeout=120,
    )
    print(out)
    assert out.split()[-1] == "1", out


def test_eight_threads_get_the_serial_numbers_bit_for_bit():
    out = run(
        """
        from concurrent.futures import ThreadPoolExecutor

        def work(seed):
            b, x = ansatz(12, 2)
            x = x + 0.05 * seed
            r = b(x)
            exact = r.expval_hamiltonian(H, 1 + seed % 4)
            # A basis state under dephasing: every shot reads the same bits.
            basis = brantle.Brantle()
            basis.set_Param([2])
            basis << hexlume.X(0) << hexlume.X(2) << hexlume.VRZ(1, basis.Param([0])) << hexlume.H(3) << hexlume.H(3)
            noise = hexlume.NoiseModel()
            noise.add_noise(NoiseKind.DEPHASING, "X", 0.2)
            noisy = basis(np.array([0.3 + seed, 0.0])).expval_hamiltonian(
                hexlume.Hamiltonian({"Z0 Z1": 1.0, "Z2": 0.5, "Z1": 0.25}), 64, noise)
            g = b.get_gradients_and_expectation(x, H, ADJ)
            return exact, noisy, g.gradients(), g.expectation_val()

        serial = [work(seed) for seed in range(8)]
        with ThreadPoolExecutor(8) as pool:
            threaded = list(pool.map(work, range(8)))
        for s, t in zip(serial, threaded):
            assert s == t, (s, t)
            assert s[1] == [-1.0 - 0.5 + 0.25]
        print("same")
        """
    )
    assert out.strip() == "same"


def test_threads_sharing_one_ansatz_and_one_result():
    out = run(
        """
        from concurrent.futures import ThreadPoolExecutor

        b, x = ansatz(10, 2)
        r = b(x)
        copy = b << hexlume.H(0)  # shares the Parameter and the template
        grads = b.get_gradients(x, H, ADJ).gradients()
        values = r.expval_hamiltonian(H)
        expression = b.Param([0]) * 2.0 + 1.0

        def work(i):
            kind = i % 4
            if kind == 0:
                return b.get_gradients(x, H, ADJ).gradients() == grads
            if kind == 1:
                return r.expval_hamiltonian(H) == values and r.expval_at([0]) == values[0]
            if kind == 2:
                copy.get_gradients_and_expectation(x, H, ADJ)
                return True
            expression.calculate_expression_val()
            return str(expression) != ""

        with ThreadPoolExecutor(8) as pool:
            print(all(pool.map(work, range(64))))
        """
    )
    assert out.strip() == "True"
