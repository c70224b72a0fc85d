import os
import pathlib
import subprocess

import pytest

import vexolan


def generator_path():
    # The generator is built beside the module: <build>/tools and <build>/wrappers/oak/python.
    configured = os.environ.get("VEXOLAN_GENERATOR")
    if configured:
        return pathlib.Path(configured)
    return pathlib.Path(vexolan.__file__).resolve().parents[3] / "tools" / "vexolan-generate"


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """A three-second synthetic stereo recording, made once per test run."""
    generator = generator_path()
    if not generator.exists():
        pytest.fail("the recording generator is not built: %s" % generator)
    folder = tmp_path_factory.mktemp("recording")
    subprocess.run([str(generator), "--duration=3", "--threads=2", str(folder)], check=True,
                   stdout=subprocess.DEVNULL)
    return str(folder)
