import gc
import signal
import sys
import threading

import pytest

import vexolan_testing


class TestCallbacks:
    def test_native_thread_calls_the_callable(self):
        received = []
        vexolan_testing.callFromThread(lambda value: received.append((value, threading.get_ident())), [1, 2, 3])
        assert [value for value, _ in received] == [1, 2, 3]
        # Called on the native thread, not on the thread that handed the callable over.
        assert all(thread != threading.get_ident() for _, thread in received)

    def test_exception_is_printed_and_calls_go_on(self, capsys, monkeypatch):
        # The interpreter's own hook, which prints; pytest's would turn it into a warning.
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
        received = []

        def callback(value):
            if value == 2:
                raise ValueError("bad output")
            received.append(value)

        vexolan_testing.callFromThread(callback, [1, 2, 3])
        assert received == [1, 3]
        printed = capsys.readouterr().err
        assert "Exception ignored in: 'test callback'" in printed
        assert "Traceback (most recent call last):" in printed
        assert "ValueError: bad output" in printed

    def test_none_is_no_callback(self):
        assert vexolan_testing.callFromThread(None, [1, 2]) is None

    def test_non_callable_is_refused(self):
        with pytest.raises(TypeError):
            vexolan_testing.callFromThread(42, [1])


class TestSignalChecks:
    def test_interrupt_stops_the_loop_and_a_second_run_goes_on(self):
        # A runner started in the background inherits SIGINT ignored, and Python
        # then installs no handler of its own: the test installs it.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            steps = vexolan_testing.SignalSteps(10, 4, signal.SIGINT)
            with pytest.raises(KeyboardInterrupt):
                steps.run()
            assert steps.steps == 4
            steps.run()
            assert steps.steps == 10
        finally:
            signal.signal(signal.SIGINT, previous)

    def test_exception_of_any_handler_reaches_the_caller(self):
        class Stop(Exception):
            pass

        def handler(signum, frame):
            raise Stop()

        previous = signal.signal(signal.SIGUSR1, handler)
        try:
            steps = vexolan_testing.SignalSteps(5, 2, signal.SIGUSR1)
            with pytest.raises(Stop):
                steps.run()
            assert steps.steps == 2
        finally:
            signal.signal(signal.SIGUSR1, previous)

    def test_handler_that_returns_lets_the_loop_finish(self):
        calls = []
        previous = signal.signal(signal.SIGUSR1, lambda signum, frame: calls.append(signum))
        try:
            steps = vexolan_testing.SignalSteps(3, 2, signal.SIGUSR1)
            steps.run()
            assert steps.steps == 3
            assert calls == [signal.SIGUSR1]
        finally:
            signal.signal(signal.SIGUSR1, previous)


class Stop(Exception):
    pass


class TestOneCtrlCEndsARun:
    """A loop whose interrupt ends the run takes the SIGINTs within a second of the first as that one request."""

    @pytest.fixture
    def handled(self):
        """The SIGINTs that reached Python; the first raises Stop, the later ones return."""
        calls = []

        def handler(signum, frame):
            calls.append(signum)
            if len(calls) == 1:
                raise Stop()

        previous = signal.signal(signal.SIGINT, handler)
        try:
            yield calls
        finally:
            signal.signal(signal.SIGINT, previous)

    @pytest.mark.parametrize("ending_seconds, second_signal_seconds, reached_python", [
        # As the ending begins, right after the first: the same request.
        (0.0, 0.0, 1),
        # Once the run has ended, but within a second of the first: still the same request.
        (0.0, 0.1, 1),
        # More than a second after the first, while the run still ends or once it has ended: a second request.
        (2.0, 1.5, 2),
        (0.0, 1.5, 2),
    ])
    def test_second_sigint(self, handled, ending_seconds, second_signal_seconds, reached_python):
        action = vexolan_testing.sigintAction()
        steps = vexolan_testing.SignalSteps(10, 4, signal.SIGINT)
        with pytest.raises(Stop):
            steps.runEndingWithSecondSignal(ending_seconds, second_signal_seconds)
        # Python runs the handler of a signal still pending at its next call, such as this one.
        assert vexolan_testing.sigintAction() == action
        assert handled == [signal.SIGINT] * reached_python
        assert steps.steps == 4

    def test_a_handler_that_replaces_itself_is_kept(self, handled):
        def handler(signum, frame):
            handled.append(signum)
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            raise Stop()

        signal.signal(signal.SIGINT, handler)
        steps = vexolan_testing.SignalSteps(10, 4, signal.SIGINT)
        with pytest.raises(Stop):
            steps.runEndingWithSecondSignal(0.0, 0.0)
        assert handled == [signal.SIGINT]
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
        assert vexolan_testing.sigintAction() == int(signal.SIG_IGN)


def test_shared_native_object_is_destroyed_without_the_gil():
    before = vexolan_testing.probeDestructions()
    probe = vexolan_testing.GilProbe()
    del probe
    gc.collect()
    assert vexolan_testing.probeDestructions() == before + 1
    assert vexolan_testing.gilHeldAtProbeDestruction() is False
