"""A recording whose picture files are damaged, replayed with its output lines on
standard output (-o=-): standard output carries those lines alone, every one of
them JSON, and each damaged or missing picture is told once on standard error,
naming its file and why it could not be read. The run drops those frames and
goes on."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from run_results import frame_lines, replayed_frames

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "run_recording.py")

EMPTY = "decode() error 48: empty input buffer given to decoder. Maybe caused by non-existing file?"
GARBAGE = "decode() error 28: incorrect PNG signature, it's no PNG or corrupted"

# (picture file, frame number, camera, its damaged content or None for a file
#  removed from the middle of the sequence, the cause told)
DAMAGED = [
    ("frames1/00000040.png", 40, 0, b"", EMPTY),
    ("frames1/00000045.png", 45, 0, None, "there is no such file"),
    ("frames2/00000050.png", 50, 1, b"garbage " * 20, GARBAGE),
]


@pytest.fixture(scope="module")
def intact(generate):
    return generate("damaged-frames-3s", "--duration=3")


def near(times, moment):
    return any(abs(t - moment) < 1e-9 for t in times)


def damaged_copy(intact, tmp_path):
    recording = str(tmp_path / "recording")
    shutil.copytree(intact, recording)
    for name, _, _, content, _ in DAMAGED:
        if content is None:
            os.remove(os.path.join(recording, name))
            continue
        with open(os.path.join(recording, name), "wb") as file:
            file.write(content)
    return recording


@pytest.mark.parametrize("damaged", [False, True], ids=["intact", "damaged"])
def test_standard_output_holds_only_output_lines(damaged, intact, vexolan, run_folder, tmp_path):
    if damaged:
        recording = damaged_copy(intact, tmp_path)
    else:
        recording = str(tmp_path / "recording")
        shutil.copytree(intact, recording)
    result = subprocess.run([vexolan, f"-i={recording}", "-o=-"], cwd=run_folder, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    times = []
    for line in lines:
        try:
            times.append(json.loads(line)["time"])
        except ValueError:
            pytest.fail(f"standard output holds a line that is not JSON: {line!r}")
    # The frames around the damaged ones are processed.
    assert near(times, 1.95) and near(times, 2.55), times
    told = [line for line in result.stderr.splitlines() if "Discarding a bad frame" in line]
    if not damaged:
        assert near(times, 2.0) and near(times, 2.25) and near(times, 2.5), times
        assert told == [], result.stderr
        return
    assert not near(times, 2.0) and not near(times, 2.25) and not near(times, 2.5), times
    expected = [f"Vexolan WARN: Discarding a bad frame {number} of camera {camera}. Could not read "
                f"{os.path.join(recording, name)}: {cause}" for name, number, camera, _, cause in DAMAGED]
    assert told == expected, result.stderr
    for name, *_ in DAMAGED:
        assert result.stderr.count(os.path.join(recording, name)) == 1, result.stderr


def test_the_run_scripts_summary_gives_the_frames_the_program_replayed(intact, vexolan, run_folder, tmp_path):
    """The frames of the damaged pictures are dropped: the summary of the run
    script (the end of scripts/run.sh) says so, as the program does, rather
    than count the frames the recording lists."""
    recording = damaged_copy(intact, tmp_path)
    result = subprocess.run([sys.executable, SCRIPT, f"--vexolan={vexolan}", recording], cwd=run_folder,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    replayed = replayed_frames(result.stderr)
    assert replayed == frame_lines(recording) - len(DAMAGED), result.stderr
    assert result.stdout.startswith(f"Summary: {replayed} frames replayed in "), result.stdout
