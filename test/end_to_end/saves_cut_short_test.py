"""A save that cannot be finished never destroys the file that was there. A
mapping run whose map (or key-frame file) outgrows a file-size limit, as a
shell's `ulimit -f` sets, leaves the earlier file byte for byte, a map that
still loads, and no partial file beside it; the run names the file in an error
and ends with exit status 1, not an abort, and the rest of its shut-down, the
key frames included, still happens."""

import json
import os
import resource
import subprocess

import pytest

TIMEOUT_SECONDS = 600


@pytest.fixture(scope="module")
def recordings(generate):
    """A short recording for the earlier files and a longer one whose files are larger."""
    return generate("saves-cut-short-4s", "--duration=4"), generate("saves-cut-short-9s", "--duration=9")


def run(vexolan, run_folder, arguments, file_size_limit=None):
    """Runs the main program without -o, so that the files under test are all it writes."""

    def limit_file_size():
        # The program ignores SIGXFSZ itself; the test leaves that to it.
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

    return subprocess.run([vexolan, *arguments], cwd=run_folder, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT_SECONDS,
                          preexec_fn=limit_file_size if file_size_limit else None)


def read(path):
    with open(path, "rb") as file:
        return file.read()


@pytest.fixture(scope="module")
def earlier(vexolan, recordings, run_folder, tmp_path_factory):
    """The map and the key-frame file of a mapping run over the short recording."""
    folder = tmp_path_factory.mktemp("earlier")
    map_path, key_frames = str(folder / "m.bin"), str(folder / "k.jsonl")
    result = run(vexolan, run_folder, [f"-i={recordings[0]}", "-useSlam=true", f"-mapSavePath={map_path}",
                                       f"-keyFrameOutputPath={key_frames}"])
    assert result.returncode == 0, result.stderr
    return {"m.bin": read(map_path), "k.jsonl": read(key_frames)}


def key_frame_lines(text):
    return [json.loads(line) for line in text.splitlines()]


# name: (the file that outgrows the limit, the outputs of the longer run)
CASES = {
    "map": ("m.bin", ("m.bin", "k.jsonl")),
    "key frames": ("k.jsonl", ("k.jsonl",)),
}


@pytest.mark.parametrize("name", CASES)
def test_a_save_cut_short_by_a_file_size_limit_keeps_the_earlier_file(name, vexolan, recordings, run_folder, earlier,
                                                                      tmp_path):
    kept, outputs = CASES[name]
    for file_name, content in earlier.items():
        (tmp_path / file_name).write_bytes(content)
    paths = {file_name: str(tmp_path / file_name) for file_name in earlier}
    arguments = [f"-i={recordings[1]}", "-useSlam=true"]
    if "m.bin" in outputs:
        arguments.append(f"-mapSavePath={paths['m.bin']}")
    arguments.append(f"-keyFrameOutputPath={paths['k.jsonl']}")
    # Below the new file, which the longer run makes larger than the earlier one, and above
    # the key frames when the map is the file under test.
    limit = len(earlier[kept])
    assert "m.bin" not in outputs or len(earlier["k.jsonl"]) * 4 < limit, "the key frames would not fit either"

    result = run(vexolan, run_folder, arguments, file_size_limit=limit)

    assert result.returncode == 1, result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("Vexolan ERROR: ")]
    assert errors, result.stderr
    assert all(paths[kept] in line for line in errors), result.stderr
    assert "File too large" in errors[0], result.stderr
    assert read(paths[kept]) == earlier[kept]
    # No partial file beside it.
    assert sorted(os.listdir(tmp_path)) == sorted(earlier)
    if kept == "m.bin":
        # The rest of the shut-down went on: the new key frames were written whole.
        new_key_frames = key_frame_lines(read(paths["k.jsonl"]).decode())
        assert len(new_key_frames) > len(key_frame_lines(earlier["k.jsonl"].decode()))
        localising = run(vexolan, run_folder, [f"-i={recordings[0]}", "-useSlam=true", "-fixedMap=true",
                                               f"-mapLoadPath={paths['m.bin']}", "-frames=30"])
        assert localising.returncode == 0, localising.stderr
        assert "Vexolan ERROR" not in localising.stderr, localising.stderr
