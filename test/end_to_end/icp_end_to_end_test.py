"""Key-frame point clouds aligned by ICP in a whole run: a generated stereo
recording replayed with the SLAM back end, stereo depth clouds and the
point-to-plane chain. ICP must run (its stage times are printed), must not
make the trajectory worse than the same run without it, and a chain that
needs normals must refuse to start without them."""

import subprocess

import pytest

import evaluate_trajectory
import run_recording

SLAM_WITH_DEPTH = ["-useSlam=true", "-slamStereoDepth=true", "-undistortImages=true"]
ICP = ["-parameterSets=icp-normals", "-icpDumpStatistics=true"]


@pytest.fixture(scope="module")
def recording(generate):
    return generate("icp-stereo-10s", "--duration=10")


def replay(vexolan, recording, run_folder, tmp_path, name, arguments):
    outputs = str(tmp_path / f"{name}.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, arguments, cwd=run_folder, timeout=600)
    assert result.status == 0, f"{name}: {run_recording.describe_status(result.status)}\n{result.stderr}"
    return result, evaluate_trajectory.evaluate(outputs, recording)


def test_icp_runs_and_keeps_the_trajectory_accurate(recording, vexolan, run_folder, tmp_path):
    _, without = replay(vexolan, recording, run_folder, tmp_path, "without-icp", SLAM_WITH_DEPTH)
    result, with_icp = replay(vexolan, recording, run_folder, tmp_path, "with-icp", SLAM_WITH_DEPTH + ICP)
    assert "ICP stage times over" in result.stderr, result.stderr[-2000:]
    assert "matcher initialisation" in result.stderr
    report = evaluate_trajectory.format_report(with_icp)
    print(f"without ICP:\n{evaluate_trajectory.format_report(without)}\nwith ICP:\n{report}")
    assert with_icp["ate_rmse"] <= 1.1 * without["ate_rmse"], report


def test_a_point_to_plane_chain_without_normals_is_refused(recording, vexolan, run_folder):
    completed = subprocess.run(
        [vexolan, f"-i={recording}", *SLAM_WITH_DEPTH, *ICP, "-estimatePointNormals=false"],
        cwd=run_folder, capture_output=True, text=True, timeout=600)
    assert completed.returncode != 0
    assert "Point to plane error minimizer requires normals: -pointCloudNormalsEnabled" in completed.stderr
