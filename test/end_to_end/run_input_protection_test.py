"""No run of the main program destroys what it reads or what an earlier run
wrote. A recording folder that would overwrite the recording being replayed
(through any of its names), an output file that would overwrite a file the
replay reads or the loaded map, a recording folder or a mesh that cannot be
made, and a calibration or configuration that does not fit the recording's
frames end the run with one "Vexolan ERROR:" line and exit status 1, leave the
replayed folder byte for byte as it was and an earlier output file untouched.
Outputs kept beside the recording (files the replay does not read) are no
reason to refuse: the same run works again. A recording folder that overwrites
nothing is no reason to refuse either, and a run that localises in a map it
never finds says so."""

import hashlib
import json
import os
import subprocess

import pytest

from map_file_refusal_test import map_bytes

PREVIOUS_OUTPUT = '{"previous": "run"}\n'
AS_ROOT = os.geteuid() == 0


def snapshot(folder):
    """Every file below the folder with a digest of its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = hashlib.sha256(file.read()).hexdigest()
    return files


@pytest.fixture(scope="module")
def stereo(generate):
    return generate("protection-stereo-2s", "--duration=2")


@pytest.fixture(scope="module")
def recordings(stereo, generate, tmp_path_factory):
    """The recordings the cases replay: the stereo one, the same with one camera
    in its calibration, and a mono one."""
    one_camera = str(tmp_path_factory.mktemp("one-camera") / "recording")
    os.mkdir(one_camera)
    # The pictures are only read: links keep the copy small.
    for name in ("frames1", "frames2"):
        os.symlink(os.path.join(stereo, name), os.path.join(one_camera, name))
    for name in ("data.jsonl", "vio_config.yaml"):
        with open(os.path.join(stereo, name), "rb") as source, open(os.path.join(one_camera, name), "wb") as copy:
            copy.write(source.read())
    with open(os.path.join(stereo, "calibration.json"), encoding="utf-8") as file:
        calibration = json.load(file)
    calibration["cameras"] = calibration["cameras"][:1]
    with open(os.path.join(one_camera, "calibration.json"), "w", encoding="utf-8") as file:
        json.dump(calibration, file)
    return {"stereo": stereo, "one camera": one_camera, "mono": generate("protection-mono-2s", "--duration=2", "--mono")}


# name: (recording, arguments, error line, only as root), with {recording}, {linked} and {map} filled in.
CASES = {
    "map saved over a picture by another name": (
        "stereo", ["-useSlam=true", "-mapSavePath={linked}/frames2/00000005.png"],
        "mapSavePath: writing {linked}/frames2/00000005.png would overwrite {recording}/frames2/00000005.png, "
        "which the replay of {recording} reads; write it elsewhere.",
        False),
    "map saved over the loaded map": (
        "stereo", ["-useSlam=true", "-fixedMap=true", "-mapLoadPath={map}", "-mapSavePath={map}"],
        "mapSavePath: writing {map} would overwrite {map}, which the replay of {recording} reads; write it "
        "elsewhere.",
        False),
    "recording into the replayed folder": (
        "stereo", ["-r={recording}"],
        "Recording into {recording} would overwrite {recording}/calibration.json, which is "
        "{recording}/calibration.json of the recording being replayed ({recording}); record into another folder.",
        False),
    "recording into the replayed folder by another name": (
        "stereo", ["-r={recording}/../recording"],
        "Recording into {recording}/../recording would overwrite {recording}/../recording/calibration.json, which "
        "is {recording}/calibration.json of the recording being replayed ({recording}); record into another folder.",
        False),
    "recording into a link to the replayed folder": (
        "stereo", ["-r={linked}"],
        "Recording into {linked} would overwrite {linked}/calibration.json, which is {recording}/calibration.json "
        "of the recording being replayed ({recording}); record into another folder.",
        False),
    "recording folder that cannot be made": (
        "stereo", ["-r=/proc/vexolan-test/rec"],
        "-r: cannot record into /proc/vexolan-test/rec: the folder /proc/vexolan-test cannot be made "
        "(No such file or directory)",
        True),
    "mesh folder that cannot be made": (
        "stereo", ["-useSlam=true", "-slamStereoDepth=true", "-undistortImages=true", "-meshEnabled=true",
                   "-meshOutputPath=/proc/vexolan-test/mesh/room.obj"],
        "meshOutputPath: cannot write /proc/vexolan-test/mesh/room.obj: the folder /proc/vexolan-test cannot be "
        "made (No such file or directory)",
        True),
    "calibration without the second camera": (
        "one camera", [],
        "{recording}/calibration.json has no camera 1 (its \"cameras\" list holds 1 camera), but frame 0 of "
        "data.jsonl has a picture of camera 1.",
        False),
    "mono recording replayed as stereo": (
        "mono", ["-useStereo=true"],
        "Must set parameter `useStereo: False` if using monocular input.",
        False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_a_refused_run_leaves_its_input_and_an_earlier_output_as_they_were(name, vexolan, recordings, run_folder,
                                                                           tmp_path):
    kind, arguments, message, only_as_root = CASES[name]
    if only_as_root and not AS_ROOT:
        pytest.skip("permission bits already refuse this folder to a user; the kernel refuses it to root")
    recording = recordings[kind]
    linked = str(tmp_path / "linked")
    os.symlink(recording, linked)
    map_path = str(tmp_path / "room.bin")
    with open(map_path, "wb") as file:
        file.write(map_bytes())
    places = {"recording": recording, "linked": linked, "map": map_path}
    outputs = tmp_path / "outputs.jsonl"
    outputs.write_text(PREVIOUS_OUTPUT)
    before = snapshot(recording)

    result = subprocess.run([vexolan, f"-i={recording}", f"-o={outputs}",
                             *[argument.format(**places) for argument in arguments]],
                            cwd=run_folder, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)

    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == ["Vexolan ERROR: " + message.format(**places)], result.stderr
    assert result.returncode == 1, result.stderr
    assert snapshot(recording) == before
    assert outputs.read_text() == PREVIOUS_OUTPUT


def test_an_output_file_that_is_an_input_file_is_refused(vexolan, stereo, run_folder):
    before = snapshot(stereo)
    data = os.path.join(stereo, "data.jsonl")
    result = subprocess.run([vexolan, f"-i={stereo}", f"-o={stereo}/../recording/data.jsonl"], cwd=run_folder,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.stderr.splitlines() == [
        f"Vexolan ERROR: -o: writing {stereo}/../recording/data.jsonl would overwrite {data}, which the replay of "
        f"{stereo} reads; write it elsewhere."], result.stderr
    assert result.returncode == 1
    assert snapshot(stereo) == before


def test_recording_into_a_new_folder_inside_the_replayed_one_is_no_reason_to_refuse(vexolan, stereo, run_folder):
    before = snapshot(stereo)
    inside = os.path.join(stereo, "copy")
    try:
        result = subprocess.run([vexolan, f"-i={stereo}", f"-r={inside}", "-frames=10"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, result.stderr
        with open(os.path.join(inside, "data.jsonl"), encoding="utf-8") as file:
            frames = [line for line in file if '"frames"' in line]
        assert len(frames) == 10
    finally:
        for root, folders, names in os.walk(inside, topdown=False):
            for name in names:
                os.remove(os.path.join(root, name))
            for name in folders:
                os.rmdir(os.path.join(root, name))
        if os.path.isdir(inside):
            os.rmdir(inside)
    assert snapshot(stereo) == before


def test_a_run_that_never_finds_its_loaded_map_says_so(vexolan, stereo, run_folder, tmp_path):
    # A map of one key frame that sees one point: nothing of the recording's room matches it.
    map_path = str(tmp_path / "elsewhere.bin")
    with open(map_path, "wb") as file:
        file.write(map_bytes())
    result = subprocess.run([vexolan, f"-i={stereo}", "-useSlam=true", "-fixedMap=true", f"-mapLoadPath={map_path}"],
                            cwd=run_folder, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if line.startswith("Vexolan WARN: No pose came out")]
    assert len(warnings) == 1, result.stderr
    assert warnings[0].startswith(f"Vexolan WARN: No pose came out: the rig was never found in the loaded map "
                                  f"{map_path}: no relocalisation in it succeeded in "), warnings[0]
    assert "calibration" not in warnings[0]


# name: arguments that keep an output beside the recording, with {recording} filled in.
BESIDE_THE_RECORDING = {
    "-o": ["-o={recording}/out.jsonl"],
    "-r into a subfolder": ["-r={recording}/sub", "-frames=10"],
    "mapSavePath": ["-useSlam=true", "-mapSavePath={recording}/map.bin"],
}


@pytest.fixture(scope="module")
def mapped(generate):
    """A recording long enough for key frames, so that a map is saved."""
    return generate("protection-stereo-4s", "--duration=4")


@pytest.mark.parametrize("name", list(BESIDE_THE_RECORDING))
def test_an_output_kept_beside_the_recording_is_written_again_by_the_same_run(name, vexolan, mapped, run_folder,
                                                                               tmp_path):
    # A copy of its own: the outputs land in it. The pictures are only read.
    recording = str(tmp_path / "recording")
    os.mkdir(recording)
    for entry in os.listdir(mapped):
        source = os.path.join(mapped, entry)
        if os.path.isdir(source):
            os.symlink(source, os.path.join(recording, entry))
        else:
            with open(source, "rb") as original, open(os.path.join(recording, entry), "wb") as copy:
                copy.write(original.read())
    inputs = snapshot(recording)
    arguments = [argument.format(recording=recording) for argument in BESIDE_THE_RECORDING[name]]

    for run in ("first", "second"):
        result = subprocess.run([vexolan, f"-i={recording}", *arguments], cwd=run_folder, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, f"{run} run: {result.stderr}"
        assert "Vexolan ERROR" not in result.stderr, f"{run} run: {result.stderr}"
    after = snapshot(recording)
    assert set(after) > set(inputs), "the runs wrote nothing beside the recording"
    assert {path: after[path] for path in inputs} == inputs
