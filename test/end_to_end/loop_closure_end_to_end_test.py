"""The key-frame back end beside the filter, end to end: a generated 40-second
stereo recording, whose walk passes its earlier views again, replayed through
the main program with SLAM on. The back end must close a loop (a key frame of
the written key-frame trajectory names its loop partners) and the filter's
trajectory must be no worse than with SLAM off."""

import json

import pytest

import evaluate_trajectory
import run_recording


@pytest.fixture(scope="module")
def recording(generate):
    return generate("slam-stereo-40s", "--duration=40")


def replay(vexolan, recording, run_folder, path, arguments):
    result = run_recording.replay(vexolan, recording, str(path), arguments, cwd=run_folder, timeout=900)
    assert result.status == 0, f"{run_recording.describe_status(result.status)}\n{result.stderr}"
    return evaluate_trajectory.evaluate(str(path), recording)


def test_a_revisiting_walk_closes_a_loop_without_losing_accuracy(recording, vexolan, run_folder, tmp_path):
    without = replay(vexolan, recording, run_folder, tmp_path / "slam-off.jsonl", [])
    key_frames = tmp_path / "key-frames.jsonl"
    with_slam = replay(vexolan, recording, run_folder, tmp_path / "slam-on.jsonl",
                       ["-useSlam=true", f"-keyFrameOutputPath={key_frames}"])
    report = evaluate_trajectory.format_report(with_slam)
    print(f"SLAM off:\n{evaluate_trajectory.format_report(without)}\nSLAM on:\n{report}")
    # Outputs of the filter; the map feeds it nothing by default, so allow only rounding.
    assert with_slam["ate_rmse"] <= without["ate_rmse"] * 1.001 + 1e-6, report

    with open(key_frames, encoding="utf-8") as file:
        lines = [json.loads(line) for line in file if line.strip()]
    assert lines, "no key frame written"
    ids = [line["id"] for line in lines]
    assert ids == sorted(set(ids))
    closed = [line for line in lines if line.get("loopClosureIds")]
    assert closed, f"no loop closed over {len(lines)} key frames"
    for line in closed:
        assert all(partner in ids and partner != line["id"] for partner in line["loopClosureIds"])
        assert len(line["loopClosureLinkColors"]) == len(line["loopClosureIds"])
