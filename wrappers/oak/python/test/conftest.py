import os
import pathlib
import subprocess
import sys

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


def run_python(*lines):
    """Runs the lines as a script in a new interpreter, which must exit with 0; returns its output, stripped."""
    result = subprocess.run([sys.executable, "-c", "\n".join(lines)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def fake_depthai_path():
    # The stand-in package of the device plugin's tests, in the source tree.
    return pathlib.Path(__file__).resolve().parents[4] / "test" / "wrappers" / "oak" / "fake_depthai"


@pytest.fixture(scope="session")
def depthai():
    """The stand-in `depthai` package, importable by that name, as the plugin imports it."""
    path = str(fake_depthai_path())
    if path not in sys.path:
        sys.path.insert(0, path)
    import depthai as package
    assert pathlib.Path(package.__file__).resolve().parent.parent == pathlib.Path(path)
    return package
