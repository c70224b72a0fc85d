"""Camera values of calibration.json that cannot work raise a Python exception
that names the file, the camera and the field, and the interpreter goes on; a
focal length that neither the calibration nor the frames give raises from
runReplay at the first frame."""

import json
import os
import shutil

import pytest

import vexolan

FOCAL_RULE = "; a focal length must be a finite number of at least 1 pixel"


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


CASES = {
    # name: (edit of calibration.json, the exception's message)
    "negative focal length": (set_value(0, "focalLengthX", -5),
                              "calibration.json: camera 0: focalLengthX is -5" + FOCAL_RULE),
    "zero focal length": (set_value(0, "focalLengthX", 0), "calibration.json: camera 0: focalLengthX is 0" + FOCAL_RULE),
    "tiny focal length of the second camera": (
        set_value(1, "focalLengthY", 1e-300), "calibration.json: camera 1: focalLengthY is 1e-300" + FOCAL_RULE),
    "focal length as text": (set_value(0, "focalLengthX", "400"),
                             "calibration.json: camera 0: focalLengthX must be a number, but is string"),
    "text inside imuToCamera": (set_matrix_element(0, 0, 1, [0]),
                                "calibration.json: camera 0: imuToCamera[0][1] must be a number, but is array"),
    "no focal length anywhere": (remove_key(1, "focalLengthY"),
                                 "No focal lengths found. Please provide values in calibration.json."),
}


def replay(folder):
    """Replays the folder as fast as it goes and returns the output times."""
    times = []
    session = vexolan.Replay(folder)
    session.setPlaybackSpeed(-1.0)
    session.setOutputCallback(lambda output: times.append(output.pose.time))
    try:
        session.runReplay()
    finally:
        session.close()
    return times


@pytest.mark.parametrize("name", CASES)
def test_unusable_camera_values_raise_and_the_interpreter_goes_on(name, recording, tmp_path):
    edit, message = CASES[name]
    folder = str(tmp_path / "recording")
    shutil.copytree(recording, folder)
    path = os.path.join(folder, "calibration.json")
    with open(path, encoding="utf-8") as file:
        calibration = json.load(file)
    edit(calibration)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(calibration, file)

    with pytest.raises(ValueError) as raised:
        replay(folder)
    assert str(raised.value) == message
    # The unchanged recording still replays in the same interpreter.
    assert replay(recording)
