import pytest

import vexolan
from vexolan.depthai import Configuration

INT_KEY_ERROR = ("Unable to cast Python instance to C++ type (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile "
                 "in debug mode for details)")

DEFAULTS = {
    "useStereo": True, "useSlam": False, "useGrayDepth": False, "mapSavePath": "", "mapLoadPath": "",
    "useVioAutoExposure": False, "aprilTagPath": "", "useFeatureTracker": True, "fastVio": False,
    "forceRectified": False, "forceUnrectified": False, "useColor": False, "meshRectification": False,
    "depthScaleCorrection": False, "extendedDisparity": False, "fastImu": False, "useReaderThread": True,
    "imuFrequencyHz": 0, "accFrequencyHz": 500, "gyroFrequencyHz": 400, "keyframeCandidateEveryNthFrame": 6,
    "ensureSufficientUsbSpeed": True, "silenceUsbWarnings": False, "monoQueueSize": 8, "depthQueueSize": 20,
    "imuQueueSize": 50, "inputResolution": "400p", "recordingFolder": "", "recordingOnly": False,
    "disableCameras": False, "imuToGnss": None, "internalParameters": {},
}


def test_class_and_its_place_in_the_submodule():
    assert Configuration.__module__ == "vexolan.depthai"
    assert Configuration.__doc__ == "Plugin and Vexolan VIO SDK configuration variables."
    assert [name for name in vexolan.depthai.__dict__ if not name.startswith("_")][0] == "Configuration"


def test_defaults_in_registration_order():
    values = Configuration().asDict()
    assert list(values) == list(DEFAULTS)
    assert values == DEFAULTS


def test_keywords_and_as_dict():
    configuration = Configuration(useSlam=True, inputResolution="800p")
    values = configuration.asDict()
    assert len(values) == 32
    assert list(values)[:3] == ["useStereo", "useSlam", "useGrayDepth"]
    assert values["useSlam"] is True and values["inputResolution"] == "800p"
    # A new dict on every call.
    values["useSlam"] = False
    assert configuration.useSlam is True


def test_unknown_keyword():
    with pytest.raises(AttributeError):
        Configuration(useSlam=True, bogus=1)
    configuration = Configuration()
    with pytest.raises(AttributeError):
        configuration.update(fastVio=True, bogus=1, useColor=True)
    # update applies the keywords in order up to the failing one.
    assert configuration.fastVio is True and configuration.useColor is False
    configuration.update(monoQueueSize=3, mapSavePath="map.bin")
    assert (configuration.monoQueueSize, configuration.mapSavePath) == (3, "map.bin")


@pytest.mark.parametrize("name, value", [
    ("monoQueueSize", -1),
    ("monoQueueSize", 2 ** 32),
    ("accFrequencyHz", 1.5),
    ("keyframeCandidateEveryNthFrame", 2 ** 31),
    ("inputResolution", 800),
    ("imuToGnss", [1, 2, 3]),
    ("internalParameters", [("a", "b")]),
])
def test_values_that_do_not_convert_leave_the_field(name, value):
    configuration = Configuration()
    before = getattr(configuration, name)
    with pytest.raises(TypeError):
        setattr(configuration, name, value)
    assert getattr(configuration, name) == before
    with pytest.raises(TypeError):
        Configuration(**{name: value})


def test_integer_ranges():
    configuration = Configuration()
    configuration.keyframeCandidateEveryNthFrame = -1
    assert configuration.keyframeCandidateEveryNthFrame == -1
    configuration.keyframeCandidateEveryNthFrame = -2 ** 31
    configuration.monoQueueSize = 2 ** 32 - 1
    assert configuration.monoQueueSize == 2 ** 32 - 1


def test_internal_parameters_are_stored_as_text_and_read_as_a_copy():
    configuration = Configuration()
    configuration.internalParameters = {"b": None, "a": 1, b"raw": "x"}
    read = configuration.internalParameters
    assert read == {"a": "1", "b": "None", "raw": "x"}
    assert list(read) == ["a", "b", "raw"]
    read["c"] = "2"
    assert configuration.internalParameters == {"a": "1", "b": "None", "raw": "x"}
    # A new assignment replaces the whole map.
    configuration.internalParameters = {"z": "1"}
    assert configuration.internalParameters == {"z": "1"}


def test_internal_parameter_keys_must_be_text():
    configuration = Configuration()
    with pytest.raises(RuntimeError) as error:
        configuration.internalParameters = {"a": 1, 2: "b", "c": 3}
    assert str(error.value) == INT_KEY_ERROR
    # The items before the failing one stay stored.
    assert configuration.internalParameters == {"a": "1"}

    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        configuration.internalParameters = {"x": "1", "y": Unprintable()}
    assert configuration.internalParameters == {"x": "1"}


def test_imu_to_gnss_is_shared_and_cleared_by_none():
    configuration = Configuration()
    offset = vexolan.Vector3d(1, 2, 3)
    configuration.imuToGnss = offset
    offset.x = 5
    assert configuration.imuToGnss.x == 5
    assert configuration.asDict()["imuToGnss"] is configuration.imuToGnss
    configuration.imuToGnss = None
    assert configuration.imuToGnss is None


def test_sampled_docstrings():
    assert Configuration.useFeatureTracker.__doc__ == "Use Movidius VPU-accelelerated feature tracking"
    assert Configuration.forceRectified.__doc__ == ""
    assert Configuration.aprilTagPath.__doc__ == (
        "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. For the file "
        "format see: docs/april-tags.md. Note: sets useSlam=true")
    assert Configuration.update.__doc__ == (
        "update(self: object, **kwargs) -> None\n\n"
        "Update the contents of this object with kwargs corresponding to a subset of the member names\n")
    assert Configuration.asDict.__doc__ == (
        "asDict(self: object) -> dict\n\nDictionary representation of this configuration.\n")
    assert Configuration.__init__.__doc__.splitlines()[3:6] == [
        "1. __init__(self: vexolan.depthai.Configuration) -> None", "",
        "2. __init__(self: vexolan.depthai.Configuration, **kwargs) -> None"]
