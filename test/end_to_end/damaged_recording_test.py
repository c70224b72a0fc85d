"""Damaged recordings through the main program: each gives a clear message and
an exit status that tells the truth, and none crashes or hangs."""

import json
import os
import shutil
import struct
import zlib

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


def frames_lines(recording, change):
    """Changes every frames line of data.jsonl with change(parsed line)."""
    path = os.path.join(recording, "data.jsonl")
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    for k, line in enumerate(lines):
        if '"frames"' in line:
            parsed = json.loads(line)
            change(parsed)
            lines[k] = json.dumps(parsed) + "\n"
    with open(path, "w", encoding="utf-8") as file:
        file.writelines(lines)


def png_size(path):
    with open(path, "rb") as file:
        return struct.unpack(">II", file.read(24)[16:24])


def write_16_bit_png(path, width, height):
    """A grey 16-bit picture of a gradient, as a depth camera or a 16-bit video gives."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + b"".join(struct.pack(">H", 1000 + 7 * x) for x in range(width))
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 16, 0, 0, 0, 0)) +
                   chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def sixteen_bit_pictures(recording, camera):
    folder = os.path.join(recording, f"frames{camera + 1}")
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        write_16_bit_png(path, *png_size(path))


def camera_index_beyond_the_records(recording):
    return replace_line(recording, lambda line: '"frames"' in line and '"number":20,' in line,
                        lambda line: line.replace('"cameraInd":1', '"cameraInd":7'))


def sixteen_bit_right_pictures(recording):
    # A camera of 16-bit pictures (a depth camera) where the stereo pair's right one belongs.
    sixteen_bit_pictures(recording, 1)


def eight_bit_depth(recording):
    # The right camera declared depth, but its pictures are 8-bit grey.
    frames_lines(recording, lambda line: line["frames"][1].update(depthScale=0.001))


def depth_through_the_frame_set_input(recording):
    sixteen_bit_pictures(recording, 1)
    frames_lines(recording, lambda line: line["frames"][1].update(depthScale=0.001, colorFormat="gray16"))


def depth_through_the_internal_frame_set_input(recording):
    depth_through_the_frame_set_input(recording)


def lidar_without_calibration(recording):
    with open(os.path.join(recording, "scan.bin"), "wb") as file:
        for k in range(200):
            file.write(struct.pack("<fffIB", 2.0, 0.01 * k, 0.5, 1000 * k, 10))
    # A scan after the frame at one second.
    replace_line(recording, lambda line: '"frames"' in line and '"number":20,' in line,
                 lambda line: line + '{"time":1.001,"lidar":{"model":"Livox MID-70","dataFile":"scan.bin"}}\n')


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
    calibration_without_cameras: (1, "/calibration.json: No cameras defined in calibration file. Its \"cameras\" "
                                     "list is empty.", lambda times: not times),
    camera_index_beyond_the_records: (1, "Vexolan ERROR: x:349: field `cameraInd` is 7, outside the camera indices "
                                         "0 to 4 in line ", lambda times: all(t < 1.0 for t in times)),
    # Each of these was read past its pictures or stopped the process.
    sixteen_bit_right_pictures: (1, "Vexolan ERROR: The picture of camera 1 in frame 0 has 16-bit channels; camera "
                                    "images are 8-bit grey or colour", lambda times: not times),
    eight_bit_depth: (1, "Vexolan ERROR: The depth picture of camera 1 in frame 0 has 1-byte pixels; depth is read "
                         "from 16-bit grey (gray16) pictures.", lambda times: not times),
    depth_through_the_frame_set_input: (1, "Vexolan ERROR: Frame 0 of data.jsonl has a depth picture (camera 1), "
                                           "which the public frame-set input (-useInputFrameSets) does not process",
                                        lambda times: not times),
    # Processed on the engine's own thread, where it stopped the process.
    depth_through_the_internal_frame_set_input: (1, "Vexolan ERROR: addTrackerFrameSet: the frame set has no frame "
                                                    "to track", lambda times: not times),
    lidar_without_calibration: (1, "Vexolan ERROR: addLidar: Missing `imuToLidar` matrix (kind 0). Include it in "
                                   "`calibration.json`.", lambda times: all(t < 1.01 for t in times)),
}

# Settings a damage needs to matter.
ARGUMENTS = {
    depth_through_the_frame_set_input: ["-useInputFrameSets=true"],
    depth_through_the_internal_frame_set_input: ["-useFrameSets=true", "-vioThreadMain=true"],
    lidar_without_calibration: ["-useLidar=true"],
}


@pytest.mark.parametrize("damage", CASES, ids=lambda damage: damage.__name__)
def test_damaged_recording_is_refused_or_reported(damage, intact, vexolan, run_folder, tmp_path):
    recording = str(tmp_path / "recording")
    shutil.copytree(intact, recording)
    damage(recording)
    status, message, outputs_show = CASES[damage]
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, ARGUMENTS.get(damage, []), cwd=run_folder,
                                  timeout=120)
    assert result.status >= 0, f"ended by {run_recording.describe_status(result.status)}:\n{result.stderr}"
    assert result.status == status, result.stderr
    assert message in result.stderr
    # A refusal is said once.
    assert result.stderr.count("Vexolan ERROR: ") == (1 if status == 1 else 0), result.stderr
    times = []
    if os.path.exists(outputs):
        with open(outputs, encoding="utf-8") as file:
            times = [json.loads(line)["time"] for line in file if line.strip()]
    assert outputs_show(times), times
