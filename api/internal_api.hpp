#ifndef VEXOLAN_API_INTERNAL_API_HPP
#define VEXOLAN_API_INTERNAL_API_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/display_settings.hpp"
#include "odometry/camera_parameters.hpp"
#include "util/parameters.hpp"
#include "vexolan/vio.hpp"

namespace api_visualization_helpers {
class VisualizationHelper;
}
namespace cv {
class Mat;
}
namespace odometry {
class DebugAPI;
}
namespace tracker {
class FrameSet;
}
namespace util {
class Bitmap;
struct GnssConverter;
struct LidarSample;
} // namespace util

namespace api {

// The engine's internal interface beside the public one: the inputs and hooks
// that the replay, the device plugin and the bindings use but users do not.
class InternalAPI : public vexolan::Vio {
public:
    // The pooled record behind every delivered vexolan::VioOutput (api/output_record.hpp).
    struct Output;

    // What the builder hands to the engine it creates; the engine keeps its own copy.
    struct DebugParameters {
        // The configured record, with the calibration's imuToOutput, imuToGnss and lidars.
        odometry::Parameters parameters;
        // Receives the mapping outputs; empty: none.
        std::function<void(std::shared_ptr<const vexolan::mapping::MapperOutput>)> mapperCallback;
        // Receives the exposure requests of the auto-exposure controller; empty: none.
        std::function<void(const vexolan::AutoExposureOutput &)> autoExposureCallback;
        // Empty: no recording.
        std::string recordingFolder;
        // Record the inputs and run no odometry.
        bool recordingOnly = false;
        // One intrinsics scale factor per calibrated camera.
        std::vector<double> cameraScales;
        // What the visualisations draw; replaced by setDebugData.
        DisplaySettings displaySettings;
    };

    // A stereo pair that is only recorded, never processed; both times are of
    // the left image, and the intrinsics of the left one must be given.
    virtual void addStereoBitmaps(double leftTime, double rightTime, const CameraParameters *leftIntrinsics,
        const CameraParameters *rightIntrinsics, vexolan::ColorFormat colorFormat, int unused,
        util::Bitmap *left, util::Bitmap *right) = 0;
    // As addStereoBitmaps, with one focal length per image and the principal points of the calibration.
    virtual void addStereoBitmapsWithFocalLengths(double leftTime, double rightTime, double leftFocalLength,
        double rightFocalLength, vexolan::ColorFormat colorFormat, int unused, util::Bitmap *left,
        util::Bitmap *right) = 0;
    // One lidar scan; the engine copies it before the call returns.
    virtual void addLidar(const util::LidarSample &scan) = 0;
    // One camera's packed image with intrinsics of its own (-1: the calibration's).
    virtual void addFrameWithIntrinsics(double t, const CameraParameters &intrinsics, int width, int height,
        const std::uint8_t *data, vexolan::ColorFormat colorFormat, int tag) = 0;
    // A frame set filled by the caller; its bitmaps are shared, not copied.
    virtual void addTrackerFrameSet(const tracker::FrameSet &frameSet) = 0;
    // Ends the run after the last input, as destruction does: the recording is
    // closed, the odometry processes what it was given and finishes (SLAM's
    // final optimisation and saving), and the outputs queued by then are
    // delivered. Throws the first error that escaped one of the engine's
    // threads (the "vio" thread, the SLAM worker, the dense reconstruction, the
    // output threads' callbacks) and that no input call has thrown yet; those
    // threads keep such an error instead of ending the process, and the next
    // input call throws it. A failed SLAM saves nothing. No input may follow;
    // a second call does nothing. Destruction without it says such an error on
    // the standard error.
    virtual void close() = 0;
    // Stops the odometry and releases the output pool, the image factory and the
    // frame copies, while the output threads and the calibration stay; no output
    // is delivered afterwards, and inputs that need the odometry are fatal.
    virtual void glCleanup() = 0;
    // Freezes the IMU bias estimates, on the processing thread.
    virtual void lockBiases() = 0;
    // Conditions the estimator on its newest trail pose, on the processing thread.
    virtual void conditionOnLastPose() = 0;
    // Hands the debug hook to the odometry; the hook's sink must outlive the engine.
    virtual void connectDebugAPI(odometry::DebugAPI &debugApi) = 0;
    // Receives every frame set on the input thread before the odometry does.
    virtual void setFrameSetCallback(const std::function<void(std::shared_ptr<const tracker::FrameSet>)> &callback) = 0;
    // The converter whose origin is the first GNSS fix; owned by the engine.
    virtual util::GnssConverter *getGnssConverter() = 0;
    // Writes one line into the recording, when there is one.
    virtual void recordJsonString(const std::string &line) = 0;
    virtual void recordJson(const nlohmann::json &value) = 0;
    // The picture of the filter's state covariance (magnitudes, or correlations)
    // as a float image; left as it is when the odometry or its filter state is missing.
    virtual void visualizeCovariance(cv::Mat &out, bool correlation) = 0;
    // Replaces what the visualisations draw, all switches at once.
    virtual void setDebugData(const DisplaySettings &settings) = 0;
    // The engine's visualisation helper, made 320 by 200 when there is none yet.
    virtual api_visualization_helpers::VisualizationHelper *getVisualizationHelper() = 0;
};

} // namespace api

#endif
