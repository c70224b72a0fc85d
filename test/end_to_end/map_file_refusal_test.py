"""Map and AprilTag files the SLAM back end cannot use, through the main program
and through Python: each is refused when the engine is built, before any
output, with one error line that names the file (exit status 1; a Python
exception). A map the program saved itself is accepted, and outputs that no
key frame reached are warned about."""

import json
import os
import struct

import pytest

import run_recording

INT_MAX = 2**31 - 1
IDENTITY_POSE = struct.pack("<16d", *[1.0 if i % 5 == 0 else 0.0 for i in range(16)])


def i32(value):
    return struct.pack("<i", value)


def map_bytes(descriptor_count=1, map_point_count=1, camera_count=1, camera_id=0, key_frame_id=1, map_point_id=1,
              version="1.23.1"):
    """A small map file: one descriptor, one map point, one pinhole camera and
    one key frame that sees the point; the counts may lie about what follows."""
    out = i32(len(version)) + b"".join(i32(ord(c)) for c in version)
    out += i32(descriptor_count) + i32(1) + bytes(range(32)) + struct.pack("<4f", 0, 0, 1, 0.5)
    out += i32(map_point_count) + i32(map_point_id) + struct.pack("<3d", 0, 0, 3) + i32(1) + i32(1)
    out += i32(camera_count) + i32(camera_id) + IDENTITY_POSE + i32(1) + i32(4)
    out += struct.pack("<4d", 400, 400, 320, 240)
    out += i32(1) + i32(key_frame_id) + struct.pack("<d", 0.1) + IDENTITY_POSE + IDENTITY_POSE + b"\x01"
    out += i32(0) + i32(0)  # no previous key frame, no odometry link
    out += i32(1) + struct.pack("<f", 3.0) + b"\x00" + i32(map_point_id) + i32(1)
    out += i32(camera_id) + struct.pack("<2f", 0.1, 0.2)
    out += i32(0) + i32(0) + i32(0) + i32(0) + b"\x00"  # loop closures, cloud, normals, colours, prior
    return out


def tag_file(tag_id, rows):
    return json.dumps([{"id": tag_id, "size": 0.2, "family": "tag36h11", "tagToWorld": rows}])


IDENTITY_ROWS = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
HUGE_ROWS = [[1e200, 0, 0, 0], [0, -1e200, 0, 0], [0, 0, 1e200, 0], [0, 0, 0, 1]]

# name: (file contents, None for no file, "folder" for a folder and "loop" for a link in a loop; map or tags;
#        part of the message)
CASES = {
    "missing": (None, "map", "for reading: no such file"),
    "folder": ("folder", "map", ": it is a folder, and only a file can be read here"),
    "map a link in a loop": ("loop", "map", ": the links from it go round in a loop or on for more than 40 steps"),
    "tags a link in a loop": ("loop", "tags", ": the links from it go round in a loop or on for more than 40 steps"),
    "truncated": (map_bytes()[:-7], "map", "ends inside its key frames"),
    "other version": (map_bytes(version="1.23.2"), "map", "Binary map version (1.23.2) must be the same"),
    "huge descriptor count": (map_bytes(descriptor_count=INT_MAX), "map",
                              "descriptor index repeated in the table: 1"),
    "huge map-point count": (map_bytes(map_point_count=INT_MAX), "map", "repeated map-point id 1"),
    "huge camera count": (map_bytes(camera_count=INT_MAX), "map", "malformed map file"),
    "largest key-frame id": (map_bytes(key_frame_id=INT_MAX), "map",
                             "key-frame id 2147483647 leaves too few ids for new key frames"),
    "largest map-point id": (map_bytes(map_point_id=INT_MAX), "map",
                             "map-point id 2147483647 leaves too few ids for new map points"),
    "camera -1000000": (map_bytes(camera_id=-1000000), "map", "negative camera id -1000000"),
    "camera -999999": (map_bytes(camera_id=-999999), "map", "negative camera id -999999"),
    "tag id beyond int32": (tag_file(2**31, IDENTITY_ROWS), "tags", "is out of range: 2147483648"),
    "huge tagToWorld": (tag_file(3, HUGE_ROWS), "tags",
                        "AprilTag with id=3 has invalid invalid tagToWorld transformation matrix!"),
}


def fixture(name, folder):
    contents, kind, _ = CASES[name]
    path = os.path.join(folder, name.replace(" ", "_") + (".json" if kind == "tags" else ".bin"))
    if contents == "folder":
        os.mkdir(path)
    elif contents == "loop":
        os.symlink(path + "-back", path)
        os.symlink(path, path + "-back")
    elif contents is not None:
        with open(path, "wb") as file:
            file.write(contents.encode() if isinstance(contents, str) else contents)
    settings = {"useSlam": "true"}
    if kind == "map":
        settings.update(fixedMap="true", mapLoadPath=path)
    else:
        settings.update(aprilTagEnabled="true", aprilTagPath=path)
    return path, settings


@pytest.fixture(scope="module")
def recording(generate):
    return generate("map-files-3s", "--duration=3")


def replay(vexolan, recording, run_folder, folder, settings):
    outputs = os.path.join(folder, "outputs.jsonl")
    arguments = [f"-{key}={value}" for key, value in settings.items()]
    return run_recording.replay(vexolan, recording, outputs, arguments, cwd=run_folder, timeout=300), outputs


@pytest.mark.parametrize("name", CASES)
def test_a_file_the_back_end_cannot_use_stops_the_main_program_at_build(name, vexolan, recording, run_folder,
                                                                        tmp_path):
    path, settings = fixture(name, str(tmp_path))
    result, outputs = replay(vexolan, recording, run_folder, str(tmp_path), settings)
    assert result.status == 1, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    assert lines[0].startswith("Vexolan ERROR: "), result.stderr
    assert path in lines[0] and CASES[name][2] in lines[0], result.stderr
    assert result.output_count == 0
    assert not os.path.exists(outputs) or os.path.getsize(outputs) == 0


@pytest.mark.parametrize("name", CASES)
def test_a_file_the_back_end_cannot_use_is_a_python_exception(name, recording, tmp_path):
    vexolan_module = pytest.importorskip("vexolan")
    path, settings = fixture(name, str(tmp_path))
    with pytest.raises(Exception) as raised:
        session = vexolan_module.Replay(recording, configuration=settings)
        session.close()
    assert path in str(raised.value) and CASES[name][2] in str(raised.value)


def test_a_saved_map_loads_and_empty_outputs_are_warned_about(vexolan, recording, run_folder, tmp_path):
    saved = str(tmp_path / "saved.bin")
    result, _ = replay(vexolan, recording, run_folder, str(tmp_path), {"useSlam": "true", "mapSavePath": saved})
    assert result.status == 0, result.stderr
    assert os.path.getsize(saved) > 44, "the saved map holds nothing"

    result, _ = replay(vexolan, recording, run_folder, str(tmp_path),
                       {"useSlam": "true", "fixedMap": "true", "mapLoadPath": saved})
    assert result.status == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr

    # No key-frame candidate in three seconds: nothing could be written.
    unwritten_map = str(tmp_path / "never.bin")
    unwritten_key_frames = str(tmp_path / "never.jsonl")
    result, _ = replay(vexolan, recording, run_folder, str(tmp_path),
                       {"useSlam": "true", "keyframeCandidateInterval": "100000", "mapSavePath": unwritten_map,
                        "keyFrameOutputPath": unwritten_key_frames})
    assert result.status == 0, result.stderr
    for path in (unwritten_map, unwritten_key_frames):
        warnings = [line for line in result.stderr.splitlines() if line.startswith("Vexolan WARN: ") and path in line]
        assert len(warnings) == 1, result.stderr
        assert "no key frame" in warnings[0]
