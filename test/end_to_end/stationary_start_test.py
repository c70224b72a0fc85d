"""Recordings that start at rest, as most real ones do: a 30-second stereo
recording whose rig stands still for its first 4 seconds must keep its heading
while it stands still and track the motion that follows within the accuracy
bound of the end-to-end runs."""

import json

import numpy as np

import evaluate_trajectory
import run_recording

STILL_SECONDS = 4.0
# Degrees by which the estimated heading may turn at rest beyond the truth.
HEADING_TOLERANCE = 0.2
# Metres, after SE(3) alignment, over 30 seconds of hand-held motion.
ATE_BOUND = 0.03


def headings(quaternions):
    """Yaw in radians of local-to-world rotations given as (n, 4) w, x, y, z quaternions."""
    rotations = evaluate_trajectory.quaternions_to_matrices(np.asarray(quaternions, dtype=float))
    return np.arctan2(rotations[:, 1, 0], rotations[:, 0, 0])


def test_heading_holds_at_rest_and_the_motion_after_it_is_tracked(generate, vexolan, run_folder, tmp_path):
    recording = generate("still-start", "--duration=30", f"--still-seconds={STILL_SECONDS:g}")
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"

    estimate = evaluate_trajectory.read_outputs(outputs)
    truth = evaluate_trajectory.read_ground_truth(recording)
    at_rest = estimate.times <= STILL_SECONDS
    times = estimate.times[at_rest]
    assert times.size >= 2 and times[-1] - times[0] >= 2.0, "poses at rest span less than two seconds"
    estimated = np.unwrap(headings(estimate.orientations[at_rest]))
    true = np.unwrap(headings(evaluate_trajectory.interpolate(truth, times).orientations))
    turn = np.degrees((estimated - estimated[0]) - (true - true[0]))
    worst = int(np.argmax(np.abs(turn)))
    assert abs(turn[worst]) <= HEADING_TOLERANCE, (
        f"the heading turned {turn[worst]:.3f} deg more than the truth by {times[worst]:.2f} s at rest")

    figures = evaluate_trajectory.evaluate(outputs, recording)
    report = evaluate_trajectory.format_report(figures)
    print(report)
    assert figures["ate_rmse"] <= ATE_BOUND, report
    with open(outputs, encoding="utf-8") as file:
        statuses = {json.loads(line)["status"] for line in file if line.strip()}
    assert statuses == {"TRACKING"}
