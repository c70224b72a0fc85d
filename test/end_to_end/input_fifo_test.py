"""Inputs that are read as files but are none. Given as FIFOs, the map, a
recording's data.jsonl, calibration.json and vio_config.yaml would wait for a
writer that may never come, and what a writer sends could be read only once,
while the replay reads data.jsonl more than once: each is refused at once, with
one error line that names it, whether a writer feeds it or not. So are a folder,
a socket or a device in place of a file, an AprilTag file that is a FIFO and a
FIFO among a recording's pictures, and settings, a calibration or data.jsonl
that are a link to nothing, a link in a loop or an empty file; an intact
recording still replays."""

import errno
import os
import shutil
import socket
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


NOTHING_THERE = "it is a link to nowhere, where there is nothing"


def only_a_file(what):
    return f"it is {what}, and only a file can be read here"


def make_folder(path):
    os.mkdir(path)


def link_to(device):
    return lambda path: os.symlink(device, path)


def link_to_nothing(path):
    os.symlink("nowhere", path)


def link_in_a_loop(path):
    """A link to a link back to it."""
    other = path + "-back"
    os.symlink(other, path)
    os.symlink(path, other)


# The reason, with the system's own words for the error.
LOOP_REASON = ("the links from it go round in a loop or on for more than 40 steps "
               f"({os.strerror(errno.ELOOP)})")


def make_empty(path):
    open(path, "w", encoding="utf-8").close()


def make_socket(path):
    """Binds a Unix socket there and closes it, leaving the socket file; bound
    from its folder, as a socket's path must be short."""
    folder = os.getcwd()
    os.chdir(os.path.dirname(path))
    try:
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(os.path.basename(path))
    finally:
        os.chdir(folder)


# name: (the file of the recording copy replaced, or None for an input beside it; how the input is made;
#        the run's arguments with {path}; why it is refused).
NON_FILES = {
    "data.jsonl a folder": ("data.jsonl", make_folder, [], only_a_file("a folder")),
    "calibration.json a folder": ("calibration.json", make_folder, [], only_a_file("a folder")),
    "data.jsonl to /dev/zero": ("data.jsonl", link_to("/dev/zero"), [], only_a_file("a character device")),
    "data.jsonl to /dev/urandom": ("data.jsonl", link_to("/dev/urandom"), [], only_a_file("a character device")),
    "calibration.json to /dev/zero": ("calibration.json", link_to("/dev/zero"), [],
                                      only_a_file("a character device")),
    "calibration.json to /dev/urandom": ("calibration.json", link_to("/dev/urandom"), [],
                                         only_a_file("a character device")),
    "vio_config.yaml a socket": ("vio_config.yaml", make_socket, [], only_a_file("a socket")),
    # There, but of no use: named, rather than taken for missing (the defaults, or no calibration).
    "vio_config.yaml a link to nothing": ("vio_config.yaml", link_to_nothing, [], NOTHING_THERE),
    "calibration.json a link to nothing": ("calibration.json", link_to_nothing, [], NOTHING_THERE),
    "-parametersPath a link to nothing": (None, link_to_nothing, ["-parametersPath={path}"], NOTHING_THERE),
    # Nor is a link in a loop: what is there cannot be reached.
    "vio_config.yaml a link in a loop": ("vio_config.yaml", link_in_a_loop, [], LOOP_REASON),
    "calibration.json a link in a loop": ("calibration.json", link_in_a_loop, [], LOOP_REASON),
    "data.jsonl a link in a loop": ("data.jsonl", link_in_a_loop, [], LOOP_REASON),
    "-parametersPath a link in a loop": (None, link_in_a_loop, ["-parametersPath={path}"], LOOP_REASON),
    "-calibrationPath a link in a loop": (None, link_in_a_loop, ["-calibrationPath={path}"], LOOP_REASON),
    "calibration.json empty": ("calibration.json", make_empty, [], "it is empty"),
    "-calibrationPath empty": (None, make_empty, ["-calibrationPath={path}"], "it is empty"),
    "aprilTagPath a FIFO": (None, os.mkfifo, ["-useSlam=true", "-aprilTagEnabled=true", "-aprilTagPath={path}"],
                            FIFO_REASON),
    # A picture read only in the run: refused before it starts all the same.
    "a frame picture a FIFO": ("frames1/00000005.png", os.mkfifo, [], FIFO_REASON),
}


def replay(vexolan, folder, run_folder, outputs, arguments=()):
    return subprocess.run([vexolan, f"-i={folder}", f"-o={outputs}", *arguments], cwd=run_folder,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=REFUSED_WITHIN_SECONDS)


@pytest.mark.parametrize("name", list(NON_FILES))
def test_an_input_that_is_no_file_is_refused_at_once_by_name(name, vexolan, recording, run_folder, tmp_path):
    replaced, make, arguments, reason = NON_FILES[name]
    copy = os.path.join(str(tmp_path), "recording")
    shutil.copytree(recording, copy)
    if replaced is None:
        path = os.path.join(str(tmp_path), "input")
    else:
        path = os.path.join(copy, replaced)
        os.remove(path)
    make(path)
    outputs = os.path.join(str(tmp_path), "outputs.jsonl")
    result = replay(vexolan, copy, run_folder, outputs, [a.format(path=path) for a in arguments])
    errors = [line for line in result.stderr.splitlines() if "ERROR" in line]
    assert errors == [f"Vexolan ERROR: Could not read {path}: {reason}."], result.stderr
    assert result.returncode == 1, result.stderr
    assert "Replayed" not in result.stderr, result.stderr
    assert not os.path.exists(outputs)


def test_an_intact_copy_of_the_recording_replays(vexolan, recording, run_folder, tmp_path):
    copy = os.path.join(str(tmp_path), "recording")
    shutil.copytree(recording, copy)
    outputs = os.path.join(str(tmp_path), "outputs.jsonl")
    result = replay(vexolan, copy, run_folder, outputs)
    assert result.returncode == 0, result.stderr
    assert "ERROR" not in result.stderr, result.stderr
    with open(outputs, encoding="utf-8") as file:
        assert file.read().count("\n") > 0
