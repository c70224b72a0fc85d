"""SLAM on, end to end: an 8-second stereo recording replayed through the main
program with the key-frame back end beside the filter, blocking for results,
polling for them, and with every frame a key-frame candidate. Each run must end
cleanly with as many poses as the run without SLAM and stay as accurate; a
camera trail too short to wait for results, and the next-generation back end,
stop the run with their messages."""

import json

import pytest

import evaluate_trajectory
import run_recording

ATE_BOUND = 0.03


@pytest.fixture(scope="module")
def recording(generate):
    return generate("slam-stereo-8s", "--duration=8")


def replay(vexolan, recording, run_folder, tmp_path_factory, name, arguments):
    outputs = str(tmp_path_factory.mktemp(name) / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, arguments, cwd=run_folder, timeout=600)
    return result, outputs


def pose_count(outputs):
    with open(outputs, encoding="utf-8") as file:
        return sum(1 for line in file if line.strip() and "position" in json.loads(line))


@pytest.fixture(scope="module")
def without_slam(vexolan, recording, run_folder, tmp_path_factory):
    result, outputs = replay(vexolan, recording, run_folder, tmp_path_factory, "slam-off", [])
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    return pose_count(outputs)


@pytest.mark.parametrize("arguments", [
    ["-useSlam=true"],
    ["-useSlam=true", "-pollSlamResults=true"],
    ["-useSlam=true", "-keyframeCandidateInterval=0"],
], ids=["blocking", "polling", "every-frame"])
def test_slam_keeps_every_pose_and_the_accuracy(arguments, vexolan, recording, run_folder, tmp_path_factory,
                                                without_slam):
    result, outputs = replay(vexolan, recording, run_folder, tmp_path_factory, "slam-on", arguments)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    assert pose_count(outputs) == without_slam
    figures = evaluate_trajectory.evaluate(outputs, recording)
    report = evaluate_trajectory.format_report(figures)
    print(f"{' '.join(arguments)}:\n{report}")
    assert figures["ate_rmse"] < ATE_BOUND, report


@pytest.mark.parametrize("arguments, message", [
    (["-useSlam=true", "-cameraTrailLength=13"],
     "Vexolan ERROR: cameraTrailLength: 13 is out of range with SLAM on; it takes a whole number above "
     "delayFrames (8) + waitForResultsFrames (4) + 1 = 13"),
    (["-useNextGenBackEnd=true"],
     "Vexolan ERROR: The next-generation back end is not available: set `useNextGenBackEnd: false`"),
], ids=["short-trail", "next-generation"])
def test_unusable_settings_stop_the_run(arguments, message, vexolan, recording, run_folder, tmp_path_factory):
    result, _ = replay(vexolan, recording, run_folder, tmp_path_factory, "refused", arguments)
    assert result.status != 0
    assert message in result.stderr, result.stderr
