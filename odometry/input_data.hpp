#ifndef VEXOLAN_ODOMETRY_INPUT_DATA_HPP
#define VEXOLAN_ODOMETRY_INPUT_DATA_HPP

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odometry/camera_parameters.hpp"
#include "tracker/descriptor_features.hpp"
#include "util/bitmap.hpp"
#include "util/lidar_sample.hpp"

namespace odometry {

// One line of a recording after parsing. Each group is a presence flag and a
// value; the value of an absent group keeps its last contents and storage, so
// that one record can be refilled line after line without reallocating.
struct InputData {
    // A tracked feature point of a frame, pixels.
    struct Feature {
        std::int32_t id = 0;
        float x = 0;
        float y = 0;
    };

    // A pre-tracked stereo feature: pixel in the first and in the second camera.
    struct StereoFeature {
        std::int32_t id = 0;
        float x0 = 0;
        float y0 = 0;
        float x1 = 0;
        float y1 = 0;
    };

    // A visual positioning correspondence: a camera ray and the matched world point.
    struct VpsRay {
        std::array<double, 3> ray = {0, 0, 0};
        std::array<double, 3> point = {0, 0, 0};
    };

    // A satellite position fix.
    struct Gnss {
        // Degrees.
        double latitude = 0;
        double longitude = 0;
        // Metres.
        double altitude = 0;
        // Seconds.
        double time = 0;
        // East-north-up position covariance, m², row by row.
        std::array<double, 9> covariance = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    };

    // A timed pose in world coordinates.
    struct Pose {
        // Seconds.
        double time = 0;
        // Metres: x, y, z.
        std::array<double, 3> position = {0, 0, 0};
        // Local to world, stored x, y, z, w.
        std::array<double, 4> orientation = {0, 0, 0, 0};
    };

    // An absolute pose for the estimator.
    struct ExternalPose {
        Pose pose;
        // m², row by row.
        std::array<double, 9> positionCovariance = {0, 0, 0, 0, 0, 0, 0, 0, 0};
        // rad²; negative when the line gave none.
        double orientationVariance = 0;
    };

    // One camera's entry of a frames line.
    struct Frame {
        explicit Frame(double time = 0, const api::CameraParameters &cameraParameters = {})
            : cameraParameters(cameraParameters), time(time) {}

        // Per-frame intrinsics; -1 where not recorded.
        api::CameraParameters cameraParameters;
        // The frame's own time stamp, seconds.
        double time;
        // The frame comes with a depth image (the recording gives a depth scale).
        bool hasDepth = false;
        // The depth image is not aligned to the colour image.
        bool unalignedDepth = false;
        // Tracked feature points.
        std::vector<Feature> features;
        // Depth units per metre as recorded; -1 when not given.
        double depthScale = -1.0;
        // Pixel format of the frame's image.
        vexolan::ColorFormat colorFormat = vexolan::ColorFormat::BGR;
        // The recording has no image for this frame.
        bool missingBitmap = false;
        // Image size, pixels; -1 when not recorded.
        std::int32_t width = -1;
        std::int32_t height = -1;
        // Depth image size, pixels.
        std::int32_t depthWidth = -1;
        std::int32_t depthHeight = -1;
        // Descriptor features attached by the descriptor input filters.
        std::vector<FreakDescriptorFeature> descriptors;
        // The frame's descriptor file as recorded, relative to the recording folder.
        std::string descriptorPath;
    };

    // The line's time stamp, seconds; 0 when the line has none.
    double time = 0.0;
    // Frame number of a frames line; -1 otherwise.
    std::int32_t number = -1;

    bool hasAcc = false;
    // Accelerometer sample, m/s².
    std::array<double, 3> acc = {0, 0, 0};
    bool hasGyro = false;
    // Gyroscope sample, rad/s.
    std::array<double, 3> gyro = {0, 0, 0};
    bool hasAltitude = false;
    // Metres.
    float altitude = 0;
    bool hasVps = false;
    std::vector<VpsRay> vpsRays;
    bool hasFrames = false;
    // Indexed by camera index.
    std::vector<Frame> frames;
    bool hasImages = false;
    // Decoded images by camera index, attached by the image-reading filter.
    std::map<std::int32_t, std::shared_ptr<util::Bitmap>> images;
    bool hasGnss = false;
    Gnss gnss;
    bool hasLidar = false;
    util::LidarSample lidar;
    bool hasExternalPose = false;
    ExternalPose externalPose;
    bool hasPoseLine = false;
    // The raw text of a line carrying a reference or earlier-output pose track.
    std::string poseLine;
    bool hasFeatures = false;
    // Pre-tracked stereo features; no recording line fills them.
    std::vector<StereoFeature> features;
    // Tag of a trigger line; -1 when the line has none.
    std::int32_t triggerTag = -1;

    // Prepares the record for the next line: every presence flag false, time 0,
    // number and trigger tag -1. Values and their storage stay.
    void resetForRefill();
};

} // namespace odometry

#endif
