/*
 * Turns the Python objects of device messages into plain C++ values for the engine. Timestamps and
 * exposure durations all pass through totalSeconds, so IMU samples and frame times share one unit.
 * A missing attribute or failed cast leaves as a pybind11 exception, a wrong image size or layout
 * through throwSdkError.
 */
#include "wrappers/oak/src/reader_intake.hpp"

#include "wrappers/oak/python/sdk_error.hpp"

namespace vexolan::daiPlugin::internal {

namespace py = pybind11;

namespace {

double totalSeconds(const py::object &duration) {
    return duration.attr("total_seconds")().cast<double>();
}

ImuSample readReport(const py::object &report) {
    // The device reports single-precision values.
    return ImuSample{totalSeconds(report.attr("getTimestampDevice")()),
        Vector3d{report.attr("x").cast<float>(), report.attr("y").cast<float>(), report.attr("z").cast<float>()}};
}

} // namespace

// The two reports of a pair keep their own timestamps, which may differ; the accelerometer comes
// first.
std::vector<std::pair<ImuSample, ImuSample>> readImuPackets(const py::object &packets) {
    std::vector<std::pair<ImuSample, ImuSample>> samples;
    for (py::handle packet : packets) {
        samples.emplace_back(readReport(packet.attr("acceleroMeter")), readReport(packet.attr("gyroscope")));
    }
    return samples;
}

void readTrackedFeatures(const py::object &trackedFeatures, std::vector<MonocularFeature> &buffer) {
    buffer.clear();
    for (py::handle feature : trackedFeatures) {
        py::object position = feature.attr("position");
        buffer.push_back(MonocularFeature{feature.attr("id").cast<int>(), position.attr("x").cast<float>(),
            position.attr("y").cast<float>()});
    }
}

// Takes the timestamp as the end of the exposure: a stamp of 10.000 s with 8 ms of exposure gives
// 9.996 s.
double midExposureSeconds(const py::object &message) {
    return totalSeconds(message.attr("getTimestampDevice")()) -
        0.5 * totalSeconds(message.attr("getExposureTime")());
}

void checkSize(const py::object &message, const char *name, int width, int height) {
    if (message.attr("getWidth")().cast<int>() != width || message.attr("getHeight")().cast<int>() != height) {
        binding::throwSdkError("unexpected dimensions in %s image", name);
    }
}

ImageBytes imageBytes(const py::object &message, const char *name, int width, int height, int bytesPerPixel) {
    // Another element type is converted into a new array, so the result may not share the
    // message's memory; keep it alive while its pointer is in use.
    ImageBytes bytes = ImageBytes::ensure(message.attr("getData")());
    if (!bytes) binding::throwSdkError("image data of %s is not an array", name);
    // The engine gets a pointer into the array, not a copy: a strided view or a
    // short array would be read out of bounds.
    const py::ssize_t expected = static_cast<py::ssize_t>(width) * height * bytesPerPixel;
    // A 1280 by 800 image at 1 byte per pixel must hold 1024000 bytes.
    if (!(bytes.flags() & py::array::c_style) || bytes.nbytes() != expected) {
        binding::throwSdkError("image data of %s is not %zd contiguous bytes", name, static_cast<ssize_t>(expected));
    }
    return bytes;
}

} // namespace vexolan::daiPlugin::internal
