"""The main road end to end: a 10-second stereo and a 10-second mono recording,
generated with ground truth, replayed through the main program. The trajectory
must stay within the accuracy a correct filter reaches on such clean data, every
frame after start-up must give a pose, and output times must increase."""

import json

import numpy as np
import pytest

import evaluate_trajectory
import run_recording

# The recordings start with one second at rest, then the motion fades in: the
# engine reports no pose while it initialises, and must be tracking by then.
START_UP_ENDS_BY = 2.0
# A frame is processed once IMU samples up to the pairing's reorder window
# after it have arrived, so the frames of the recording's last 0.1 s may end
# without a pose.
END_WITHOUT_POSE = 0.1


@pytest.fixture(scope="module", params=[
    # (name, generator arguments, engine arguments, ATE bound after SE(3) alignment in metres,
    #  seconds between a pose's time and its frame's)
    ("stereo", [], [], 0.03, 1e-9),
    ("mono", ["--mono"], [], 0.05, 1e-9),
    # The low-latency front end answers each frame from the IMU ahead of the
    # filter, at the frame's time less the estimated camera-IMU time shift.
    ("stereo-front-end", [], ["-useFrontEnd=true"], 0.03, 1e-3),
], ids=lambda case: case[0])
def replayed(request, generate, vexolan, run_folder, tmp_path_factory):
    name, arguments, engine_arguments, bound, time_tolerance = request.param
    recording = generate(f"{name}-10s", "--duration=10", *arguments)
    outputs = str(tmp_path_factory.mktemp(f"{name}-outputs") / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, engine_arguments, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{name}: {run_recording.describe_status(result.status)}\n{result.stderr}"
    return name, bound, time_tolerance, recording, outputs, result


def test_trajectory_error_is_within_bound(replayed):
    name, bound, _, recording, outputs, _ = replayed
    figures = evaluate_trajectory.evaluate(outputs, recording)
    report = evaluate_trajectory.format_report(figures)
    print(f"{name}:\n{report}")
    assert figures["ate_rmse"] <= bound, report


def test_every_frame_after_start_up_gives_one_pose(replayed):
    _, _, time_tolerance, recording, outputs, _ = replayed
    with open(outputs, encoding="utf-8") as file:
        records = [json.loads(line) for line in file if line.strip()]
    assert records, "no pose output"
    times = np.array([record["time"] for record in records])
    assert np.all(np.diff(times) > 0), "output times do not increase"

    info = run_recording.recording_info(recording)
    frame_times = np.array(info.frame_times)
    assert times[0] <= START_UP_ENDS_BY, f"the first pose comes at {times[0]} s"
    expected = frame_times[(frame_times >= times[0]) & (frame_times <= info.last_time - END_WITHOUT_POSE)]
    nearest = np.abs(times[None, :] - expected[:, None]).min(axis=1)
    missing = expected[nearest > time_tolerance]
    assert missing.size == 0, f"no pose for the frames at {missing.tolist()}"
    # One pose per frame, each at its frame's time.
    matched = np.abs(frame_times[None, :] - times[:, None])
    assert np.all(matched.min(axis=1) <= time_tolerance)
    assert len(set(matched.argmin(axis=1))) == len(times), "a frame has more than one pose"
    # Positions that are not finite are written as null, which becomes NaN here.
    positions = np.array([[record["position"][axis] for axis in "xyz"] for record in records], dtype=float)
    assert np.all(np.isfinite(positions))
    assert {record["status"] for record in records} == {"TRACKING"}
