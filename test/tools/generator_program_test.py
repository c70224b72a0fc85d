"""The generator's command line as a person meets it: -h and --help print the
usage, and an option it does not know is refused with its usage; neither
writes anything."""

import os
import subprocess

import pytest

GENERATOR = os.environ.get("VEXOLAN_GENERATOR", "")


@pytest.fixture(scope="module")
def generator():
    if not os.access(GENERATOR, os.X_OK):
        pytest.fail(f"VEXOLAN_GENERATOR must name the built generator, got {GENERATOR!r}")
    return GENERATOR


# arguments: (exit status, the first line of standard output, the first line of standard error)
CASES = {
    "short help": (["-h"], 0, "Usage: vexolan-generate [options] OUTPUT_FOLDER", None),
    "long help": (["--help"], 0, "Usage: vexolan-generate [options] OUTPUT_FOLDER", None),
    "help beside a folder": (["rec", "-h"], 0, "Usage: vexolan-generate [options] OUTPUT_FOLDER", None),
    "unknown short option": (["-x", "rec"], 2, None, "vexolan-generate: unknown option '-x'"),
    "unknown long option": (["--stereo", "rec"], 2, None, "vexolan-generate: unknown option '--stereo'"),
}


@pytest.mark.parametrize("name", CASES)
def test_usage_and_unknown_options_write_nothing(name, generator, tmp_path):
    arguments, status, out_line, error_line = CASES[name]
    result = subprocess.run([generator, *arguments], cwd=tmp_path, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == status, result.stderr
    if out_line is not None:
        assert result.stdout.splitlines()[0] == out_line
        assert "  -h, --help " in result.stdout
        assert result.stderr == ""
    else:
        lines = result.stderr.splitlines()
        assert lines[0] == error_line
        # The usage follows the refusal, and nothing goes to standard output.
        assert lines[2] == "Usage: vexolan-generate [options] OUTPUT_FOLDER"
        assert result.stdout == ""
    assert os.listdir(tmp_path) == []
