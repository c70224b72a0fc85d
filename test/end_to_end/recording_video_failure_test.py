"""A recording whose video cannot be written fails the run. Under a file-size
limit that the videos cross, as a shell's `ulimit -f` sets, the main program
names each video it could not write, in its own words with the encoder's, and
ends with exit status 1; an encoder that says so while the run goes stops the
reading of the recording then, as a failed data.jsonl does. When data.jsonl
fails too, the run's last error names every file that failed, the videos
included. A small file system that fills up, where the test can make one, fails
the run the same way."""

import contextlib
import os
import resource
import shutil
import subprocess

import pytest

from run_results import frame_lines

TIMEOUT_SECONDS = 600
VIDEOS = ("data.mkv", "data2.mkv")
LAST_ERROR = "Vexolan ERROR: The run could not write "


@pytest.fixture(scope="module")
def recording(generate):
    return generate("video-failure-6s", "--duration=6")


# The encoder options of the videos: the default lossy encoder, which holds
# many frames before it writes and whose container writes most of a short
# recording when it ends; and the lossless one, whose every frame is written as
# it comes.
ENCODERS = {"default": [], "lossless": ["-videoEncoderOptions=ffv1"]}


def record(vexolan, recording, folder, run_folder, arguments=(), file_size_limit=None):
    """Records the replay of `recording` into `folder`, without -o, so that the
    recording's files are all the run writes."""

    def limit_file_size():
        # The program ignores SIGXFSZ itself; the test leaves that to it.
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run([vexolan, f"-i={recording}", f"-r={folder}", *arguments], cwd=run_folder,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=TIMEOUT_SECONDS, preexec_fn=limit_file_size if file_size_limit else None)


@pytest.fixture(scope="module")
def sizes(vexolan, recording, run_folder, tmp_path_factory):
    """sizes(encoder): the size of each file of the recording made without a limit."""
    found = {}

    def of(encoder):
        if encoder not in found:
            folder = str(tmp_path_factory.mktemp("unlimited") / "recording")
            result = record(vexolan, recording, folder, run_folder, ENCODERS[encoder])
            assert result.returncode == 0, result.stderr
            assert "Vexolan" not in result.stderr, result.stderr
            found[encoder] = {name: os.path.getsize(os.path.join(folder, name)) for name in ("data.jsonl", *VIDEOS)}
        return found[encoder]

    return of


def check_failed(result, folder, names):
    """Exit status 1; one error for each of the files named, a video's in the
    encoder's words too; the last line names them all, and nothing else."""
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert "Vexolan WARN" not in result.stderr, result.stderr
    for name in names:
        reports = [line for line in lines if line.startswith(f"Vexolan ERROR: Could not write {folder}/{name}: ")]
        assert len(reports) == 1, result.stderr
        if name in VIDEOS:
            assert ": the video encoder " in reports[0], reports[0]
    assert lines[-1].startswith(LAST_ERROR) and lines[-1].endswith("."), result.stderr
    named = lines[-1][len(LAST_ERROR):-1].split(", ")
    assert sorted(named) == sorted(f"{folder}/{name}" for name in names), result.stderr


# encoder: whether the run must notice the failure while it goes
@pytest.mark.parametrize("encoder, while_recording", [("default", False), ("lossless", True)])
def test_videos_cut_by_a_file_size_limit_fail_the_run(encoder, while_recording, vexolan, recording, run_folder,
                                                      sizes, tmp_path):
    # Above data.jsonl, well below the videos.
    limit = sizes(encoder)["data.jsonl"] + 65536
    assert 2 * limit < min(sizes(encoder)[name] for name in VIDEOS), sizes(encoder)
    folder = str(tmp_path / "recording")
    result = record(vexolan, recording, folder, run_folder, ENCODERS[encoder], limit)
    check_failed(result, folder, VIDEOS)
    for name in VIDEOS:
        assert os.path.getsize(os.path.join(folder, name)) <= limit
    if while_recording:
        # The run stopped reading once a video failed, not at the end of the recording.
        assert frame_lines(folder) < frame_lines(recording) // 2, result.stderr
    # What it recorded is whole lines.
    with open(os.path.join(folder, "data.jsonl"), "rb") as file:
        assert file.read().endswith(b"\n")


def test_data_jsonl_failing_too_names_the_videos_in_the_last_error(vexolan, recording, run_folder, sizes, tmp_path):
    # data.jsonl crosses it within the first frames; the videos with what the
    # encoder holds of those frames when its input ends.
    limit = 16384
    assert 16 * limit < min(sizes("default").values()), sizes("default")
    folder = str(tmp_path / "recording")
    result = record(vexolan, recording, folder, run_folder, file_size_limit=limit)
    check_failed(result, folder, ("data.jsonl", *VIDEOS))
    assert frame_lines(folder) < frame_lines(recording), result.stderr


@contextlib.contextmanager
def small_file_system(tmp_path, size):
    """A tmpfs of `size` bytes, mounted for the test; skips where none can be."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount program here")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount_point)],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


def named_in_last_error(result):
    lines = result.stderr.splitlines()
    assert lines and lines[-1].startswith(LAST_ERROR), result.stderr
    return lines[-1][len(LAST_ERROR):-1].split(", ")


def test_a_file_system_that_fills_up_fails_the_run(vexolan, recording, run_folder, sizes, tmp_path):
    # Room for data.jsonl and a part of the videos.
    size = sizes("default")["data.jsonl"] + sum(sizes("default")[name] for name in VIDEOS) // 4
    with small_file_system(tmp_path, size) as mount_point:
        folder = str(mount_point / "recording")
        result = record(vexolan, recording, folder, run_folder)
        assert result.returncode == 1, result.stderr
        named = named_in_last_error(result)
        # Whichever files the full disk reached, each video among them.
        assert set(f"{folder}/{name}" for name in VIDEOS) <= set(named) <= set(
            f"{folder}/{name}" for name in ("data.jsonl", *VIDEOS)), result.stderr
        check_failed(result, folder, [os.path.relpath(path, folder) for path in named])


def test_a_file_system_that_is_full_already_names_each_file_once(vexolan, recording, run_folder, tmp_path):
    with small_file_system(tmp_path, 1 << 20) as mount_point:
        with open(mount_point / "filler", "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"\0" * 65536)
            except OSError:
                pass
        folder = str(mount_point / "recording")
        result = record(vexolan, recording, folder, run_folder)
        named = named_in_last_error(result)
        assert f"{folder}/data.jsonl" in named, result.stderr
        # The side files (calibration.json, vio_config.yaml) fail too; each is said once.
        check_failed(result, folder, [os.path.relpath(path, folder) for path in named])
