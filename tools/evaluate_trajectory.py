#!/usr/bin/python3
"""Trajectory error of the main program's pose outputs against a recording's ground truth.

The outputs are the main program's output lines, one JSON object per line as
`VioOutput::asJson` writes it ("time", "position" {x, y, z} and "orientation"
{w, x, y, z}, local-to-world, among other keys). The ground truth is the
recording's data.jsonl: its lines {"groundTruth": {"position": ...,
"orientation": ...}, "time": t}.

Each output is paired with the ground truth at its own time (interpolated:
linearly for positions, by slerp for orientations); outputs outside the ground
truth's time span are left out. The estimate is aligned to the truth by the
rigid transform (optionally with scale) that minimises the position error
(Umeyama's method), then the tool reports the absolute trajectory error (RMSE
of the aligned positions) and the relative pose error over segments of 1 m and
10 m of ground-truth path.

Usable as a module: `evaluate(outputs_path, recording)` returns the figures.
"""

import argparse
import json
import os
import sys

import numpy as np

SEGMENT_LENGTHS = (1.0, 10.0)


class TrajectoryError(Exception):
    """Input that cannot be evaluated; the message says which file and line."""


class Trajectory:
    """Poses in time order: times (n,), positions (n, 3) and unit quaternions (n, 4) as w, x, y, z."""

    def __init__(self, times, positions, orientations):
        self.times = np.asarray(times, dtype=float).reshape(-1)
        self.positions = np.asarray(positions, dtype=float).reshape(-1, 3)
        orientations = np.asarray(orientations, dtype=float).reshape(-1, 4)
        norms = np.linalg.norm(orientations, axis=1, keepdims=True)
        if np.any(norms == 0):
            raise TrajectoryError("a pose has a zero orientation quaternion")
        self.orientations = orientations / norms

    def __len__(self):
        return len(self.times)

    def rotations(self):
        return quaternions_to_matrices(self.orientations)


def _pose_from_object(pose, where):
    try:
        p = pose["position"]
        q = pose["orientation"]
        position = [float(p["x"]), float(p["y"]), float(p["z"])]
        orientation = [float(q["w"]), float(q["x"]), float(q["y"]), float(q["z"])]
    except (KeyError, TypeError, ValueError) as error:
        raise TrajectoryError(f"{where}: pose without a numeric position and orientation ({error!r})") from None
    return position, orientation


def _sorted_trajectory(times, positions, orientations, what, path):
    if not times:
        raise TrajectoryError(f"{path}: no {what} found")
    order = np.argsort(np.asarray(times), kind="stable")
    times = np.asarray(times)[order]
    if np.any(np.diff(times) <= 0):
        raise TrajectoryError(f"{path}: two {what} share a time")
    return Trajectory(times, np.asarray(positions)[order], np.asarray(orientations)[order])


def read_outputs(path):
    """Pose outputs of the main program: one JSON object per non-empty line."""
    times, positions, orientations = [], [], []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, start=1):
            if not line.strip():
                continue
            where = f"{path}:{number}"
            try:
                output = json.loads(line)
            except json.JSONDecodeError as error:
                raise TrajectoryError(f"{where}: not a JSON line ({error.msg})") from None
            if not isinstance(output, dict) or "time" not in output:
                raise TrajectoryError(f"{where}: not an output (no \"time\")")
            position, orientation = _pose_from_object(output, where)
            times.append(float(output["time"]))
            positions.append(position)
            orientations.append(orientation)
    return _sorted_trajectory(times, positions, orientations, "outputs", path)


def read_ground_truth(recording):
    """The "groundTruth" poses of a recording folder or of its data.jsonl file."""
    path = os.path.join(recording, "data.jsonl") if os.path.isdir(recording) else recording
    times, positions, orientations = [], [], []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, start=1):
            # Sensor and frame lines are most of a recording; only pose lines are parsed.
            if '"groundTruth"' not in line:
                continue
            where = f"{path}:{number}"
            try:
                record = json.loads(line)
            except json.JSONDecodeError as error:
                raise TrajectoryError(f"{where}: not a JSON line ({error.msg})") from None
            if not isinstance(record, dict) or "groundTruth" not in record or "time" not in record:
                continue
            position, orientation = _pose_from_object(record["groundTruth"], where)
            times.append(float(record["time"]))
            positions.append(position)
            orientations.append(orientation)
    return _sorted_trajectory(times, positions, orientations, "ground-truth poses", path)


def quaternions_to_matrices(q):
    """Rotation matrices (n, 3, 3) of unit quaternions (n, 4) stored w, x, y, z."""
    w, x, y, z = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], axis=-1),
        np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], axis=-1),
        np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], axis=-1),
    ], axis=-2)


def rotation_angles(matrices):
    """Rotation angles in radians of matrices (n, 3, 3)."""
    cosine = (np.trace(matrices, axis1=-2, axis2=-1) - 1) / 2
    return np.arccos(np.clip(cosine, -1.0, 1.0))


def interpolate(trajectory, times):
    """The trajectory at the given times, which must lie within its span: linear
    in position, spherical-linear in orientation."""
    times = np.asarray(times, dtype=float)
    index = np.clip(np.searchsorted(trajectory.times, times, side="right") - 1, 0, max(len(trajectory) - 2, 0))
    if len(trajectory) == 1:
        return Trajectory(times, np.repeat(trajectory.positions, len(times), axis=0),
                          np.repeat(trajectory.orientations, len(times), axis=0))
    t0, t1 = trajectory.times[index], trajectory.times[index + 1]
    f = ((times - t0) / (t1 - t0))[:, None]
    positions = (1 - f) * trajectory.positions[index] + f * trajectory.positions[index + 1]
    q0 = trajectory.orientations[index]
    q1 = trajectory.orientations[index + 1].copy()
    dot = np.sum(q0 * q1, axis=1)
    q1[dot < 0] *= -1  # the shorter way round
    dot = np.abs(dot)[:, None]
    angle = np.arccos(np.clip(dot, -1.0, 1.0))
    small = angle < 1e-9
    sine = np.where(small, 1.0, np.sin(angle))
    w0 = np.where(small, 1 - f, np.sin((1 - f) * angle) / sine)
    w1 = np.where(small, f, np.sin(f * angle) / sine)
    return Trajectory(times, positions, w0 * q0 + w1 * q1)


def associate(estimate, reference):
    """Pairs each estimated pose with the reference at its time. Returns the
    estimate's poses within the reference's time span and the reference there."""
    inside = (estimate.times >= reference.times[0]) & (estimate.times <= reference.times[-1])
    kept = Trajectory(estimate.times[inside], estimate.positions[inside], estimate.orientations[inside])
    return kept, interpolate(reference, kept.times)


def umeyama(source, target, with_scale=False):
    """scale, rotation, translation minimising |target - (scale rotation source + translation)|²
    over corresponding points (n, 3) (Umeyama 1991)."""
    if len(source) < 3:
        raise TrajectoryError(f"alignment needs at least 3 poses, got {len(source)}")
    source_mean = source.mean(axis=0)
    target_mean = target.mean(axis=0)
    source_centred = source - source_mean
    target_centred = target - target_mean
    covariance = target_centred.T @ source_centred / len(source)
    u, d, vt = np.linalg.svd(covariance)
    sign = np.eye(3)
    if np.linalg.det(u) * np.linalg.det(vt) < 0:
        sign[2, 2] = -1
    rotation = u @ sign @ vt
    scale = 1.0
    if with_scale:
        variance = np.mean(np.sum(source_centred ** 2, axis=1))
        if variance <= 0:
            raise TrajectoryError("cannot estimate a scale: the estimated positions do not move")
        scale = float(np.sum(d * np.diag(sign)) / variance)
    translation = target_mean - scale * rotation @ source_mean
    return scale, rotation, translation


def relative_pose_error(reference, estimate, segment_length):
    """Errors of the estimate's motion over segments of `segment_length` metres of
    reference path, one segment from every pose. Returns (translation RMSE in
    metres, rotation RMSE in degrees, number of segments); the RMSEs are None
    when the path is shorter than one segment."""
    steps = np.linalg.norm(np.diff(reference.positions, axis=0), axis=1)
    distance = np.concatenate([[0.0], np.cumsum(steps)])
    starts = np.arange(len(reference))
    ends = np.searchsorted(distance, distance + segment_length, side="left")
    valid = ends < len(reference)
    starts, ends = starts[valid], ends[valid]
    if len(starts) == 0:
        return None, None, 0
    reference_rotations = reference.rotations()
    estimate_rotations = estimate.rotations()

    def relative(rotations, positions):
        inverse = np.transpose(rotations[starts], (0, 2, 1))
        return (inverse @ rotations[ends],
                np.einsum("nij,nj->ni", inverse, positions[ends] - positions[starts]))

    reference_rotation, reference_translation = relative(reference_rotations, reference.positions)
    estimate_rotation, estimate_translation = relative(estimate_rotations, estimate.positions)
    # Error transform: the reference motion undone, then the estimated motion.
    error_rotation = np.transpose(reference_rotation, (0, 2, 1)) @ estimate_rotation
    error_translation = np.einsum("nji,nj->ni", reference_rotation, estimate_translation - reference_translation)
    translation_rmse = float(np.sqrt(np.mean(np.sum(error_translation ** 2, axis=1))))
    rotation_rmse = float(np.degrees(np.sqrt(np.mean(rotation_angles(error_rotation) ** 2))))
    return translation_rmse, rotation_rmse, len(starts)


def evaluate(outputs_path, recording, with_scale=False):
    """All figures for the outputs in `outputs_path` against the ground truth of
    `recording` (a folder or its data.jsonl), as a dict."""
    estimate = read_outputs(outputs_path)
    reference = read_ground_truth(recording)
    matched, truth = associate(estimate, reference)
    scale, rotation, translation = umeyama(matched.positions, truth.positions, with_scale)
    aligned = Trajectory(
        matched.times,
        scale * matched.positions @ rotation.T + translation,
        # Rotating the estimate's world frame rotates each orientation on the left.
        _matrices_to_quaternions(rotation @ matched.rotations()))
    residuals = np.linalg.norm(aligned.positions - truth.positions, axis=1)
    return {
        "outputs": len(estimate),
        "matched": len(matched),
        "path_length": float(np.sum(np.linalg.norm(np.diff(truth.positions, axis=0), axis=1))),
        "scale": scale,
        "rotation": rotation,
        "translation": translation,
        "ate_rmse": float(np.sqrt(np.mean(residuals ** 2))),
        "rpe": {length: relative_pose_error(truth, aligned, length) for length in SEGMENT_LENGTHS},
    }


def _matrices_to_quaternions(matrices):
    """Unit quaternions (n, 4), w first, of rotation matrices (n, 3, 3)."""
    quaternions = np.empty((len(matrices), 4))
    for i, m in enumerate(matrices):
        # The largest of the four diagonal combinations keeps the division well conditioned.
        trace = np.trace(m)
        candidates = [trace, m[0, 0], m[1, 1], m[2, 2]]
        k = int(np.argmax(candidates))
        if k == 0:
            s = 2 * np.sqrt(1 + trace)
            q = [s / 4, (m[2, 1] - m[1, 2]) / s, (m[0, 2] - m[2, 0]) / s, (m[1, 0] - m[0, 1]) / s]
        elif k == 1:
            s = 2 * np.sqrt(1 + m[0, 0] - m[1, 1] - m[2, 2])
            q = [(m[2, 1] - m[1, 2]) / s, s / 4, (m[0, 1] + m[1, 0]) / s, (m[0, 2] + m[2, 0]) / s]
        elif k == 2:
            s = 2 * np.sqrt(1 + m[1, 1] - m[0, 0] - m[2, 2])
            q = [(m[0, 2] - m[2, 0]) / s, (m[0, 1] + m[1, 0]) / s, s / 4, (m[1, 2] + m[2, 1]) / s]
        else:
            s = 2 * np.sqrt(1 + m[2, 2] - m[0, 0] - m[1, 1])
            q = [(m[1, 0] - m[0, 1]) / s, (m[0, 2] + m[2, 0]) / s, (m[1, 2] + m[2, 1]) / s, s / 4]
        quaternions[i] = q
    return quaternions


def format_report(result, with_scale=False):
    """The figures as the command prints them."""
    alignment = f"Sim(3) alignment, scale {result['scale']:.4f}" if with_scale else "SE(3) alignment"
    lines = [
        f"Poses: {result['matched']} of {result['outputs']} outputs within the ground truth's time span, "
        f"{result['path_length']:.2f} m of path",
        f"ATE RMSE: {result['ate_rmse']:.4f} m ({alignment})",
    ]
    for length, (translation, rotation, count) in result["rpe"].items():
        if count == 0:
            lines.append(f"RPE over {length:g} m: no segment (path shorter than {length:g} m)")
        else:
            lines.append(f"RPE over {length:g} m: {translation:.4f} m, {rotation:.3f} deg RMSE ({count} segments)")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Absolute trajectory error and relative pose error of pose outputs against ground truth.")
    parser.add_argument("outputs", help="the main program's output file (one JSON output per line)")
    parser.add_argument("recording", help="recording folder, or its data.jsonl, with \"groundTruth\" lines")
    parser.add_argument("--scale", action="store_true", help="align with scale as well (Sim(3)), for mono runs")
    arguments = parser.parse_args(argv)
    try:
        result = evaluate(arguments.outputs, arguments.recording, arguments.scale)
    except (OSError, TrajectoryError) as error:
        print(f"evaluate_trajectory: error: {error}", file=sys.stderr)
        return 1
    print(format_report(result, arguments.scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
