"""A generated recording as a device would stream it, and the checks of what a
device session made of it. Used by the device plugin's end-to-end test, which
runs this module in its embedded interpreter beside the fake `depthai` package.

The pictures themselves are read and scaled by the test (this interpreter has no
image codec); here are the recording's calibration in the device's terms, its
IMU messages, and the evaluation with the project's own tools.
"""

import json
import os
import subprocess

import numpy as np

import depthai as dai
import evaluate_trajectory
import run_recording

# Outputs after start-up must come for every frame but those of the recording's
# last 0.1 s (IMU samples past a frame are awaited before it is processed), and
# start-up must be over after the still second and the fade-in of the motion.
START_UP_ENDS_BY = 2.0
END_WITHOUT_POSE = 0.1


def generate(generator, folder, seconds):
    """A stereo recording of `seconds` written by the generator into `folder`."""
    subprocess.run([generator, "--threads=2", f"--duration={seconds:g}", folder], check=True,
                   stdout=subprocess.DEVNULL)


def read_lines(recording):
    with open(os.path.join(recording, "data.jsonl"), encoding="utf-8") as file:
        return [json.loads(line) for line in file if line.strip()]


def frame_lines(recording):
    """(time, number) of each stereo frame line, in order."""
    return [(line["time"], line["number"]) for line in read_lines(recording) if "frames" in line]


def imu_messages(recording, batch=4):
    """(time, IMUData) messages as the device sends them: packets that pair the
    accelerometer and the gyroscope sample of one instant, `batch` packets to a
    message, sent at the last one's time. The device batches 8 reports of its
    400 Hz gyroscope, 50 messages a second; 4 of the recording's 200 Hz keep that
    rate, above the frame rate, so that IMU messages never fall behind the frames
    in a reader that takes one of each per pass."""
    pending = {}
    packets = []
    messages = []
    for line in read_lines(recording):
        sensor = line.get("sensor")
        if sensor is None or sensor["type"] not in ("accelerometer", "gyroscope"):
            continue
        t = line["time"]
        pending.setdefault(t, {})[sensor["type"]] = sensor["values"]
        if len(pending[t]) == 2:
            samples = pending.pop(t)
            reports = [dai.IMUReport(*samples[kind], t) for kind in ("accelerometer", "gyroscope")]
            packets.append((t, dai.IMUPacket(*reports)))
            if len(packets) == batch:
                messages.append((t, dai.IMUData([packet for _, packet in packets])))
                packets = []
    if packets:
        messages.append((packets[-1][0], dai.IMUData([packet for _, packet in packets])))
    return messages


def engine_parameters(recording):
    """The recording's own engine keys (IMU noise, gravity), "key: value" lines."""
    parameters = {}
    path = os.path.join(recording, "vio_config.yaml")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as file:
            for line in file:
                key, _, value = line.partition(":")
                if key.strip() and value.strip():
                    parameters[key.strip()] = value.strip()
    return parameters


def _cameras(recording):
    with open(os.path.join(recording, "calibration.json"), encoding="utf-8") as file:
        return json.load(file)["cameras"]


def imu_to_left_camera(recording):
    """The left camera's IMU-to-camera transform (metres), 4 by 4 rows."""
    return _cameras(recording)[0]["imuToCamera"]


def device_calibration(recording, width, height):
    """A fake device calibration that reads back as the recording's own stereo
    calibration for pictures scaled to `width` by `height`.

    The board frame is the IMU frame: each mono socket's pose is the inverse of its
    camera's IMU-to-camera transform, translations in centimetres as a device keeps
    them. A picture scaled by s maps pixel centres x to (x + 0.5) s - 0.5, which the
    device's linear scaling of the camera matrix gets right when the principal point
    given at the native size is moved by 0.5 - 0.5 / s."""
    cameras = _cameras(recording)
    poses, intrinsics, distortion = {}, {}, {}
    for socket, camera in zip(("CAM_B", "CAM_C"), cameras):
        cameraToImu = np.linalg.inv(np.asarray(camera["imuToCamera"], dtype=float))
        cameraToImu[:3, 3] *= 100.0
        poses[socket] = cameraToImu
        nativeWidth, nativeHeight = camera["imageWidth"], camera["imageHeight"]
        sx, sy = width / nativeWidth, height / nativeHeight
        matrix = [[camera["focalLengthX"], 0.0, camera["principalPointX"] + 0.5 - 0.5 / sx],
                  [0.0, camera["focalLengthY"], camera["principalPointY"] + 0.5 - 0.5 / sy],
                  [0.0, 0.0, 1.0]]
        intrinsics[socket] = (matrix, nativeWidth, nativeHeight)
        distortion[socket] = list(camera["distortionCoefficients"])
    return dai.CalibrationHandler(poses=poses, intrinsics=intrinsics, distortion=distortion)


def frame_message(number, t, picture, exposureSeconds=0.01):
    """A mono frame taken with its exposure centred on `t`: the device stamps it
    at the end of the exposure."""
    return dai.ImgFrame.fromImage(picture, sequenceNum=number, timestamp=t + exposureSeconds / 2,
                                  exposureSeconds=exposureSeconds, sensitivity=100)


def trajectory_error(outputs, recording):
    """The evaluation tool's figures and report of pose outputs (JSON lines) against
    the recording's ground truth."""
    figures = evaluate_trajectory.evaluate(outputs, recording)
    return figures["ate_rmse"], evaluate_trajectory.format_report(figures)


def frames_without_pose(outputs, recording, time_tolerance):
    """Replayed poses against a recording's frames: the problems found, as text
    (empty when every frame after start-up has one pose at its time)."""
    with open(outputs, encoding="utf-8") as file:
        records = [json.loads(line) for line in file if line.strip()]
    if not records:
        return ["no pose output"]
    problems = []
    times = np.array([record["time"] for record in records])
    if not np.all(np.diff(times) > 0):
        problems.append("output times do not increase")
    info = run_recording.recording_info(recording)
    frame_times = np.array(info.frame_times)
    if times[0] > START_UP_ENDS_BY:
        problems.append(f"the first pose comes at {times[0]} s")
    expected = frame_times[(frame_times >= times[0]) & (frame_times <= info.last_time - END_WITHOUT_POSE)]
    nearest = np.abs(times[None, :] - expected[:, None]).min(axis=1)
    missing = expected[nearest > time_tolerance]
    if missing.size:
        problems.append(f"{missing.size} of {expected.size} frames without a pose, first at {missing[0]} s")
    matched = np.abs(frame_times[None, :] - times[:, None])
    if len(set(matched.argmin(axis=1))) != len(times):
        problems.append("a frame has more than one pose")
    return problems


def replay(executable, recording, outputs, run_folder):
    """Runs the main program on a recording folder; returns (exit status, what it printed).
    A live session's recording asks, through its configuration, for a replay that
    skips frames when the engine falls behind; this one waits for the engine, so
    that every frame is processed also on a busy machine."""
    result = run_recording.replay(executable, recording, outputs, ["-blockingReplay=true"], cwd=run_folder,
                                  timeout=600)
    return result.status, result.stderr
