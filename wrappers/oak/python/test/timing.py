"""Times the Python side of the module; not a test. Run with the module folder on
PYTHONPATH: PYTHONPATH=build/main/wrappers/oak/python python3 wrappers/oak/python/test/timing.py"""

import pathlib
import sys
import time
import timeit

import numpy as np

import vexolan
import vexolan_testing


def per_call_microseconds(statement, repeat=7, number=200):
    return min(timeit.repeat(statement, repeat=repeat, number=number)) / number * 1e6


def main():
    bitmap = vexolan_testing.makeBitmap(1280, 720, vexolan.ColorFormat.RGB)
    reference = bitmap.toArray()
    print("toArray, 1280x720 RGB:           %8.1f us" % per_call_microseconds(bitmap.toArray))
    # The same number of bytes copied by numpy alone, for scale.
    print("numpy copy of the same array:    %8.1f us" % per_call_microseconds(reference.copy))
    pose = vexolan.Pose.fromMatrix(0.0, np.eye(4))
    print("Pose.asMatrix:                   %8.1f us" % per_call_microseconds(pose.asMatrix, number=20000))
    # One output handed from a native thread to a Python callback that does
    # nothing: the unpooled copy, the GIL and the Python objects.
    print("output callback, per output:     %8.1f us" % per_delivery_microseconds(lambda output: None, 0))
    print("extended callback, one 752x480 grey frame, per output: %8.1f us"
          % per_delivery_microseconds(lambda output, frames: None, 1))
    # For scale: a callback taking an int from a native thread; it pays for taking
    # the GIL with a new thread state per call, as the callbacks above do.
    values = list(range(2000))
    print("int callback from a native thread, per call: %8.1f us"
          % (min(timeit.repeat(lambda: vexolan_testing.callFromThread(lambda value: None, values), repeat=7,
                               number=1)) / len(values) * 1e6))

    # Mapping outputs: a whole cloud's positions copied into a new array, and the
    # dict of every key frame built anew on each read.
    cloud = vexolan_testing.makeLargePointCloud(1000000)
    print("PointCloud.getPositionData, 1,000,000 points: %8.1f us"
          % per_call_microseconds(cloud.getPositionData, number=20))
    print("PointCloud.getRGB24Data, 1,000,000 grey points: %8.1f us"
          % per_call_microseconds(cloud.getRGB24Data, number=20))
    mapper_output = vexolan_testing.makeMapperOutput(500)
    map_ = mapper_output.map
    print("Map.keyFrames, 500 key frames:   %8.1f us" % per_call_microseconds(lambda: map_.keyFrames, number=200))

    # A device session on the stand-in depthai package: outputs of the engine wait
    # in the session's queue and are taken one by one.
    count, microseconds = session_get_output_microseconds()
    print("Session.getOutput, per output (%d outputs): %8.1f us" % (count, microseconds))


def session_get_output_microseconds(frames=300):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[4] / "test" / "wrappers" / "oak" / "fake_depthai"))
    import depthai as dai
    from vexolan.depthai import Pipeline

    device = dai.Device()
    with Pipeline(dai.Pipeline()).startSession(device) as session:
        for i in range(frames):
            t = 1.0 + 0.05 * i
            device.queue("imu").push(dai.IMUData([dai.IMUPacket(dai.IMUReport(0.1, 0.2, 9.8, t + 0.005 * k),
                                                                dai.IMUReport(0.01, 0.02, 0.03, t + 0.005 * k))
                                                  for k in range(10)]))
            device.queue("depth").push(dai.ImgFrame(i, t + 0.025, 0.01, 100, 640, 400,
                                                    np.zeros(640 * 400 * 2, dtype=np.uint8)))
            device.queue("trackedFeatures").push(
                dai.TrackedFeatures(i, t + 0.025, [(k, 20.0 + 19 * k % 600, 30.0 + 7 * k % 360) for k in range(30)]))
            # Paced by the reader, so that the device queues never drop a message.
            while any(queue.pending() for queue in device.outputQueues.values()):
                time.sleep(0.001)
        time.sleep(1.0)
        count = 0
        start = time.perf_counter()
        while session.getOutput() is not None:
            count += 1
        elapsed = time.perf_counter() - start
    return count, elapsed / max(count, 1) * 1e6


def per_delivery_microseconds(callback, frames, repeat=7, count=2000):
    return min(vexolan_testing.timeDeliveries(callback, count, frames) for _ in range(repeat)) / count * 1e6


if __name__ == "__main__":
    main()
