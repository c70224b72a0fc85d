import numpy as np
import pytest

import vexolan
import vexolan_testing
from vexolan import ColorFormat

# The fixture rig of vexolan_testing.twoCameraOutputPose: output point at (1, 2, 3),
# identity orientation, camera 1 ten centimetres along x; both cameras pinhole
# fx = fy = 500, principal point (320, 240), 640x480.
INTRINSICS = np.array([[500.0, 0, 320], [0, 500, 240], [0, 0, 1]])


def opengl_projection(near, far, width=640, height=480):
    fx, fy, cx, cy = 500.0, 500.0, 320.0, 240.0
    return np.array([
        [2 * fx / width, 0, 2 * cx / width - 1, 0],
        [0, -2 * fy / height, 1 - 2 * cy / height, 0],
        [0, 0, (near + far) / (far - near), -2 * far * near / (far - near)],
        [0, 0, 1, 0],
    ])


class TestCameraPose:
    def test_pose_camera_and_matrices(self):
        camera_pose = vexolan_testing.twoCameraOutputPose(1)
        assert isinstance(camera_pose, vexolan.CameraPose)
        assert camera_pose.pose.time == 4.5
        expected = np.eye(4)
        expected[:3, 3] = [1.1, 2, 3]
        np.testing.assert_allclose(camera_pose.getCameraToWorldMatrix(), expected, atol=1e-12)
        np.testing.assert_allclose(camera_pose.getWorldToCameraMatrix(), np.linalg.inv(expected), atol=1e-12)
        position = camera_pose.getPosition()
        assert isinstance(position, vexolan.Vector3d)
        assert (position.x, position.y, position.z) == pytest.approx((1.1, 2, 3))
        np.testing.assert_array_equal(camera_pose.camera.getIntrinsicMatrix(), INTRINSICS)

    def test_matrices_are_new_float64_arrays(self):
        camera_pose = vexolan_testing.twoCameraOutputPose(0)
        first = camera_pose.getCameraToWorldMatrix()
        first[0, 0] = 7.0
        second = camera_pose.getCameraToWorldMatrix()
        assert second.dtype == np.float64 and second.shape == (4, 4)
        assert second[0, 0] == 1.0
        intrinsics = camera_pose.camera.getIntrinsicMatrix()
        assert intrinsics.dtype == np.float64 and intrinsics.shape == (3, 3)

    def test_projection_uses_single_precision_distances(self):
        camera = vexolan_testing.twoCameraOutputPose(0).camera
        projection = camera.getProjectionMatrixOpenGL(0.1, 100.0)
        near = float(np.float32(0.1))
        np.testing.assert_array_equal(projection, opengl_projection(near, 100.0))
        assert projection[2, 3] != opengl_projection(0.1, 100.0)[2, 3]

    @pytest.mark.parametrize("index", [-1, 2])
    def test_camera_index_outside_the_rig(self, index):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            vexolan_testing.twoCameraOutputPose(index)

    def test_pose_view_outlives_other_references(self):
        pose = vexolan_testing.twoCameraOutputPose(1).pose
        assert pose.position.x == pytest.approx(1.1)

    @pytest.mark.parametrize("cls", [vexolan.Camera, vexolan.CameraPose, vexolan.Bitmap])
    def test_no_constructor(self, cls):
        with pytest.raises(TypeError, match="No constructor defined!$"):
            cls()


def expected_pixels(width, height, channels, dtype):
    # The fixture fills element k of the row-major sequence with k + 1.
    values = np.arange(1, width * height * channels + 1, dtype=np.uint64) % (np.iinfo(dtype).max + 1)
    shape = (height, width, channels) if channels > 1 else (height, width)
    return values.astype(dtype).reshape(shape)


class TestBitmap:
    @pytest.mark.parametrize("color_format, width, height, shape, dtype, strides", [
        (ColorFormat.GRAY, 640, 400, (400, 640), np.uint8, (640, 1)),
        (ColorFormat.RGB, 2, 3, (3, 2, 3), np.uint8, (6, 3, 1)),
        (ColorFormat.RGBA, 2, 3, (3, 2, 4), np.uint8, (8, 4, 1)),
        (ColorFormat.GRAY16, 4, 3, (3, 4), np.uint16, (8, 2)),
    ])
    @pytest.mark.parametrize("row_padding", [0, 5])
    def test_layouts(self, color_format, width, height, shape, dtype, strides, row_padding):
        bitmap = vexolan_testing.makeBitmap(width, height, color_format, row_padding)
        assert (bitmap.getWidth(), bitmap.getHeight(), bitmap.getColorFormat()) == (width, height, color_format)
        array = bitmap.toArray()
        assert array.shape == shape
        assert array.dtype == dtype
        assert array.strides == strides
        assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
        channels = shape[2] if len(shape) == 3 else 1
        np.testing.assert_array_equal(array, expected_pixels(width, height, channels, dtype))

    def test_arrays_are_independent_copies(self):
        bitmap = vexolan_testing.makeBitmap(3, 2, ColorFormat.GRAY)
        first = bitmap.toArray()
        first[:] = 0
        np.testing.assert_array_equal(bitmap.toArray(), expected_pixels(3, 2, 1, np.uint8))

    @pytest.mark.parametrize("value", [5, 6, 8, 0])
    def test_unsupported_formats(self, value):
        bitmap = vexolan_testing.makeBitmapReporting(2, 2, value)
        assert bitmap.getColorFormat().value == value
        with pytest.raises(RuntimeError) as error:
            bitmap.toArray()
        assert str(error.value) == "Vexolan SDK:  error: Unsupported color format: %d" % value

    def test_bitmap_without_pixels(self):
        with pytest.raises(ValueError):
            vexolan_testing.makeEmptyBitmap().toArray()
