"""The first SIGINT or SIGTERM stops the main program's reading of the
recording, and the run ends as at the end of the recording: the map and the
key frames are saved, the outputs written are whole lines, the summary says that
the run was interrupted, and the exit status is that of a process the signal
ended (130 or 143)."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

# Generous: the run only has to reach its first outputs, however busy the machine.
FIRST_OUTPUTS_TIMEOUT_SECONDS = 300
OUTPUTS_BEFORE_THE_SIGNAL = 40


@pytest.fixture(scope="module")
def recording(generate):
    # Long enough that a signal sent after the first outputs always comes midway.
    return generate("interrupted-run-30s", "--duration=30")


def frame_lines(recording):
    with open(os.path.join(recording, "data.jsonl"), encoding="utf-8") as file:
        return sum(1 for line in file if '"frames"' in line)


def line_count(path):
    try:
        with open(path, "rb") as file:
            return file.read().count(b"\n")
    except FileNotFoundError:
        return 0


def take_default_signals():
    """A test runner started in the background may ignore SIGINT, and the
    program keeps what it inherits ignored."""
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def interrupt_midway(vexolan, recording, run_folder, outputs, number, *arguments, whole_group=False):
    """Runs the replay, sends the signal once the outputs have begun (to the
    program's whole process group, as a terminal does, with `whole_group`), and
    returns the finished process with its standard error."""
    process = subprocess.Popen([vexolan, f"-i={recording}", f"-o={outputs}", *arguments], cwd=run_folder,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, preexec_fn=take_default_signals, start_new_session=whole_group)
    try:
        deadline = time.monotonic() + FIRST_OUTPUTS_TIMEOUT_SECONDS
        while line_count(outputs) < OUTPUTS_BEFORE_THE_SIGNAL and process.poll() is None:
            assert time.monotonic() < deadline, "no outputs came"
            time.sleep(0.05)
        assert process.poll() is None, "the run ended before the signal"
        if whole_group:
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
        _, errors = process.communicate(timeout=600)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process, errors


def check_outputs_whole(outputs):
    with open(outputs, encoding="utf-8") as file:
        text = file.read()
    assert text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def replayed_frames(errors):
    found = re.search(r"^Replayed \d+ lines, (\d+) frames in ", errors, re.MULTILINE)
    assert found, errors
    return int(found.group(1))


def test_sigint_during_a_mapping_run_saves_a_map_that_loads(vexolan, recording, run_folder, tmp_path):
    outputs = str(tmp_path / "outputs.jsonl")
    map_path = str(tmp_path / "room.bin")
    key_frames = str(tmp_path / "key_frames.json")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal.SIGINT, "-useSlam=true",
                                       f"-mapSavePath={map_path}", f"-keyFrameOutputPath={key_frames}")

    assert process.returncode == 130, errors
    assert "Vexolan ERROR" not in errors, errors
    assert "Interrupted by SIGINT: the rest of the recording was not replayed." in errors, errors
    assert OUTPUTS_BEFORE_THE_SIGNAL <= len(check_outputs_whole(outputs))
    assert replayed_frames(errors) < frame_lines(recording)
    assert os.path.getsize(key_frames) > 0
    # The saved map loads: a localising replay of a few frames accepts it.
    result = subprocess.run([vexolan, f"-i={recording}", "-useSlam=true", "-fixedMap=true",
                             f"-mapLoadPath={map_path}", "-frames=30"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr, result.stderr


def test_sigterm_ends_the_run_with_status_143_and_whole_outputs(vexolan, recording, run_folder, tmp_path):
    outputs = str(tmp_path / "outputs.jsonl")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal.SIGTERM)

    assert process.returncode == 143, errors
    assert "Interrupted by SIGTERM: the rest of the recording was not replayed." in errors, errors
    assert len(check_outputs_whole(outputs)) >= OUTPUTS_BEFORE_THE_SIGNAL
    assert replayed_frames(errors) < frame_lines(recording)


def test_ctrl_c_of_a_terminal_leaves_the_runs_recording_whole(vexolan, recording, run_folder, tmp_path):
    # A terminal sends Ctrl-C to the whole process group, the video encoders included.
    outputs = str(tmp_path / "outputs.jsonl")
    recorded = str(tmp_path / "recorded")
    process, errors = interrupt_midway(vexolan, recording, run_folder, outputs, signal.SIGINT, f"-r={recorded}",
                                       whole_group=True)

    assert process.returncode == 130, errors
    assert "video encoder" not in errors, errors
    result = subprocess.run([vexolan, f"-i={recorded}"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "Vexolan WARN" not in result.stderr, result.stderr
    assert replayed_frames(result.stderr) == frame_lines(recorded) == replayed_frames(errors)
