"""Inputs that are read as files (the map, a recording's data.jsonl,
calibration.json and vio_config.yaml) given as FIFOs: opening one would wait
for a writer that may never come, and what a writer sends could be read only
once, while the replay reads data.jsonl more than once. Each is refused at
once, with one error line that names it, whether a writer feeds it or not."""

import os
import shutil
import subprocess

import pytest

# A hang guard, not a measure of speed: a refusal comes before anything is read.
REFUSED_WITHIN_SECONDS = 120

FIFO_REASON = ("it is a FIFO, and only a file can be read here: a FIFO waits for a writer, and what it gives can "
               "be read only once")


@pytest.fixture(scope="module")
def recording(generate):
    return generate("input-fifo-2s", "--duration=2")


# name: (the file of the recording copy made a FIFO, or None for a FIFO beside it,
#        the run's arguments with {fifo}, the error line after "Vexolan ERROR: " with {fifo}).
CASES = {
    "map": (None, ["-useSlam=true", "-fixedMap=true", "-mapLoadPath={fifo}"],
            "mapLoadPath: cannot read {fifo}: " + FIFO_REASON),
    "data.jsonl": ("data.jsonl", [], "Could not read {fifo}: " + FIFO_REASON + "."),
    "calibration.json": ("calibration.json", [], "Could not read {fifo}: " + FIFO_REASON + "."),
    "vio_config.yaml": ("vio_config.yaml", [], "Could not read {fifo}: " + FIFO_REASON + "."),
}


@pytest.mark.parametrize("fed", [False, True], ids=["without a writer", "fed by a writer"])
@pytest.mark.parametrize("name", list(CASES))
def test_an_input_fifo_is_refused_at_once_by_name(name, fed, vexolan, recording, run_folder, tmp_path):
    replaced, arguments, message = CASES[name]
    copy = os.path.join(str(tmp_path), "recording")
    shutil.copytree(recording, copy)
    if replaced is None:
        fifo = os.path.join(str(tmp_path), "map.bin")
        content = os.path.join(copy, "data.jsonl")
    else:
        fifo = os.path.join(copy, replaced)
        content = os.path.join(str(tmp_path), replaced)
        shutil.move(fifo, content)
    os.mkfifo(fifo)
    # The writer waits in its own open until a reader comes, which never does.
    writer = subprocess.Popen(["dd", f"if={content}", f"of={fifo}", "status=none"],
                              stdin=subprocess.DEVNULL) if fed else None
    try:
        outputs = os.path.join(str(tmp_path), "outputs.jsonl")
        result = subprocess.run([vexolan, f"-i={copy}", f"-o={outputs}", *[a.format(fifo=fifo) for a in arguments]],
                                cwd=run_folder, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=REFUSED_WITHIN_SECONDS)
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
    errors = [line for line in result.stderr.splitlines() if "ERROR" in line]
    assert errors == ["Vexolan ERROR: " + message.format(fifo=fifo)], result.stderr
    assert result.returncode == 1, result.stderr
    assert "Replayed" not in result.stderr, result.stderr
    assert not os.path.exists(outputs)
