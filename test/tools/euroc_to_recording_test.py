"""Tests of tools/euroc_to_recording.py on a tiny hand-made EuRoC ASL folder."""

import json
import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import euroc_to_recording as euroc

# Camera-to-body transforms of the two cameras (row-major, as sensor.yaml holds them).
CAM0_TO_BODY = [0.0, -1.0, 0.0, 0.05, 1.0, 0.0, 0.0, -0.02, 0.0, 0.0, 1.0, 0.01, 0.0, 0.0, 0.0, 1.0]
CAM1_TO_BODY = [0.0, -1.0, 0.0, 0.05, 1.0, 0.0, 0.0, 0.09, 0.0, 0.0, 1.0, 0.01, 0.0, 0.0, 0.0, 1.0]
START = 1403636579758555392


def png(width, height, value):
    """A grey 8-bit PNG picture of one value."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes([value]) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sensor_yaml(to_body, distortion_model="radial-tangential", coefficients=(-0.28, 0.07, 2e-4, 1.7e-5)):
    # The matrix spans lines, as in the dataset's files.
    first, second = (", ".join(repr(v) for v in half) for half in (to_body[:8], to_body[8:]))
    return ("%YAML:1.0\n"
            "sensor_type: camera\n"
            "comment: VI-Sensor cam0 (MT9M034)\n"
            "T_BS:\n"
            "  cols: 4\n"
            "  rows: 4\n"
            f"  data: [{first},\n"
            f"         {second}]\n"
            "rate_hz: 20\n"
            "resolution: [8, 6]\n"
            "camera_model: pinhole\n"
            "intrinsics: [458.654, 457.296, 367.215, 248.375] #fu, fv, cu, cv\n"
            f"distortion_model: {distortion_model}\n"
            f"distortion_coefficients: [{', '.join(repr(c) for c in coefficients)}]\n")


def write_euroc(root, cameras=2, distortion_model="radial-tangential", coefficients=(-0.28, 0.07, 2e-4, 1.7e-5)):
    """mav0/ with 8x6 pictures at 20 Hz (three moments; camera 1 misses the last),
    IMU at 200 Hz over 0.1 s and ground truth at 100 Hz."""
    mav0 = root / "mav0"
    for index, to_body in enumerate([CAM0_TO_BODY, CAM1_TO_BODY][:cameras]):
        camera = mav0 / f"cam{index}"
        (camera / "data").mkdir(parents=True)
        stamps = [START + k * 50_000_000 for k in range(3 if index == 0 else 2)]
        rows = ["#timestamp [ns],filename"]
        for k, stamp in enumerate(stamps):
            (camera / "data" / f"{stamp}.png").write_bytes(png(8, 6, 10 * (k + 1) + index))
            rows.append(f"{stamp},{stamp}.png")
        (camera / "data.csv").write_text("\r\n".join(rows) + "\r\n")
        (camera / "sensor.yaml").write_text(sensor_yaml(to_body, distortion_model, coefficients))
    imu = mav0 / "imu0"
    imu.mkdir(parents=True)
    rows = ["#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
            "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]"]
    for k in range(21):
        rows.append(f"{START + k * 5_000_000},{0.01 * k},-0.02,0.03,9.8,0.1,{-0.2 * k}")
    (imu / "data.csv").write_text("\n".join(rows) + "\n")
    truth = mav0 / "state_groundtruth_estimate0"
    truth.mkdir()
    rows = ["#timestamp, p_RS_R_x [m], p_RS_R_y [m], p_RS_R_z [m], q_RS_w [], q_RS_x [], q_RS_y [], q_RS_z []"]
    for k in range(11):
        rows.append(f"{START + k * 10_000_000},{4.6 + 0.01 * k},-1.8,0.8,0.5,-0.5,0.5,-0.5,0,0,0")
    (truth / "data.csv").write_text("\n".join(rows) + "\n")
    return str(root)


def records(recording):
    with open(recording / "data.jsonl") as file:
        return [json.loads(line) for line in file]


def test_a_stereo_folder_becomes_a_recording(tmp_path):
    folder = write_euroc(tmp_path / "euroc")
    recording = tmp_path / "recording"
    assert euroc.main([folder, str(recording)]) == 0

    lines = records(recording)
    assert lines[0] == {"version": "1.0.0"}
    times = [line["time"] for line in lines[1:]]
    assert times == sorted(times)
    gyro = [line for line in lines if line.get("sensor", {}).get("type") == "gyroscope"]
    acc = [line for line in lines if line.get("sensor", {}).get("type") == "accelerometer"]
    assert len(gyro) == len(acc) == 21
    assert gyro[3] == {"sensor": {"type": "gyroscope", "values": [0.03, -0.02, 0.03]}, "time": pytest.approx(0.015)}
    assert acc[3]["sensor"]["values"] == [9.8, 0.1, pytest.approx(-0.6)]
    truth = [line for line in lines if "groundTruth" in line]
    assert len(truth) == 11
    assert truth[1]["groundTruth"] == {"position": {"x": pytest.approx(4.61), "y": -1.8, "z": 0.8},
                                       "orientation": {"w": 0.5, "x": -0.5, "y": 0.5, "z": -0.5}}
    # Only the moments at which both cameras have a picture are frames.
    frames = [line for line in lines if "frames" in line]
    assert [(f["number"], f["time"]) for f in frames] == [(0, 0.0), (1, pytest.approx(0.05))]
    assert frames[1]["frames"] == [
        {"cameraInd": 0, "time": pytest.approx(0.05), "width": 8, "height": 6, "colorFormat": "gray"},
        {"cameraInd": 1, "time": pytest.approx(0.05), "width": 8, "height": 6, "colorFormat": "gray"}]
    # A frame comes after the IMU lines of its own time.
    index = lines.index(frames[1])
    assert lines[index - 1]["time"] <= frames[1]["time"]
    assert (recording / "frames2" / "00000001.png").read_bytes() == png(8, 6, 21)
    assert not (recording / "frames1" / "00000002.png").exists()

    calibration = json.loads((recording / "calibration.json").read_text())
    assert len(calibration["cameras"]) == 2
    camera = calibration["cameras"][1]
    assert camera["model"] == "brown-conrady"
    assert camera["distortionCoefficients"] == [-0.28, 0.07, 2e-4, 1.7e-5, 0, 0, 0, 0]
    assert (camera["focalLengthX"], camera["principalPointY"]) == (458.654, 248.375)
    assert (camera["imageWidth"], camera["imageHeight"]) == (8, 6)
    to_body = np.array(CAM1_TO_BODY).reshape(4, 4)
    np.testing.assert_allclose(np.array(camera["imuToCamera"]) @ to_body, np.eye(4), atol=1e-12)
    assert (recording / "vio_config.yaml").read_text() == "useStereo: true\n"


def test_a_fisheye_mono_folder_is_mono_kannala_brandt(tmp_path):
    folder = write_euroc(tmp_path / "euroc", cameras=1, distortion_model="equidistant",
                         coefficients=(0.01, -0.002, 0.003, -0.001))
    recording = tmp_path / "recording"
    assert euroc.main([folder + "/mav0", str(recording)]) == 0
    camera = json.loads((recording / "calibration.json").read_text())["cameras"][0]
    assert camera["model"] == "kannala-brandt4"
    assert camera["distortionCoefficients"] == [0.01, -0.002, 0.003, -0.001]
    assert (recording / "vio_config.yaml").read_text() == "useStereo: false\n"
    assert len([line for line in records(recording) if "frames" in line]) == 3


@pytest.mark.parametrize("damage, message", [
    (lambda root: (root / "mav0" / "imu0" / "data.csv").unlink(), "not a EuRoC ASL folder"),
    (lambda root: (root / "mav0" / "cam0" / "sensor.yaml").write_text("%YAML:1.0\nresolution: [8, 6]\n"),
     "no `intrinsics`"),
    (lambda root: (root / "mav0" / "cam1" / "sensor.yaml").write_text(
        sensor_yaml(CAM1_TO_BODY, "equidistant", (0.1, 0.2))), "equidistant needs 4 coefficients, got 2"),
    (lambda root: (root / "mav0" / "cam1" / "sensor.yaml").write_text(
        sensor_yaml(CAM1_TO_BODY, "double-sphere")), "unsupported distortion_model `double-sphere`"),
    (lambda root: (root / "mav0" / "imu0" / "data.csv").write_text("1,2,3\n"), "a row of 3 values, 7 expected"),
])
def test_folders_that_cannot_be_converted_are_refused(tmp_path, capsys, damage, message):
    folder = write_euroc(tmp_path / "euroc")
    damage(tmp_path / "euroc")
    assert euroc.main([folder, str(tmp_path / "recording")]) == 1
    assert message in capsys.readouterr().err


def test_imu_and_truth_beyond_a_second_of_the_pictures_are_left_out(tmp_path, capsys):
    """A dataset whose pictures cover a short part of its IMU file: the replay
    would hold the samples before and after them waiting for frames."""
    folder = write_euroc(tmp_path / "euroc")
    mav0 = tmp_path / "euroc" / "mav0"
    rows = ["#timestamp [ns],w_x,w_y,w_z,a_x,a_y,a_z"]
    # 200 Hz from 5 s before the first picture to 10 s after it.
    stamps = [START + k * 5_000_000 for k in range(-1000, 2001)]
    rows += [f"{stamp},0.01,-0.02,0.03,9.8,0.1,-0.2" for stamp in stamps]
    (mav0 / "imu0" / "data.csv").write_text("\n".join(rows) + "\n")
    rows = ["#timestamp, p_x, p_y, p_z, q_w, q_x, q_y, q_z"]
    rows += [f"{START + k * 10_000_000},1,2,3,1,0,0,0" for k in range(-500, 1001)]
    (mav0 / "state_groundtruth_estimate0" / "data.csv").write_text("\n".join(rows) + "\n")
    recording = tmp_path / "recording"
    assert euroc.main([folder, str(recording)]) == 0

    lines = records(recording)
    frames = [line["time"] for line in lines if "frames" in line]
    gyro = [line["time"] for line in lines if line.get("sensor", {}).get("type") == "gyroscope"]
    truth = [line["time"] for line in lines if "groundTruth" in line]
    # The pictures (both cameras) are at 0 and 0.05 s after the first kept sample's second.
    assert frames[-1] - frames[0] == pytest.approx(0.05)
    for times in (gyro, truth):
        assert times[0] == pytest.approx(frames[0] - 1.0)
        assert times[-1] == pytest.approx(frames[-1] + 1.0)
    assert len(gyro) == 411
    assert f"411 IMU samples ({3001 - 411} more than a second from the pictures left out)" in capsys.readouterr().out


def test_imu_that_misses_the_pictures_is_refused(tmp_path, capsys):
    folder = write_euroc(tmp_path / "euroc")
    rows = [f"{START + 5_000_000_000 + k * 5_000_000},0,0,0,9.8,0,0" for k in range(10)]
    (tmp_path / "euroc" / "mav0" / "imu0" / "data.csv").write_text("\n".join(rows) + "\n")
    assert euroc.main([folder, str(tmp_path / "recording")]) == 1
    assert "no sample within a second of the pictures" in capsys.readouterr().err


def test_the_documented_command_runs_without_numpy(tmp_path):
    """`python3 tools/euroc_to_recording.py ...` and the file run as a program
    both work under an interpreter that has no numpy."""
    folder = write_euroc(tmp_path / "euroc")
    tool = os.path.join(os.path.dirname(euroc.__file__), "euroc_to_recording.py")
    assert os.access(tool, os.X_OK)
    with open(tool, encoding="utf-8") as file:
        assert file.readline() == "#!/usr/bin/env python3\n"
    # A numpy that cannot be imported stands first on the module path.
    blocker = tmp_path / "no-numpy"
    (blocker / "numpy").mkdir(parents=True)
    (blocker / "numpy" / "__init__.py").write_text("raise ImportError('numpy is not installed here')\n")
    environment = dict(os.environ, PYTHONPATH=str(blocker))
    # The program itself, through its first line, and the interpreter given the file.
    for index, command in enumerate(([tool], [sys.executable, tool])):
        recording = tmp_path / f"recording{index}"
        result = subprocess.run(command + [folder, str(recording)], env=environment, capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert "2 frames" in result.stdout
        calibration = json.loads((recording / "calibration.json").read_text())
        to_body = np.array(CAM0_TO_BODY).reshape(4, 4)
        np.testing.assert_allclose(np.array(calibration["cameras"][0]["imuToCamera"]) @ to_body, np.eye(4),
                                   atol=1e-12)
