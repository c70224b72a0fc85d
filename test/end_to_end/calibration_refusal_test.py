"""A calibration.json whose camera values cannot work is refused before the
replay starts: the main program prints one "Vexolan ERROR:" line that names
the file, the camera, the field and the value, ends with exit status 1 and
leaves an earlier output file as it was. A focal length that neither the
calibration nor the frames give ends the run at the first frame, with exit
status 1 and one message. The unchanged recording replays. Through the Python
module the same mistakes raise ValueError with the same message, and the
interpreter goes on to replay the unchanged recording."""

import json
import os
import shutil
import subprocess

import pytest

PREVIOUS_OUTPUT = '{"previous": "run"}\n'
FOCAL_RULE = "; a focal length must be a finite number of at least 1 pixel"
FOCAL_BOUND = "; a focal length must be at most 1e+07 pixels"


@pytest.fixture(scope="module")
def recording(generate):
    return generate("calibration-refusals-stereo-2s", "--duration=2")


def set_value(camera, key, value):
    def edit(calibration):
        calibration["cameras"][camera][key] = value
    return edit


def set_matrix_element(camera, row, column, value):
    def edit(calibration):
        calibration["cameras"][camera]["imuToCamera"][row][column] = value
    return edit


def remove_key(camera, key):
    def edit(calibration):
        del calibration["cameras"][camera][key]
    return edit


# name: (edit of calibration.json, the error line)
REFUSALS = {
    "negative focal length": (set_value(0, "focalLengthX", -5),
                              "calibration.json: camera 0: focalLengthX is -5" + FOCAL_RULE),
    "zero focal length": (set_value(0, "focalLengthX", 0), "calibration.json: camera 0: focalLengthX is 0" + FOCAL_RULE),
    "tiny focal length of the second camera": (
        set_value(1, "focalLengthY", 1e-300), "calibration.json: camera 1: focalLengthY is 1e-300" + FOCAL_RULE),
    # Finite, but beyond any camera: the stereo rectifier's projections overflowed at the first stereo frame.
    "focal length beyond any camera": (set_value(0, "focalLengthY", 1e40),
                                       "calibration.json: camera 0: focalLengthY is 1e+40" + FOCAL_BOUND),
    "focal length of the second camera beyond any camera": (
        set_value(1, "focalLengthX", 1e300), "calibration.json: camera 1: focalLengthX is 1e+300" + FOCAL_BOUND),
    "focal length as text": (set_value(0, "focalLengthX", "400"),
                             "calibration.json: camera 0: focalLengthX must be a number, but is string"),
    "text inside imuToCamera": (set_matrix_element(1, 2, 3, "0.1"),
                                "calibration.json: camera 1: imuToCamera[2][3] must be a number, but is string"),
    "list inside imuToCamera": (set_matrix_element(0, 0, 1, [0]),
                                "calibration.json: camera 0: imuToCamera[0][1] must be a number, but is array"),
}
NO_FOCAL_LENGTH = "No focal lengths found. Please provide values in calibration.json."


def copy_with(recording, folder, edit):
    shutil.copytree(recording, folder)
    path = os.path.join(folder, "calibration.json")
    with open(path, encoding="utf-8") as file:
        calibration = json.load(file)
    edit(calibration)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(calibration, file)
    return folder


def replay(vexolan, folder, outputs, cwd):
    return subprocess.run([vexolan, f"-i={folder}", f"-o={outputs}"], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=600)


def error_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]


@pytest.mark.parametrize("name", list(REFUSALS))
def test_unusable_camera_values_are_refused_before_the_replay(name, vexolan, recording, run_folder, tmp_path):
    edit, message = REFUSALS[name]
    folder = copy_with(recording, str(tmp_path / "recording"), edit)
    outputs = tmp_path / "outputs.jsonl"
    outputs.write_text(PREVIOUS_OUTPUT)
    result = replay(vexolan, folder, str(outputs), run_folder)
    assert error_lines(result) == ["Vexolan ERROR: " + message], result.stderr
    assert result.returncode == 1, result.stderr
    assert outputs.read_text() == PREVIOUS_OUTPUT


def test_a_focal_length_nobody_gives_ends_the_run_at_the_first_frame(vexolan, recording, run_folder, tmp_path):
    folder = copy_with(recording, str(tmp_path / "recording"), remove_key(0, "focalLengthX"))
    result = replay(vexolan, folder, str(tmp_path / "outputs.jsonl"), run_folder)
    assert error_lines(result) == ["Vexolan ERROR: " + NO_FOCAL_LENGTH], result.stderr
    assert result.returncode == 1, result.stderr


def test_the_unchanged_recording_replays(vexolan, recording, run_folder, tmp_path):
    outputs = tmp_path / "outputs.jsonl"
    result = replay(vexolan, recording, str(outputs), run_folder)
    assert result.returncode == 0, result.stderr
    assert not error_lines(result), result.stderr
    assert outputs.read_text().strip(), "no output line"


def python_replay(module, folder):
    """Replays the folder through the Python module as fast as it goes and returns the output times."""
    times = []
    session = module.Replay(folder)
    session.setPlaybackSpeed(-1.0)
    session.setOutputCallback(lambda output: times.append(output.pose.time))
    try:
        session.runReplay()
    finally:
        session.close()
    return times


PYTHON_CASES = dict(REFUSALS, **{"no focal length anywhere": (remove_key(1, "focalLengthY"), NO_FOCAL_LENGTH)})


@pytest.mark.parametrize("name", list(PYTHON_CASES))
def test_unusable_camera_values_raise_in_python_and_the_interpreter_goes_on(name, recording, tmp_path):
    module = pytest.importorskip("vexolan")
    edit, message = PYTHON_CASES[name]
    folder = copy_with(recording, str(tmp_path / "recording"), edit)
    with pytest.raises(ValueError) as raised:
        python_replay(module, folder)
    assert str(raised.value) == message
    assert python_replay(module, recording)
