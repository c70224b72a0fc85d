"""Shared fixtures of the end-to-end tests: the built programs, recordings
generated on demand, and a scratch working folder for the main program."""

import os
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


@pytest.fixture(scope="session")
def generate(tmp_path_factory):
    """generate(name, *arguments) writes a recording with the generator's
    arguments into a fresh folder and returns the folder."""
    generator = program("VEXOLAN_GENERATOR")

    def run(name, *arguments):
        folder = str(tmp_path_factory.mktemp(name) / "recording")
        # Three render threads at most, so parallel tests leave cores to each other.
        subprocess.run([generator, "--threads=3", *arguments, folder], check=True, stdout=subprocess.DEVNULL)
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
