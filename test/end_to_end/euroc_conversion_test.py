"""A dataset in the EuRoC ASL layout, converted by tools/euroc_to_recording.py,
replays through the main program with poses along its ground truth."""

import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import euroc_to_recording
import evaluate_trajectory
import run_recording

START = 1403636579758555392


def nanoseconds(t):
    return START + int(round(t * 1e9))


def write_euroc_from(recording, root):
    """Writes the synthetic recording's pictures, IMU samples, ground truth and
    calibration as a EuRoC ASL folder (mav0/)."""
    mav0 = os.path.join(root, "mav0")
    with open(os.path.join(recording, "data.jsonl"), encoding="utf-8") as file:
        lines = [json.loads(line) for line in file]
    with open(os.path.join(recording, "calibration.json"), encoding="utf-8") as file:
        cameras = json.load(file)["cameras"]
    frames = [line for line in lines if "frames" in line]
    for index, camera in enumerate(cameras):
        folder = os.path.join(mav0, f"cam{index}")
        os.makedirs(os.path.join(folder, "data"))
        rows = ["#timestamp [ns],filename"]
        for frame in frames:
            stamp = nanoseconds(frame["time"])
            shutil.copyfile(os.path.join(recording, f"frames{index + 1}", f"{frame['number']:08d}.png"),
                            os.path.join(folder, "data", f"{stamp}.png"))
            rows.append(f"{stamp},{stamp}.png")
        with open(os.path.join(folder, "data.csv"), "w", encoding="utf-8") as file:
            file.write("\n".join(rows) + "\n")
        # The generator's Brown-Conrady lens has no rational terms: it is radial-tangential.
        assert camera["model"] == "brown-conrady" and not any(camera["distortionCoefficients"][4:])
        to_body = np.linalg.inv(np.array(camera["imuToCamera"]))
        with open(os.path.join(folder, "sensor.yaml"), "w", encoding="utf-8") as file:
            file.write("%YAML:1.0\nT_BS:\n  cols: 4\n  rows: 4\n"
                       f"  data: [{', '.join(repr(v) for v in to_body.flatten())}]\n"
                       f"resolution: [{camera['imageWidth']}, {camera['imageHeight']}]\n"
                       f"intrinsics: [{camera['focalLengthX']}, {camera['focalLengthY']}, "
                       f"{camera['principalPointX']}, {camera['principalPointY']}]\n"
                       "distortion_model: radial-tangential\n"
                       f"distortion_coefficients: {camera['distortionCoefficients'][:4]}\n")
    os.makedirs(os.path.join(mav0, "imu0"))
    gyro = {line["time"]: line["sensor"]["values"] for line in lines
            if line.get("sensor", {}).get("type") == "gyroscope"}
    acc = {line["time"]: line["sensor"]["values"] for line in lines
           if line.get("sensor", {}).get("type") == "accelerometer"}
    with open(os.path.join(mav0, "imu0", "data.csv"), "w", encoding="utf-8") as file:
        file.write("#timestamp [ns],w_x,w_y,w_z,a_x,a_y,a_z\n")
        for t in sorted(gyro):
            file.write(",".join([str(nanoseconds(t))] + [repr(v) for v in gyro[t] + acc[t]]) + "\n")
    os.makedirs(os.path.join(mav0, "state_groundtruth_estimate0"))
    with open(os.path.join(mav0, "state_groundtruth_estimate0", "data.csv"), "w", encoding="utf-8") as file:
        file.write("#timestamp,p_x,p_y,p_z,q_w,q_x,q_y,q_z\n")
        for line in lines:
            if "groundTruth" not in line:
                continue
            p, q = line["groundTruth"]["position"], line["groundTruth"]["orientation"]
            values = [p["x"], p["y"], p["z"], q["w"], q["x"], q["y"], q["z"]]
            file.write(",".join([str(nanoseconds(line["time"]))] + [repr(v) for v in values]) + "\n")


@pytest.fixture(scope="module")
def synthetic(generate):
    return generate("euroc-source-4s", "--duration=4")


def test_a_converted_euroc_folder_replays_with_poses(synthetic, vexolan, run_folder, tmp_path):
    euroc = str(tmp_path / "euroc")
    write_euroc_from(synthetic, euroc)

    # Pointed at the dataset folder itself, the main program says to convert it.
    result = subprocess.run([vexolan, f"-i={euroc}"], cwd=run_folder, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 1
    assert "is a EuRoC dataset folder, not a recording: convert it with" in result.stderr

    recording = str(tmp_path / "recording")
    assert euroc_to_recording.main([euroc, recording]) == 0
    outputs = str(tmp_path / "outputs.jsonl")
    result = run_recording.replay(vexolan, recording, outputs, cwd=run_folder, timeout=300)
    assert result.status == 0, result.stderr
    assert result.output_count > 20, result.stderr
    figures = evaluate_trajectory.evaluate(outputs, recording)
    assert figures["ate_rmse"] < 0.1, figures
