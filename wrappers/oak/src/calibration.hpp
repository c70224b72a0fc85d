#ifndef VEXOLAN_DAI_PLUGIN_CALIBRATION_HPP
#define VEXOLAN_DAI_PLUGIN_CALIBRATION_HPP

// The device calibration read through `depthai` and turned into the calibration
// JSON the session's Vio is built with. Transforms are 4 by 4 homogeneous matrices
// stored row by row, translations in metres (the device reports centimetres); a
// transform from X to Y maps coordinates given in X to coordinates in Y.

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "wrappers/oak/src/configuration.hpp"
#include "wrappers/oak/src/resolution.hpp"

namespace vexolan::daiPlugin {

using Matrix4 = std::array<std::array<double, 4>, 4>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// What the read-out gives the session.
struct DeviceCalibration {
    // Calibration JSON: "cameras", "auxiliary" (colour camera, without useColor) and
    // "imuToGnss" (when configured).
    std::string calibrationJson;
    // Colour camera to primary camera; the identity when the colour camera is primary.
    Matrix4 rgbToPrimary{};
    // Colour camera matrix at the colour image size.
    Matrix3 colorIntrinsics{};
    // As the device reports them.
    std::vector<float> colorDistortionCoefficients;
    MonoResolution monoResolution;
    // Its image size is the preview size with useColor, the sensor size otherwise.
    ColorResolution colorResolution;
    // Device depth units to metres.
    double depthScale = 0.001;
};

// Reads the calibration of a `depthai.Device` (with the GIL held). The tracking
// images count as rectified with stereo or forceRectified, unless forceUnrectified.
// A `depthai` error propagates; a non-finite number read from the device throws
// "Vexolan SDK:  error: non-finite device calibration value": it would otherwise
// reach the filter as a broken camera.
DeviceCalibration buildCalibrationJson(const Configuration &configuration, const Matrix4 &imuToCameraLeft,
                                       pybind11::object device);

// `imuToCameraLeft` when its element (3,3) is non-zero, else the default IMU-to-camera
// transform of the board family ("BW", "DM" or "OAK-D-S2", "RAE"); an unknown name
// warns and gives the "BW" one.
Matrix4 imuToCameraForBoard(const std::string &boardName, const Matrix4 &imuToCameraLeft);

// The JSON object of one camera: intrinsics of the socket at that size, the
// IMU-to-camera transform, the model, and with "brown-conrady" the socket's
// distortion coefficients.
std::string readCameraIntrinsics(const Matrix4 &imuToCamera, const pybind11::object &calibrationHandler,
                                 const pybind11::object &socket, int width, int height, const std::string &model);

// Writes "model":"brown-conrady" and exactly eight "distortionCoefficients",
// padding with zeros (and warning) when fewer, and warning when more of which one
// beyond the eighth is not zero.
void checkDistortionModel(std::ostream &out, const std::vector<float> &coefficients);

} // namespace vexolan::daiPlugin

#endif
