"""Recording through the main program: a generated recording replayed with -r
writes a session folder that replays to the same outputs, byte for byte when
its video is lossless and within the accuracy bounds with the default lossy
encoder; with -recordingOnly the inputs are recorded and nothing is estimated."""

import json
import os

import pytest

import evaluate_trajectory
import run_recording
from run_results import accuracy_only

# ATE bounds after SE(3) alignment, metres: those of the odometry end-to-end runs.
CASES = [
    ("stereo", [], 0.03),
    ("mono", ["--mono"], 0.05),
]


def run(vexolan, recording, outputs, cwd, *arguments):
    result = run_recording.replay(vexolan, recording, outputs, engine_arguments=arguments, cwd=cwd, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    return result


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def jsonl(path):
    with open(path, encoding="utf-8") as file:
        return [json.loads(line) for line in file if line.strip()]


def is_output(line):
    return isinstance(line, dict) and "status" in line and "position" in line


@pytest.fixture(scope="module", params=CASES, ids=lambda case: case[0])
def source(request, generate):
    name, arguments, bound = request.param
    return name, bound, generate(f"{name}-10s-recorded", "--duration=10", *arguments)


def test_lossless_recording_replays_to_identical_outputs(source, vexolan, run_folder, tmp_path):
    name, _, recording = source
    copy = str(tmp_path / "copy")
    first, second = str(tmp_path / "a.jsonl"), str(tmp_path / "b.jsonl")
    run(vexolan, recording, first, run_folder, f"-r={copy}", "-videoEncoderOptions=ffv1")
    for side_file in ("calibration.json", "vio_config.yaml", "data.jsonl"):
        assert os.path.exists(os.path.join(copy, side_file)), side_file
    run(vexolan, copy, second, run_folder)
    outputs = read_bytes(first)
    assert outputs, f"{name}: no outputs"
    assert outputs == read_bytes(second), f"{name}: the recording's replay gives other outputs"
    # The outputs of the recorded run are in the recording too.
    recorded_outputs = [line for line in jsonl(os.path.join(copy, "data.jsonl")) if is_output(line)]
    assert len(recorded_outputs) == len(jsonl(first))


@accuracy_only
def test_default_encoder_recording_stays_accurate(source, vexolan, run_folder, tmp_path):
    name, bound, recording = source
    copy = str(tmp_path / "copy")
    run(vexolan, recording, str(tmp_path / "a.jsonl"), run_folder, f"-r={copy}")
    replayed = str(tmp_path / "b.jsonl")
    run(vexolan, copy, replayed, run_folder)
    figures = evaluate_trajectory.evaluate(replayed, recording)
    report = evaluate_trajectory.format_report(figures)
    print(f"{name} from the default-encoded recording:\n{report}")
    assert figures["ate_rmse"] <= bound, report


def test_recording_only_records_the_same_inputs_and_estimates_nothing(source, vexolan, run_folder, tmp_path):
    name, _, recording = source
    full, only = str(tmp_path / "full"), str(tmp_path / "only")
    run(vexolan, recording, str(tmp_path / "a.jsonl"), run_folder, f"-r={full}", "-videoEncoderOptions=ffv1")
    outputs = str(tmp_path / "none.jsonl")
    run(vexolan, recording, outputs, run_folder, f"-r={only}", "-recordingOnly=true", "-videoEncoderOptions=ffv1")
    assert read_bytes(outputs) == b"", f"{name}: a recording-only run gave outputs"
    inputs = [line for line in jsonl(os.path.join(full, "data.jsonl")) if not is_output(line)]
    recorded = jsonl(os.path.join(only, "data.jsonl"))
    assert not any(is_output(line) for line in recorded)
    assert len(inputs) > 1000
    assert recorded == inputs
    for video in ("data.mkv", "data2.mkv") if name == "stereo" else ("data.mkv",):
        assert os.path.getsize(os.path.join(only, video)) > 0, video
