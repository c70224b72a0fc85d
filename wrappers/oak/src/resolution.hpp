#ifndef VEXOLAN_DAI_PLUGIN_RESOLUTION_HPP
#define VEXOLAN_DAI_PLUGIN_RESOLUTION_HPP

#include <string>

#include <pybind11/pybind11.h>

namespace vexolan::daiPlugin {

// A mono camera resolution: image size and the device's sensor-resolution value.
struct MonoResolution {
    int width = 0;
    int height = 0;
    pybind11::object sensorResolution;
};

// A colour camera resolution: the sensor size and value, and the image size the
// session uses (the preview size or the sensor size).
struct ColorResolution {
    int sensorWidth = 0;
    int sensorHeight = 0;
    pybind11::object sensorResolution;
    int imageWidth = 0;
    int imageHeight = 0;
};

// "400p" (640 by 400) or "800p" (1280 by 800); any other name throws
// "Vexolan SDK:  error: invalid or unsupported mono input resolution <name>".
MonoResolution monoResolution(const std::string &name);

// "4K", "1080p", or "720p" (1280 by 720, the RAE board's); the image size is the
// preview size that follows the mono height (640 by 360 for 400, 1280 by 720 for
// 800). Any other name throws "... invalid or unsupported color input resolution <name>".
ColorResolution colorResolution(const std::string &name, int monoHeight);

} // namespace vexolan::daiPlugin

#endif
