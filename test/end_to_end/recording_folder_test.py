"""A recording folder replays what was last recorded into it. Recording over an
older recording whose video has another container removes what the older one
left, so the folder replays as the run went; a replay that finds videos of two
containers for one camera says which one it reads and which it leaves; a
preloaded replay refuses a frame number below 0 with exit status 1."""

import os
import shutil

import pytest

import run_recording
from recording_replay_test import read_bytes, run


def videos(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("data") and not name.startswith("data.json"))


@pytest.fixture(scope="module")
def stereo(generate):
    return generate("folder-stereo-3s", "--duration=3")


@pytest.fixture(scope="module")
def mp4_recording(stereo, vexolan, run_folder, tmp_path_factory):
    """The stereo recording recorded again with its videos in mp4 files."""
    folder = str(tmp_path_factory.mktemp("mp4") / "recording")
    run(vexolan, stereo, str(tmp_path_factory.mktemp("mp4-run") / "outputs.jsonl"), run_folder, f"-r={folder}",
        "-videoExtension=mp4")
    assert videos(folder) == ["data.mp4", "data2.mp4"]
    return folder


def test_recording_over_another_container_replays_as_the_run_went(mp4_recording, generate, vexolan, run_folder,
                                                                   tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(mp4_recording, folder)
    other = generate("folder-mono-3s", "--duration=3", "--mono", "--seed=2")
    recorded, replayed = str(tmp_path / "recorded.jsonl"), str(tmp_path / "replayed.jsonl")
    result = run(vexolan, other, recorded, run_folder, f"-r={folder}", "-videoEncoderOptions=ffv1")
    run(vexolan, folder, replayed, run_folder)
    assert read_bytes(recorded), "no outputs"
    assert read_bytes(replayed) == read_bytes(recorded), "the folder replays another trajectory than the run's"
    assert videos(folder) == ["data.mkv"]
    assert (f"Vexolan WARN: Recording into {folder} removed data.mp4, data2.mp4 of an earlier recording"
            in result.stderr), result.stderr


def test_videos_of_two_containers_for_one_camera_are_named_once(mp4_recording, vexolan, run_folder, tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(mp4_recording, folder)
    shutil.copyfile(os.path.join(folder, "data.mp4"), os.path.join(folder, "data.mkv"))
    result = run(vexolan, folder, str(tmp_path / "outputs.jsonl"), run_folder)
    warning = (f"Vexolan WARN: Camera 0 has more than one video in {folder}: the replay reads {folder}/data.mp4 "
               f"(of mov, avi, mp4 and mkv the first found) and leaves {folder}/data.mkv. Remove the video that is "
               "not of this recording.")
    assert result.stderr.splitlines().count(warning) == 1, result.stderr
    assert "Camera 1 has more than one video" not in result.stderr


def test_a_preloaded_replay_refuses_a_negative_frame_number(stereo, vexolan, run_folder, tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(stereo, folder)
    path = os.path.join(folder, "data.jsonl")
    with open(path, encoding="utf-8") as file:
        lines = file.readlines()
    first = next(k for k, line in enumerate(lines) if '"frames"' in line)
    assert '"number":0,' in lines[first]
    lines[first] = lines[first].replace('"number":0,', '"number":-1,')
    with open(path, "w", encoding="utf-8") as file:
        file.writelines(lines)
    result = run_recording.replay(vexolan, folder, str(tmp_path / "outputs.jsonl"),
                                  engine_arguments=["-replayPreloadVideo=true"], cwd=run_folder, timeout=600)
    assert result.status == 1, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == ["Vexolan ERROR: Frame -1 of data.jsonl has a negative number, but a preloaded video "
                      "(replayPreloadVideo) serves pictures by their numbers from 0."], result.stderr
