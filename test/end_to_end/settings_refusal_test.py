"""Settings that cannot work are refused before the replay starts: output
paths whose folder is missing or not writable, SLAM outputs and the mesh
without SLAM, a mesh without point clouds, mesh textures on grey pictures,
no map-point update while SLAM corrects the filter, values outside what a key
takes, a camera trail too short for its thinning rule or the SLAM delays,
text settings whose numbers do not read, ICP that needs normals no cloud
carries, the alternative map optimiser, and an ORB pyramid whose smallest
level is too small for a descriptor. Each ends the main program
with one "Vexolan ERROR:" line that names the key, exit status 1, and an
earlier output file left as it was.

Mesh textures on a colour recording are kept without the video display: a
colour copy of the generated recording, its pictures tinted and stored as
lossless videos, gives the mesh its texture page and material with -c=false."""

import os
import shutil
import subprocess

import pytest

import run_recording

PREVIOUS_OUTPUT = '{"previous": "run"}\n'
# Enough for the SLAM key frames to carry stereo depth clouds.
STEREO_DEPTH = ["-slamStereoDepth=true", "-undistortImages=true"]
CLOUDS = ["-useSlam=true", *STEREO_DEPTH, "-meshEnabled=true"]


@pytest.fixture(scope="module")
def recording(generate):
    return generate("refusals-stereo-2s", "--duration=2")


@pytest.fixture
def places(tmp_path):
    """Paths the cases put their outputs at: a missing folder, a regular file
    in place of a folder, and an existing folder."""
    regular_file = tmp_path / "a-file"
    regular_file.write_text("not a folder\n")
    return {"missing": str(tmp_path / "missing"), "file": str(regular_file), "folder": str(tmp_path)}


# name: (arguments, the error line), both with {missing}, {file} and {folder} filled in.
CASES = {
    "map in a missing folder": (
        ["-useSlam=true", "-mapSavePath={missing}/map.bin"],
        "mapSavePath: cannot write {missing}/map.bin: the folder {missing} does not exist"),
    "map under a regular file": (
        ["-useSlam=true", "-mapSavePath={file}/map.bin"],
        "mapSavePath: cannot write {file}/map.bin: {file} is not a folder"),
    "map path is a folder": (
        ["-useSlam=true", "-mapSavePath={folder}"],
        "mapSavePath: cannot write {folder}: it names a folder, not a file"),
    "key frames in a missing folder": (
        ["-useSlam=true", "-keyFrameOutputPath={missing}/key_frames.jsonl"],
        "keyFrameOutputPath: cannot write {missing}/key_frames.jsonl: the folder {missing} does not exist"),
    "mesh under a regular file": (
        CLOUDS + ["-meshOutputPath={file}/meshes/room.obj"],
        "meshOutputPath: cannot write {file}/meshes/room.obj: {file} is not a folder"),
    "display folder missing": (
        ["-displayPath={missing}"],
        "-displayPath: the folder {missing} does not exist"),
    "display folder is a regular file": (
        ["-displayPath={file}"],
        "-displayPath: cannot write into {file}: {file} is not a folder"),
    "no map-point update": (
        ["-useSlam=true", "-vioUpdatesFromLiveMap=true", "-maxVioMapPointUpdates=0"],
        "maxVioMapPointUpdates is 0; it must be at least 1 while SLAM results correct the filter "
        "(vioUpdatesFromLiveMap)"),
    "mesh textures on grey pictures": (
        CLOUDS + ["-meshTextures=true", "-c=false"],
        "meshTextures: the recording's first camera has no colour pictures to texture the mesh with; "
        "set meshTextures: false"),
    "mesh without clouds": (
        ["-useSlam=true", "-meshEnabled=true"],
        "meshEnabled: the key frames would carry no point clouds to build the mesh from; set slamStereoDepth: "
        "true with undistortImages: true (or rectifiedInput: true) on a stereo recording, or useLidar: true on "
        "a recording with lidar"),
    "mesh without SLAM": (
        ["-meshEnabled=true"],
        "meshEnabled needs useSlam: true; without SLAM it would be ignored"),
    "map loading without SLAM": (
        ["-mapLoadPath={folder}/map.bin", "-fixedMap=true"],
        "mapLoadPath needs useSlam: true; without SLAM it would be ignored"),
    "map saving without SLAM": (
        ["-mapSavePath={folder}/map.bin"],
        "mapSavePath needs useSlam: true; without SLAM it would be ignored"),
    "key frames without SLAM": (
        ["-keyFrameOutputPath={folder}/key_frames.jsonl"],
        "keyFrameOutputPath needs useSlam: true; without SLAM it would be ignored"),
    "map loading without a fixed map": (
        ["-useSlam=true", "-mapLoadPath={folder}/map.bin"],
        "mapLoadPath needs fixedMap: true; a loaded map is used as it is, not extended"),
    "mesh file without the mesh": (
        ["-useSlam=true", "-meshOutputPath={folder}/room.obj"],
        "meshOutputPath needs meshEnabled: true; without the mesh nothing would be written"),
}

# Values that crashed, aborted, ran without end or took memory without bound
# where they were first used; now refused with the others, SLAM on as the
# settings sweep ran them. key=value: what the key takes.
OUT_OF_RANGE = {
    "featureDetector=bogus": "is not one of its names; it takes FAST or GFTT",
    "cameraTrailLength=-1": "it takes a whole number from 2 to 1000",
    "cameraTrailLength=2000000000": "it takes a whole number from 2 to 1000",
    "statePointCount=-1": "it takes a whole number from 0 to 300",
    "statePointCount=2000000000": "it takes a whole number from 0 to 300",
    "stationarityWindow=2000000000": "it takes a number of at most 1000000",
    "trackingQualityLongWindow=2000000000": "it takes a number from 0 to 600",
    "trackingQualityShortWindow=2000000000": "it takes a number from 0 to 600",
    "outputQueueSize=2000000000": "it takes a whole number from 1 to 100000",
    "mapperOutputQueueSize=2000000000": "it takes a whole number from 1 to 100000",
    "replayRepeat=0": "it takes a whole number from 1 to 10000",
    "replayRepeat=-1": "it takes a whole number from 1 to 10000",
    "replayRepeat=2000000000": "it takes a whole number from 1 to 10000",
    "targetFrameRate=2000000000": "it takes a number of at most 10000",
    "maxTracks=2000000000": "it takes a whole number from 0 to 100000",
    "rotationRansacIterations=-1": "it takes a whole number from 0 to 100000",
    "rotationRansacIterations=2000000000": "it takes a whole number from 0 to 100000",
    "undistortFocalScale=0": "it takes a number above 0 and at most 1000",
    "maxKeyFrames=-1": "it takes a whole number from 0 to 2147483647",
    "cpuAffinity=word": f"it takes processor core numbers from 0 to {os.cpu_count() - 1}, separated by commas",
    # Found with the features that read them on.
    "gfttMinDistance=1e30": "it takes a number from 0 to 100000",
    "gfttBlockSize=2000000000": "it takes a whole number from 1 to 1000",
    "pointCloudPixelStride=0": "it takes a whole number from 1 to 2147483647",
    "normalRadius=2000000000": "it takes a whole number of at most 100",
    "meshFreeSpaceSamples=2000000000": "it takes a whole number from 0 to 1000",
    "meshSurfaceSamples=2000000000": "it takes a whole number from 0 to 1000",
    "finalOptimizationRounds=2000000000": "it takes a whole number of at most 100",
    "orbPyramidLevels=0": "it takes a whole number from 1 to 100",
    "orbPyramidLevels=2000000000": "it takes a whole number from 1 to 100",
    "orbScaleFactor=0": "it takes a number from 1 to 100",
    "orbScaleFactor=2000000000": "it takes a number from 1 to 100",
    "icpMaxCorrespondenceDistance=0": "it takes a number above 0",
    "icpTrimRatio=0": "it takes a number above 0 and at most 1",
    "icpTrimRatio=2000000000": "it takes a number above 0 and at most 1",
    "undistortTargetWidth=10000": "it takes a whole number of at most 8192",
    # The undistorted or rectified cameras' focal length came out non-finite.
    "undistortFocalScale=1e38": "it takes a number above 0 and at most 1000",
    # Not a number at all: the rectified cameras' principal point came out non-finite.
    "rectifiedPrincipalOffsetX=nan": "it takes any number",
    "rectifiedPrincipalOffsetY=inf": "it takes any number",
    # The alignment's chain refused it from the SLAM thread, where nothing caught it.
    "icpMaxRotation=nan": "it takes any number",
    "icpVoxelSize=inf": "it takes any number",
    "pointCloudNormalsMaxDistance=inf": "it takes any number",
    "pointCloudNormalsKnn=0": "it takes a whole number from 1 to 1000",
    "icpMaxIterations=2147483647": "it takes a whole number from 0 to 1000000",
}
for setting, takes in OUT_OF_RANGE.items():
    key, value = setting.split("=", 1)
    reason = takes if takes.startswith("is ") else "is out of range; " + takes
    CASES[setting] = (["-useSlam=true", f"-{setting}"], f"{key}: {value} {reason}")
CASES.update({
    "camera trail within the SLAM delays": (
        ["-useSlam=true", "-cameraTrailLength=13"],
        "cameraTrailLength: 13 is out of range with SLAM on; it takes a whole number above delayFrames (8) + "
        "waitForResultsFrames (4) + 1 = 13"),
    "thinning beyond the camera trail": (
        ["-cameraTrailLength=10", "-trailThinningOffset=6"],
        "trailThinningLevels (3) + trailThinningOffset (6) is 9; with cameraTrailLength 10 it takes at most "
        "cameraTrailLength - 2 = 8"),
    "thinning stride below 1": (
        ["-trailThinningOffset=3", "-trailThinningStride=0"],
        "trailThinningStride: 0 is out of range with trailThinningOffset 3; it takes a whole number of at least 1 "
        "while trailThinningOffset is above 0"),
    # Fatal on the SLAM thread at the first key frame, or when the first map optimiser was built.
    "point-to-plane ICP without normals": (
        ["-useSlam=true", "-mapSavePath={folder}/map.bin", "-icpEnabled=true"] + STEREO_DEPTH,
        "icpEnabled: ICP with icpPointToPlane: true and icpMaxCorrespondenceAngle: 0.78 needs point normals, and no "
        "key-frame cloud would carry any; set estimatePointNormals: true (depth and lidar clouds) or "
        "pointCloudNormalsEnabled: true, or icpPointToPlane: false and icpMaxCorrespondenceAngle: 0"),
    "a correspondence angle without normals": (
        ["-useSlam=true", "-mapSavePath={folder}/map.bin", "-icpEnabled=true", "-icpPointToPlane=false",
         "-icpMaxCorrespondenceAngle=10"] + STEREO_DEPTH,
        "icpEnabled: ICP with icpMaxCorrespondenceAngle: 10 needs point normals, and no key-frame cloud would carry "
        "any; set estimatePointNormals: true (depth and lidar clouds) or pointCloudNormalsEnabled: true, or "
        "icpMaxCorrespondenceAngle: 0"),
    "the alternative optimiser's preset": (
        ["-useSlam=true", "-mapSavePath={folder}/map.bin", "-parameterSets=alt-optimizer-600"],
        "useAlternativeOptimizer: the alternative map optimiser is not available; set useAlternativeOptimizer: "
        "false (the presets alt-optimizer-600 and alt-optimizer-800 set it true)"),
    "an ORB pyramid shrunk by a factor of 3": (
        ["-useSlam=true", "-mapSavePath={folder}/map.bin", "-orbScaleFactor=3"],
        "orbScaleFactor (3) and orbPyramidLevels (8): the smallest ORB pyramid level of the 752x480 pictures would "
        "be 0x0 pixels; it must be at least 39x39 to hold a key point's descriptor patch: lower orbPyramidLevels or "
        "orbScaleFactor"),
    "an ORB pyramid of 40 levels": (
        ["-useSlam=true", "-mapSavePath={folder}/map.bin", "-orbPyramidLevels=40"],
        "orbScaleFactor (1.2) and orbPyramidLevels (40): the smallest ORB pyramid level of the 752x480 pictures "
        "would be 1x0 pixels; it must be at least 39x39 to hold a key point's descriptor patch: lower "
        "orbPyramidLevels or orbScaleFactor"),
    # The block matcher's exception ended the run at the first stereo pair.
    "stereo depth on pictures no larger than its blocks": (
        ["-stereoDepthPointCloud=true", "-undistortImages=true", "-undistortTargetWidth=33"],
        "stereoDepthPointCloud: stereo depth matches blocks of 21x21 pixels and needs rectified pictures larger than "
        "one block; the 33x21 pictures (undistortTargetWidth: 33) are not"),
    # The undistorter of the first frame stopped the process.
    "one camera's rectified pictures undistorted": (
        ["-useStereo=false", "-undistortImages=true", "-rectifiedInput=true"],
        "rectifiedInput: a single camera's rectified pictures cannot be undistorted as well; set undistortImages: "
        "false or rectifiedInput: false (with useStereo: false the input has one camera)"),
    "a word among the pause times": (
        ["-replayPauseData=imu,abc,1"],
        "replayPauseData: abc is out of range; it takes groups kind,start,end,... separated by colons, each time a "
        "number of seconds (the end time may be end)"),
})


def run(vexolan, recording, arguments, outputs, cwd):
    return subprocess.run([vexolan, f"-i={recording}", f"-o={outputs}", *arguments], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)


def assert_refused(result, message, outputs):
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == ["Vexolan ERROR: " + message], result.stderr
    assert result.returncode == 1, result.stderr
    with open(outputs, encoding="utf-8") as file:
        assert file.read() == PREVIOUS_OUTPUT


@pytest.mark.parametrize("name", list(CASES))
def test_unusable_settings_are_refused_before_the_replay(name, vexolan, recording, run_folder, places, tmp_path):
    arguments, message = CASES[name]
    outputs = tmp_path / "outputs.jsonl"
    outputs.write_text(PREVIOUS_OUTPUT)
    result = run(vexolan, recording, [argument.format(**places) for argument in arguments], str(outputs),
                 run_folder)
    assert_refused(result, message.format(**places), str(outputs))


def test_documented_special_values_run(vexolan, recording, run_folder, tmp_path):
    """Values to which a key's meaning gives a use run as before: no limit, gates
    off, every frame a candidate, the shortest trail the SLAM delays allow."""
    outputs = tmp_path / "outputs.jsonl"
    special = ["-useSlam=true", "-maxTriangulationsPerFrame=0", "-maxSuccessfulVisualUpdates=0",
               "-visualUpdateRmsGate=-1", "-targetFrameRate=-1", "-maxKeyFrames=0", "-keyframeCandidateInterval=0",
               "-maxPendingSlamInputs=0", "-cameraTrailLength=14", "-imuQueueMaxSize=0", "-slamLidar=-1",
               "-stationarityWindow=0", "-cpuAffinity=0"]
    result = run(vexolan, recording, special, str(outputs), run_folder)
    assert result.returncode == 0, result.stderr
    assert "Vexolan ERROR" not in result.stderr
    assert outputs.read_text().count("\n") > 0


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop root from writing")
def test_a_folder_without_write_permission_is_refused(vexolan, recording, run_folder, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    outputs = tmp_path / "outputs.jsonl"
    outputs.write_text(PREVIOUS_OUTPUT)
    try:
        result = run(vexolan, recording, ["-useSlam=true", f"-mapSavePath={locked}/map.bin"], str(outputs),
                     run_folder)
    finally:
        locked.chmod(0o700)
    assert_refused(result, f"mapSavePath: cannot write {locked}/map.bin: the folder {locked} is not writable "
                           "(Permission denied)", str(outputs))


def frame_rate(recording):
    info = run_recording.recording_info(recording)
    return round((len(info.frame_times) - 1) / (info.frame_times[-1] - info.frame_times[0]))


def colour_copy(recording, folder):
    """The recording with each camera's grey PNG sequence replaced by a tinted,
    losslessly stored colour video, as a colour camera would have recorded it."""
    shutil.copytree(recording, folder)
    rate = frame_rate(recording)
    for camera, video in (("frames1", "data.mkv"), ("frames2", "data2.mkv")):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-framerate", str(rate), "-i",
                        os.path.join(folder, camera, "%08d.png"), "-vf",
                        "format=rgb24,lutrgb=r=val:g=0.8*val:b=0.45*val", "-c:v", "ffv1", "-pix_fmt", "bgr0",
                        os.path.join(folder, video)], check=True)
        shutil.rmtree(os.path.join(folder, camera))
    return folder


@pytest.fixture(scope="module")
def textured_run(generate, vexolan, run_folder, tmp_path_factory):
    """The mesh with textures, without the video display, on a colour recording."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the colour videos")
    folder = tmp_path_factory.mktemp("textured")
    recording = colour_copy(generate("refusals-colour-4s", "--duration=4"), str(folder / "colour"))
    # The mesh writer makes the folder of its files.
    mesh_path = str(folder / "mesh" / "room.obj")
    arguments = CLOUDS + ["-meshTextures=true", f"-meshOutputPath={mesh_path}", "-c=false"]
    result = run_recording.replay(vexolan, recording, str(folder / "outputs.jsonl"), arguments, cwd=run_folder,
                                  timeout=600)
    with open(mesh_path, encoding="utf-8") as file:
        lines = file.read().splitlines() if result.status == 0 else []
    return result, folder / "mesh", lines


def test_mesh_textures_without_the_display_take_the_colour_pictures(textured_run):
    result, folder, lines = textured_run
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    assert "mtllib room.mtl" in lines
    with open(str(folder / "room.mtl"), encoding="utf-8") as file:
        material = file.read()
    pages = [line.split()[1] for line in material.splitlines() if line.startswith("map_Kd")]
    assert pages, material
    for page in pages:
        with open(str(folder / page), "rb") as file:
            header = file.read(26)
        # A PNG whose colour type is RGB (2) or RGBA (6): the key frames' pictures were rendered into it.
        assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[25] in (2, 6), page


def test_the_textured_mesh_has_textured_faces(textured_run):
    result, _, lines = textured_run
    assert result.status == 0, result.stderr
    faces = [line for line in lines if line.startswith("f ")]
    uvs = [line for line in lines if line.startswith("vt ")]
    assert faces and uvs, f"{len(faces)} faces, {len(uvs)} texture coordinates"
    # Every face takes its corners' texture coordinates from the page: v/vt/vn.
    assert all(len(corner.split("/")) == 3 and corner.split("/")[1] for face in faces for corner in face.split()[1:])
