import gc
import json
import sys

import numpy as np
import pytest

import vexolan
import vexolan_testing
from vexolan_testing import Gnss

# The records of vexolan_testing.deliverOutputs: output i has time i, the output
# point at (1, 2, 3) with identity orientation, velocity (0.5, -0.25, 0.125),
# angular velocity (0.01, 0.02, 0.03), a trail of two poses 0.1 s and 0.2 s older
# and 0.1 m and 0.2 m back along x, tag 7, two pinhole cameras with camera 1
# ten centimetres along x. The GNSS output sits at latitude 60, longitude 25,
# altitude 10, with 111000 metres per degree of latitude and 70000 of longitude.
POSITION_COVARIANCE = [[1, 0.1, 0.2], [0.1, 2, 0.3], [0.2, 0.3, 3]]
COORDINATES = (60.0, 25.0, 10.0)


def delivered(count=1, gnss=Gnss.NONE):
    outputs = []
    vexolan_testing.deliverOutputs(outputs.append, count, gnss)
    return outputs


def wgs(latitude, longitude, altitude):
    coordinates = vexolan.WgsCoordinates()
    coordinates.latitude, coordinates.longitude, coordinates.altitude = latitude, longitude, altitude
    return coordinates


def xyz(vector):
    return (vector.x, vector.y, vector.z)


class TestVioOutput:
    def test_fields(self):
        (output,) = delivered()
        assert isinstance(output, vexolan.VioOutput)
        assert output.status == vexolan.TrackingStatus.TRACKING
        assert output.pose.time == 0.0
        assert xyz(output.pose.position) == (1, 2, 3)
        assert xyz(output.velocity) == (0.5, -0.25, 0.125)
        assert xyz(output.angularVelocity) == (0.01, 0.02, 0.03)
        assert output.tag == 7
        assert [pose.time for pose in output.poseTrail] == pytest.approx([-0.1, -0.2])
        assert [pose.position.x for pose in output.poseTrail] == pytest.approx([0.9, 0.8])
        assert output.globalPose is None
        text = json.loads(output.asJson())
        assert text["status"] == "TRACKING" and text["position"] == {"x": 1.0, "y": 2.0, "z": 3.0}

    def test_covariances_are_new_float64_arrays(self):
        (output,) = delivered()
        first = output.positionCovariance
        assert first.dtype == np.float64 and first.shape == (3, 3)
        np.testing.assert_array_equal(first, POSITION_COVARIANCE)
        first[0, 0] = 99.0
        np.testing.assert_array_equal(output.positionCovariance, POSITION_COVARIANCE)
        np.testing.assert_array_equal(output.velocityCovariance, np.diag([0.4, 0.5, 0.6]))

    def test_properties_are_copies_that_outlive_the_output(self):
        (output,) = delivered()
        pose = output.pose
        pose.position.x = 100.0
        output.velocity.x = 100.0
        output.poseTrail[0].time = 100.0
        assert output.pose.position.x == 1.0
        assert output.velocity.x == 0.5
        assert output.poseTrail[0].time == pytest.approx(-0.1)
        del output
        gc.collect()
        assert pose.position.x == 100.0 and pose.position.y == 2.0

    @pytest.mark.parametrize("name", ["status", "pose", "velocity", "poseTrail", "tag", "globalPose"])
    def test_properties_are_read_only(self, name):
        (output,) = delivered()
        with pytest.raises(AttributeError):
            setattr(output, name, getattr(output, name))

    def test_camera_poses(self):
        (output,) = delivered()
        camera_pose = output.getCameraPose(1)
        assert isinstance(camera_pose, vexolan.CameraPose)
        assert camera_pose.pose.time == 0.0
        assert xyz(camera_pose.getPosition()) == pytest.approx((1.1, 2, 3))
        for index in (-1, 2):
            with pytest.raises(IndexError, match="^invalid vector subscript$"):
                output.getCameraPose(index)

    def test_outputs_kept_beyond_the_pool_capacity_stay_intact(self):
        # The engine's pool holds 100 records; outputs handed to Python are copies,
        # so keeping more neither ends the process nor sees records reused.
        outputs = delivered(150)
        assert [output.pose.time for output in outputs] == list(range(150))
        assert [output.getCameraPose(0).pose.time for output in outputs] == list(range(150))

    def test_exception_in_the_callback_is_printed_and_delivery_goes_on(self, capsys, monkeypatch):
        monkeypatch.setattr(sys, "unraisablehook", sys.__unraisablehook__)
        times = []

        def callback(output):
            if output.pose.time == 1:
                raise ValueError("bad output")
            times.append(output.pose.time)

        vexolan_testing.deliverOutputs(callback, 3)
        assert times == [0, 2]
        printed = capsys.readouterr().err
        assert "Exception ignored in: 'output callback'" in printed
        assert "ValueError: bad output" in printed

    def test_none_is_no_callback(self):
        assert vexolan_testing.deliverOutputs(None, 3) is None


class TestGnssVioOutput:
    def test_fields(self):
        (output,) = delivered(gnss=Gnss.BOUND)
        global_pose = output.globalPose
        assert isinstance(global_pose, vexolan.GnssVioOutput)
        coordinates = global_pose.coordinates
        assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == COORDINATES
        assert global_pose.orientation.w == 1.0
        assert xyz(global_pose.velocity) == (1, 2, 3)
        covariance = global_pose.enuPositionCovariance
        assert covariance == [[4, 0, 0], [0, 5, 0], [0, 0, 6]]
        covariance[0][0] = 99.0
        assert global_pose.enuPositionCovariance is not covariance
        assert global_pose.enuPositionCovariance[0][0] == 4
        assert global_pose.velocityCovariance == [[0.7, 0, 0], [0, 0.8, 0], [0, 0, 0.9]]
        global_pose.coordinates.latitude = 0.0
        assert global_pose.coordinates.latitude == 60.0
        assert json.loads(output.asJson())["globalPose"]["coordinates"]["latitude"] == 60.0

    def test_camera_pose_relative_to_an_origin(self):
        (output,) = delivered(gnss=Gnss.BOUND)
        at_coordinates = output.globalPose.getEnuCameraPose(1, wgs(*COORDINATES))
        assert at_coordinates.pose.time == 0.0
        assert xyz(at_coordinates.getPosition()) == pytest.approx((0.1, 0, 0))
        north = output.globalPose.getEnuCameraPose(0, wgs(60.001, 25.0, 10.0))
        assert xyz(north.getPosition()) == pytest.approx((0, -0.001 * 111000, 0))
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            output.globalPose.getEnuCameraPose(2, wgs(*COORDINATES))

    @pytest.mark.parametrize("gnss", [Gnss.BOUND, Gnss.UNBOUND])
    def test_kept_alone_it_reads_its_own_output(self, gnss):
        # Only the GNSS outputs are kept; their records go back to the pool and
        # are reused, yet each still gives the camera pose at its own output time.
        global_poses = []
        vexolan_testing.deliverOutputs(lambda output: global_poses.append(output.globalPose), 12, gnss)
        gc.collect()
        vexolan_testing.deliverOutputs(lambda output: None, 12, gnss)
        times = [global_pose.getEnuCameraPose(0, wgs(*COORDINATES)).pose.time for global_pose in global_poses]
        assert times == list(range(12))


class TestFrame:
    def test_frames_of_an_extended_output(self):
        received = []
        vexolan_testing.deliverExtendedOutput(lambda output, frames: received.append((output, frames)), 752, 480)
        ((output, frames),) = received
        assert output.pose.time == 3.0
        assert [frame.index for frame in frames] == [0, 1]
        assert all(isinstance(frame, vexolan.Frame) for frame in frames)
        image = frames[0].image
        assert (image.getWidth(), image.getHeight(), image.getColorFormat()) == (752, 480, vexolan.ColorFormat.GRAY)
        assert image.toArray().shape == (480, 752)
        assert frames[1].image is None
        assert xyz(frames[1].cameraPose.getPosition()) == pytest.approx((1.1, 2, 3))

    def test_camera_pose_is_a_copy(self):
        received = []
        vexolan_testing.deliverExtendedOutput(lambda output, frames: received.extend(frames), 4, 2)
        received[0].cameraPose.pose.position.x = 100.0
        assert received[0].cameraPose.pose.position.x == 1.0
        with pytest.raises(AttributeError):
            received[0].index = 3


@pytest.mark.parametrize("cls", [vexolan.GnssVioOutput, vexolan.VioOutput, vexolan.Frame])
def test_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        cls()


def test_signatures_follow_the_registration_order():
    # CameraPose is registered after GnssVioOutput and before VioOutput, so only the
    # later signature knows its Python name.
    assert "-> vexolan::CameraPose" in vexolan.GnssVioOutput.getEnuCameraPose.__doc__
    assert "-> vexolan.CameraPose" in vexolan.VioOutput.getCameraPose.__doc__
