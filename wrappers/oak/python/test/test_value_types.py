import gc
import pickle

import numpy as np
import pytest

import vexolan
from vexolan import ColorFormat, Pose, TrackingStatus, Vector3d, Vector3f, WgsCoordinates

IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]


def rigid_transform():
    # 30 degrees about z, then a translation.
    c, s = np.cos(np.pi / 6), np.sin(np.pi / 6)
    return np.array([[c, -s, 0, 1.5], [s, c, 0, -2.0], [0, 0, 1, 0.25], [0, 0, 0, 1]])


class TestEnumerations:
    def test_members_and_values(self):
        assert list(TrackingStatus.__members__) == ["INIT", "TRACKING", "LOST_TRACKING"]
        assert list(ColorFormat.__members__) == ["NONE", "GRAY", "RGB", "RGBA", "GRAY16"]
        assert int(TrackingStatus.LOST_TRACKING) == 2
        assert ColorFormat.GRAY16.value == 7
        assert [0, 1, 2][TrackingStatus.TRACKING] == 1

    def test_equality_is_strict(self):
        assert TrackingStatus(1) == TrackingStatus.TRACKING
        assert TrackingStatus.TRACKING != 1
        assert not TrackingStatus.TRACKING == 1
        assert TrackingStatus.TRACKING != ColorFormat.GRAY
        assert hash(TrackingStatus.TRACKING) == 1

    def test_values_without_member_are_kept(self):
        bgr = ColorFormat(5)
        assert bgr.name == "???"
        assert bgr.value == 5
        assert bgr != ColorFormat.RGB

    def test_members_have_no_order(self):
        with pytest.raises(TypeError):
            sorted([TrackingStatus.LOST_TRACKING, TrackingStatus.INIT])
        with pytest.raises(TypeError):
            ColorFormat.GRAY < ColorFormat.RGB

    @pytest.mark.parametrize("member", [TrackingStatus.INIT, TrackingStatus.LOST_TRACKING, ColorFormat.GRAY16,
                                        ColorFormat(5)])
    def test_members_pickle_by_value(self, member):
        restored = pickle.loads(pickle.dumps(member))
        assert restored == member
        assert type(restored) is type(member)

    def test_text_forms(self):
        assert str(TrackingStatus.TRACKING) == "TrackingStatus.TRACKING"
        assert repr(ColorFormat.RGBA) == "<ColorFormat.RGBA: 3>"


class TestVectors:
    @pytest.mark.parametrize("cls", [Vector3d, Vector3f, WgsCoordinates])
    def test_default_is_zero(self, cls):
        value = cls()
        names = ("latitude", "longitude", "altitude") if cls is WgsCoordinates else ("x", "y", "z")
        assert [getattr(value, name) for name in names] == [0.0, 0.0, 0.0]

    def test_components_in_order_and_ints_convert(self):
        v = Vector3d(1, 2, 3)
        assert (v.x, v.y, v.z) == (1.0, 2.0, 3.0)
        assert isinstance(v.x, float)

    def test_single_precision_rounds(self):
        assert Vector3f(0.1, 0, 0).x == 0.10000000149011612
        v = Vector3f()
        v.y = 0.1
        assert v.y == 0.10000000149011612

    @pytest.mark.parametrize("args", [(1.0, 2.0), (1.0, 2.0, 3.0, 4.0), ("a", 1.0, 2.0)])
    def test_wrong_arguments_raise_type_error(self, args):
        with pytest.raises(TypeError):
            Vector3d(*args)

    def test_wrong_type_assignment_leaves_value(self):
        v = Vector3d(1, 2, 3)
        with pytest.raises(TypeError):
            v.x = "north"
        assert v.x == 1.0


class TestPose:
    def test_from_identity(self):
        pose = Pose.fromMatrix(2.5, IDENTITY)
        assert pose.time == 2.5
        assert (pose.position.x, pose.position.y, pose.position.z) == (0, 0, 0)
        q = pose.orientation
        assert (q.x, q.y, q.z, q.w) == (0, 0, 0, 1)
        matrix = pose.asMatrix()
        assert isinstance(matrix, np.ndarray)
        assert matrix.dtype == np.float64 and matrix.shape == (4, 4)
        np.testing.assert_array_equal(matrix, np.eye(4))

    def test_round_trip_of_a_rigid_transform(self):
        transform = rigid_transform()
        for given in (transform, transform.tolist(), tuple(map(tuple, transform))):
            np.testing.assert_allclose(Pose.fromMatrix(0.0, given).asMatrix(), transform, atol=1e-12)

    def test_bottom_row_is_not_read(self):
        transform = rigid_transform()
        transform[3] = [7, 8, 9, 10]
        result = Pose.fromMatrix(0.0, transform).asMatrix()
        np.testing.assert_array_equal(result[3], [0, 0, 0, 1])
        np.testing.assert_allclose(result[:3], rigid_transform()[:3], atol=1e-12)

    @pytest.mark.parametrize("matrix", [np.eye(3).tolist(), np.eye(3), list(range(16)), "identity",
                                        [[1, 0, 0, 0]] * 3 + [[0, 0, 0]]])
    def test_malformed_matrix_raises_type_error(self, matrix):
        with pytest.raises(TypeError):
            Pose.fromMatrix(0.0, matrix)

    @pytest.mark.parametrize("cls", [Pose, vexolan.Quaternion])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError):
            cls()

    def test_members_are_views_of_the_pose(self):
        pose = Pose.fromMatrix(1.0, IDENTITY)
        pose.position.x = 4.0
        pose.orientation.w = 2.0
        matrix = pose.asMatrix()
        assert matrix[0, 3] == 4.0
        # A quaternion of length 2 scales the rotation block by 4: no normalisation.
        assert matrix[1, 1] == 4.0

    def test_assigned_members_are_copies(self):
        pose = Pose.fromMatrix(1.0, IDENTITY)
        position = Vector3d(1, 2, 3)
        pose.position = position
        position.x = 9.0
        assert pose.position.x == 1.0

    def test_matrix_is_a_copy(self):
        pose = Pose.fromMatrix(1.0, IDENTITY)
        pose.asMatrix()[0, 3] = 5.0
        assert pose.asMatrix()[0, 3] == 0.0

    def test_member_view_keeps_the_pose_alive(self):
        position = Pose.fromMatrix(1.0, rigid_transform()).position
        gc.collect()
        # New poses would take the freed memory of a pose that had not been kept.
        others = [Pose.fromMatrix(float(i), IDENTITY) for i in range(100)]
        assert len(others) == 100
        assert (position.x, position.y, position.z) == (1.5, -2.0, 0.25)
