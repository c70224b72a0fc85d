"""Recording with -r through the main program: the video encoders print no
progress and nothing else on the program's streams, so that "-o=- > file 2>&1"
holds whole output lines and the program's own messages only, and the folder
recorded replays; an encoder that fails is reported in the program's words,
naming the stream's file, and the run ends with exit status 1."""

import json
import re
import subprocess

import pytest

import run_recording
from run_results import frame_lines


@pytest.fixture(scope="module")
def recording(generate):
    return generate("recording-messages-3s", "--duration=3")


def is_program_message(line):
    return line.startswith(("Vexolan WARN: ", "Vexolan ERROR: ", "Replayed "))


def summary(text):
    found = re.search(r"^Replayed \d+ lines, (\d+) frames in [0-9.]+ s.*, (\d+) poses", text, re.MULTILINE)
    assert found, text
    return int(found.group(1)), int(found.group(2))


def test_outputs_and_messages_share_one_file_line_by_line(vexolan, recording, run_folder, tmp_path):
    both = tmp_path / "both.txt"
    recorded = str(tmp_path / "recorded")
    with open(both, "wb") as file:
        # One open file for both streams, as "> both.txt 2>&1" gives.
        result = subprocess.run([vexolan, f"-i={recording}", "-o=-", f"-r={recorded}"], cwd=run_folder,
                                stdin=subprocess.DEVNULL, stdout=file, stderr=file, timeout=600)
    text = both.read_text()
    assert result.returncode == 0, text
    outputs = []
    # Split at newlines only: a carriage return of a progress line must not pass as a line end.
    for line in text.split("\n")[:-1]:
        if line.startswith("{"):
            outputs.append(json.loads(line))
        else:
            assert is_program_message(line), f"not the program's own line: {line!r}\n{text}"
    assert text.endswith("\n")
    frames, poses = summary(text)
    assert len(outputs) == poses > 0
    assert all("position" in output for output in outputs)

    replayed = run_recording.replay(vexolan, recorded, str(tmp_path / "replayed.jsonl"), cwd=run_folder,
                                    timeout=600)
    assert replayed.status == 0, replayed.stderr
    assert "Vexolan" not in replayed.stderr, replayed.stderr
    assert summary(replayed.stderr)[0] == frame_lines(recorded) == frames


def test_a_failing_encoder_is_reported_by_its_file_and_fails_the_run(vexolan, recording, run_folder, tmp_path):
    recorded = str(tmp_path / "recorded")
    result = run_recording.replay(vexolan, recording, str(tmp_path / "outputs.jsonl"), cwd=run_folder,
                                  engine_arguments=[f"-r={recorded}", "-videoEncoderOptions=vexolan_no_such_codec"],
                                  timeout=600)
    assert result.status == 1, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    lines = result.stderr.splitlines()
    assert all(is_program_message(line) for line in lines), result.stderr
    for stream in ("data.mkv", "data2.mkv"):
        reports = [line for line in lines if line.startswith(f"Vexolan ERROR: Could not write {recorded}/{stream}: ")]
        assert len(reports) == 1, result.stderr
        # The encoder's own words, in the program's message.
        assert re.search(r": the video encoder .*exited with status \d+: .*vexolan_no_such_codec", reports[0]), \
            reports[0]
