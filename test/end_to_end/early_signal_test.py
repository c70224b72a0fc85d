"""A stop signal at the very start of the main program ends it as an
interrupted run ("Interrupted by SIGTERM", exit status 143), also while the
shared libraries it uses initialise, which takes most of the start: the program
takes the signals before any initialiser runs. Only while the system's loader
maps the program and its libraries, before that, does a signal end it as it
ends any program."""

import os
import shutil
import subprocess
import time

import pytest
import signal

from run_results import ended_at_last, replayed_frames, signal_set, take_default_signals

# Built by the test: a library loaded first (LD_PRELOAD) whose initialiser sends
# the process the signal EARLY_SIGNAL names, so that it comes while the
# libraries initialise, after the loader and before the program's own code.
SIGNAL_AT_START = r"""
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void signalAtStart(void) {
    const char *number = getenv("EARLY_SIGNAL");
    if (number) kill(getpid(), atoi(number));
}
"""


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal some seconds after the start, on a busy
    # machine, still comes before the run's end.
    return generate("early-signal-20s", "--duration=20")


@pytest.fixture(scope="module")
def signal_at_start(tmp_path_factory):
    compiler = shutil.which("cc")
    if not compiler:
        pytest.skip("a C compiler builds the library that sends the signal")
    folder = tmp_path_factory.mktemp("signal-at-start")
    source = folder / "signal_at_start.c"
    source.write_text(SIGNAL_AT_START)
    library = folder / "libsignal_at_start.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


def preloaded(library, number):
    """The environment of a run that loads the library first, sending `number`
    (none for None). A sanitizer build's runtime wants to come first among the
    loaded libraries, which it need not for this one."""
    environment = dict(os.environ, LD_PRELOAD=library)
    environment.pop("EARLY_SIGNAL", None)
    if number is not None:
        environment["EARLY_SIGNAL"] = str(int(number))
    options = os.environ.get("ASAN_OPTIONS")
    environment["ASAN_OPTIONS"] = "verify_asan_link_order=0" + (f":{options}" if options else "")
    return environment


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["TERM", "INT", "HUP"])
def test_a_stop_signal_while_the_libraries_initialise_ends_the_run_as_interrupted(number, vexolan, recording,
                                                                                  run_folder, signal_at_start,
                                                                                  tmp_path):
    outputs = tmp_path / "outputs.jsonl"
    result = subprocess.run([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                            env=preloaded(signal_at_start, number), stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, preexec_fn=take_default_signals, timeout=600)

    assert result.returncode == 128 + number, result.stderr
    assert f"Interrupted by {number.name}: the rest of the recording was not replayed." in result.stderr
    assert "Vexolan ERROR" not in result.stderr, result.stderr
    assert replayed_frames(result.stderr) == 0
    assert outputs.read_text() == ""


def test_the_same_run_without_the_signal_goes_through(vexolan, recording, run_folder, signal_at_start, tmp_path):
    outputs = tmp_path / "outputs.jsonl"
    result = subprocess.run([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                            env=preloaded(signal_at_start, None), stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, preexec_fn=take_default_signals, timeout=600)

    assert result.returncode == 0, result.stderr
    assert "Interrupted" not in result.stderr, result.stderr
    assert replayed_frames(result.stderr) > 0
    assert outputs.read_text().count("\n") > 0


@pytest.fixture(scope="module")
def start_seconds(vexolan, recording, run_folder, tmp_path_factory):
    """How long the program takes, on this machine and now, from its exec to
    its handlers being in: a busy machine may take a second where an idle one
    takes a tenth."""
    outputs = tmp_path_factory.mktemp("start") / "outputs.jsonl"
    with ended_at_last(subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True,
                                        preexec_fn=take_default_signals)) as process:
        # subprocess.Popen returns once the program has been executed.
        start = time.monotonic()
        while not signal_set(process.pid, "SigCgt") & (1 << (signal.SIGTERM - 1)):
            assert process.poll() is None, "the run ended before its handlers were in"
            time.sleep(0.001)
        seconds = time.monotonic() - start
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=600)
    # A signal once the handlers are in ends the run as interrupted.
    assert process.returncode == 143, errors
    assert "Interrupted by SIGTERM: the rest of the recording was not replayed." in errors, errors
    return seconds


# When the signal comes, as a share of the time the start took: from within
# the loader to well after the handlers went in.
SHARES_OF_THE_START = [0, 0.1, 0.25, 0.5, 0.75, 0.9, 1, 1.25, 1.5, 2]


@pytest.mark.parametrize("share", SHARES_OF_THE_START)
def test_a_stop_signal_at_any_moment_of_the_start_ends_the_run_as_interrupted(share, vexolan, recording, run_folder,
                                                                               start_seconds, tmp_path):
    outputs = tmp_path / "outputs.jsonl"
    with ended_at_last(subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}"], cwd=run_folder,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True,
                                        preexec_fn=take_default_signals)) as process:
        time.sleep(share * start_seconds)
        # Whether the handler was in before the signal was sent: the kernel's
        # own record, read just before.
        handled = bool(signal_set(process.pid, "SigCgt") & (1 << (signal.SIGTERM - 1)))
        process.send_signal(signal.SIGTERM)
        _, errors = process.communicate(timeout=600)

    if process.returncode == -signal.SIGTERM:
        # Only a signal sent before the handlers were in, while the loader
        # mapped the program and its libraries, ends the program so.
        assert not handled
        assert errors == ""
    else:
        assert process.returncode == 143, errors
        assert "Interrupted by SIGTERM: the rest of the recording was not replayed." in errors, errors
        assert "Vexolan ERROR" not in errors, errors
