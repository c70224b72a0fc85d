"""Bad recordings and settings through Python: each is a Python exception or a
warning, never the end of the interpreter."""

import json
import os
import shutil
import struct
import subprocess
import time
import zlib

import pytest

import vexolan
from conftest import generator_path


@pytest.fixture(scope="module")
def mono_recording(tmp_path_factory):
    """A three-second synthetic mono recording."""
    folder = tmp_path_factory.mktemp("mono")
    subprocess.run([str(generator_path()), "--duration=3", "--mono", "--threads=2", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return str(folder)


def edit_camera(folder, edit):
    path = os.path.join(folder, "calibration.json")
    with open(path, encoding="utf-8") as file:
        calibration = json.load(file)
    edit(calibration["cameras"][0])
    with open(path, "w", encoding="utf-8") as file:
        json.dump(calibration, file)


def rewrite_lines(folder, change):
    """Replaces data.jsonl's lines by change(lines)."""
    path = os.path.join(folder, "data.jsonl")
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    with open(path, "w", encoding="utf-8") as file:
        file.write("".join(line + "\n" for line in change(lines)))


def gyro_index(lines):
    """The index of the first gyroscope line at or after one second."""
    return next(k for k, line in enumerate(lines)
                if '"gyroscope"' in line and json.loads(line)["time"] >= 1.0)


def gyro_values(values):
    def change(lines):
        k = gyro_index(lines)
        time = json.loads(lines[k])["time"]
        lines[k] = '{"sensor":{"type":"gyroscope","values":%s},"time":%r}' % (values, time)
        return lines
    return lambda folder: rewrite_lines(folder, change)


def backwards_and_repeated(lines):
    k = gyro_index(lines)
    earlier = json.loads(lines[k])
    earlier["time"] -= 0.5
    return lines[:k + 1] + [lines[k], json.dumps(earlier)] + lines[k + 1:]


def cut_last_line(folder):
    with open(os.path.join(folder, "data.jsonl"), "a", encoding="utf-8") as file:
        file.write('{"sensor":{"ty')


def data_jsonl_folder(folder):
    path = os.path.join(folder, "data.jsonl")
    os.remove(path)
    os.mkdir(path)


def link_to_nothing(name):
    def damage(folder):
        path = os.path.join(folder, name)
        os.remove(path)
        os.symlink("nowhere", path)
    return damage


def link_in_a_loop(name):
    def damage(folder):
        path = os.path.join(folder, name)
        os.remove(path)
        os.symlink(path + "-back", path)
        os.symlink(path, path + "-back")
    return damage


def camera_index(index):
    def change(lines):
        k = next(k for k, line in enumerate(lines) if '"frames"' in line and json.loads(line)["number"] == 20)
        lines[k] = lines[k].replace('"cameraInd":0', '"cameraInd":%d' % index)
        return lines
    return lambda folder: rewrite_lines(folder, change)


def sixteen_bit_pictures(folder, names=None):
    """Every picture of the camera (or those named) becomes a 16-bit grey gradient of its size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pictures = os.path.join(folder, "frames1")
    for name in names or os.listdir(pictures):
        path = os.path.join(pictures, name)
        with open(path, "rb") as file:
            width, height = struct.unpack(">II", file.read(24)[16:24])
        row = b"\0" + b"".join(struct.pack(">H", 1000 + 7 * x) for x in range(width))
        with open(path, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)) +
                       chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def remove_useStereo(folder):
    path = os.path.join(folder, "vio_config.yaml")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace("useStereo: false\n", ""))


def file_for_the_folder(folder):
    shutil.rmtree(folder)
    with open(folder, "w", encoding="utf-8") as file:
        file.write("{}\n")


def calibration_text(text):
    def damage(folder):
        with open(os.path.join(folder, "calibration.json"), "w", encoding="utf-8") as file:
            file.write(text)
    return damage


CASES = {
    # name: (damage, exception raised and its message, or None when the replay runs with a warning)
    "missing folder": (shutil.rmtree, (RuntimeError, "Could not open ")),
    "a file for the folder": (file_for_the_folder, (RuntimeError, "recording is a file, not a folder.")),
    "calibration.json not JSON": (calibration_text('{"cameras": [}'),
                                  (RuntimeError, "recording/calibration.json: The calibration is not valid JSON. "
                                                 "Parse error at line 1, column 14: ")),
    "empty data.jsonl": (lambda folder: rewrite_lines(folder, lambda lines: []), None),
    "data.jsonl a folder": (data_jsonl_folder,
                            (RuntimeError, "data.jsonl: it is a folder, and only a file can be read here.")),
    # Not taken for missing: the defaults would run in silence.
    "vio_config.yaml a link to nothing": (link_to_nothing("vio_config.yaml"),
                                          (RuntimeError, "vio_config.yaml: it is a link to nowhere, where there is "
                                                         "nothing.")),
    "vio_config.yaml a link in a loop": (link_in_a_loop("vio_config.yaml"),
                                         (RuntimeError, "vio_config.yaml: the links from it go round in a loop")),
    "calibration.json a link in a loop": (link_in_a_loop("calibration.json"),
                                          (RuntimeError, "calibration.json: the links from it go round in a loop")),
    "data.jsonl a link in a loop": (link_in_a_loop("data.jsonl"),
                                    (RuntimeError, "data.jsonl: the links from it go round in a loop")),
    "cut-off last line": (cut_last_line, None),
    "unknown model": (lambda folder: edit_camera(folder, lambda camera: camera.update(model="brown-conradi")),
                      (ValueError, "the unknown model `brown-conradi`")),
    "brown-conrady with four coefficients": (
        lambda folder: edit_camera(folder, lambda camera: camera.update(distortionCoefficients=[0.1, 0, 0, 0])),
        (ValueError, "calibration.json: camera 0: distortionCoefficients has 4 coefficients; the brown-conrady "
                     "model takes 8")),
    "mono without useStereo: false": (remove_useStereo,
                                      (ValueError, "Must set parameter `useStereo: False` if using monocular input.")),
    "NaN gyroscope": (gyro_values("[NaN,0,0]"), None),
    "null gyroscope": (gyro_values("[0,null,0]"), None),
    "overflowing gyroscope": (gyro_values("[0,0,1e999]"), None),
    "gyroscope spike": (gyro_values("[90,0,0]"), None),
    "backwards and repeated IMU lines": (lambda folder: rewrite_lines(folder, backwards_and_repeated), None),
    "missing picture": (lambda folder: os.remove(os.path.join(folder, "frames1", "00000010.png")), None),
    "camera index 7": (camera_index(7), (RuntimeError, "x:349: field `cameraInd` is 7, outside the camera indices 0 to "
                                                       "4 in line ")),
    # Read as 8-bit, they gave no pose, or more than the picture held.
    "16-bit pictures": (sixteen_bit_pictures, (RuntimeError, "The picture of camera 0 in frame 0 has 16-bit channels")),
    # The first picture decides: a later 16-bit one is read as 8-bit.
    "a 16-bit picture among 8-bit ones": (lambda folder: sixteen_bit_pictures(folder, ["00000010.png"]), None),
}


@pytest.mark.parametrize("name", CASES)
def test_bad_input_is_an_exception_or_a_warning(name, mono_recording, tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(mono_recording, folder)
    damage, refusal = CASES[name]
    damage(folder)
    times = []

    def replay():
        session = vexolan.Replay(folder)
        session.setPlaybackSpeed(-1.0)
        session.setOutputCallback(lambda output: times.append(output.pose.time))
        try:
            session.runReplay()
        finally:
            session.close()

    if refusal is None:
        replay()
        if name != "empty data.jsonl":
            assert times, "the damaged recording gave no pose"
    else:
        kind, message = refusal
        with pytest.raises(kind, match=None) as raised:
            replay()
        assert message in str(raised.value)
        # The interpreter goes on: the intact recording still replays.
        times.clear()
        session = vexolan.Replay(mono_recording)
        session.setPlaybackSpeed(-1.0)
        session.setOutputCallback(lambda output: times.append(output.pose.time))
        session.runReplay()
        session.close()
        assert times


def test_a_refusal_ends_a_background_replay_and_close_raises_it(mono_recording, tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(mono_recording, folder)
    camera_index(7)(folder)
    session = vexolan.Replay(folder)
    session.setPlaybackSpeed(-1.0)
    session.startReplay()
    # close would stop the replay before the bad line: wait until the replay has
    # ended by itself, which its engine being gone tells.
    for _ in range(2400):
        try:
            session.setOutputCallback(lambda output: None)
        except RuntimeError:
            break
        time.sleep(0.05)
    with pytest.raises(RuntimeError) as raised:
        session.close()
    assert "x:349: field `cameraInd` is 7" in str(raised.value)
    # Said once: a later close has nothing more to say.
    session.close()
