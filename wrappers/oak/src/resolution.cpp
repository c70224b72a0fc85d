/*
 * Maps resolution names to pixel sizes and to the matching enum values of the depthai Python
 * module. An unknown name throws before depthai is looked up. Known names reach Python through
 * sensorResolution, so the caller must hold the GIL.
 */
#include "wrappers/oak/src/resolution.hpp"

#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin {

namespace py = pybind11;

namespace {

py::object sensorResolution(const char *properties, const char *value) {
    return py::module_::import("depthai").attr(properties).attr("SensorResolution").attr(value);
}

} // namespace

MonoResolution monoResolution(const std::string &name) {
    if (name == "400p") return {640, 400, sensorResolution("MonoCameraProperties", "THE_400_P")};
    if (name == "800p") return {1280, 800, sensorResolution("MonoCameraProperties", "THE_800_P")};
    binding::throwSdkError("invalid or unsupported mono input resolution %s", name.c_str());
}

ColorResolution colorResolution(const std::string &name, int monoHeight) {
    ColorResolution resolution;
    const char *value = nullptr;
    if (name == "4K") {
        resolution.sensorWidth = 3840;
        resolution.sensorHeight = 2160;
        value = "THE_4_K";
    } else if (name == "1080p") {
        resolution.sensorWidth = 1920;
        resolution.sensorHeight = 1080;
        value = "THE_1080_P";
    } else if (name == "720p") {
        resolution.sensorWidth = 1280;
        resolution.sensorHeight = 720;
        value = "THE_720_P";
    } else {
        binding::throwSdkError("invalid or unsupported color input resolution %s", name.c_str());
    }
    // Every branch that gets here has set `value`; an unknown name has already thrown.
    resolution.sensorResolution = sensorResolution("ColorCameraProperties", value);
    // The sensor mode plays no part: "4K" with mono height 400 gives a 3840 by 2160 sensor but a
    // 640 by 360 image. Any other height gets the larger size.
    const bool small = monoHeight == 400;
    resolution.imageWidth = small ? 640 : 1280;
    resolution.imageHeight = small ? 360 : 720;
    return resolution;
}

} // namespace vexolan::daiPlugin
