"""Settings that cannot work raise ValueError from the Replay constructor,
before anything is replayed: output paths whose folder is missing or not
writable, SLAM outputs and the mesh without SLAM, a mesh without point clouds,
mesh textures on grey pictures, no map-point update while SLAM corrects the
filter, values outside what a key takes, ICP that needs normals no cloud
carries, the alternative map optimiser and an ORB pyramid too small for a
descriptor. The message names the key and what is wrong."""

import os

import pytest

import vexolan

STEREO_DEPTH = {"slamStereoDepth": True, "undistortImages": True}
CLOUDS = dict(STEREO_DEPTH, useSlam=True, meshEnabled=True)
# The SLAM run of the program's refusal table: a map to save at the end.
SLAM = {"useSlam": True, "mapSavePath": "{folder}/map.bin"}

# name: (configuration, mapper callback wanted, message), with {missing}, {file} and {folder} filled in.
CASES = {
    "map in a missing folder": (
        {"useSlam": True, "mapSavePath": "{missing}/map.bin"}, False,
        "mapSavePath: cannot write {missing}/map.bin: the folder {missing} does not exist"),
    "map under a regular file": (
        {"useSlam": True, "mapSavePath": "{file}/map.bin"}, False,
        "mapSavePath: cannot write {file}/map.bin: {file} is not a folder"),
    "map path is a folder": (
        {"useSlam": True, "mapSavePath": "{folder}"}, False,
        "mapSavePath: cannot write {folder}: it names a folder, not a file"),
    "key frames in a missing folder": (
        {"useSlam": True, "keyFrameOutputPath": "{missing}/key_frames.jsonl"}, False,
        "keyFrameOutputPath: cannot write {missing}/key_frames.jsonl: the folder {missing} does not exist"),
    "mesh under a regular file": (
        dict(CLOUDS, meshOutputPath="{file}/meshes/room.obj"), False,
        "meshOutputPath: cannot write {file}/meshes/room.obj: {file} is not a folder"),
    "no map-point update": (
        {"useSlam": True, "vioUpdatesFromLiveMap": True, "maxVioMapPointUpdates": 0}, False,
        "maxVioMapPointUpdates is 0; it must be at least 1 while SLAM results correct the filter "
        "(vioUpdatesFromLiveMap)"),
    "mesh textures on grey pictures": (
        dict(CLOUDS, meshTextures=True), False,
        "meshTextures: the recording's first camera has no colour pictures to texture the mesh with; "
        "set meshTextures: false"),
    "mesh without clouds": (
        {"useSlam": True, "meshEnabled": True}, False,
        "meshEnabled: the key frames would carry no point clouds to build the mesh from"),
    "mesh without clouds, SLAM through the mapper callback": (
        {"meshEnabled": True}, True,
        "meshEnabled: the key frames would carry no point clouds to build the mesh from"),
    "mesh without SLAM": (
        {"meshEnabled": True}, False,
        "meshEnabled needs useSlam: true; without SLAM it would be ignored"),
    "map loading without SLAM": (
        {"mapLoadPath": "{folder}/map.bin", "fixedMap": True}, False,
        "mapLoadPath needs useSlam: true; without SLAM it would be ignored"),
    "map saving without SLAM": (
        {"mapSavePath": "{folder}/map.bin"}, False,
        "mapSavePath needs useSlam: true; without SLAM it would be ignored"),
    "key frames without SLAM": (
        {"keyFrameOutputPath": "{folder}/key_frames.jsonl"}, False,
        "keyFrameOutputPath needs useSlam: true; without SLAM it would be ignored"),
    "map loading without a fixed map": (
        {"useSlam": True, "mapLoadPath": "{folder}/map.bin"}, False,
        "mapLoadPath needs fixedMap: true; a loaded map is used as it is, not extended"),
    "mesh file without the mesh": (
        {"useSlam": True, "meshOutputPath": "{folder}/room.obj"}, False,
        "meshOutputPath needs meshEnabled: true; without the mesh nothing would be written"),
    "unknown feature detector": (
        {"featureDetector": "bogus"}, False,
        "featureDetector: bogus is not one of its names; it takes FAST or GFTT"),
    "negative camera trail": (
        {"useSlam": True, "cameraTrailLength": -1}, False,
        "cameraTrailLength: -1 is out of range; it takes a whole number from 2 to 1000"),
    "point-to-plane ICP without normals": (
        dict(SLAM, icpEnabled=True, **STEREO_DEPTH), False,
        "icpEnabled: ICP with icpPointToPlane: true and icpMaxCorrespondenceAngle: 0.78 needs point normals, and no "
        "key-frame cloud would carry any"),
    "a correspondence angle without normals, SLAM through the mapper callback": (
        dict(STEREO_DEPTH, icpEnabled=True, icpPointToPlane=False, icpMaxCorrespondenceAngle=10), True,
        "icpEnabled: ICP with icpMaxCorrespondenceAngle: 10 needs point normals"),
    "the alternative optimiser's preset": (
        dict(SLAM, parameterSets=["alt-optimizer-800"]), False,
        "useAlternativeOptimizer: the alternative map optimiser is not available"),
    "an ORB pyramid shrunk by a factor of 3": (
        dict(SLAM, orbScaleFactor=3), False,
        "orbScaleFactor (3) and orbPyramidLevels (8): the smallest ORB pyramid level of the 752x480 pictures would "
        "be 0x0 pixels"),
    "an ORB pyramid of 40 levels": (
        dict(SLAM, orbPyramidLevels=40), False,
        "orbScaleFactor (1.2) and orbPyramidLevels (40): the smallest ORB pyramid level of the 752x480 pictures "
        "would be 1x0 pixels"),
    "camera trail within the SLAM delays, SLAM through the mapper callback": (
        {"cameraTrailLength": 8}, True,
        "cameraTrailLength: 8 is out of range with SLAM on; it takes a whole number above delayFrames (8) + "
        "waitForResultsFrames (4) + 1 = 13"),
}


@pytest.fixture
def places(tmp_path):
    regular_file = tmp_path / "a-file"
    regular_file.write_text("not a folder\n")
    return {"missing": str(tmp_path / "missing"), "file": str(regular_file), "folder": str(tmp_path)}


def fill(value, places):
    return value.format(**places) if isinstance(value, str) else value


@pytest.mark.parametrize("name", list(CASES))
def test_unusable_settings_raise_before_the_replay(name, recording, places):
    configuration, mapping, message = CASES[name]
    configuration = {key: fill(value, places) for key, value in configuration.items()}
    mapper_outputs = []
    with pytest.raises(ValueError) as raised:
        if mapping:
            vexolan.Replay(recording, mapperCallback=mapper_outputs.append, configuration=configuration)
        else:
            vexolan.Replay(recording, configuration=configuration)
    assert str(raised.value).startswith(fill(message, places)), str(raised.value)
    assert not mapper_outputs
    assert os.listdir(places["folder"]) == ["a-file"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop root from writing")
def test_a_folder_without_write_permission_raises(recording, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        with pytest.raises(ValueError) as raised:
            vexolan.Replay(recording, configuration={"useSlam": True, "keyFrameOutputPath": f"{locked}/k.jsonl"})
    finally:
        locked.chmod(0o700)
    assert str(raised.value) == (f"keyFrameOutputPath: cannot write {locked}/k.jsonl: the folder {locked} is not "
                                 "writable (Permission denied)")
