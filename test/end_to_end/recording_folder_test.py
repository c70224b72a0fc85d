"""A recording folder replays what was last recorded into it. Recording over an
older recording whose video has another container removes what the older one
left, so the folder replays as the run went, and a warning names every file
removed; a folder holding a file of an older recording that cannot be replaced
is refused before anything of it is removed, naming the file; a replay that
finds videos of two containers for one camera says which one it reads and which
it leaves; a preloaded replay refuses a frame number below 0 with exit status 1."""

import os
import shutil
import subprocess
import tempfile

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


def test_a_mono_recording_over_a_stereo_one_names_every_file_it_removes(stereo, generate, vexolan, run_folder,
                                                                         tmp_path):
    folder = str(tmp_path / "recording")
    run(vexolan, stereo, str(tmp_path / "stereo.jsonl"), run_folder, f"-r={folder}")
    assert videos(folder) == ["data.mkv", "data2.mkv"]
    mono = generate("folder-mono-over-stereo-3s", "--duration=3", "--mono")
    result = run(vexolan, mono, str(tmp_path / "mono.jsonl"), run_folder, f"-r={folder}")
    # The second camera's video would have been replayed beside the mono recording's.
    assert (f"Vexolan WARN: Recording into {folder} removed data.mkv, data2.mkv of an earlier recording, so that "
            "a replay of the folder reads this recording alone." in result.stderr.splitlines()), result.stderr
    assert videos(folder) == ["data.mkv"]


def snapshot(folder):
    """Every file below the folder with its bytes, and every folder."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as file:
                found[os.path.relpath(os.path.join(root, name), folder)] = file.read()
    return found


def check_refused(result, folder, before, named):
    """The run ended with exit status 1 before it began, naming the file, and left the folder as it was."""
    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == [f"Vexolan ERROR: recording folder: cannot record into {folder}: this file of an earlier "
                      f"recording cannot be replaced: {folder}/{named}"], result.stderr
    assert "Replayed" not in result.stderr
    assert snapshot(folder) == before, "the older recording was changed"


def make_folder_stand_in_place(folder, name):
    """Moves the file of that name into a folder of the same name."""
    path = os.path.join(folder, name)
    os.rename(path, path + ".old")
    os.mkdir(path)
    os.rename(path + ".old", os.path.join(path, name))


@pytest.mark.parametrize("name", ["data.jsonl", "data.mp4"])
def test_a_folder_where_a_file_of_the_recording_goes_is_refused(name, mp4_recording, stereo, vexolan, run_folder,
                                                                  tmp_path):
    # Privileges or not, a folder is not written over or removed as a file.
    folder = str(tmp_path / "recording")
    shutil.copytree(mp4_recording, folder)
    make_folder_stand_in_place(folder, name)
    before = snapshot(folder)
    result = subprocess.run([vexolan, f"-i={stereo}", f"-r={folder}", f"-o={tmp_path / 'outputs.jsonl'}"],
                            cwd=run_folder, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    check_refused(result, folder, before, f"{name} (Is a directory)")
    assert not os.path.exists(tmp_path / "outputs.jsonl")


NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def test_a_read_only_data_jsonl_is_refused_for_a_user_without_privileges(mp4_recording, stereo, vexolan):
    # The file modes bind no privileged user: one runs the program as an unprivileged one.
    privileged = os.geteuid() == 0
    preexec = as_nobody if privileged else None
    # A place that the unprivileged user reaches: the test's own temporary folders may not be.
    base = tempfile.mkdtemp(prefix="vexolan-read-only-")
    try:
        os.chmod(base, 0o755)
        for name in ("run", "data"):
            os.mkdir(os.path.join(base, name))
        input_folder = shutil.copytree(stereo, os.path.join(base, "input"))
        folder = shutil.copytree(mp4_recording, os.path.join(base, "recording"))
        if privileged:
            os.chown(base, NOBODY, NOBODY)
            for root, folders, files in os.walk(base):
                for name in folders + files:
                    os.chown(os.path.join(root, name), NOBODY, NOBODY)
        os.chmod(os.path.join(folder, "data.jsonl"), 0o444)
        before = snapshot(folder)
        outputs = os.path.join(base, "outputs.jsonl")
        try:
            result = subprocess.run([vexolan, f"-i={input_folder}", f"-r={folder}", f"-o={outputs}"],
                                    cwd=os.path.join(base, "run"), stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=600, preexec_fn=preexec)
        except PermissionError:
            pytest.skip("the program cannot be run by an unprivileged user here")
        if result.returncode == 126 or "error while loading shared libraries" in result.stderr:
            pytest.skip(f"the program cannot be run by an unprivileged user here: {result.stderr}")
        check_refused(result, folder, before, "data.jsonl (Permission denied)")
    finally:
        shutil.rmtree(base)


def test_an_immutable_data_jsonl_is_refused(mp4_recording, stereo, vexolan, run_folder, tmp_path):
    folder = str(tmp_path / "recording")
    shutil.copytree(mp4_recording, folder)
    path = os.path.join(folder, "data.jsonl")
    if shutil.which("chattr") is None or subprocess.run(["chattr", "+i", path], capture_output=True).returncode:
        pytest.skip("no immutable files here (they need privileges and a file system that has them)")
    try:
        before = snapshot(folder)
        result = subprocess.run([vexolan, f"-i={stereo}", f"-r={folder}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    finally:
        subprocess.run(["chattr", "-i", path], check=True)
    check_refused(result, folder, before, "data.jsonl (Operation not permitted)")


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
