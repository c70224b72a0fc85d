"""An error that escapes one of the engine's own threads (the SLAM worker, the
"vio" thread, the output thread) ends the run as a failure instead of the
process: exit status 1 and one "Vexolan ERROR: ..." line, the -o lines written
until then whole, and no map or key-frame file saved from a SLAM that failed.
The fault is memory running out on the thread, which no setting can refuse: a
library preloaded into the program makes the thread's first allocation fail."""

import json
import os
import subprocess

import pytest

FAULT_LIBRARY = os.environ.get("VEXOLAN_THREAD_FAULT")


@pytest.fixture(scope="module")
def recording(generate):
    return generate("thread-failure-3s", "--duration=3")


def faulty_run(vexolan, recording, run_folder, thread, arguments):
    if not FAULT_LIBRARY:
        pytest.skip("the sanitizers' runtime must be the first library loaded, so their build has no fault library")
    environment = dict(os.environ, LD_PRELOAD=FAULT_LIBRARY, VEXOLAN_FAULT_THREAD=thread)
    return subprocess.run([vexolan, f"-i={recording}", *arguments], cwd=run_folder, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("thread, arguments", [
    ("slam", ["-useSlam=true"]),
    ("vio", ["-vioThreadMain=true"]),
    ("allOutput", []),
], ids=["slam-worker", "vio-thread", "output-thread"])
def test_a_failure_on_an_engine_thread_ends_the_run_with_one_error(thread, arguments, vexolan, recording,
                                                                  run_folder, tmp_path):
    outputs = tmp_path / "outputs.jsonl"
    saves = []
    if thread == "slam":
        saves = [tmp_path / "map.bin", tmp_path / "key_frames.jsonl"]
        arguments = [*arguments, f"-mapSavePath={saves[0]}", f"-keyFrameOutputPath={saves[1]}"]
    result = faulty_run(vexolan, recording, run_folder, thread, [f"-o={outputs}", *arguments])
    errors = result.stderr
    assert result.returncode == 1, errors
    assert [line for line in errors.splitlines() if "Vexolan ERROR" in line] == \
        ["Vexolan ERROR: std::bad_alloc"], errors
    # A failed run ends with its error, not with the summary of one that went through.
    assert "Replayed " not in errors, errors
    # -o is made by the first output: a thread that fails before it leaves none.
    text = outputs.read_text(encoding="utf-8") if outputs.exists() else ""
    assert text == "" or text.endswith("\n"), text[-200:]
    for line in text.splitlines():
        json.loads(line)
    if thread == "slam":
        # The SLAM worker fails at the first key frame, long after the first output.
        assert text, errors
    for path in saves:
        assert not path.exists(), path
    # Nor any partial file of a save beside them.
    assert {entry.name for entry in tmp_path.iterdir()} <= {"outputs.jsonl"}
