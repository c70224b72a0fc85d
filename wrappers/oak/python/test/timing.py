"""Times the Python side of the module; not a test. Run with the module folder on
PYTHONPATH: PYTHONPATH=build/main/wrappers/oak/python python3 wrappers/oak/python/test/timing.py"""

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


if __name__ == "__main__":
    main()
