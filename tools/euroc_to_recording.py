#!/usr/bin/env python3
"""Converts a dataset folder in the EuRoC ASL layout into a recording folder
that the main program replays (see docs/recording-format.md).

The ASL folder holds `mav0/` (or is it) with:
  cam0/, cam1/    data.csv ("#timestamp [ns],filename"), data/<timestamp>.png, sensor.yaml
  imu0/           data.csv (timestamp, angular rate x y z in rad/s, acceleration x y z in m/s^2), sensor.yaml
  state_groundtruth_estimate0/data.csv (optional: timestamp, position x y z, orientation w x y z, ...)

The recording gets data.jsonl (gyroscope, accelerometer, frames and groundTruth
lines in time order, times in seconds from the first sample), calibration.json
(each camera's model, intrinsics and IMU-to-camera transform from its
sensor.yaml), vio_config.yaml (useStereo) and the pictures as
frames1/00000000.png, frames2/00000000.png, ... numbered by frame. IMU samples
and ground truth more than a second before the first picture or after the last
are left out: the replay would hold them waiting for pictures that never come.

    python3 tools/euroc_to_recording.py <EuRoC folder> <recording folder>

Only the standard library is needed, so any Python 3 interpreter runs it.
"""

import argparse
import csv
import json
import os
import re
import shutil
import sys

# Seconds of IMU samples kept before the first picture and after the last: the
# filter initialises from the samples before the first frame, and the last
# frame needs samples after it.
IMU_MARGIN_NS = 1_000_000_000


class ConversionError(Exception):
    """A dataset folder that cannot be converted; the message says why."""


# EuRoC's distortion models and the calibration's: radial-tangential k1, k2, p1, p2
# is the eight-coefficient Brown-Conrady model with k3 to k6 zero.
def camera_model(distortion_model, coefficients, where):
    if distortion_model in ("radial-tangential", "radtan", "plumb_bob"):
        if len(coefficients) not in (4, 5, 8):
            raise ConversionError(f"{where}: radial-tangential needs 4, 5 or 8 coefficients, got {len(coefficients)}")
        return "brown-conrady", list(coefficients) + [0.0] * (8 - len(coefficients))
    if distortion_model in ("equidistant", "fisheye"):
        if len(coefficients) != 4:
            raise ConversionError(f"{where}: equidistant needs 4 coefficients, got {len(coefficients)}")
        return "kannala-brandt4", list(coefficients)
    raise ConversionError(f"{where}: unsupported distortion_model `{distortion_model}`")


def matrix_product(a, b):
    return [[sum(a[r][k] * b[k][c] for k in range(len(b))) for c in range(len(b[0]))] for r in range(len(a))]


def matrix_inverse(matrix, where):
    """Inverse of a square matrix by Gauss-Jordan elimination with partial pivoting."""
    n = len(matrix)
    work = [list(map(float, row)) + [1.0 if r == c else 0.0 for c in range(n)] for r, row in enumerate(matrix)]
    for column in range(n):
        pivot = max(range(column, n), key=lambda r: abs(work[r][column]))
        if abs(work[pivot][column]) < 1e-12:
            raise ConversionError(f"{where}: T_BS is singular")
        work[column], work[pivot] = work[pivot], work[column]
        scale = work[column][column]
        work[column] = [v / scale for v in work[column]]
        for r in range(n):
            if r != column and work[r][column] != 0.0:
                factor = work[r][column]
                work[r] = [v - factor * p for v, p in zip(work[r], work[column])]
    return [row[n:] for row in work]


def identity(n):
    return [[1.0 if r == c else 0.0 for c in range(n)] for r in range(n)]


def read_sensor_yaml(path):
    """The keys of a sensor.yaml that the conversion needs. The files start with
    "%YAML:1.0", which general YAML readers refuse, and hold only flat keys and
    the T_BS matrix, so they are read here."""
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except OSError as error:
        raise ConversionError(f"cannot read {path}: {error.strerror}") from None
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    values = {}
    for key in ("intrinsics", "distortion_coefficients", "resolution"):
        match = re.search(r"^\s*" + key + r"\s*:\s*\[([^\]]*)\]", text, re.MULTILINE)
        if match:
            values[key] = [float(v) for v in match.group(1).split(",") if v.strip()]
    match = re.search(r"^\s*distortion_model\s*:\s*(\S+)", text, re.MULTILINE)
    if match:
        values["distortion_model"] = match.group(1).strip("'\"")
    match = re.search(r"^\s*T_BS\s*:.*?data\s*:\s*\[([^\]]*)\]", text, re.MULTILINE | re.DOTALL)
    if match:
        numbers = [float(v) for v in match.group(1).split(",") if v.strip()]
        if len(numbers) != 16:
            raise ConversionError(f"{path}: T_BS must hold 16 numbers, got {len(numbers)}")
        values["T_BS"] = [numbers[4 * r:4 * r + 4] for r in range(4)]
    return values


def read_csv(path):
    """Rows of a CSV file without its "#" header lines."""
    try:
        with open(path, encoding="utf-8", newline="") as file:
            return [row for row in csv.reader(file) if row and not row[0].lstrip().startswith("#")]
    except OSError as error:
        raise ConversionError(f"cannot read {path}: {error.strerror}") from None


def find_root(folder):
    for root in (os.path.join(folder, "mav0"), folder):
        if os.path.isfile(os.path.join(root, "imu0", "data.csv")):
            return root
    raise ConversionError(f"{folder}: no mav0/imu0/data.csv; not a EuRoC ASL folder")


def camera_folders(root):
    cameras = []
    while os.path.isfile(os.path.join(root, f"cam{len(cameras)}", "data.csv")):
        cameras.append(os.path.join(root, f"cam{len(cameras)}"))
    if not cameras:
        raise ConversionError(f"{root}: no cam0/data.csv")
    # Only the first two cameras are tracked.
    return cameras[:2]


def calibration(cameras, imu_to_body):
    entries = []
    for index, folder in enumerate(cameras):
        path = os.path.join(folder, "sensor.yaml")
        sensor = read_sensor_yaml(path)
        for key in ("intrinsics", "T_BS", "resolution"):
            if key not in sensor:
                raise ConversionError(f"{path}: no `{key}`")
        if len(sensor["intrinsics"]) != 4:
            raise ConversionError(f"{path}: intrinsics must be [fu, fv, cu, cv]")
        model, coefficients = camera_model(sensor.get("distortion_model", "radial-tangential"),
                                           sensor.get("distortion_coefficients", []), path)
        fu, fv, cu, cv = sensor["intrinsics"]
        # T_BS takes camera coordinates to the body frame; the IMU's own T_BS does the same for it.
        imu_to_camera = matrix_product(matrix_inverse(sensor["T_BS"], path), imu_to_body)
        entries.append({
            "model": model,
            "focalLengthX": fu, "focalLengthY": fv, "principalPointX": cu, "principalPointY": cv,
            "distortionCoefficients": coefficients,
            "imageWidth": int(sensor["resolution"][0]), "imageHeight": int(sensor["resolution"][1]),
            "imuToCamera": imu_to_camera,
        })
    return {"cameras": entries}


def line(record):
    # Keys sorted and no blanks, as the recorder writes them.
    return json.dumps(record, sort_keys=True, separators=(",", ":"))


def picture_size(path):
    """Width and height from a PNG header."""
    with open(path, "rb") as file:
        header = file.read(24)
    if len(header) < 24 or header[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConversionError(f"{path}: not a PNG picture")
    return int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")


def convert(euroc_folder, recording):
    """Writes the recording folder; returns (IMU samples, frames, ground-truth poses,
    IMU samples left out beyond the pictures' span)."""
    root = find_root(euroc_folder)
    cameras = camera_folders(root)
    imu_sensor = read_sensor_yaml(os.path.join(root, "imu0", "sensor.yaml")) \
        if os.path.isfile(os.path.join(root, "imu0", "sensor.yaml")) else {}
    imu_to_body = imu_sensor.get("T_BS", identity(4))

    imu = []
    for row in read_csv(os.path.join(root, "imu0", "data.csv")):
        if len(row) < 7:
            raise ConversionError(f"{root}/imu0/data.csv: a row of {len(row)} values, 7 expected")
        imu.append((int(row[0]), [float(v) for v in row[1:4]], [float(v) for v in row[4:7]]))
    if not imu:
        raise ConversionError(f"{root}/imu0/data.csv: no samples")

    # A frame is a moment at which every camera has a picture.
    pictures = []
    for folder in cameras:
        pictures.append({int(row[0]): os.path.join(folder, "data", row[1].strip())
                         for row in read_csv(os.path.join(folder, "data.csv"))})
    moments = sorted(set.intersection(*(set(p) for p in pictures)))
    if not moments:
        raise ConversionError(f"{root}: the cameras have no picture at a common time")

    truth = []
    truth_path = os.path.join(root, "state_groundtruth_estimate0", "data.csv")
    if os.path.isfile(truth_path):
        for row in read_csv(truth_path):
            truth.append((int(row[0]), [float(v) for v in row[1:4]], [float(v) for v in row[4:8]]))

    # A dataset's pictures may cover a short part of its IMU file; the rest would
    # only fill the replay's IMU queue while it waits for frames.
    first, last = moments[0] - IMU_MARGIN_NS, moments[-1] + IMU_MARGIN_NS
    recorded = len(imu)
    imu = [sample for sample in imu if first <= sample[0] <= last]
    if not imu:
        raise ConversionError(f"{root}/imu0/data.csv: no sample within a second of the pictures")
    truth = [pose for pose in truth if first <= pose[0] <= last]

    start = min(imu[0][0], moments[0])
    seconds = lambda nanoseconds: (nanoseconds - start) * 1e-9  # noqa: E731

    os.makedirs(recording, exist_ok=True)
    for index in range(len(cameras)):
        folder = os.path.join(recording, f"frames{index + 1}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

    # (time in nanoseconds, order within a time, line): IMU lines before the frame of their time.
    lines = []
    for stamp, gyro, acc in imu:
        t = seconds(stamp)
        lines.append((stamp, 0, line({"sensor": {"type": "gyroscope", "values": gyro}, "time": t})))
        lines.append((stamp, 0, line({"sensor": {"type": "accelerometer", "values": acc}, "time": t})))
    for stamp, position, orientation in truth:
        w, x, y, z = orientation
        lines.append((stamp, 1, line({"groundTruth": {
            "position": dict(zip("xyz", position)), "orientation": {"w": w, "x": x, "y": y, "z": z}},
            "time": seconds(stamp)})))
    for number, stamp in enumerate(moments):
        entries = []
        for index, camera in enumerate(pictures):
            source = camera[stamp]
            if not os.path.isfile(source):
                raise ConversionError(f"{source}: listed in data.csv but missing")
            width, height = picture_size(source)
            shutil.copyfile(source, os.path.join(recording, f"frames{index + 1}", f"{number:08d}.png"))
            entries.append({"cameraInd": index, "time": seconds(stamp), "width": width, "height": height,
                            "colorFormat": "gray"})
        lines.append((stamp, 2, line({"frames": entries, "number": number, "time": seconds(stamp)})))
    lines.sort(key=lambda entry: (entry[0], entry[1]))

    with open(os.path.join(recording, "data.jsonl"), "w", encoding="utf-8") as file:
        file.write(line({"version": "1.0.0"}) + "\n")
        for _, _, text in lines:
            file.write(text + "\n")
    with open(os.path.join(recording, "calibration.json"), "w", encoding="utf-8") as file:
        json.dump(calibration(cameras, imu_to_body), file, indent=2)
        file.write("\n")
    with open(os.path.join(recording, "vio_config.yaml"), "w", encoding="utf-8") as file:
        file.write(f"useStereo: {'true' if len(cameras) == 2 else 'false'}\n")
    return len(imu), len(moments), len(truth), recorded - len(imu)


def main(argv=None):
    parser = argparse.ArgumentParser(
        allow_abbrev=False,
        description="Convert a EuRoC ASL dataset folder into a recording folder for the main program.")
    parser.add_argument("euroc", help="the dataset folder (holding mav0/, or mav0/ itself)")
    parser.add_argument("recording", help="the recording folder to write")
    arguments = parser.parse_args(argv)
    try:
        samples, frames, poses, left_out = convert(arguments.euroc, arguments.recording)
    except (ConversionError, ValueError) as error:
        print(f"euroc_to_recording: {error}", file=sys.stderr)
        return 1
    trimmed = f" ({left_out} more than a second from the pictures left out)" if left_out else ""
    print(f"Wrote {arguments.recording}: {samples} IMU samples{trimmed}, {frames} frames, "
          f"{poses} ground-truth poses.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
