"""The minimal recording of docs/recording-format.md replays as written, and
the replay does with a frame's cameraParameters what the page says."""

import json
import os
import re
import subprocess

import pytest

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "recording-format.md")


def minimal_recording_files():
    """{file name: text} of the blocks under "A minimal recording", each after a line "`name`:"."""
    with open(DOC, encoding="utf-8") as file:
        text = file.read()
    section = text[text.index("## A minimal recording"):]
    files = {name: body for name, body in re.findall(r"^`([^`]+)`:\n\n```[a-z]*\n(.*?)```", section,
                                                      re.MULTILINE | re.DOTALL)}
    assert set(files) == {"data.jsonl", "calibration.json", "vio_config.yaml"}, files.keys()
    return files


def test_the_minimal_recording_replays_as_written(vexolan, run_folder, tmp_path):
    folder = tmp_path / "minimal"
    folder.mkdir()
    files = minimal_recording_files()
    for name, body in files.items():
        (folder / name).write_text(body)
    outputs = tmp_path / "outputs.jsonl"
    result = subprocess.run([vexolan, f"-i={folder}", f"-o={outputs}"], cwd=run_folder, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = len(files["data.jsonl"].splitlines())
    assert f"Replayed {lines} lines, 2 frames in " in result.stderr, result.stderr
    # What the documentation says such a short recording gives.
    assert "Vexolan WARN: No pose came out: none of its 2 frames gave one" in result.stderr, result.stderr
    assert "ERROR" not in result.stderr


def with_camera_parameters(files, focal_length_x, calibration_focal_lengths):
    """The minimal recording's files with cameraParameters in every frame, and
    the calibration with or without its focal lengths."""
    lines = []
    for line in files["data.jsonl"].splitlines():
        record = json.loads(line)
        for frame in record.get("frames", []):
            frame["cameraParameters"] = {"focalLengthX": focal_length_x, "focalLengthY": 500,
                                         "principalPointX": 320, "principalPointY": 240}
        lines.append(json.dumps(record))
    calibration = json.loads(files["calibration.json"])
    if not calibration_focal_lengths:
        for key in ("focalLengthX", "focalLengthY"):
            del calibration["cameras"][0][key]
    return dict(files, **{"data.jsonl": "\n".join(lines) + "\n", "calibration.json": json.dumps(calibration)})


# What the page says the replay does with a frame's cameraParameters: name:
# (focalLengthX of every frame, whether the calibration gives focal lengths, the error line)
CAMERA_PARAMETERS = {
    # Not used: they do not stand in for the calibration's focal lengths.
    "in place of the calibration's": (500, False, "Vexolan ERROR: No focal lengths found. Please provide values in "
                                                  "calibration.json."),
    # Read: a value that is no number stops the replay, quoting the line.
    "no number": ("500", True, "Vexolan ERROR: Unexpected content ([json.exception.type_error.302] type must be "
                               "number, but is string) in line 6 of data.jsonl: "),
}


@pytest.mark.parametrize("name", CAMERA_PARAMETERS)
def test_camera_parameters_of_frames_are_read_but_not_used(name, vexolan, run_folder, tmp_path):
    focal_length_x, calibrated, error = CAMERA_PARAMETERS[name]
    folder = tmp_path / "recording"
    folder.mkdir()
    for file, body in with_camera_parameters(minimal_recording_files(), focal_length_x, calibrated).items():
        (folder / file).write_text(body)
    result = subprocess.run([vexolan, f"-i={folder}", f"-o={tmp_path / 'outputs.jsonl'}"], cwd=run_folder,
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert len(errors) == 1 and errors[0].startswith(error), result.stderr
