#ifndef VEXOLAN_DAI_PLUGIN_CONFIGURATION_HPP
#define VEXOLAN_DAI_PLUGIN_CONFIGURATION_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "vexolan/types.hpp"

namespace vexolan::daiPlugin {

// How an OAK device is driven: the device graph, the presets and keys of the
// internal YAML, and the session's queues, USB checks and recording. A plain
// value: nothing is checked when a field is set, only when a pipeline is built.
struct Configuration {
    // Both mono cameras (stereo); false tracks with one camera.
    bool useStereo = true;
    // The SLAM module; a mapper callback or an AprilTag file turns it on too.
    bool useSlam = false;
    // Features tracked on the device; the host gets features instead of images.
    bool useFeatureTracker = true;
    // Lighter VIO settings (the "fast-vio" preset).
    bool fastVio = false;
    // Tracking images from the stereo node's rectified outputs even without stereo.
    bool forceRectified = false;
    // Tracking images straight from the mono cameras.
    bool forceUnrectified = false;
    // The colour camera as the tracking camera.
    bool useColor = false;
    // One gray frame plus depth, no secondary image stream.
    bool useGrayDepth = false;
    // File the map or point cloud is written to when the session ends.
    std::string mapSavePath;
    // Existing map to load and keep fixed.
    std::string mapLoadPath;
    // The session steers exposure and gain over the camera-control stream.
    bool useVioAutoExposure = false;
    // AprilTag descriptions (JSON); non-empty forces SLAM on.
    std::string aprilTagPath;
    // Deprecated; read by nothing.
    bool meshRectification = false;
    // Deprecated; read by nothing.
    bool depthScaleCorrection = false;
    // The stereo node's extended disparity mode.
    bool extendedDisparity = false;
    // IMU batching off (batch threshold and maximum reports 0 instead of 8 and 15).
    bool fastImu = false;
    // Deprecated; read by nothing (the session always runs its reader thread).
    bool useReaderThread = true;
    // Deprecated; a non-zero value only warns when a pipeline is built, Hz.
    std::uint32_t imuFrequencyHz = 0;
    // Accelerometer report rate, Hz.
    std::uint32_t accFrequencyHz = 500;
    // Gyroscope report rate, Hz.
    std::uint32_t gyroFrequencyHz = 400;
    // The session checks the USB link speed.
    bool ensureSufficientUsbSpeed = true;
    // Mutes the session's USB-speed warnings.
    bool silenceUsbWarnings = false;
    // Device output queue size of the image streams (primary, secondary, scripts).
    std::uint32_t monoQueueSize = 8;
    // Device output queue size of depth and tracked features.
    std::uint32_t depthQueueSize = 20;
    // Device output queue size of the IMU.
    std::uint32_t imuQueueSize = 50;
    // With SLAM, every N-th frame is a key-frame candidate; must be > 0 then.
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    // Mono camera resolution: "400p" or "800p".
    std::string inputResolution = "400p";
    // Folder the session records into; empty records nothing.
    std::string recordingFolder;
    // With a recording folder: record only, no VIO.
    bool recordingOnly = false;
    // No camera nodes (IMU only) and no VIO; for recording.
    bool disableCameras = false;
    // Optional IMU-to-GNSS translation, metres; shared between copies.
    std::shared_ptr<Vector3d> imuToGnss;
    // Free-form keys of the internal YAML, besides "isRae" and "useRaeBackCameras".
    std::map<std::string, std::string> internalParameters;

    // The RAE board: "isRae" is exactly "true" or "True".
    bool isRae() const;
    // The RAE board's back cameras (sockets CAM_D and CAM_E), same rule.
    bool useRaeBackCameras() const;
};

// Six Python callables that see the raw device messages of their stream. A slot
// is empty (no object, which is not None) until the caller stores one.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

} // namespace vexolan::daiPlugin

#endif
