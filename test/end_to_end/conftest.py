"""Shared fixtures of the end-to-end tests: the built programs, recordings
generated on demand, and a scratch working folder for the main program."""

import fcntl
import hashlib
import json
import os
import shutil
import subprocess

import pytest

def program(variable):
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.fail(f"{variable} must name a built program, got {path!r}")
    return path


@pytest.fixture(scope="session")
def vexolan():
    return program("VEXOLAN_EXECUTABLE")


def render(generator, arguments, folder):
    # Three render threads at most, so parallel tests leave cores to each other.
    subprocess.run([generator, "--threads=3", *arguments, folder], check=True, stdout=subprocess.DEVNULL)


def cached_recording(generator, cache, arguments):
    """The folder in `cache` that holds the generator's recording for these
    arguments, made by the first test that asks for it; the tests that run at
    the same time wait for it rather than render it again. A new build of the
    generator starts a new cache and drops the recordings of the old one."""
    status = os.stat(generator)
    build = hashlib.sha256(f"{generator}:{status.st_size}:{status.st_mtime_ns}".encode()).hexdigest()[:16]
    key = hashlib.sha256(json.dumps(list(arguments)).encode()).hexdigest()[:16]
    builds = os.path.join(cache, build)
    entry = os.path.join(builds, key)
    if os.path.isdir(entry):
        return entry
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for name in os.listdir(cache):
            if name not in (build, ".lock"):
                shutil.rmtree(os.path.join(cache, name), ignore_errors=True)
        os.makedirs(builds, exist_ok=True)
    # One lock per recording, so that different recordings render side by side.
    with open(entry + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(entry):
            partial = f"{entry}.partial-{os.getpid()}"
            shutil.rmtree(partial, ignore_errors=True)
            render(generator, arguments, partial)
            # Whole or not at all: a run cut short leaves only the partial folder.
            os.rename(partial, entry)
    return entry


@pytest.fixture(scope="session")
def generate(tmp_path_factory):
    """generate(name, *arguments) writes a recording with the generator's
    arguments into a fresh folder of the test's own and returns the folder.
    With VEXOLAN_RECORDING_CACHE set, each recording is rendered once per build
    of the generator (VEXOLAN_RECORDING_GENERATOR, else VEXOLAN_GENERATOR) and
    copied, so the tests may change their copies as they like."""
    cache = os.environ.get("VEXOLAN_RECORDING_CACHE")
    generator = program("VEXOLAN_RECORDING_GENERATOR" if os.environ.get("VEXOLAN_RECORDING_GENERATOR")
                        else "VEXOLAN_GENERATOR")

    def run(name, *arguments):
        folder = str(tmp_path_factory.mktemp(name) / "recording")
        if cache:
            shutil.copytree(cached_recording(generator, cache, arguments), folder)
        else:
            render(generator, arguments, folder)
        return folder

    return run


@pytest.fixture(scope="session")
def run_folder(tmp_path_factory):
    """A working folder "run" beside an empty "data": the main program reads the
    options file "../data/cmd.json", which must be the test's own."""
    root = tmp_path_factory.mktemp("main-program")
    (root / "data").mkdir()
    (root / "run").mkdir()
    return str(root / "run")
