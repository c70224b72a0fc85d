"""A stop request while a run starts (while it asks whether ffmpeg or ffprobe is
installed, probes its videos or starts their decoders) ends the run as an
interruption within a few seconds: "Interrupted by ...", exit status 130 (143
for SIGTERM), no claim that a program is not installed, no abort, and no
process of the check or the probe left behind. A terminal's Ctrl-C reaches the
whole process group: the checks run in a group of their own, so it never ends
them midway. A -r run asks for ffmpeg once and starts no encoder after the
request; a Ctrl-C while Python builds a Replay raises KeyboardInterrupt as
soon. Stand-ins for ffmpeg and ffprobe, first on the PATH, make the start-up
slow; the same runs without a signal still record and replay."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from interrupted_run_test import end_group
from run_results import frame_lines, marked_processes, replayed_frames, take_default_signals, wait_for
from settings_refusal_test import colour_copy

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_recording.py")

# Answers slowly (writing a file into STAND_IN_CALLS as it begins) when it is
# the slow program and the call is `-version` or the stand-in is slow on every
# call; then runs the real program.
STAND_IN = """#!/usr/bin/python3
import os, sys, time
name = os.path.basename(sys.argv[0])
if name == os.environ["STAND_IN_SLOW"] and (os.environ["STAND_IN_EVERY_CALL"] == "1" or sys.argv[1:] == ["-version"]):
    open(os.path.join(os.environ["STAND_IN_CALLS"], f"{name}-{os.getpid()}"), "w").close()
    time.sleep(float(os.environ["STAND_IN_SECONDS"]))
os.execv({real!r}[name], [name, *sys.argv[1:]])
"""

# A stand-in that is waited for to its end would hold the test this long.
HANGING_SECONDS = 600
# A probe this slow makes the rest of a video replay's start-up (five probes)
# last far beyond STOP_BOUND_SECONDS.
SLOW_PROBE_SECONDS = 8
# How long the stand-ins answer in the runs without a signal.
SLOW_SECONDS = 0.5
# Generous: the run waits a few seconds for a check or a probe that it then
# kills, however busy the machine.
STOP_BOUND_SECONDS = 20
# How slowly ffmpeg answered `-version` where a -r run took 7.6 s to stop.
SLOW_ANSWER_SECONDS = 5
# A run stopped as it starts waits at most 3 s, for the check under way, and
# starts nothing after the request: a second check would take it past this.
PROMPT_STOP_BOUND_SECONDS = 6

if not (shutil.which("ffmpeg") and shutil.which("ffprobe")):
    pytest.skip("the stand-ins run the real ffmpeg and ffprobe", allow_module_level=True)


@pytest.fixture(scope="module")
def recording(generate):
    return generate("early-stop-6s", "--duration=6")


@pytest.fixture(scope="module")
def video_recording(generate, tmp_path_factory):
    return colour_copy(generate("early-stop-video-3s", "--duration=3"), str(tmp_path_factory.mktemp("video") / "rec"))


def stand_ins(tmp_path, slow, every_call, seconds):
    """The environment of a run whose PATH starts with the stand-ins, and the
    folder where their slow calls are noted. The folder's path also marks every
    process the run starts."""
    folder = tmp_path / "stand-ins"
    calls = tmp_path / "calls"
    folder.mkdir()
    calls.mkdir()
    real = {name: shutil.which(name) for name in ("ffmpeg", "ffprobe")}
    for name in real:
        path = folder / name
        path.write_text(STAND_IN.replace("{real!r}", repr(real)))
        path.chmod(0o755)
    environment = dict(os.environ, PATH=f"{folder}:{os.environ['PATH']}", STAND_IN_SLOW=slow,
                       STAND_IN_EVERY_CALL="1" if every_call else "0", STAND_IN_SECONDS=str(seconds),
                       STAND_IN_CALLS=str(calls))
    return environment, calls


# name: (the recording, the stand-in that is slow, whether on every call, its
# slow calls before the signal, through the run script, the signal, how long
# the slow calls last then, how soon the run must end after the signal)
CASES = {
    "-r asking for ffmpeg": ("recording", "ffmpeg", False, 1, False, signal.SIGINT, HANGING_SECONDS,
                             PROMPT_STOP_BOUND_SECONDS),
    # The check would answer before the request's patience ends it.
    "-r asking an ffmpeg that answers slowly": ("recording", "ffmpeg", False, 1, False, signal.SIGINT,
                                                SLOW_ANSWER_SECONDS, PROMPT_STOP_BOUND_SECONDS),
    "video replay asking for ffprobe": ("video", "ffprobe", False, 1, False, signal.SIGINT, HANGING_SECONDS,
                                        STOP_BOUND_SECONDS),
    "video replay asking for ffmpeg": ("video", "ffmpeg", False, 1, False, signal.SIGINT, HANGING_SECONDS,
                                       STOP_BOUND_SECONDS),
    "run script with -r asking for ffmpeg": ("recording", "ffmpeg", False, 1, True, signal.SIGINT, HANGING_SECONDS,
                                             STOP_BOUND_SECONDS),
    # The signal comes during the first probe, after the -version call.
    "video replay probing a video": ("video", "ffprobe", True, 2, False, signal.SIGTERM, SLOW_PROBE_SECONDS,
                                     STOP_BOUND_SECONDS),
}


def start_run(case, vexolan, recording, video_recording, run_folder, tmp_path, seconds):
    """Starts the case's run in a process group of its own, as a terminal runs a
    command; returns the process, its stand-ins' calls folder and where -r records."""
    source, slow, every_call, _, script, _, _, _ = CASES[case]
    folder = recording if source == "recording" else video_recording
    recorded = str(tmp_path / "recorded")
    arguments = [f"-r={recorded}"] if source == "recording" else []
    outputs = tmp_path / "outputs.jsonl"
    if script:
        command = [sys.executable, SCRIPT, f"--vexolan={vexolan}", f"--output={outputs}", folder, "--", *arguments]
    else:
        command = [vexolan, f"-i={folder}", f"-o={outputs}", *arguments]
    environment, calls = stand_ins(tmp_path, slow, every_call, seconds)
    process = subprocess.Popen(command, cwd=run_folder, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               preexec_fn=take_default_signals, start_new_session=True)
    return process, calls, recorded


def check_recording_replays(vexolan, recorded, run_folder, stopped=False):
    """The recording that -r made replays whole: a video picture for each frames
    line (a recording of a few frames may give no pose). One that a stop cut as
    it began may hold no frame: its videos had not begun."""
    result = subprocess.run([vexolan, f"-i={recorded}"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines()
                if line.startswith("Vexolan WARN") and not line.startswith("Vexolan WARN: No pose came out")]
    assert warnings == [], result.stderr
    assert replayed_frames(result.stderr) == frame_lines(recorded)
    assert stopped or frame_lines(recorded) > 0


@pytest.mark.parametrize("case", CASES)
def test_a_stop_while_the_run_starts_ends_it_as_interrupted(case, vexolan, recording, video_recording, run_folder,
                                                            tmp_path):
    source, _, _, calls_before, script, number, slow_seconds, bound = CASES[case]
    process, calls, recorded = start_run(case, vexolan, recording, video_recording, run_folder, tmp_path,
                                         slow_seconds)
    try:
        wait_for(lambda: len(os.listdir(calls)) >= calls_before, "slow call", process)
        os.killpg(process.pid, number)
        sent = time.monotonic()
        _, errors = process.communicate(timeout=600)
        seconds = time.monotonic() - sent
    finally:
        end_group(process)

    assert process.returncode == 128 + number, errors
    assert seconds < bound, errors
    assert f"Interrupted by {number.name}" in errors, errors
    assert "installed" not in errors, errors
    assert "Vexolan ERROR" not in errors, errors
    assert "SIGABRT" not in errors, errors
    if script:
        assert f"run_recording: interrupted by {number.name} after " in errors, errors
    assert marked_processes(calls) == []
    # Made also by a run stopped before it replayed a line.
    assert (tmp_path / "outputs.jsonl").exists()
    if source == "video":
        # The start-up ended there: no line was replayed.
        assert replayed_frames(errors) == 0
    elif os.path.exists(os.path.join(recorded, "data.jsonl")):
        check_recording_replays(vexolan, recorded, run_folder, stopped=True)


@pytest.mark.parametrize("case", CASES)
def test_the_same_run_without_a_signal_goes_through(case, vexolan, recording, video_recording, run_folder, tmp_path):
    source, _, every_call, calls_before, _, _, _, _ = CASES[case]
    process, calls, recorded = start_run(case, vexolan, recording, video_recording, run_folder, tmp_path,
                                         SLOW_SECONDS)
    try:
        _, errors = process.communicate(timeout=600)
    finally:
        end_group(process)

    assert process.returncode == 0, errors
    assert "Interrupted" not in errors, errors
    if every_call:
        assert len(os.listdir(calls)) >= calls_before
    else:
        # Asked once, however many cameras record or replay.
        assert len(os.listdir(calls)) == 1
    if source == "recording":
        assert frame_lines(recorded) == frame_lines(recording)
        check_recording_replays(vexolan, recorded, run_folder)
    else:
        assert replayed_frames(errors) == frame_lines(video_recording)


# Builds a Python replay of the folder. A KeyboardInterrupt out of the build
# makes the file argv[2] and is noted with the moment it was caught (the
# monotonic clock is the test's too); then, with the search path given, the
# folder is built and replayed again: a Ctrl-C stops the build it came in, not
# the later ones of the process. Prints what it saw as one JSON line.
PYTHON_CHILD = r"""
import json, os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import vexolan
folder, caught_path, later_path = sys.argv[1:]
report = {}
try:
    vexolan.Replay(folder).close()
    report["first"] = "built"
except KeyboardInterrupt:
    report["caught"] = time.monotonic()
    report["first"] = "KeyboardInterrupt"
    open(caught_path, "w").close()
os.environ["PATH"] = later_path
replay = vexolan.Replay(folder)
replay.setPlaybackSpeed(-1.0)
outputs = []
replay.setOutputCallback(lambda output: outputs.append(output.pose.time))
replay.runReplay()
replay.close()
# Its decoders are waited for as it goes, not left to the interpreter's exit.
del replay
report["outputs"] = len(outputs)
print(json.dumps(report))
"""

# name: (the stand-in that is slow, whether a Ctrl-C comes during its -version call)
PYTHON_CASES = {
    "Ctrl-C while asking for ffprobe": ("ffprobe", True),
    "Ctrl-C while asking for ffmpeg": ("ffmpeg", True),
    "no Ctrl-C": ("ffmpeg", False),
}


@pytest.mark.parametrize("case", PYTHON_CASES)
def test_a_ctrl_c_stops_a_python_replay_as_it_is_built(case, video_recording, tmp_path):
    pytest.importorskip("vexolan")
    slow, interrupted = PYTHON_CASES[case]
    environment, calls = stand_ins(tmp_path, slow, False, HANGING_SECONDS if interrupted else SLOW_SECONDS)
    caught = tmp_path / "caught"
    # Python gets a terminal's Ctrl-C in a process group of its own.
    process = subprocess.Popen([sys.executable, "-c", PYTHON_CHILD, video_recording, str(caught), os.environ["PATH"]],
                               env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, preexec_fn=take_default_signals,
                               start_new_session=True)
    try:
        if interrupted:
            wait_for(lambda: len(os.listdir(calls)) >= 1, "slow call", process)
            os.killpg(process.pid, signal.SIGINT)
            sent = time.monotonic()
            # Without a stop the build would wait for the hanging check.
            wait_for(lambda: caught.exists() or time.monotonic() > sent + STOP_BOUND_SECONDS, "KeyboardInterrupt",
                     process)
            assert caught.exists(), "the build went on after the Ctrl-C"
        output, errors = process.communicate(timeout=600)
    finally:
        end_group(process)

    assert process.returncode == 0, errors
    report = json.loads(output.strip().splitlines()[-1])
    if interrupted:
        assert report["first"] == "KeyboardInterrupt", errors
        assert report["caught"] - sent < PROMPT_STOP_BOUND_SECONDS, errors
    else:
        assert report["first"] == "built", errors
    assert "installed" not in errors, errors
    assert "Vexolan ERROR" not in errors, errors
    assert report["outputs"] > 0, errors
    assert marked_processes(calls) == []
