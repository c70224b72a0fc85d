import sys

import pytest

import vexolan
import vexolan_testing

from conftest import run_python


def test_module_and_submodules_have_no_docstring_and_are_importable():
    assert vexolan.__doc__ is None
    for name in ("mapping", "depthai"):
        submodule = getattr(vexolan, name)
        assert sys.modules["vexolan." + name] is submodule
        assert submodule.__doc__ is None
    from vexolan import mapping  # noqa: F401  (importing the submodule by name works)


def test_classes_belong_to_the_module_and_members_to_their_enumeration():
    assert vexolan.Pose.__module__ == "vexolan"
    assert vexolan.Bitmap.__module__ == "vexolan"
    assert not hasattr(vexolan, "TRACKING")
    assert vexolan.TrackingStatus.TRACKING.value == 1
    # The module holds only classes, enumerations and the two submodules.
    public = {name for name in dir(vexolan) if not name.startswith("_")}
    assert public == {"TrackingStatus", "ColorFormat", "Vector3d", "Vector3f", "Quaternion", "Pose",
                      "WgsCoordinates", "GnssVioOutput", "Camera", "CameraPose", "VioOutput", "Bitmap", "Frame",
                      "Replay", "mapping", "depthai"}


def running_version():
    return "%d.%d" % sys.version_info[:2]


@pytest.mark.parametrize("version, accepted", [
    (sys.version, True),
    (running_version(), True),
    (running_version() + ".0 (main, Jan  1 2024) [GCC 12]", True),
    ("3.8.1", False),
    (running_version() + "0", False),
    (running_version() + "5.1", False),
    (running_version()[:-1], False),
    ("", False),
])
def test_interpreter_version_check(version, accepted):
    if accepted:
        assert vexolan_testing.checkInterpreterVersion(version) is None
        return
    with pytest.raises(ImportError) as error:
        vexolan_testing.checkInterpreterVersion(version)
    assert str(error.value) == ("Python version mismatch: module was compiled for Python %s, but the "
                                "interpreter version is incompatible: %s." % (running_version(), version))


def test_numpy_is_needed_only_by_the_first_array():
    output = run_python(
        "import sys",
        "sys.modules['numpy'] = None",
        "import vexolan",
        "pose = vexolan.Pose.fromMatrix(1.0, [[1, 0, 0, 2], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])",
        "assert pose.position.x == 2",
        "try:",
        "    pose.asMatrix()",
        "except ImportError:",
        "    print('ImportError')",
    )
    assert output == "ImportError"
