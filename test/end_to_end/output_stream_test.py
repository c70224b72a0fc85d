"""-o=- and -o=/dev/stdout write to the standard output the main program was
given, where it stands: a file appended to keeps what it held, and a file that
also takes standard error gets the messages and the summary between whole
output lines."""

import json
import re
import subprocess

import pytest

EARLIER_LINE = '{"earlier": "run"}\n'


@pytest.fixture(scope="module")
def recording(generate):
    return generate("output-stream-2s", "--duration=2")


def poses_in_summary(text):
    found = re.search(r"^Replayed \d+ lines, \d+ frames in [0-9.]+ s.*, (\d+) poses", text, re.MULTILINE)
    assert found, text
    return int(found.group(1))


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_standard_output_appended_to_keeps_what_the_file_held(target, vexolan, recording, run_folder, tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text(EARLIER_LINE)
    with open(log, "ab") as appended:
        result = subprocess.run([vexolan, f"-i={recording}", f"-o={target}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=appended, stderr=subprocess.PIPE, text=True,
                                timeout=600)
    assert result.returncode == 0, result.stderr
    lines = log.read_text().splitlines(keepends=True)
    assert lines[0] == EARLIER_LINE
    outputs = [json.loads(line) for line in lines[1:]]
    assert len(outputs) == poses_in_summary(result.stderr) > 0
    assert all("position" in output for output in outputs)


def test_standard_output_shared_with_standard_error_keeps_every_line_whole(vexolan, recording, run_folder,
                                                                           tmp_path):
    both = tmp_path / "both.txt"
    with open(both, "wb") as file:
        # One open file for both streams, as "> both.txt 2>&1" gives.
        result = subprocess.run([vexolan, f"-i={recording}", "-o=/dev/stdout"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=file, stderr=file, timeout=600)
    assert result.returncode == 0
    text = both.read_text()
    outputs = []
    for line in text.splitlines():
        if line.startswith("{"):
            outputs.append(json.loads(line))
        else:
            assert line.startswith(("Vexolan WARN: ", "Replayed ")), text
    assert len(outputs) == poses_in_summary(text) > 0
    assert text.splitlines()[-1].startswith("Replayed "), text
