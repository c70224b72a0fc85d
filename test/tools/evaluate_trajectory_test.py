"""Tests of tools/evaluate_trajectory.py, on a hand-written fixture in the
output format of the main program and on trajectories with known errors."""

import json
import math
import os

import numpy as np
import pytest

import evaluate_trajectory as et

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "evaluation")


def output_line(time, position, orientation):
    """One output as the engine's JSON writer prints it: sorted keys, no spaces."""
    w, x, y, z = orientation
    return json.dumps({
        "acceleration": {"x": 0.0, "y": 0.0, "z": 0.0},
        "angularVelocity": {"x": 0.0, "y": 0.0, "z": 0.0},
        "orientation": {"w": w, "x": x, "y": y, "z": z},
        "position": {"x": position[0], "y": position[1], "z": position[2]},
        "status": "TRACKING",
        "time": time,
        "velocity": {"x": 0.0, "y": 0.0, "z": 0.0},
    }, sort_keys=True, separators=(",", ":"))


def ground_truth_line(time, position, orientation):
    w, x, y, z = orientation
    return json.dumps({
        "groundTruth": {"orientation": {"w": w, "x": x, "y": y, "z": z},
                        "position": {"x": position[0], "y": position[1], "z": position[2]}},
        "time": time,
    }, sort_keys=True, separators=(",", ":"))


def write_files(folder, truth, estimate):
    """truth and estimate: lists of (time, position, quaternion w-first)."""
    recording = folder / "recording"
    recording.mkdir()
    lines = ['{"version":"1.0.0"}']
    for time, position, orientation in truth:
        lines.append(json.dumps({"sensor": {"type": "gyroscope", "values": [0.0, 0.0, 0.0]}, "time": time},
                                sort_keys=True, separators=(",", ":")))
        lines.append(ground_truth_line(time, position, orientation))
    (recording / "data.jsonl").write_text("\n".join(lines) + "\n")
    outputs = folder / "outputs.jsonl"
    outputs.write_text("\n".join(output_line(*pose) for pose in estimate) + "\n")
    return str(outputs), str(recording)


def yaw_quaternion(angle):
    return (math.cos(angle / 2), 0.0, 0.0, math.sin(angle / 2))


def helix(times):
    """A curved path with turning orientation: every alignment parameter is observable."""
    return [(t, (math.cos(0.5 * t), math.sin(0.5 * t), 0.2 * t), yaw_quaternion(0.5 * t + 0.3)) for t in times]


def transformed(poses, scale, yaw, translation):
    """Poses seen from another world frame: x' = scale R x + t, orientation R q."""
    rotation = et.quaternions_to_matrices(np.array([yaw_quaternion(yaw)]))[0]
    result = []
    for time, position, orientation in poses:
        moved = scale * rotation @ np.array(position) + np.array(translation)
        w, x, y, z = orientation
        turned = et._matrices_to_quaternions(rotation[None] @ et.quaternions_to_matrices(np.array([[w, x, y, z]])))[0]
        result.append((time, tuple(moved), tuple(turned)))
    return result


def test_hand_written_outputs_are_the_ground_truth_seen_from_another_frame():
    # The outputs are the ground truth turned 90 degrees about z and moved by
    # (1, 2, 3); two of them lie outside the ground truth's time span, two
    # between its samples.
    result = et.evaluate(os.path.join(DATA, "outputs.jsonl"), os.path.join(DATA, "recording"))
    assert result["outputs"] == 8
    assert result["matched"] == 6
    assert result["ate_rmse"] < 1e-12
    assert result["scale"] == 1.0
    # The alignment maps outputs into the ground truth's frame: R = Rz(-90°), t = -R (1, 2, 3).
    np.testing.assert_allclose(result["rotation"], [[0, 1, 0], [-1, 0, 0], [0, 0, 1]], atol=1e-12)
    np.testing.assert_allclose(result["translation"], [-2, 1, -3], atol=1e-12)
    translation, rotation, count = result["rpe"][1.0]
    assert count > 0 and translation < 1e-12 and rotation < 1e-6
    assert result["rpe"][10.0] == (None, None, 0)


def test_identical_trajectories_have_no_error(tmp_path):
    poses = helix(np.arange(0.0, 40.0, 0.05))
    result = et.evaluate(*write_files(tmp_path, poses, poses))
    assert result["ate_rmse"] < 1e-12
    for length in et.SEGMENT_LENGTHS:
        translation, rotation, count = result["rpe"][length]
        assert count > 0
        assert translation < 1e-9 and rotation < 1e-5


def test_rigid_offset_and_scale_are_recovered(tmp_path):
    truth = helix(np.arange(0.0, 20.0, 0.1))
    estimate = transformed(truth, 1.7, 2.0, (3.0, -1.0, 0.5))
    outputs, recording = write_files(tmp_path, truth, estimate)

    rigid = et.evaluate(outputs, recording)
    assert rigid["ate_rmse"] > 0.1  # a rigid alignment cannot undo the scale

    similar = et.evaluate(outputs, recording, with_scale=True)
    assert similar["ate_rmse"] < 1e-9
    assert similar["scale"] == pytest.approx(1 / 1.7, rel=1e-12)
    np.testing.assert_allclose(similar["rotation"], et.quaternions_to_matrices(np.array([yaw_quaternion(-2.0)]))[0],
                               atol=1e-12)
    assert similar["rpe"][1.0][0] < 1e-9

    # Without the scale error a rigid alignment suffices.
    other = tmp_path / "rigid"
    other.mkdir()
    rigid_only = et.evaluate(*write_files(other, truth, transformed(truth, 1.0, -0.7, (0.0, 5.0, 1.0))))
    assert rigid_only["ate_rmse"] < 1e-9


def test_a_stretched_straight_path_has_known_errors(tmp_path):
    # Ground truth along x every 0.25 m (exact in binary) over 10 m; the
    # estimate travels 1 % too far. Every 1 m segment is then 1 cm too long, the
    # one 10 m segment 10 cm, and after centring the position error is 1 % of
    # each point's distance from the middle of the path.
    times = np.arange(41) * 0.25
    truth = [(t, (t, 0.0, 1.0), (1.0, 0.0, 0.0, 0.0)) for t in times]
    estimate = [(t, (1.01 * t, 0.0, 1.0), (1.0, 0.0, 0.0, 0.0)) for t in times]
    result = et.evaluate(*write_files(tmp_path, truth, estimate))
    assert result["ate_rmse"] == pytest.approx(0.01 * math.sqrt(np.mean((times - 5.0) ** 2)), rel=1e-9)
    assert result["rpe"][1.0][0] == pytest.approx(0.01, rel=1e-9)
    assert result["rpe"][1.0][2] == 37  # starts 0 m .. 9 m
    assert result["rpe"][10.0][0] == pytest.approx(0.1, rel=1e-9)
    assert result["rpe"][10.0][2] == 1


def test_ground_truth_is_interpolated_at_output_times(tmp_path):
    # Straight-line motion and a constant turn rate are exact under linear and
    # spherical interpolation, so outputs between ground-truth samples match.
    def pose(t):
        return (t, (0.8 * t, -0.3 * t, 1.0 + 0.1 * t), yaw_quaternion(1.2 * t))
    truth = [pose(t) for t in np.arange(0.0, 10.0, 0.1)]
    estimate = [pose(t) for t in np.arange(-1.03, 11.0, 0.1)]
    result = et.evaluate(*write_files(tmp_path, truth, estimate))
    assert result["matched"] == 99  # 0.07 .. 9.87 lie within 0 .. 9.9
    assert result["ate_rmse"] < 1e-12
    assert result["rpe"][1.0][1] < 1e-5


@pytest.mark.parametrize("content, message", [
    ('{"time": 1.0, "position": {"x": 0, "y": 0, "z": 0}\n', "outputs.jsonl:1: not a JSON line"),
    ('\n{"position": {"x": 0, "y": 0, "z": 0}}\n', "outputs.jsonl:2: not an output"),
    ('{"time": 1.0, "position": {"x": 0, "y": 0}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}\n',
     "outputs.jsonl:1: pose without a numeric position"),
    ("", "no outputs found"),
])
def test_bad_output_files_are_reported_with_their_line(tmp_path, content, message):
    path = tmp_path / "outputs.jsonl"
    path.write_text(content)
    with pytest.raises(et.TrajectoryError, match=message):
        et.read_outputs(str(path))


def test_command_prints_the_figures_and_fails_cleanly(tmp_path, capsys):
    assert et.main([os.path.join(DATA, "outputs.jsonl"), os.path.join(DATA, "recording")]) == 0
    printed = capsys.readouterr().out
    assert "Poses: 6 of 8 outputs" in printed
    assert "ATE RMSE: 0.0000 m (SE(3) alignment)" in printed
    assert "RPE over 10 m: no segment" in printed

    # A recording without ground truth is an error, not an empty success.
    (tmp_path / "data.jsonl").write_text('{"version":"1.0.0"}\n')
    assert et.main([os.path.join(DATA, "outputs.jsonl"), str(tmp_path)]) == 1
    assert "no ground-truth poses found" in capsys.readouterr().err
    assert et.main([str(tmp_path / "missing.jsonl"), str(tmp_path)]) == 1
