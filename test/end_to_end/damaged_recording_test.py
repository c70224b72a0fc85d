"""Damaged recordings through the main program: each gives a clear message and
an exit status that tells the truth, and none crashes or hangs."""

import json
import os
import shutil

import pytest

import run_recording


@pytest.fixture(scope="module")
def intact(generate):
    return generate("intact-3s", "--duration=3")


def replace_line(recording, predicate, change):
    """Changes the first line of data.jsonl for which predicate holds."""
    path = os.path.join(recording, "data.jsonl")
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    index = next(k for k, line in enumerate(lines) if predicate(line))
    lines[index] = change(lines[index])
    with open(path, "w", encoding="utf-8") as file:
        file.writelines(lines)
    return lines[index]


def truncated_line(recording):
    # A line cut off in the middle, as a recorder that dies mid-write leaves it.
    return replace_line(recording, lambda line: '"frames"' in line and '"number":20,' in line,
                        lambda line: line[:len(line) // 2] + "\n")


def missing_frame_file(recording):
    os.remove(os.path.join(recording, "frames1", "00000050.png"))


def time_going_backwards(recording):
    # A gyroscope sample stamped half a second before its predecessor.
    return replace_line(recording, lambda line: '"gyroscope"' in line and '"time":1.5}' in line,
                        lambda line: line.replace('"time":1.5}', '"time":1.0}'))


def calibration_without_cameras(recording):
    with open(os.path.join(recording, "calibration.json"), "w", encoding="utf-8") as file:
        file.write('{"cameras": []}\n')


def near(times, moment):
    return any(abs(t - moment) < 1e-9 for t in times)


CASES = {
    # damage: (exit status, a line the program prints on standard error, what the output times show)
    truncated_line: (1, "Vexolan ERROR: Malformed JSON line: ", lambda times: all(t < 1.0 for t in times)),
    # The frame set of the missing picture is dropped; the others are processed.
    missing_frame_file: (0, "Vexolan WARN: Discarding a bad frame 50 of camera 0.",
                         lambda times: near(times, 2.45) and not near(times, 2.5) and near(times, 2.55)),
    # The late sample is dropped with a warning; the frames after it are still processed.
    time_going_backwards: (0, "Vexolan WARN: IMU timestamp went backwards at line ",
                           lambda times: near(times, 2.0) and near(times, 2.5)),
    calibration_without_cameras: (1, "Vexolan ERROR: No cameras defined in calibration file.",
                                  lambda times: not times),
}


@pytest.mark.parametrize("damage", CASES, ids=lambda damage: damage.__name__)
def test_damaged_recording_is_refused_or_reported(damage, intact, vexolan, run_folder, tmp_path):
    recording = str(tmp_path / "recording")
    shutil.copytree(intact, recording)
    damage(recording)
    status, message, outputs_show = CASES[damage]
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, cwd=run_folder, timeout=120)
    assert result.status >= 0, f"ended by {run_recording.describe_status(result.status)}:\n{result.stderr}"
    assert result.status == status, result.stderr
    assert message in result.stderr
    times = []
    if os.path.exists(outputs):
        with open(outputs, encoding="utf-8") as file:
            times = [json.loads(line)["time"] for line in file if line.strip()]
    assert outputs_show(times), times
