"""Tests of tools/run_recording.py over stand-in main programs: a faithful one
that answers every frame with its ground-truth pose, broken ones, and ones that
are asked to stop while the script runs them."""

import json
import os
import resource
import signal
import stat
import subprocess
import sys
import time

import pytest

import run_recording as rr
from run_results import line_count, signal_set

FRAMES = 30


def write_recording(folder, ground_truth=True):
    """A 3-second recording: IMU and ground truth (when asked) at 100 Hz, a frame at 10 Hz."""
    folder.mkdir()
    lines = ['{"version":"1.0.0"}']
    for k in range(300):
        t = k / 100
        lines.append(json.dumps({"sensor": {"type": "gyroscope", "values": [0, 0, 0]}, "time": t},
                                sort_keys=True, separators=(",", ":")))
        position = {"x": 0.5 * t, "y": 0.1 * t * t, "z": 0.2 * (t % 1)}
        orientation = {"w": 1.0, "x": 0.0, "y": 0.0, "z": 0.0}
        if ground_truth:
            lines.append(json.dumps({"groundTruth": {"orientation": orientation, "position": position}, "time": t},
                                    sort_keys=True, separators=(",", ":")))
        if k % 10 == 0:
            lines.append(json.dumps({"frames": [{"cameraInd": 0}], "number": k // 10, "time": t},
                                    sort_keys=True, separators=(",", ":")))
    (folder / "data.jsonl").write_text("\n".join(lines) + "\n")
    return str(folder)


# The stand-in reads the recording named by -i and writes, for every frame line,
# the ground-truth pose of that time (the origin without one) to the file named by
# -o; BEHAVIOUR changes that. Those that wait for a request to stop log every
# stop signal they get, a name a line, to the -o file's name plus ".requests":
# "stop" ends as the main program does (its "Interrupted" line, 128 + the
# signal), "stop-fail" fails to save its files, "second" ends by the second
# signal it gets, and "deaf" never ends, on the ending signals either. "drop"
# drops the frames numbered 5, 15 and 25, as the main program drops a frame
# whose picture is missing, and says it replayed the rest. "ending"
# waits to be ended at once as the main program is, by an ending signal (its
# "Ended at once" line, then the signal's default action). It saves what
# -mapSavePath, -keyFrameOutputPath and -meshOutputPath name as the main program
# does, opening the name anew, once the outputs are written.
STAND_IN = r'''#!/usr/bin/python3
import json, os, signal, sys, time
arguments = dict(a.lstrip("-").split("=", 1) for a in sys.argv[1:])
behaviour = "BEHAVIOUR"
truth, outputs = {}, []
for line in open(os.path.join(arguments["i"], "data.jsonl")):
    record = json.loads(line)
    if "groundTruth" in record:
        truth[record["time"]] = record["groundTruth"]
    elif "frames" in record:
        if behaviour == "drop" and record["number"] % 10 == 5:
            continue
        origin = {"position": {"x": 0, "y": 0, "z": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}
        outputs.append(dict(truth.get(record["time"], origin), time=record["time"], status="TRACKING"))
requests = []
def on_request(number, frame):
    requests.append(signal.Signals(number))
    with open(arguments["o"] + ".requests", "a") as log:
        log.write(requests[-1].name + "\n")
    if behaviour == "second" and len(requests) == 2:
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
ended = []
def on_ending(number, frame):
    # One line however many copies of the signal come, as the main program says it once.
    if ended:
        return
    ended.append(number)
    sys.stderr.write(f"Ended at once by {signal.Signals(number).name}: the run was not finished, and the partial "
                     "files of its saves were removed.\n")
    sys.stderr.flush()
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)
if behaviour in ("stop", "stop-fail", "second", "deaf"):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_request)
if behaviour in ("ending", "deaf"):
    for number in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU):
        # An ignored one stays ignored, as the main program keeps it.
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, on_ending if behaviour == "ending" else on_request)
with open(arguments["o"], "w") as file:
    for n, output in enumerate(outputs):
        if behaviour != "faithful" and n == 10:
            file.flush()
            if behaviour == "fail":
                sys.stderr.write("Vexolan ERROR: Malformed JSON line: {\n")
                sys.exit(1)
            if behaviour == "crash":
                os.kill(os.getpid(), signal.SIGSEGV)
            if behaviour == "hang":
                time.sleep(60)
            if behaviour in ("stop", "stop-fail", "second", "deaf", "ending"):
                while not requests or behaviour in ("second", "deaf", "ending"):
                    time.sleep(0.01)
                if behaviour == "stop-fail":
                    sys.stderr.write("Vexolan ERROR: The run could not write m.bin.\n")
                else:
                    sys.stderr.write(f"Interrupted by {requests[0].name}: the rest of the recording was not "
                                     "replayed.\n")
                sys.stderr.flush()
                # Without the interpreter's shutdown, which drops the handlers: a
                # copy of the request that comes meanwhile is the same request.
                os._exit(1 if behaviour == "stop-fail" else 128 + requests[0])
        file.write(json.dumps(output) + "\n")
for key in ("mapSavePath", "keyFrameOutputPath", "meshOutputPath"):
    if key in arguments:
        with open(arguments[key], "w") as save:
            save.write(f"the {key} of the run\n")
# The main program's closing line, with the frames it replayed.
sys.stderr.write(f"Replayed 900 lines, {len(outputs)} frames in 0.10 s (29.90x real time), {len(outputs)} poses.\n")
'''


def stand_in(folder, behaviour):
    path = folder / f"vexolan-{behaviour}"
    path.write_text(STAND_IN.replace("BEHAVIOUR", behaviour))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_faithful_run_is_summarised_with_zero_error(tmp_path, capsys):
    recording = write_recording(tmp_path / "recording")
    info = rr.recording_info(recording)
    assert len(info.frame_times) == FRAMES
    assert info.duration == pytest.approx(2.99)

    outputs = str(tmp_path / "outputs.jsonl")
    status = rr.main(["--vexolan", stand_in(tmp_path, "faithful"), "--output", outputs, recording,
                      "--", "-useStereo=false"])
    assert status == 0
    summary = capsys.readouterr().out.strip().splitlines()[-1]
    assert summary.startswith(f"Summary: {FRAMES} frames replayed in ")
    assert f"real time), {FRAMES} poses from 0.00 s; " in summary
    assert "ATE 0.0000 m" in summary
    assert "RPE 1 m: 0.0000 m, 0.000 deg" in summary
    assert "RPE 10 m: none" in summary
    with open(outputs) as file:
        assert len(file.readlines()) == FRAMES


def test_the_summary_gives_the_frames_the_program_says_it_replayed(tmp_path, capsys):
    recording = write_recording(tmp_path / "recording")
    status = rr.main(["--vexolan", stand_in(tmp_path, "drop"), recording])
    assert status == 0
    summary = capsys.readouterr().out.strip().splitlines()[-1]
    # Not the 30 frame lines of the recording.
    assert summary.startswith(f"Summary: {FRAMES - 3} frames replayed in "), summary
    assert f"real time), {FRAMES - 3} poses from 0.00 s; " in summary


@pytest.mark.parametrize("stderr, frames", [
    ("Replayed 1241 lines, 79 frames in 0.36 s (5.61x real time), 7 poses.\n", 79),
    # The program's closing line comes last, after its warnings.
    ("Vexolan WARN: Discarding a bad frame 29 of camera 0.\nReplayed 10 lines, 0 frames in 0.01 s, 0 poses.\n", 0),
    ("Vexolan WARN: Replayed 5 lines, 5 frames in a warning\n", None),
    ("", None),
])
def test_the_frames_replayed_are_read_from_the_programs_closing_line(stderr, frames):
    assert rr.replayed_frames(stderr) == frames


def test_without_the_programs_count_the_summary_gives_no_count_of_frames(tmp_path):
    recording = write_recording(tmp_path / "recording")
    info = rr.recording_info(recording)
    result = rr.RunResult(0, 1.0, FRAMES, 0.0, "")
    assert rr.summary_line(info, result, None) == (
        f"Summary: replayed in 1.00 s (2.99x real time), {FRAMES} poses from 0.00 s; "
        "no ground truth to evaluate against")


def test_a_recording_without_ground_truth_is_summarised_without_errors(tmp_path, capsys):
    recording = write_recording(tmp_path / "recording", ground_truth=False)
    assert not rr.recording_info(recording).ground_truth
    status = rr.main(["--vexolan", stand_in(tmp_path, "faithful"), recording])
    assert status == 0
    summary = capsys.readouterr().out.strip().splitlines()[-1]
    assert summary.startswith(f"Summary: {FRAMES} frames replayed in ")
    assert summary.endswith(f"real time), {FRAMES} poses from 0.00 s; no ground truth to evaluate against")


@pytest.mark.parametrize("behaviour, ending", [
    ("fail", "exit status 1"),
    ("crash", "signal SIGSEGV"),
])
def test_failed_runs_are_reported_as_failures(tmp_path, capsys, behaviour, ending):
    recording = write_recording(tmp_path / "recording")
    program = stand_in(tmp_path, behaviour)
    result = rr.replay(program, recording, str(tmp_path / "outputs.jsonl"))
    assert result.output_count == 10
    assert rr.describe_status(result.status) == ending

    status = rr.main(["--vexolan", program, recording])
    captured = capsys.readouterr()
    assert status == 1
    assert "Summary" not in captured.out
    assert f"failed ({ending}) after 10 outputs" in captured.err
    if behaviour == "fail":
        # The program's own message reaches the user.
        assert "Vexolan ERROR: Malformed JSON line: {" in captured.err


def test_a_data_jsonl_fifo_is_refused_without_waiting_for_a_writer(tmp_path, capsys):
    recording = tmp_path / "recording"
    recording.mkdir()
    os.mkfifo(recording / "data.jsonl")
    program = stand_in(tmp_path, "faithful")
    assert rr.main(["--vexolan", program, str(recording)]) == 1
    assert capsys.readouterr().err == (f"run_recording: cannot read {recording}/data.jsonl: it is a FIFO, and only a "
                                       "file can be read here\n")


def test_a_hanging_program_is_killed_at_the_timeout(tmp_path):
    recording = write_recording(tmp_path / "recording")
    with pytest.raises(rr.RunError, match="did not end within 2 s"):
        rr.replay(stand_in(tmp_path, "hang"), recording, str(tmp_path / "outputs.jsonl"), timeout=2)


class FailingStream:
    """A closed terminal: every write fails."""

    def isatty(self):
        return False

    def write(self, text):
        raise OSError(5, "Input/output error")

    def flush(self):
        pass


def test_a_closed_progress_stream_does_not_end_the_run(tmp_path):
    recording = write_recording(tmp_path / "recording")
    result = rr.replay(stand_in(tmp_path, "fail"), recording, str(tmp_path / "outputs.jsonl"),
                       progress_stream=FailingStream())
    assert result.status == 1
    assert result.output_count == 10
    assert "Malformed JSON line" in result.stderr


SCRIPT = os.path.join(os.path.dirname(os.path.abspath(rr.__file__)), "run_recording.py")
# Generous: only a hang guard, whatever the machine's load.
HANG_GUARD_SECONDS = 120


ENDING_SIGNALS = (signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU)


def take_default_signals():
    """A runner started in the background may hand SIGINT over ignored, and the
    script, as the program, keeps an ignored signal ignored. A stand-in that
    SIGQUIT or SIGXCPU ends leaves no core file."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, *ENDING_SIGNALS):
        signal.signal(number, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def group_runs(group):
    """Whether a process of the group is left."""
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(condition, what, process):
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while not condition():
        assert process.poll() is None, f"the script ended before {what}: {process.communicate()}"
        assert time.monotonic() < deadline, f"no {what} came"
        time.sleep(0.01)


class ScriptRun:
    """The script run on a stand-in in a process group of its own, as a
    terminal runs a command, stopped once the stand-in waits for a request.
    Signals in `ignored` are ignored from the start."""

    def __init__(self, tmp_path, behaviour, ignored=()):
        self.outputs = str(tmp_path / "outputs.jsonl")
        self.requests = self.outputs + ".requests"
        recording = write_recording(tmp_path / "recording")

        def start():
            take_default_signals()
            for number in ignored:
                signal.signal(number, signal.SIG_IGN)

        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, f"--vexolan={stand_in(tmp_path, behaviour)}", f"--output={self.outputs}",
             recording], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=start, start_new_session=True)
        wait_for(lambda: line_count(self.outputs) >= 10, "outputs", self.process)

    def signal_group(self, number):
        os.killpg(self.process.pid, number)

    def signal_script(self, number):
        self.process.send_signal(number)

    def signal(self, number, to_group):
        """To the script's process group, as a terminal sends it, or to the script alone."""
        if to_group:
            self.signal_group(number)
        else:
            self.signal_script(number)

    def wait_for_requests(self, count):
        """Waits until the stand-in has logged `count` requests."""
        wait_for(lambda: line_count(self.requests) >= count, f"{count} requests at the stand-in", self.process)

    def logged_requests(self):
        with open(self.requests) as file:
            return file.read().split()

    def end(self):
        try:
            out, err = self.process.communicate(timeout=HANG_GUARD_SECONDS)
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
            # The stand-in shares the script's group: whether it outlived the script.
            self.left_running = group_runs(self.process.pid)
            if self.left_running:
                os.killpg(self.process.pid, signal.SIGKILL)
        return self.process.returncode, out, err


@pytest.mark.parametrize("number, to_group", [
    # A terminal's Ctrl-C reaches the script and the program together.
    (signal.SIGINT, True),
    # kill or a wrapping script may reach only the script.
    (signal.SIGINT, False),
    (signal.SIGTERM, True),
    (signal.SIGTERM, False),
    # A closed terminal.
    (signal.SIGHUP, True),
    (signal.SIGHUP, False),
], ids=["INT-group", "INT-script", "TERM-group", "TERM-script", "HUP-group", "HUP-script"])
def test_a_stop_request_is_passed_on_and_the_program_ends_whole(tmp_path, number, to_group):
    run = ScriptRun(tmp_path, "stop")
    run.signal(number, to_group)
    status, out, err = run.end()

    assert status == 128 + number, err
    # What the program printed, its own reason included, reaches the user.
    assert f"Interrupted by {number.name}: the rest of the recording was not replayed." in err
    assert f"run_recording: interrupted by {number.name} after 10 outputs; vexolan-stop ended with exit status " \
           f"{128 + number}" in err
    assert "Summary" not in out
    logged = run.logged_requests()
    # Signalled directly, the program also has the one the script passed on.
    assert logged == [number.name] * (len(logged) if to_group else 1)


def test_a_program_that_fails_after_a_stop_request_is_a_failure(tmp_path):
    run = ScriptRun(tmp_path, "stop-fail")
    run.signal_group(signal.SIGINT)
    status, out, err = run.end()

    assert status == 1, err
    assert "Vexolan ERROR: The run could not write m.bin." in err
    assert "run_recording: vexolan-stop-fail failed (exit status 1) after 10 outputs" in err
    assert "Summary" not in out


@pytest.mark.parametrize("behaviour, ending", [
    # The program's own rule ends it at once on a second request.
    ("second", "signal SIGINT"),
    # Only a program that does not end even then is killed.
    ("deaf", "signal SIGKILL"),
])
def test_only_a_second_request_a_while_after_the_first_ends_the_program(tmp_path, behaviour, ending):
    run = ScriptRun(tmp_path, behaviour)
    run.signal_script(signal.SIGINT)
    run.wait_for_requests(1)
    # What the rule is about: a request more than a second after the first.
    time.sleep(2)
    assert run.process.poll() is None, run.end()
    run.signal_script(signal.SIGINT)
    status, out, err = run.end()

    assert status == 130, err
    assert run.logged_requests() == ["SIGINT", "SIGINT"]
    assert f"run_recording: interrupted by SIGINT after 10 outputs; vexolan-{behaviour} ended with {ending}" in err
    assert "Summary" not in out


@pytest.mark.parametrize("behaviour, number, to_group, ending", [
    # A terminal's Ctrl-\ reaches the script and the program together.
    ("ending", signal.SIGQUIT, True, "signal SIGQUIT"),
    # kill, or a timer or limit of the script's own, reaches only the script.
    ("ending", signal.SIGQUIT, False, "signal SIGQUIT"),
    ("ending", signal.SIGUSR1, False, "signal SIGUSR1"),
    ("ending", signal.SIGUSR2, False, "signal SIGUSR2"),
    ("ending", signal.SIGALRM, False, "signal SIGALRM"),
    ("ending", signal.SIGXCPU, False, "signal SIGXCPU"),
    # Only a program that does not end even then is killed.
    ("deaf", signal.SIGUSR1, False, "signal SIGKILL"),
], ids=["QUIT-group", "QUIT-script", "USR1-script", "USR2-script", "ALRM-script", "XCPU-script", "USR1-deaf"])
def test_an_ending_signal_is_passed_on_and_the_program_ends_at_once(tmp_path, behaviour, number, to_group, ending):
    run = ScriptRun(tmp_path, behaviour)
    run.signal(number, to_group)
    status, out, err = run.end()

    assert status == 128 + number, err
    assert not run.left_running
    # Each end is said once: the program's line (what it prints reaches the
    # user), then the script's.
    assert err.count("run_recording:") == 1, err
    assert f"run_recording: interrupted by {number.name} after 10 outputs; vexolan-{behaviour} ended with {ending}" \
           in err
    assert "Summary" not in out
    if behaviour == "ending":
        assert err.count("Ended at once") == 1, err
        assert (f"Ended at once by {number.name}: the run was not finished, and the partial files of its saves were "
                "removed.") in err
    else:
        assert run.logged_requests() == [number.name]


def test_an_ending_signal_ignored_at_the_start_stays_ignored(tmp_path):
    # As a launcher that ignores SIGUSR1 starts the script.
    run = ScriptRun(tmp_path, "ending", ignored=[signal.SIGUSR1])
    assert signal_set(run.process.pid, "SigIgn") & (1 << (signal.SIGUSR1 - 1))
    run.signal_script(signal.SIGQUIT)
    status, _, err = run.end()
    assert status == 128 + signal.SIGQUIT, err


# A stand-in for numpy, found first on the PYTHONPATH, so that a signal comes
# while the script loads its modules: on import it sends LOADING_SIGNAL to its
# process group, as a terminal's Ctrl-C does, and unless that ends the process
# there, hands its place to the real numpy.
SIGNALLING_NUMPY = """import os, sys
os.killpg(os.getpgrp(), int(os.environ["LOADING_SIGNAL"]))
sys.path.remove(os.environ["SIGNALLING_NUMPY_FOLDER"])
del sys.modules["numpy"]
import numpy
"""


def run_script_signalled_while_loading(tmp_path, number, ignored=()):
    """The script, in a process group of its own, on the faithful stand-in,
    given `number` while it loads numpy; the signals in `ignored` are ignored
    from its start."""
    recording = write_recording(tmp_path / "recording")
    folder = tmp_path / "signalling"
    (folder / "numpy").mkdir(parents=True)
    (folder / "numpy" / "__init__.py").write_text(SIGNALLING_NUMPY)
    search_path = os.pathsep.join([str(folder)] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    environment = dict(os.environ, PYTHONPATH=search_path, SIGNALLING_NUMPY_FOLDER=str(folder),
                       LOADING_SIGNAL=str(int(number)))

    def start():
        take_default_signals()
        for ignore in ignored:
            signal.signal(ignore, signal.SIG_IGN)

    process = subprocess.Popen([sys.executable, SCRIPT, f"--vexolan={stand_in(tmp_path, 'faithful')}", recording],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment, preexec_fn=start, start_new_session=True)
    try:
        out, err = process.communicate(timeout=HANG_GUARD_SECONDS)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode, out, err


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
def test_a_stop_signal_while_the_script_loads_its_modules_ends_it_with_one_line(tmp_path, number):
    status, out, err = run_script_signalled_while_loading(tmp_path, number)

    # As a stop request during a run ends the script: 130, 143, 129, and one line.
    assert status == 128 + number, err
    assert err == f"run_recording: interrupted by {number.name} while loading its modules\n"
    assert out == ""


def test_a_stop_signal_ignored_at_the_start_stays_ignored_while_the_script_loads(tmp_path):
    status, out, err = run_script_signalled_while_loading(tmp_path, signal.SIGINT, ignored=[signal.SIGINT])

    assert status == 0, err
    assert out.startswith(f"Summary: {FRAMES} frames replayed in "), out + err


def test_a_ctrl_c_outside_a_run_is_told_in_one_line(tmp_path, capsys, monkeypatch):
    recording = write_recording(tmp_path / "recording")

    def interrupted(path):
        raise KeyboardInterrupt

    monkeypatch.setattr(rr, "recording_info", interrupted)
    assert rr.main(["--vexolan", stand_in(tmp_path, "faithful"), recording]) == 130
    captured = capsys.readouterr()
    assert captured.err == "run_recording: interrupted by SIGINT\n"
    assert captured.out == ""


# name: (the script's options, the engine arguments, where the save goes: "out" (the file given as the script's
# standard output), "file" (the file of descriptor {fd}), or the line the script refuses it with), with {fd} (a
# file's descriptor given to the script), {closed} (a descriptor it was not given) and {tmp} (the test's folder,
# where to-fd-1 is a link to /dev/fd/1) filled in.
DESCRIPTOR_SAVES = {
    "map to /dev/stdout": ([], ["-mapSavePath=/dev/stdout"], "out"),
    "key frames to /dev/fd/1": ([], ["-keyFrameOutputPath=/dev/fd/1"], "out"),
    "mesh to /proc/self/fd/1": ([], ["--meshOutputPath=/proc/self/fd/1"], "out"),
    "map to /dev/fd/N": ([], ["-mapSavePath=/dev/fd/{fd}"], "file"),
    "key frames to /proc/self/fd/N": ([], ["-keyFrameOutputPath=/proc/self/fd/{fd}"], "file"),
    "map to a descriptor not given": (
        [], ["-mapSavePath=/dev/fd/{closed}"],
        "mapSavePath: cannot write /dev/fd/{closed}: it is not open for writing"),
    "map to /dev/stderr": (
        [], ["-mapSavePath=/dev/stderr"],
        "mapSavePath: cannot write /dev/stderr: the script keeps the program's standard error to show its messages "
        "after the run"),
    "mesh to /dev/fd/2": (
        [], ["-meshOutputPath=/dev/fd/2"],
        "meshOutputPath: cannot write /dev/fd/2: the script keeps the program's standard error to show its messages "
        "after the run"),
    "key frames to /dev/fd/0": (
        [], ["-keyFrameOutputPath=/dev/fd/0"],
        "keyFrameOutputPath: cannot write /dev/fd/0: the program's standard input is /dev/null under the script"),
    "map to /dev/stdin": (
        [], ["-mapSavePath=/dev/stdin"],
        "mapSavePath: cannot write /dev/stdin: the program's standard input is /dev/null under the script"),
    "map to //dev/stdin": (
        [], ["-mapSavePath=//dev/stdin"],
        "mapSavePath: cannot write //dev/stdin: the program's standard input is /dev/null under the script"),
    # Other spellings of the names above, which the system follows to the same descriptor.
    "map to //dev/fd/1": ([], ["-mapSavePath=//dev/fd/1"], "out"),
    "key frames to /dev/./stdout": ([], ["-keyFrameOutputPath=/dev/./stdout"], "out"),
    "map to a link to /dev/fd/1": ([], ["-mapSavePath={tmp}/to-fd-1"], "out"),
    "map to /dev/fd//N": ([], ["-mapSavePath=/dev/fd//{fd}"], "file"),
    "key frames to /proc/thread-self/fd/N": ([], ["-keyFrameOutputPath=/proc/thread-self/fd/{fd}"], "file"),
    "mesh to /proc/self/fd/./N": ([], ["-meshOutputPath=/proc/self/fd/./{fd}"], "file"),
    "map to //dev/fd/N not given": (
        [], ["-mapSavePath=//dev/fd/{closed}"],
        "mapSavePath: cannot write //dev/fd/{closed}: it is not open for writing"),
    "key frames to /dev/./stderr": (
        [], ["-keyFrameOutputPath=/dev/./stderr"],
        "keyFrameOutputPath: cannot write /dev/./stderr: the script keeps the program's standard error to show its "
        "messages after the run"),
    "-o=//dev/fd/N": (
        [], ["-o=//dev/fd/{fd}"],
        "-o: cannot write //dev/fd/{fd}: the script gives the program -o itself and reads the pose outputs back to "
        "follow and evaluate the run; --output keeps them in a file"),
    # Not /dev/stdout: a script that took it for a file would remove the link in /dev before the run.
    "--output=/proc/self/fd/N": (
        ["--output=/proc/self/fd/{fd}"], [],
        "--output: cannot write /proc/self/fd/{fd}: the script reads the pose outputs back to follow and evaluate the "
        "run, so they need a file"),
    "-o=/dev/fd/N": (
        [], ["-o=/dev/fd/{fd}"],
        "-o: cannot write /dev/fd/{fd}: the script gives the program -o itself and reads the pose outputs back to "
        "follow and evaluate the run; --output keeps them in a file"),
}


@pytest.mark.parametrize("name", list(DESCRIPTOR_SAVES))
def test_a_save_named_by_a_descriptor_goes_where_it_would_without_the_script_or_is_refused(tmp_path, name):
    options, engine_arguments, where = DESCRIPTOR_SAVES[name]
    recording = write_recording(tmp_path / "recording")
    program = stand_in(tmp_path, "faithful")
    out_path, file_path = tmp_path / "out", tmp_path / "file"
    (tmp_path / "to-fd-1").symlink_to("/dev/fd/1")
    with open(out_path, "wb") as out, open(file_path, "wb") as file:
        places = {"fd": file.fileno(), "closed": file.fileno() + 1, "tmp": tmp_path}
        result = subprocess.run(
            [sys.executable, SCRIPT, f"--vexolan={program}", *[option.format(**places) for option in options],
             recording, "--", *[argument.format(**places) for argument in engine_arguments]],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE, text=True, pass_fds=(file.fileno(),),
            timeout=HANG_GUARD_SECONDS)
    out_text, file_text = out_path.read_text(), file_path.read_text()
    if where not in ("out", "file"):
        # Refused before the run: no progress, and nothing written anywhere.
        assert (result.returncode, result.stderr) == (1, f"run_recording: {where.format(**places)}\n")
        assert out_text == file_text == ""
        return
    assert result.returncode == 0, result.stderr
    key = engine_arguments[0].lstrip("-").split("=")[0]
    saved, other = (out_text, file_text) if where == "out" else (file_text, out_text)
    # The save is all its stream holds: the summary goes to the other one.
    assert saved == f"the {key} of the run\n"
    summary = result.stderr if where == "out" else other
    assert f"Summary: {FRAMES} frames replayed in " in summary
    assert other == ("" if where == "out" else summary)
