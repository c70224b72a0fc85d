"""Key-frame point clouds aligned by ICP in a whole run: a generated stereo
recording replayed with the SLAM back end, stereo depth clouds and the
point-to-plane chain. ICP refines the links between consecutive key frames
inside SLAM; the filter's pose outputs do not see them, so the run is judged on
the key-frame trajectory the back end writes: with ICP most links must move
from where the odometry put them and still follow the true motion between the
key frames, and a chain that needs normals is refused before the run without
them."""

import subprocess

import numpy as np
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
    key_frames = str(tmp_path / f"{name}-key-frames.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, [*arguments, f"-keyFrameOutputPath={key_frames}"],
                                  cwd=run_folder, timeout=600)
    assert result.status == 0, f"{name}: {run_recording.describe_status(result.status)}\n{result.stderr}"
    return result, evaluate_trajectory.read_outputs(key_frames)


def motions(trajectory):
    """Rotation and translation of each link between consecutive key frames, in the older key frame's frame."""
    rotations = trajectory.rotations()
    inverse = np.transpose(rotations[:-1], (0, 2, 1))
    return inverse @ rotations[1:], np.einsum("nij,nj->ni", inverse, np.diff(trajectory.positions, axis=0))


def link_errors(key_frames, recording):
    """Per link between consecutive key frames: the error of its translation (metres) and of
    its rotation (degrees) against the true motion between the two key-frame times."""
    matched, truth = evaluate_trajectory.associate(key_frames, evaluate_trajectory.read_ground_truth(recording))
    true_rotation, true_step = motions(truth)
    rotation, step = motions(matched)
    error_rotation = np.transpose(true_rotation, (0, 2, 1)) @ rotation
    translation = np.linalg.norm(step - true_step, axis=1)
    return translation, np.degrees(evaluate_trajectory.rotation_angles(error_rotation))


def describe(name, translation, rotation):
    return (f"{name}: {len(translation)} links, translation error RMSE {np.sqrt(np.mean(translation ** 2)):.4f} m "
            f"(median {np.median(translation):.4f}), rotation error RMSE {np.sqrt(np.mean(rotation ** 2)):.3f} deg")


def test_icp_refines_the_key_frame_links_within_the_true_motion(recording, vexolan, run_folder, tmp_path):
    _, without = replay(vexolan, recording, run_folder, tmp_path, "without-icp", SLAM_WITH_DEPTH)
    result, with_icp = replay(vexolan, recording, run_folder, tmp_path, "with-icp", SLAM_WITH_DEPTH + ICP)
    assert "ICP stage times over" in result.stderr, result.stderr[-2000:]
    assert np.array_equal(with_icp.times, without.times)
    assert len(with_icp) >= 10
    translation_without, rotation_without = link_errors(without, recording)
    translation_with, rotation_with = link_errors(with_icp, recording)
    # How far ICP moved each link from where the odometry put it.
    _, steps_without = motions(without)
    _, steps_with = motions(with_icp)
    moved = np.linalg.norm(steps_with - steps_without, axis=1)
    report = "\n".join([describe("without ICP", translation_without, rotation_without),
                        describe("with ICP", translation_with, rotation_with),
                        f"links moved by ICP: median {np.median(moved) * 1000:.2f} mm, "
                        f"{np.mean(moved > 0.0005):.0%} by more than 0.5 mm"])
    print(report)
    # ICP accepted and applied its alignments: most links are no longer the odometry's ...
    assert np.mean(moved > 0.0005) >= 0.5, report
    # ... and the refined links still follow the true motion between the key frames.
    assert np.sqrt(np.mean(translation_with ** 2)) < 0.01, report
    assert np.sqrt(np.mean(rotation_with ** 2)) < 0.2, report


def test_a_point_to_plane_chain_without_normals_is_refused(recording, vexolan, run_folder):
    completed = subprocess.run(
        [vexolan, f"-i={recording}", *SLAM_WITH_DEPTH, *ICP, "-estimatePointNormals=false"],
        cwd=run_folder, capture_output=True, text=True, timeout=600)
    # Before the run, not at the first alignment.
    errors = [line for line in completed.stderr.splitlines() if line.startswith("Vexolan ERROR:")]
    assert errors == ["Vexolan ERROR: icpEnabled: ICP with icpPointToPlane: true and icpMaxCorrespondenceAngle: 0.78 "
                      "needs point normals, and no key-frame cloud would carry any; set estimatePointNormals: true "
                      "(depth and lidar clouds) or pointCloudNormalsEnabled: true, or icpPointToPlane: false and "
                      "icpMaxCorrespondenceAngle: 0"], completed.stderr
    assert completed.returncode == 1, completed.stderr
    assert "Replayed" not in completed.stderr, completed.stderr
