#ifndef VEXOLAN_UTIL_PARAMETERS_HPP
#define VEXOLAN_UTIL_PARAMETERS_HPP

#include <array>
#include <cstdint>
#include <vector>

// OdometryParameters, TrackerParameters and SlamParameters, generated from
// codegen/parameter_definitions.py; docs/parameters.md describes every field.
#include "codegen/parameter_groups.hpp"

class ParameterParser;

namespace odometry {

// A 4x4 rigid transform of doubles in column-major order (the layout of
// Eigen::Matrix4d, so Eigen::Map can view it without a copy).
using ColumnMajorTransform = std::array<double, 16>;

constexpr ColumnMajorTransform identityTransform() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// One lidar of the calibration.
struct LidarCalibration {
    // A util::LidarModel value.
    std::uint32_t model = 0;
    // Transform from the IMU frame to the lidar frame.
    ColumnMajorTransform imuToLidar = identityTransform();
};

// The one parameter record of the engine. Components copy it, or the group they
// need, when they are built; nothing writes it once the engine runs.
struct Parameters {
    // Log level of the engine, 1 to 3; set by the replay, never by a key.
    int level = 1;
    // Transform from the IMU frame to the frame of the outputs; set from the calibration.
    ColumnMajorTransform imuToOutput = identityTransform();
    // Position of the GNSS antenna in the IMU frame, metres; set from the calibration.
    std::array<double, 3> imuToGnss = {0.0, 0.0, 0.0};
    // At most one entry per lidar model; set from the calibration.
    std::vector<LidarCalibration> lidars;
    // Filter, visual update, synchronisation, outputs, replay and recording.
    OdometryParameters odometry;
    // Images, feature detection, optical flow, RANSAC and descriptors.
    TrackerParameters tracker;
    // SLAM, loop closure, ICP, AprilTags and the mesh.
    SlamParameters slam;

    // Applies the presets listed under "parameterSets", then every key the parser
    // holds, in declaration order. Unread keys are left for the caller's
    // checkAllUsed. Throws std::invalid_argument for an unknown preset or
    // enumeration value and passes on the parser's conversion errors.
    void parse(ParameterParser &parser);
};

} // namespace odometry

#endif
