#ifndef VEXOLAN_DAI_PLUGIN_READER_INTAKE_HPP
#define VEXOLAN_DAI_PLUGIN_READER_INTAKE_HPP

// What the session's reader reads from device messages before it feeds the
// engine: IMU reports, tracked features, frame times and image bytes. Every call
// reads Python objects: the caller holds the GIL.

#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "vexolan/input_frame.hpp"
#include "vexolan/types.hpp"

namespace vexolan::daiPlugin::internal {

// One IMU report, device time in seconds.
struct ImuSample {
    double timeSeconds = 0;
    Vector3d vector;
};

// The accelerometer and gyroscope reports of each packet of an IMU message's `packets`, in order.
std::vector<std::pair<ImuSample, ImuSample>> readImuPackets(const pybind11::object &packets);

// Replaces the buffer's content with the features of a `trackedFeatures` value, in its order.
void readTrackedFeatures(const pybind11::object &trackedFeatures, std::vector<MonocularFeature> &buffer);

// The middle of an image message's exposure, device time in seconds.
double midExposureSeconds(const pybind11::object &message);

// Throws "Vexolan SDK:  error: unexpected dimensions in <name> image" unless the
// message is `width` by `height`.
void checkSize(const pybind11::object &message, const char *name, int width, int height);

using ImageBytes = pybind11::array_t<std::uint8_t, pybind11::array::forcecast>;

// A message's pixels as bytes the engine may read in place: the array must be
// exactly the packed image, else the call throws.
ImageBytes imageBytes(const pybind11::object &message, const char *name, int width, int height, int bytesPerPixel);

} // namespace vexolan::daiPlugin::internal

#endif
