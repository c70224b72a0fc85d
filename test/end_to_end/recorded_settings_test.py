"""A recording made by the main program replays as its run did: the settings
given on the command line go into the copy's vio_config.yaml, a recording
folder named like an option gets its video, and a copy whose video cannot be
read ends the replay with one message that names the file."""

import os
import shutil
import subprocess

import pytest


def run(vexolan, cwd, *arguments):
    result = subprocess.run([vexolan, *arguments], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, errors="replace", timeout=600)
    return result.returncode, result.stderr


def succeed(vexolan, cwd, *arguments):
    status, stderr = run(vexolan, cwd, *arguments)
    assert status == 0, f"status {status}\n{stderr}"
    return stderr


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def refused(vexolan, cwd, *arguments):
    """Runs a replay that must end with exit status 1 and one error line, which it returns."""
    status, stderr = run(vexolan, cwd, *arguments)
    errors = [line for line in stderr.splitlines() if line.startswith("Vexolan ERROR: ")]
    assert status == 1, f"status {status}\n{stderr}"
    assert len(errors) == 1, stderr
    return errors[0]


@pytest.fixture(scope="module")
def recording(generate):
    return generate("stereo-6s-settings", "--duration=6")


def test_a_copy_replays_under_the_settings_of_its_run(recording, vexolan, run_folder, tmp_path):
    copy = str(tmp_path / "copy")
    first, second, default = (str(tmp_path / name) for name in ("a.jsonl", "b.jsonl", "default.jsonl"))
    succeed(vexolan, run_folder, f"-i={recording}", f"-o={first}", f"-r={copy}", "-videoEncoderOptions=ffv1",
            "-maxTracks=60")
    with open(os.path.join(copy, "vio_config.yaml"), encoding="utf-8") as file:
        assert '"maxTracks": "60"' in file.read()
    succeed(vexolan, run_folder, f"-i={copy}", f"-o={second}")
    outputs = read_bytes(first)
    assert outputs, "no outputs"
    assert outputs == read_bytes(second), "the copy replays to other outputs than its run"
    # The setting changes the outputs, so the comparison above sees whether the copy kept it.
    succeed(vexolan, run_folder, f"-i={recording}", f"-o={default}")
    assert read_bytes(default) != outputs


def test_a_folder_named_like_an_option_records_and_replays(recording, vexolan, tmp_path):
    work = tmp_path / "work"
    (work / "run").mkdir(parents=True)
    (work / "data").mkdir()
    cwd = str(work / "run")
    first, second = str(tmp_path / "a.jsonl"), str(tmp_path / "b.jsonl")
    succeed(vexolan, cwd, f"-i={recording}", f"-o={first}", "-r=-x", "-videoEncoderOptions=ffv1")
    for video in ("data.mkv", "data2.mkv"):
        assert os.path.getsize(os.path.join(cwd, "-x", video)) > 0, video
    succeed(vexolan, cwd, "-i=-x", f"-o={second}")
    assert read_bytes(first), "no outputs"
    assert read_bytes(first) == read_bytes(second)


def test_a_copy_whose_video_cannot_be_read_is_refused_naming_the_file(recording, vexolan, run_folder, tmp_path):
    raw, broken = str(tmp_path / "raw"), str(tmp_path / "broken")
    outputs = str(tmp_path / "none.jsonl")
    succeed(vexolan, run_folder, f"-i={recording}", f"-o={outputs}", f"-r={raw}", "-recordingOnly=true",
            "-rawVideoRecording=true")
    message = refused(vexolan, run_folder, f"-i={raw}", f"-o={outputs}")
    assert os.path.join(raw, "data.bin") + " holds raw video frames" in message
    assert read_bytes(outputs) == b""

    # An encoder that cannot start leaves the copy without video.
    run(vexolan, run_folder, f"-i={recording}", f"-o={outputs}", f"-r={broken}", "-recordingOnly=true",
        "-videoEncoderOptions=vexolan-no-such-encoder")
    assert not os.path.exists(os.path.join(broken, "data.mkv")) or os.path.getsize(os.path.join(broken, "data.mkv")) == 0
    message = refused(vexolan, run_folder, f"-i={broken}", f"-o={outputs}")
    assert "Frame 0 of data.jsonl has a picture of camera 0" in message and "(data.mov, .avi" in message, message


def test_an_unknown_descriptor_layout_is_refused_naming_info_json(recording, vexolan, run_folder, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(recording, copy)
    with open(os.path.join(copy, "info.json"), "w", encoding="utf-8") as file:
        file.write('{"data": [{"name": "freak1/", "binary layout": "64Bxyz"}]}\n')
    message = refused(vexolan, run_folder, f"-i={copy}", f"-o={tmp_path / 'none.jsonl'}", "-recordedFreakDescriptors")
    assert os.path.join(copy, "info.json") in message and "64Bxyz" in message, message
