"""The key-frame back end beside the filter, end to end: a generated 40-second
stereo recording, whose walk passes its earlier views again, replayed through
the main program with SLAM on. The back end must close a loop (a key frame of
the written key-frame trajectory names its loop partners), the filter's
trajectory must be no worse than with SLAM off, and the key-frame trajectory
must be at least as accurate as the filter's outputs at the key frames' times
and as the key frames of a run that closes no loop."""

import json

import numpy as np
import pytest

import evaluate_trajectory
import run_recording
from run_results import accuracy_only


@pytest.fixture(scope="module")
def recording(generate):
    return generate("slam-stereo-40s", "--duration=40")


# Seeds of the outlier rejection. With the first, the key frames of a run that
# closed loops once ended further from the truth than those of a run that closed
# none: the adjustment after each loop pulled them back onto the odometry's drift.
# Closed loops hold the key frames at a few millimetres whatever the seed, while
# open ones are now and then as close by luck, so the two are compared over two
# seeds rather than on one.
SEEDS = ("-ransacSeed=5", "-ransacSeed=1")


def replay(vexolan, recording, run_folder, path, arguments, seed=SEEDS[0]):
    result = run_recording.replay(vexolan, recording, str(path), [seed, *arguments], cwd=run_folder, timeout=900)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    return evaluate_trajectory.evaluate(str(path), recording)


def ate_at_times(path, recording, times):
    """ATE RMSE of the poses in `path` at `times` (exact matches), after their own alignment."""
    estimate = evaluate_trajectory.read_outputs(path)
    index = np.clip(np.searchsorted(estimate.times, times), 0, len(estimate.times) - 1)
    kept = index[np.abs(estimate.times[index] - times) < 1e-6]
    assert len(kept) == len(times), f"{path}: {len(times) - len(kept)} of {len(times)} times have no pose"
    matched, truth = evaluate_trajectory.associate(
        evaluate_trajectory.Trajectory(estimate.times[kept], estimate.positions[kept], estimate.orientations[kept]),
        evaluate_trajectory.read_ground_truth(recording))
    _, rotation, translation = evaluate_trajectory.umeyama(matched.positions, truth.positions)
    residuals = np.linalg.norm(matched.positions @ rotation.T + translation - truth.positions, axis=1)
    return float(np.sqrt(np.mean(residuals ** 2)))


@pytest.fixture(scope="module")
def slam_run(recording, vexolan, run_folder, tmp_path_factory):
    """The run with SLAM on and the first seed: its figures, outputs and key frames."""
    folder = tmp_path_factory.mktemp("slam-on")
    key_frames = folder / "key-frames.jsonl"
    figures = replay(vexolan, recording, run_folder, folder / "slam-on.jsonl",
                     ["-useSlam=true", f"-keyFrameOutputPath={key_frames}"])
    with open(key_frames, encoding="utf-8") as file:
        lines = [json.loads(line) for line in file if line.strip()]
    return figures, folder / "slam-on.jsonl", key_frames, lines


def test_a_revisiting_walk_closes_a_loop(slam_run):
    _, _, _, lines = slam_run
    assert lines, "no key frame written"
    ids = [line["id"] for line in lines]
    assert ids == sorted(set(ids))
    closed = [line for line in lines if line.get("loopClosureIds")]
    assert closed, f"no loop closed over {len(lines)} key frames"
    for line in closed:
        assert all(partner in ids and partner != line["id"] for partner in line["loopClosureIds"])
        assert len(line["loopClosureLinkColors"]) == len(line["loopClosureIds"])


@accuracy_only
def test_closing_loops_costs_no_accuracy(slam_run, recording, vexolan, run_folder, tmp_path):
    with_slam, outputs, key_frames, lines = slam_run
    without = replay(vexolan, recording, run_folder, tmp_path / "slam-off.jsonl", [])
    report = evaluate_trajectory.format_report(with_slam)
    print(f"SLAM off:\n{evaluate_trajectory.format_report(without)}\nSLAM on:\n{report}")
    # Outputs of the filter; the map feeds it nothing by default, so allow only rounding.
    assert with_slam["ate_rmse"] <= without["ate_rmse"] * 1.001 + 1e-6, report

    # The key frames are refined against the map and the loop: they must end no
    # further from the truth than the filter's outputs at their times, nor, over
    # the seeds, than the key frames of runs whose loops stay open.
    times = np.array([line["time"] for line in lines])
    key_frame_ate = ate_at_times(str(key_frames), recording, times)
    filter_ate = ate_at_times(str(outputs), recording, times)
    print(f"key-frame ATE {key_frame_ate:.4f} m, filter at key frames {filter_ate:.4f} m")
    assert key_frame_ate <= filter_ate, "the key frames are less accurate than the filter's outputs"

    closed_ates, open_ates = [], []
    for index, seed in enumerate(SEEDS):
        for loops, ates in (("true", closed_ates), ("false", open_ates)):
            path = tmp_path / f"key-frames-{index}-{loops}.jsonl"
            if index == 0 and loops == "true":
                path = key_frames
            else:
                replay(vexolan, recording, run_folder, tmp_path / f"outputs-{index}-{loops}.jsonl",
                       ["-useSlam=true", f"-loopClosureSearch={loops}", f"-keyFrameOutputPath={path}"], seed)
            with open(path, encoding="utf-8") as file:
                path_times = np.array([json.loads(line)["time"] for line in file if line.strip()])
            ates.append(ate_at_times(str(path), recording, path_times))
    print(f"key-frame ATE with loops closed {closed_ates}, with loops open {open_ates} (m, by seed)")
    assert np.mean(closed_ates) <= np.mean(open_ates), "closing loops made the key frames less accurate"
